/*
 * Implements the shared launcher state and the helpers that commands share. The account state is
 * swapped under its own mutex, and each change counts up a generation. Server clients are built
 * per call from a fresh copy of the configuration and are refused for plain http to another
 * computer. The session record lives in the install folder: record_session writes it,
 * read_session_record reads it back with checks, and forget_session removes it only when it names
 * the same process. Settings are taken back by adopt_locked while the configuration lock is held,
 * so the profile change and the rewrite of config.json happen under one lock.
 */
#include "app/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"

namespace zelv_launcher_lib {

using zelv_launcher_core::LauncherError;

LauncherState::LauncherState(zelv_launcher_core::FileStore tokens_in, zlvpack_sync::HttpClient client_in,
                             Config config_in, Auth auth_in, zelv_launcher_core::Presence presence_in)
    : tokens(std::move(tokens_in)),
      client(std::move(client_in)),
      config(std::move(config_in)),
      presence(std::move(presence_in)),
      auth_(std::move(auth_in)) {}

Auth LauncherState::auth() const {
    std::lock_guard guard(auth_mutex_);
    return auth_;
}

std::uint64_t LauncherState::auth_generation() const {
    std::lock_guard guard(auth_mutex_);
    return auth_generation_;
}

void LauncherState::set_auth(Auth auth) {
    std::lock_guard guard(auth_mutex_);
    // The previous state ends up in the parameter, so it is destroyed after the guard has released
    // the mutex.
    std::swap(auth_, auth);
    ++auth_generation_;
}

bool LauncherState::set_auth_if(Auth auth, std::uint64_t generation) {
    std::lock_guard guard(auth_mutex_);
    // A late answer loses here: check_auth reads generation 3, a sign-in then moves it to 4, and
    // the answer sees 4 != 3 and leaves the sign-in in place.
    if (auth_generation_ != generation) return false;
    std::swap(auth_, auth);
    ++auth_generation_;
    return true;
}

std::optional<std::string> server_url_refusal(std::string_view url, std::string_view server) {
    while (url.ends_with('/')) url.remove_suffix(1);
    if (!zlvpack_sync::is_remote_plain_http(url)) return std::nullopt;
    return fmt::format(
            "The {} at {} uses plain http: it must use https, so that passwords, sign-in tokens and the "
            "game's hashes do not cross the network in the clear (plain http is allowed only for this "
            "computer: localhost, 127.0.0.1 or ::1). Change the server in Settings.",
            server, zlvpack_sync::redact_url(url));
}

// One configuration copy serves both the check and the client, so the URL refused or used is the
// one named in the text.
std::expected<zelv_launcher_core::ApiClient, std::string> LauncherState::api() const { return api(config.copy()); }

std::expected<zelv_launcher_core::ApiClient, std::string> LauncherState::api(const Config& copy) const {
    if (auto refused = server_url_refusal(copy.api_url, "account server")) return std::unexpected(std::move(*refused));
    return zelv_launcher_core::ApiClient::with_client(copy.api_url, client);
}

std::expected<zlvpack_sync::Remote, std::string> LauncherState::remote() const {
    // The whole configuration is copied under its lock only to read cdn_base.
    const auto url = config.copy().cdn_base;
    if (auto refused = server_url_refusal(url, "content server")) return std::unexpected(std::move(*refused));
    return zlvpack_sync::Remote::with_client(url, client);
}

zelv_launcher_core::LogDir LauncherState::logs() const {
    return zelv_launcher_core::LogDir(config.copy().install_dir);
}

std::optional<zelv_launcher_core::Profile> LauncherState::active() const {
    auto copy = config.copy();
    for (auto& profile : copy.profiles) {
        // Names are compared exactly and the first match wins; the profile is moved out of the
        // local copy, so the stored one is untouched.
        if (profile.name == copy.active_profile) return std::move(profile);
    }
    return std::nullopt;
}

void LauncherState::show_presence() {
    auto held = presence.lock();
    held->set(game_running.load());
}

Status status(LauncherState& state) {
    Status out;
    out.config = state.config.copy();
    const zelv_launcher_core::InstallDir install(out.config.install_dir);
    // The installed build and both flags are read under the account lock, so they pair with that
    // state; the configuration was copied earlier because no path holds two locks at once.
    state.with_auth([&](const Auth& auth) {
        out.auth = auth;
        if (auto installed = install.state()) out.installed_build = std::move(installed->build);
        out.updating = state.updating.load();
        out.game_running = state.game_running.load();
    });
    return out;
}

std::expected<std::string, std::string> status_answer(LauncherState& state) { return status_json(status(state)); }

std::string err_str(const LauncherError& error) { return error.display(); }
std::string err_str(const zlv::IoError& error) { return error.display(); }

std::string auth_err(LauncherError error, std::string_view api_url) {
    // Only network failures name the server, with its credentials redacted; an Api error shows the
    // server's own text.
    switch (error.kind()) {
        case LauncherError::Kind::Network:
            return fmt::format(
                    "Can't reach the account server at {}. Check your connection, or change the server in Settings.",
                    zlvpack_sync::redact_url(api_url));
        case LauncherError::Kind::Api: return error.text();
        default: return error.display();
    }
}

std::expected<zelv_launcher_core::Realm, std::string> realm_of(LauncherState& state, std::string_view slug) {
    auto cache = state.realms.lock();
    // With no listing yet, the cache is empty and the answer is the same "refresh" error as for an
    // unknown slug.
    if (*cache) {
        for (const auto& realm : **cache) {
            if (realm.slug == slug) return realm;
        }
    }
    return std::unexpected(fmt::format("no realm {} — refresh the realm list", zlv::quoted(slug)));
}

std::expected<std::optional<std::string>, std::string> target_build(LauncherState& state,
                                                                    std::optional<std::string_view> slug) {
    // No slug and a realm with an empty build both succeed with no required build; only an unknown
    // realm fails.
    if (!slug) return std::optional<std::string>{};
    auto realm = realm_of(state, *slug);
    if (!realm) return std::unexpected(std::move(realm.error()));
    if (realm->build.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(realm->build));
}

std::string exec_name(const zelv_launcher_core::InstallDir& install) {
    auto installed = install.state();
    // The name falls back to "zelvane" both when the install state cannot be read and when the
    // manifest has no "linux-x86_64" entry.
    if (!installed) return "zelvane";
    const auto& binaries = installed->manifest.binaries;
    if (auto found = binaries.find("linux-x86_64"); found != binaries.end()) return found->second.exec;
    return "zelvane";
}

namespace {

constexpr std::string_view log_target = "zelv_launcher_lib";

// Under the configuration lock: takes the settings file of `install` into the stored profile that
// it names (with `only`, only when it names that one) and rewrites "config.json".
std::expected<bool, std::string> adopt_locked(Config& config, const zelv_launcher_core::InstallDir& install,
                                              std::optional<std::string_view> only = std::nullopt) {
    // The settings file is read fresh on each call. A file that names no profile, or (with `only`)
    // another profile, yields false without touching the configuration.
    auto parsed = zelv_launcher_core::settings::read(install.settings_path());
    if (!parsed) return std::unexpected(err_str(parsed.error()));
    if (!parsed->profile || (only && *parsed->profile != *only)) return false;
    for (auto& profile : config.profiles) {
        if (profile.name != *parsed->profile) continue;
        profile.adopt(std::move(*parsed));
        // The file is rewritten right after the first profile with that name adopts the settings;
        // later duplicates are not visited.
        if (auto written = write_config(config); !written) return std::unexpected(std::move(written.error()));
        return true;
    }
    return false;
}

// Far more than any record: a bigger file is not one of ours.
constexpr std::uint64_t session_record_limit = 64 * 1024;

std::expected<std::optional<SessionRecord>, std::string> read_session_record(const std::filesystem::path& path) {
    // With O_NOFOLLOW a link in the record's place fails to open, and with O_NONBLOCK opening a
    // FIFO does not hang before the S_ISREG check rejects it.
    auto file = zlv::File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
        // A missing record is no error: it only means that no earlier session was left behind.
        if (file.error().not_found()) return std::nullopt;
        return std::unexpected(file.error().display());
    }
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return std::unexpected(zlv::IoError::last().display());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a file"));
    // The size is checked before the buffer is allocated; for example, a 70000-byte file is
    // refused as too large.
    if (static_cast<std::uint64_t>(st.st_size) > session_record_limit) {
        return std::unexpected(std::string("too large"));
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    // Exactly st_size bytes are read from offset 0 into the preallocated string.
    if (auto read = file->read_exact_at(std::as_writable_bytes(std::span(text)), 0); !read) {
        return std::unexpected(read.error().display());
    }
    if (!zlv::utf8::valid(text)) return std::unexpected(std::string("not UTF-8"));
    auto record = zlv::json::from_json<SessionRecord>(text);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<SessionRecord>(std::move(*record));
}

}  // namespace

std::expected<bool, std::string> adopt_session(LauncherState& state) {
    auto config = state.config.lock();
    // The install folder comes from the locked configuration, and adopt_locked runs under that
    // same lock.
    const zelv_launcher_core::InstallDir install(config->install_dir);
    return adopt_locked(*config, install);
}

std::optional<GameProcess> running_process(pid_t pid) {
    // A pid of 0 is the unknown pid of old records, and /proc has no entry for a negative one.
    if (pid <= 0) return std::nullopt;
    // Start times count from boot: without the boot's id a process of a later boot could pass.
    static const std::string boot = [] {
        // The boot id is read once and kept for the life of the process; trailing newlines and
        // blanks are trimmed so that it compares equal to the id stored in records.
        auto id = zlv::read_file("/proc/sys/kernel/random/boot_id").value_or("");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return id;
    }();
    auto text = zlv::read_file(fmt::format("/proc/{}/stat", pid));
    if (!text) return std::nullopt;
    // "PID (COMMAND) STATE ..." where COMMAND may hold blanks and parentheses: the fields that
    // follow start after the last ')'. The start time is the 22nd field, the 20th after it.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    std::string_view field;
    // Counting from the first field after ')', i = 0 is field 3 (the state) and i = 19 is field 22
    // (the start time), which is left in `field`.
    for (int i = 0; i < 20; ++i) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        // When the last field has no blank after it, find returns npos and min cuts the field at
        // the end of the text.
        field = rest.substr(0, std::min(rest.find(' '), rest.size()));
        rest.remove_prefix(field.size());
        // The first is the state: a zombie has ended, only its parent's wait is left.
        if (i == 0 && (field == "Z" || field == "X")) return std::nullopt;
    }
    std::uint64_t started = 0;
    // A start time that does not parse as a whole number means no process is reported.
    if (std::from_chars(field.data(), field.data() + field.size(), started).ec != std::errc()) return std::nullopt;
    return GameProcess{static_cast<std::uint64_t>(pid), started, boot};
}

