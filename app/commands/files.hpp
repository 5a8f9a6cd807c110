#pragma once
// The log, settings and registry commands: the five over the log folder ("logs" in the install
// folder configured at the moment of the call), `save_settings` and `reload_profile_from_install`
// over the stored configuration, and `cvars`, the console-variable registry built into the program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"

namespace zelv_launcher_lib {

// `read_log` reads this much when the page names no size...
inline constexpr std::uint64_t read_log_default_bytes = 524288;
// ...and never more than this, whatever it asks for: the text is held in memory twice.
inline constexpr std::uint64_t read_log_max_bytes = 16777216;

CommandResult list_logs(const StatePtr& state);
CommandResult read_log(const CommandCall& call, const StatePtr& state);
CommandResult clear_logs(const StatePtr& state);
CommandResult logs_dir(const StatePtr& state);
CommandResult open_logs_dir(const StatePtr& state);
CommandResult save_settings(const CommandCall& call, const StatePtr& state);
CommandResult reload_profile_from_install(const StatePtr& state);
CommandResult cvars();

// Why a configuration from the page may not be stored, or none. Refused: an install folder that
// is empty or not absolute (it would be resolved against wherever the launcher was started, and
// log clean-up deletes there), and a line break in a profile's name, a variable's name or value,
// or a binding (it would become an extra line of the game's settings file).
std::optional<std::string> config_refusal(const Config& config);

// The registry document built into the program (app/registry/cvars.json), as it is in the file.
std::string_view cvars_text();
// A JSON text re-written compactly with the members of every object in the byte order of their
// keys; the reader's error text when it does not parse.
std::expected<std::string, std::string> sorted_json(std::string_view text);

// Registers the eight commands.
void add_files_commands(Dispatcher& dispatcher, const StatePtr& state);

}  // namespace zelv_launcher_lib
