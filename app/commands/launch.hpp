#pragma once
// The launch command and the game watch. `launch_game` checks that a launch may happen, asks the
// account server for a game session, writes the active profile into the game's settings file,
// starts the game with its output in a new session log and answers that log's file name; the
// watch (one thread per running game) waits for the game to end, takes its settings back, closes
// the session log with a footer, and tells the page through "game://exited" and
// "profile://updated". A launch keeps its game on record in the install folder until its watch
// has taken the settings back ("session.json", app/state.hpp), so that a launcher killed meanwhile
// loses nothing: the next one, at start-up, watches that game while it runs, or takes its
// settings back at once when it has ended (claim_earlier_session).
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
                   const std::filesystem::path& install_root, const GameProcess& game);

// The record of a session whose launcher ended before its game, in `install`; the caller has set
// `game_running`. When the recorded game still runs (the same process id and start time), it
// becomes this launcher's running game: a watch waits for it as for a game of its own (no exit
// code is known) and takes over the flag, and the answer is true. When it has ended, its settings
// are taken back into the recorded profile and the record removed; false, the flag is still the
// caller's. A record that cannot be read is removed with a warning.
bool claim_session(const StatePtr& state, const zelv_launcher_core::InstallDir& install,
                   const std::shared_ptr<EventSink>& events);
// At start-up, before the page reads the configuration: claim_session for the configured install
// folder, setting `game_running` while that game is watched.
void claim_earlier_session(const StatePtr& state, const std::shared_ptr<EventSink>& events);

// "=== exited: normally after 12s ===\n", "=== exited: status 3 after 0s ===\n" or
// "=== exited: killed by a signal after 5s ===\n".
std::string exit_footer(std::optional<int> code, std::uint64_t secs);

// Registers launch_game.
void add_launch_commands(Dispatcher& dispatcher, const StatePtr& state);

}  // namespace zelv_launcher_lib
