#include "app/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "common/io.hpp"
#include "common/utf8.hpp"

bool zlv::json::Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
    std::string_view text;
    if (!r.read_string(text)) return false;
    if (text.find('\0') != std::string_view::npos) return r.fail("invalid value: a path holding a NUL byte");
    out = std::filesystem::path(std::string(text));
    return true;
}

namespace zelv_launcher_lib {
namespace {

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // No HOME: the account database's home folder, as other programs would use.
    std::string buf(16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view below_home) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
    auto home = home_dir();
    if (home.empty()) return std::nullopt;
    return std::filesystem::path(home) / below_home;
}

// Syncs a folder so that a rename inside it survives a power cut; failures are not errors (some
// file systems cannot sync folders).
void sync_dir(const std::filesystem::path& dir) {
    auto opened = zlv::File::open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
    if (opened) (void)opened->sync();
}

// Copies an unusable configuration file aside under a name of its own ("config.json.bad-<time>",
// then "-2", "-3" … when taken), never over an existing file. The copy's path, or the error.
std::expected<std::filesystem::path, std::string> put_aside(const std::filesystem::path& path, std::string_view bytes) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.filename().string() + ".bad-" + stamp;
    for (int n = 1; n < 100; ++n) {
        auto aside = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
        auto file = zlv::File::open(aside, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!file) {
            if (file.error().code == EEXIST) continue;
            return std::unexpected(file.error().display());
        }
        auto written = file->write_all(bytes);
        if (written) written = file->sync();
        if (!written) {
            ::unlink(aside.c_str());
            return std::unexpected(written.error().display());
        }
        return aside;
    }
    return std::unexpected(std::string("no free name for a copy"));
}

}  // namespace

std::string_view default_app_id() { return "1214093786145079296"; }

std::optional<std::filesystem::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Config Config::defaults() {
    Config c;
    // No public server exists for this launcher: the defaults name hosts that can never
    // resolve, so nothing is sent anywhere until the player sets real servers in Settings.
    c.api_url = "https://account.orvik.invalid/api";
    c.cdn_base = "https://content.orvik.invalid/zelvane";
    c.install_dir = user_data_dir().value_or(".") / "zelvane";
    return c;
}

std::filesystem::path config_path() {
    return user_config_dir().value_or(".") / "zelvane-launcher" / "config.json";
}

std::expected<Config, std::string> parse_config(std::string_view text) { return zlv::json::from_json<Config>(text); }

std::expected<std::string, std::string> config_json(const Config& config, zlv::json::Style style) {
    // Every other text came from JSON or the environment and is valid UTF-8; only the default
    // install folder can hold other bytes, taken from the user data directory.
    if (!zlv::utf8::valid(config.install_dir.native())) return std::unexpected(std::string(invalid_path_text));
    auto text = zlv::json::try_to_json(config, style);
    if (!text) return std::unexpected(std::string(invalid_path_text));
    return text;
}

std::expected<void, std::string> write_config(const Config& config) { return write_config_to(config_path(), config); }

std::expected<void, std::string> write_config_to(const std::filesystem::path& path, const Config& config) {
    auto text = config_json(config, zlv::json::Style::Pretty);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto dir = path.parent_path();
    if (!dir.empty()) {
        if (auto made = zlv::create_dirs(dir); !made) return std::unexpected(made.error().display());
    }
    // A sibling of its own for each write, so overlapping writes each leave a whole file.
    static std::atomic<unsigned> counter{0};
    auto sibling = path;
    sibling += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
    auto file = zlv::File::open(sibling, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!file) return std::unexpected(file.error().display());
    auto written = file->write_all(*text);
    // On disk before the rename: otherwise a crash could leave an empty "config.json".
    if (written) written = file->sync();
    *file = zlv::File();
    if (!written) {
        ::unlink(sibling.c_str());
        return std::unexpected(written.error().display());
    }
    if (::rename(sibling.c_str(), path.c_str()) != 0) {
        auto error = zlv::IoError::last();
        ::unlink(sibling.c_str());
        return std::unexpected(error.display());
    }
    sync_dir(dir);
    return {};
}

LoadedConfig load_config() { return load_config_from(config_path()); }

LoadedConfig load_config_from(const std::filesystem::path& path) {
    LoadedConfig loaded{Config::defaults(), false, std::nullopt};
    auto bytes = zlv::read_file(path);
    if (!bytes) return loaded;
    std::expected<Config, std::string> parsed = std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (zlv::utf8::valid(*bytes)) parsed = parse_config(*bytes);
    if (parsed) {
        loaded.config = std::move(*parsed);
        loaded.from_file = true;
        return loaded;
    }
    if (bytes->empty()) return loaded;  // nothing worth keeping
    // The file stays where it is (start-up writes nothing back), but the next save would replace
    // it: keep a copy so the player's profiles can be recovered.
    auto aside = put_aside(path, *bytes);
    if (aside) {
        loaded.warning = fmt::format("{} is not a valid configuration ({}); using the default configuration; "
                                     "the file was copied to {}",
                                     path.string(), parsed.error(), aside->string());
    } else {
        loaded.warning = fmt::format("{} is not a valid configuration ({}); using the default configuration; "
                                     "it could not be copied aside: {}",
                                     path.string(), parsed.error(), aside.error());
    }
    return loaded;
}

bool apply_api_url_override(Config& config, const char* value) {
    if (!value) return false;
    std::string_view text(value);
    if (!zlv::utf8::valid(text) || zlv::utf8::trim(text).empty()) return false;
    config.api_url.assign(text);
    return true;
}

}  // namespace zelv_launcher_lib
