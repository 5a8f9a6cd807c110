#pragma once
// The launcher's start-up: environment fix-ups, configuration, logging, chat presence, the token
// probe, the shared HTTP client and state, the command table, the application context, and then
// the GUI loop until the window closes. The process ends inside run().
//
//   int main() { zelv_launcher_lib::run(); }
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
    // The page to show; the page built into the program when none.
    std::optional<webview::PageFiles> files;
    // Called on the main thread once the state and the command table exist (more commands may be
    // added) and the window's application is built, before the GUI loop starts.
    std::function<void(webview::App&, Dispatcher&, const StatePtr&)> before_loop;
};

// Never returns: the process exits with 0 once the window has closed and the logs are flushed
// (without waiting for commands still running, whose threads end with the process), or with 101
// when the application context cannot be built or the GUI cannot start.
[[noreturn]] void run(RunOptions options = {});

// The state that start-up builds (steps after logging): the token probe decides the first account
// state; presence, client and configuration are as given.
StatePtr make_launcher_state(Config config, zelv_launcher_core::Presence presence, zlvpack_sync::HttpClient client);

}  // namespace zelv_launcher_lib