std::expected<void, std::string> record_session(const zelv_launcher_core::InstallDir& install,
                                                const SessionRecord& record) {
    // The record is compact JSON plus a newline; replace_file writes it into the install root.
    auto text = zlv::json::try_to_json(record, zlv::json::Style::Compact);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = zelv_launcher_core::replace_file(install.root(), session_record_name, *text + "\n");
        !written) {
        return std::unexpected(err_str(written.error()));
    }
    return {};
}

std::expected<std::optional<SessionRecord>, std::string> read_session(const zelv_launcher_core::InstallDir& install) {
    return read_session_record(install.root() / session_record_name);
}

void remove_session(const zelv_launcher_core::InstallDir& install) {
    const auto path = install.root() / session_record_name;
    // ENOENT is ignored because a record that is already gone is the goal; other failures are only
    // logged.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const auto error = zlv::IoError::last();
        zlv::log::warn(log_target, "could not remove {}: {}", zlv::quoted(path.string()), error.display());
    }
}

void forget_session(const zelv_launcher_core::InstallDir& install, const GameProcess& game) {
    // Another launcher's record (of a game it started from the same folder) stays.
    auto record = read_session(install);
    // An absent or unreadable record, or one naming another process, is left where it is.
    if (record && *record && (*record)->process() == game) remove_session(install);
}

