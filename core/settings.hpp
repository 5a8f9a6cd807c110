#pragma once
// Named profiles of the game's console settings, and the game's settings file: its grammar as
// the launcher reads it and the exact text the launcher writes.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"

namespace zelv_launcher_core {

namespace settings {
struct Parsed;
}

// A named set of console settings. Maps order their keys byte-wise, which is also the order
// of the file's "set" and "bind" lines and of the JSON objects.
struct Profile {
    std::string name;
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> binds;
    std::vector<std::string> leftovers;

    // Moves every binding into vars as "bind.<key>", unless vars already holds that name.
    void fold_binds();
    // Takes over what was read from the settings file (vars, binds, leftovers replaced, not
    // merged); the name stays. Bindings are folded afterwards.
    void adopt(settings::Parsed parsed);

    bool operator==(const Profile&) const = default;
};

namespace settings {

// What a settings file holds, as far as the launcher understands it.
struct Parsed {
    std::vector<std::string> leftovers;  // trimmed lines that are neither comments nor set/bind
    std::optional<std::string> profile;  // the last "# profile:" line's value, trimmed
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> binds;

    bool operator==(const Parsed&) const = default;
};

// Accepts any text: what cannot be placed becomes a leftover or is dropped as a comment.
Parsed parse(std::string_view text);
// A missing file reads as an empty Parsed; other failures, invalid UTF-8 included, are errors.
zlv::IoResult<Parsed> read(const std::filesystem::path& path);
// The whole file text for a profile.
std::string render(const Profile& profile);
// Writes through the sibling "<stem>.cfg.tmp" and renames it over the file, so the game never
// reads a half-written file. Creates missing parent folders.
zlv::IoResult<void> write(const std::filesystem::path& path, std::string_view text);

}  // namespace settings
}  // namespace zelv_launcher_core

// JSON: "name", "vars", "binds" (left out when empty), "leftovers".
template <>
struct zlv::json::Codec<zelv_launcher_core::Profile> {
    static bool read(Reader& r, zelv_launcher_core::Profile& out);
    static void write(Writer& w, const zelv_launcher_core::Profile& value);
};
