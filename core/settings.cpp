#include "core/settings.hpp"

#include <cerrno>

#include "common/utf8.hpp"

namespace zelv_launcher_core {
namespace {

// Reading goes through a described mirror so that the strict record rules (duplicates,
// positional form, defaults) are the shared ones; writing is by hand because "binds" is
// left out when empty.
struct ProfileFields {
    std::string name;
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> binds;
    std::vector<std::string> leftovers;
};
[[maybe_unused]] constexpr auto zlv_json_record(const ProfileFields*) {
    using Self = ProfileFields;
    return zlv::json::record("struct Profile", ZLV_FIELD(name), ZLV_FIELD(vars).or_default(),
                             ZLV_FIELD(binds).or_default(), ZLV_FIELD(leftovers).or_default());
}

// Splits off the text up to the first white-space character (one character, possibly
// several bytes). Returns false when the text holds none.
bool split_once(std::string_view text, std::string_view& head, std::string_view& tail) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t n = zlv::utf8::sequence_length(text.substr(i), &cp);
        if (n == 0) {
            n = 1;  // a stray byte is not white space
        } else if (zlv::utf8::is_white_space(cp)) {
            head = text.substr(0, i);
            tail = text.substr(i + n);
            return true;
        }
        i += n;
    }
    return false;
}

constexpr std::string_view kProfilePrefix = "# profile:";

}  // namespace

void Profile::fold_binds() {
    auto taken = std::move(binds);
    binds.clear();
    for (auto& [key, command] : taken) vars.try_emplace("bind." + key, std::move(command));
}

void Profile::adopt(settings::Parsed parsed) {
    vars = std::move(parsed.vars);
    binds = std::move(parsed.binds);
    leftovers = std::move(parsed.leftovers);
    fold_binds();
}

namespace settings {

Parsed parse(std::string_view text) {
    Parsed out;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view raw = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = zlv::utf8::trim(raw);
        if (line.empty()) continue;
        if (line.starts_with(kProfilePrefix)) {
            out.profile = std::string(zlv::utf8::trim(line.substr(kProfilePrefix.size())));
            continue;
        }
        if (line.starts_with('#')) continue;
        std::string_view command, after_command, key, rest;
        if (split_once(line, command, after_command) && split_once(after_command, key, rest)) {
            std::string_view value = zlv::utf8::trim(rest);
            if (!value.empty() && (command == "set" || command == "bind")) {
                auto& map = command == "set" ? out.vars : out.binds;
                map.insert_or_assign(std::string(key), std::string(value));
                continue;
            }
        }
        out.leftovers.emplace_back(line);
    }
    return out;
}

zlv::IoResult<Parsed> read(const std::filesystem::path& path) {
    auto text = zlv::read_file(path);
    if (!text) {
        if (text.error().not_found()) return Parsed{};
        return std::unexpected(text.error());
    }
    if (!zlv::utf8::valid(*text)) return std::unexpected(zlv::IoError::from_errno(EILSEQ));
    return parse(*text);
}

std::string render(const Profile& profile) {
    std::string out =
        "# Orvik settings. Written by the launcher.\n"
        "#\n"
        "# Every line is a console command \u2014 anything you can type at ` belongs here,\n"
        "# and anything missing is simply at its shipped value.\n";
    out += fmt::format("# profile: {}\n\n", profile.name);
    for (const auto& [name, value] : profile.vars) out += fmt::format("set {} {}\n", name, value);
    if (!profile.binds.empty()) {
        out += '\n';
        for (const auto& [key, command] : profile.binds) out += fmt::format("bind {} {}\n", key, command);
    }
    if (!profile.leftovers.empty()) {
        out +=
            "\n"
            "# Written by a build this launcher does not know about, and kept\n"
            "# verbatim so updating the launcher cannot delete them.\n";
        for (const auto& line : profile.leftovers) {
            out += line;
            out += '\n';
        }
    }
    return out;
}

zlv::IoResult<void> write(const std::filesystem::path& path, std::string_view text) {
    auto sibling = path;
    sibling.replace_extension("cfg.tmp");
    return zlv::write_file_atomic(path, text, sibling, 0666);
}

}  // namespace settings
}  // namespace zelv_launcher_core

bool zlv::json::Codec<zelv_launcher_core::Profile>::read(Reader& r, zelv_launcher_core::Profile& out) {
    zelv_launcher_core::ProfileFields fields;
    if (!r.read(fields)) return false;
    out.name = std::move(fields.name);
    out.vars = std::move(fields.vars);
    out.binds = std::move(fields.binds);
    out.leftovers = std::move(fields.leftovers);
    return true;
}

void zlv::json::Codec<zelv_launcher_core::Profile>::write(Writer& w, const zelv_launcher_core::Profile& value) {
    w.begin_object();
    w.key("name");
    w.write(value.name);
    w.key("vars");
    w.write(value.vars);
    if (!value.binds.empty()) {
        w.key("binds");
        w.write(value.binds);
    }
    w.key("leftovers");
    w.write(value.leftovers);
    w.end_object();
}