bool adopt_recorded_session(LauncherState& state, const zelv_launcher_core::InstallDir& install,
                            const std::string& name) {
    // An empty name means the session wrote no profile, so there is nothing to take back.
    if (name.empty()) return false;
    const auto path = install.root() / session_record_name;
    auto config = state.config.lock();
    bool stored = false;
    // The stored check runs under the same configuration lock as the adoption, so the profile
    // cannot vanish in between, and a missing profile gets its own warning.
    for (const auto& profile : config->profiles) stored = stored || profile.name == name;
    if (!stored) {
        zlv::log::warn(log_target, "the record of an earlier game session {} names the profile {}, which is gone",
                       zlv::quoted(path.string()), zlv::quoted(name));
        return false;
    }
    // Passing the name as `only` makes a settings file that now names another profile yield false
    // instead of changing that profile.
    auto taken = adopt_locked(*config, install, name);
    if (!taken) {
        zlv::log::warn(log_target, "could not read the settings of an earlier game session back: {}", taken.error());
        return false;
    }
    if (*taken) {
        zlv::log::info(log_target, "took the settings of an earlier game session back into profile {}",
                       zlv::quoted(name));
    } else {
        zlv::log::info(log_target,
                       "the settings file no longer names {}, the profile of an earlier game session; nothing "
                       "taken back",
                       zlv::quoted(name));
    }
    return *taken;
}

}  // namespace zelv_launcher_lib
