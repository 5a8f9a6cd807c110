#pragma once
// The launcher's start-up: environment fix-ups, configuration, logging, chat presence, the token
// probe, the shared HTTP client and state, the command table, the application context, and then
// the GUI loop until the window closes. The process ends inside run().
//
//   int main() { zelv_launcher_lib::run({.files = webview::page_files()}); }
//
// A second executable (a test or automation build) passes its own options.
#include <functional>
#include <optional>

#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "app/webview/assets.hpp"
#include "app/webview/window.hpp"

namespace zelv_launcher_lib {

struct RunOptions {
    // The page to show (the page built into the program: webview::page_files(), from the
    // library zelv_page_files, which only the executables link).
    webview::PageFiles files;
    // Called on the main thread once the state and the command table exist (more commands may be
    // added) and the window's application is built, before the GUI loop starts.
    std::function<void(webview::App&, Dispatcher&, const StatePtr&)> before_loop;
};

// Never returns. Only one launcher runs per user: before anything writes a file, run() takes the
// lock in the configuration's folder (app/instance.hpp); when another launcher holds it, this one
// asks that one to bring its window forward (or tells the player it ends with its game) and exits
// with 0, having written nothing. Otherwise it starts up and runs the GUI loop. Closing the window
// while a game runs (or is being launched) only hides it, and a later start shows it again; the
// hidden window ends once the game's watch has taken the session's settings back. The process
// exits with 0 once the window has ended and a game still running has exited and its watch has
// finished (after_window_closed), and the logs are flushed; or with 101 when the application
// context cannot be built or the GUI cannot start. Other commands and tasks still running (an
// update) are not waited for: their threads end with the process.
[[noreturn]] void run(RunOptions options);

// What run() does once the window has ended, before the process ends: when a game is still
// running or being launched (a hold taken as the window closed), logs that the launcher waits for
// it and blocks until its watch has taken the session's settings back, written the footer and
// logged the exit. `hidden_for_game`: the window had been hidden while the game ran and ended
// when the game's session closed.
void after_window_closed(bool hidden_for_game = false);

// Start-up up to the shared state, on the calling thread: the configuration (defaults when the
// file is unusable) with ZLV_API_URL applied and its profiles' bindings folded, logging through
// the launcher log, chat presence, the token probe that decides the first account state, and the
// shared HTTP client.
// Chat presence as the configuration asks for it (inactive when switched off or without an
// application id), already told that the player is in the launcher.
zelv_launcher_core::Presence start_presence(const Config& config);

// `presence` starts chat presence for the loaded configuration (tests pass one that starts no
// worker, whose thread would outlive them).
StatePtr start_state(const std::function<zelv_launcher_core::Presence(const Config&)>& presence = start_presence);

}  // namespace zelv_launcher_lib
