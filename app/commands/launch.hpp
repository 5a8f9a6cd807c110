#pragma once
// The launch command and the game watch. `launch_game` checks that a launch may happen, asks the
// account server for a game session, writes the active profile into the game's settings file,
// starts the game with its output in a new session log and answers that log's file name; the
// watch (one thread per running game) waits for the game to end, takes its settings back, closes
// the session log with a footer, and tells the page through "game://exited" and
// "profile://updated". A launch that writes a profile into the settings file keeps it on record
// in the install folder until its watch has taken the settings back, so that a launcher killed
// meanwhile loses nothing: the next launch takes them back first (adopt_unclaimed_session).
//
// A session log holds, top to bottom: the banner, the command line, "=== output follows ===",
// the game's own output, and the footer "=== exited: normally after 12s ===" (or "status 3",
// or "killed by a signal").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatch.hpp"
#include "app/state.hpp"

namespace zelv_launcher_lib {

// `launch_game` {realm: slug, character: id} -> the session log's file name
CommandResult launch_game(const CommandCall& call, const StatePtr& state);

// The game watch, on its own thread: waits for the game that `launch_game` stored, then, in this
// order, takes the session's settings back into the stored profile, removes the session's record
// from `install_root` (the install folder the game was started from), writes the footer, logs the
// exit, clears `game_running`, shows the player in the launcher again, and emits the two events.
// Taking the settings back before the flag is cleared keeps a second launch from rewriting the
// settings file before they are read. The process waits for it when the window closes.
void wait_for_game(const StatePtr& state, const std::shared_ptr<EventSink>& events, const std::string& log_name,
                   const std::filesystem::path& install_root);

// "=== exited: normally after 12s ===\n", "=== exited: status 3 after 0s ===\n" or
// "=== exited: killed by a signal after 5s ===\n".
std::string exit_footer(std::optional<int> code, std::uint64_t secs);

// Registers launch_game.
void add_launch_commands(Dispatcher& dispatcher, const StatePtr& state);

}  // namespace zelv_launcher_lib
