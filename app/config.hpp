#pragma once
// The launcher's configuration, "config.json" in the folder "zelvane-launcher" of the user's
// configuration directory: read once at start-up, shown to the page inside every Status, replaced
// whole by the settings tab and rewritten whole through a sibling file.
//
//   auto loaded = load_config();                 // never fails: defaults when the file is unusable
//   if (loaded.warning) log it once logging runs;
//   auto written = write_config(loaded.config);  // std::expected<void, std::string>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/settings.hpp"

// A path as a JSON string. A path holding a NUL byte is refused: no system call could name it
// and it would silently stand for a shorter one.
template <>
struct zlv::json::Codec<std::filesystem::path> {
    static bool read(Reader& r, std::filesystem::path& out);
    static void write(Writer& w, const std::filesystem::path& value) { w.string(value.native()); }
};

namespace zelv_launcher_lib {

// The built-in identifier of the launcher's own application at the chat service.
std::string_view default_app_id();

struct Config {
    std::string api_url;
    std::string cdn_base;
    std::filesystem::path install_dir;
    std::string gateway_override;
    std::string last_realm;
    std::uint64_t last_character = 0;
    bool discord_rich_presence = true;
    std::string discord_app_id{default_app_id()};
    std::vector<zelv_launcher_core::Profile> profiles;
    std::string active_profile;

    // The default record, built afresh: the user data directory is looked up on each call.
    // (`default` is a reserved word in C++.)
    static Config defaults();

    bool operator==(const Config&) const = default;
};
ZLV_JSON_RECORD(Config, ZLV_FIELD(api_url), ZLV_FIELD(cdn_base), ZLV_FIELD(install_dir),
                ZLV_FIELD(gateway_override).or_default(), ZLV_FIELD(last_realm).or_default(),
                ZLV_FIELD(last_character).or_default(), ZLV_FIELD(discord_rich_presence).or_default(),
                ZLV_FIELD(discord_app_id).or_default(), ZLV_FIELD(profiles).or_default(),
                ZLV_FIELD(active_profile).or_default());

// The text written when a configuration cannot be written as JSON.
inline constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";

// The user's configuration and data directories ($XDG_*_HOME when absolute, else below $HOME),
// or none when neither is known.
std::optional<std::filesystem::path> user_config_dir();
std::optional<std::filesystem::path> user_data_dir();

// <user configuration directory, or "."> / "zelvane-launcher" / "config.json"
std::filesystem::path config_path();

// Reads a configuration from JSON text (the whole text, one value) with the strict reader's
// rules; the error is the reader's text.
std::expected<Config, std::string> parse_config(std::string_view text);

// The JSON text of a configuration, compact or in the file's indented form; fails only with
// "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> config_json(const Config& config, zlv::json::Style style);

// Writes the whole configuration to config_path() through a new sibling file that is flushed to
// disk before it is moved over "config.json". The error is a display text.
std::expected<void, std::string> write_config(const Config& config);
// The same into another file (tests, and the path rule above kept in one place).
std::expected<void, std::string> write_config_to(const std::filesystem::path& path, const Config& config);

// What start-up loads: the file's configuration, or the defaults.
struct LoadedConfig {
    Config config;
    bool from_file = false;
    // Set when the file was there but unusable: what to log once logging runs (the copy of the
    // unusable file that was put aside, so the player's profiles survive the next write).
    std::optional<std::string> warning;
};
LoadedConfig load_config();
LoadedConfig load_config_from(const std::filesystem::path& path);

// A value of ZLV_API_URL replaces api_url unchanged when it is valid UTF-8 and not blank.
// Returns whether it did.
bool apply_api_url_override(Config& config, const char* value);

}  // namespace zelv_launcher_lib
