/*
 * Implements the log, settings and registry commands. The log commands ask the state for the log
 * folder at call time and answer with compact JSON. save_settings binds a whole configuration and
 * runs it through config_refusal. Under the config lock it swaps the configuration in and writes
 * it. It then reacts to what changed: a new server URL marks a signed-in account as checking, and
 * a changed presence setting replaces the presence handle. cvars re-emits the built-in registry
 * with sorted object keys.
 */
#include "app/commands/files.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/args.hpp"
#include "app/records.hpp"
#include "common/json.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"

namespace zelv_launcher_lib {

namespace core = zelv_launcher_core;
using zlv::json::Style;

namespace {

// A carriage return counts as a line break as well as a line feed.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The value with the members of every object in the byte order of their keys.
zlv::json::Value sorted(const zlv::json::Value& value) {
    // Arrays keep their order; only object members are reordered, at every depth.
    if (value.is_array()) {
        auto out = zlv::json::Value::array();
        for (const auto& item : value) out.push_back(sorted(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    // The key pointers stay valid because the value is only read while they are used.
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    // std::string compares as unsigned bytes: the byte order of the UTF-8 texts.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    auto out = zlv::json::Value::object();
    // Keys are unique within an object, so filling it in sorted order yields the same members in
    // the new order.
    for (const auto* key : keys) out[*key] = sorted(value.at(*key));
    return out;
}

}  // namespace

CommandResult list_logs(const StatePtr& state) {
    return zlv::json::to_json(state->logs().list(), Style::Compact);
}

CommandResult read_log(const CommandCall& call, const StatePtr& state) {
    const Args args(call);
    auto name = args.required<std::string>("name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto max = args.optional<std::uint64_t>("maxBytes");
    if (!max) return std::unexpected(std::move(max.error()));
    // An absent or null maxBytes means 524288 bytes. Any larger request is capped: 100000000
    // becomes 16777216. A request of zero passes through as zero.
    const std::uint64_t count = std::min(max->value_or(read_log_default_bytes), read_log_max_bytes);
    auto text = state->logs().tail(*name, count);
    if (!text) return std::unexpected(err_str(text.error()));
    return zlv::json::to_json(*text, Style::Compact);
}

CommandResult clear_logs(const StatePtr& state) {
    // One logs handle serves both the clear and the list, so the answer lists the same folder that
    // was just cleared.
    const auto logs = state->logs();
    logs.clear();
    return zlv::json::to_json(logs.list(), Style::Compact);
}

CommandResult logs_dir(const StatePtr& state) {
    // The path is converted to UTF-8 lossily, so a path that is not valid UTF-8 still yields a
    // JSON string.
    return zlv::json::to_json(zlv::utf8::lossy(state->logs().dir().native()), Style::Compact);
}

CommandResult open_logs_dir(const StatePtr& state) {
    if (auto opened = state->logs().reveal(); !opened) return std::unexpected(err_str(opened.error()));
    return std::string("null");
}

std::optional<std::string> config_refusal(const Config& config) {
    if (config.install_dir.empty()) return std::string("the install folder must not be empty");
    if (!config.install_dir.is_absolute()) {
        return fmt::format("the install folder must be an absolute path, not {}",
                           zlv::quoted(config.install_dir.native()));
    }
    for (const auto& profile : config.profiles) {
        const auto refuse = [&](std::string_view what) {
            return fmt::format("profile {}: {} holds a line break", zlv::quoted(profile.name), what);
        };
        if (has_line_break(profile.name)) return refuse("the name");
        for (const auto& [name, value] : profile.vars) {
            if (has_line_break(name)) return refuse(fmt::format("the variable name {}", zlv::quoted(name)));
            if (has_line_break(value)) return refuse(fmt::format("the value of {}", zlv::quoted(name)));
        }
        for (const auto& [key, command] : profile.binds) {
            if (has_line_break(key) || has_line_break(command)) {
                return refuse(fmt::format("the binding of {}", zlv::quoted(key)));
            }
        }
    }
    return std::nullopt;
}

CommandResult save_settings(const CommandCall& call, const StatePtr& state) {
    auto config = Args(call).required<Config>("config");
    if (!config) return std::unexpected(std::move(config.error()));
    // A refused configuration is never stored, and the state stays untouched.
    if (auto refused = config_refusal(*config)) return std::unexpected(std::move(*refused));

    bool presence_changed = false;
    bool server_changed = false;
    std::expected<void, std::string> written;
    Config next;
    {
        auto stored = state->config.lock();
        // The comparisons use the values stored before this call, under the same lock as the swap,
        // so the flags describe exactly this replacement.
        presence_changed = stored->discord_rich_presence != config->discord_rich_presence ||
                           stored->discord_app_id != config->discord_app_id;
        server_changed = stored->api_url != config->api_url;
        *stored = std::move(*config);
        // The new configuration is kept in memory even when writing it fails. The failure is
        // returned only after the auth and presence updates below.
        written = write_config(*stored);
        next = *stored;
    }

    // Without a stored token, the account state is left as it is.
    if (server_changed && state->tokens.load()) state->set_auth(Auth::checking());

    if (presence_changed) {
        const std::string id(zlv::utf8::trim(next.discord_app_id));
        // A worker is spawned only when presence is enabled and the trimmed app id is not empty.
        // Otherwise an empty Presence replaces the old one.
        auto presence = next.discord_rich_presence && !id.empty() ? core::Presence::spawn(id) : core::Presence{};
        // The old handle ends here, outside the lock; dropping it stops its worker.
        state->presence.replace(std::move(presence));
        state->show_presence();
    }

    if (!written) return std::unexpected(std::move(written.error()));
    return status_answer(*state);
}

CommandResult reload_profile_from_install(const StatePtr& state) {
    if (auto adopted = adopt_session(*state); !adopted) return std::unexpected(std::move(adopted.error()));
    return status_answer(*state);
}

std::expected<std::string, std::string> sorted_json(std::string_view text) {
    auto value = zlv::json::from_json<zlv::json::Value>(text);
    if (!value) return std::unexpected(std::move(value.error()));
    // A text that does not parse returns the reader's error; otherwise the whole value is sorted
    // before it is re-encoded.
    return zlv::json::try_to_json(sorted(*value), Style::Compact);
}

CommandResult cvars() { return sorted_json(cvars_text()); }

// Each lambda captures the state pointer by value; cvars needs no state.
void add_files_commands(Dispatcher& dispatcher, const StatePtr& state) {
    dispatcher.add("list_logs", [state](const CommandCall&) { return list_logs(state); });
    dispatcher.add("read_log", [state](const CommandCall& call) { return read_log(call, state); });
    dispatcher.add("clear_logs", [state](const CommandCall&) { return clear_logs(state); });
    dispatcher.add("logs_dir", [state](const CommandCall&) { return logs_dir(state); });
    dispatcher.add("open_logs_dir", [state](const CommandCall&) { return open_logs_dir(state); });
    dispatcher.add("save_settings", [state](const CommandCall& call) { return save_settings(call, state); });
    dispatcher.add("reload_profile_from_install",
                   [state](const CommandCall&) { return reload_profile_from_install(state); });
    dispatcher.add("cvars", [](const CommandCall&) { return cvars(); });
}

}  // namespace zelv_launcher_lib
