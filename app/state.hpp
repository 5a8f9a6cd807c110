#pragma once
// LauncherState: the shell's one shared state, created at start-up and alive for the whole run,
// and the helpers that the commands share.
//
// Each guarded member has its own mutex; no code path holds two of them at once. Most are held
// only for a copy or a swap:
//   Config copy = state.config.copy();                  // LauncherState::config
//   { auto cfg = state.config.lock(); cfg->last_realm = "x"; }
//   state.realms.replace(list);
// Commands reach the state through a shared_ptr and keep it alive for as long as they run.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/records.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "core/api.hpp"
#include "core/discord.hpp"
#include "core/error.hpp"
#include "core/install.hpp"
#include "core/launch.hpp"
#include "core/logs.hpp"
#include "core/settings.hpp"
#include "core/tokens.hpp"
#include "zlvpack-sync/http.hpp"
#include "zlvpack-sync/remote.hpp"

namespace zelv_launcher_lib {

// A value under its own mutex.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(std::mutex& m, T& value) : lock_(m), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Holds the lock until the returned object ends.
    Lock lock() { return Lock(mutex_, value_); }
    // A complete copy, taken under the lock.
    T copy() const {
        std::lock_guard guard(mutex_);
        return value_;
    }
    // Replaces the value whole; returns the previous one (destroyed by the caller, outside the lock).
    T replace(T value) {
        std::lock_guard guard(mutex_);
        std::swap(value_, value);
        return value;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

class LauncherState {
public:
    LauncherState(zelv_launcher_core::FileStore tokens, zlvpack_sync::HttpClient client, Config config, Auth auth,
                  zelv_launcher_core::Presence presence);
    LauncherState(const LauncherState&) = delete;
    LauncherState& operator=(const LauncherState&) = delete;

    // Never change after start-up.
    const zelv_launcher_core::FileStore tokens;
    const zlvpack_sync::HttpClient client;

    Guarded<Config> config;
    Guarded<zelv_launcher_core::Presence> presence;
    // The realm list of the last successful listing, in the server's order; none until then.
    Guarded<std::optional<std::vector<zelv_launcher_core::Realm>>> realms;
    // The running game, set by the launch and taken by the game watch.
    Guarded<std::optional<zelv_launcher_core::Child>> game_process;

    std::atomic<bool> updating{false};
    std::atomic<bool> game_running{false};

    // ---- The account state --------------------------------------------------------------------
    // Every change counts up a generation, so that an answer to a request sent before the change
    // can tell that it is stale (a late check_auth must not undo a sign-in or a sign-out).
    Auth auth() const;
    std::uint64_t auth_generation() const;
    // Replaces the account state.
    void set_auth(Auth auth);
    // Replaces it only when nothing changed it since `generation` was read; returns whether it did.
    bool set_auth_if(Auth auth, std::uint64_t generation);
    // Holds the account-state lock while `f` runs with the current state (the status builder reads
    // the install state under it).
    template <class F>
    decltype(auto) with_auth(F&& f) const {
        std::lock_guard guard(auth_mutex_);
        return std::forward<F>(f)(static_cast<const Auth&>(auth_));
    }

    // ---- Accessors: each works from a fresh copy of the configuration ----------------------------
    // The account-server client for the configured api_url, or the refusal text when that URL is
    // plain http to another computer.
    std::expected<zelv_launcher_core::ApiClient, std::string> api() const;
    // The same for a configuration copy the caller already holds (whose api_url its texts name).
    std::expected<zelv_launcher_core::ApiClient, std::string> api(const Config& config) const;
    // The content-server client for the configured cdn_base, refused likewise.
    std::expected<zlvpack_sync::Remote, std::string> remote() const;
    zelv_launcher_core::LogDir logs() const;
    // A copy of the first stored profile whose name equals active_profile, byte for byte.
    std::optional<zelv_launcher_core::Profile> active() const;
    // Tells chat presence whether the game runs, reading the flag under the presence lock so that
    // concurrent calls cannot leave a stale value behind.
    void show_presence();

private:
    mutable std::mutex auth_mutex_;
    Auth auth_;
    std::uint64_t auth_generation_ = 0;
};

using StatePtr = std::shared_ptr<LauncherState>;

// ---- Helpers --------------------------------------------------------------------------------

// The refusal text for a server URL that may not be used, or none. Plain http is accepted only
// for this computer: passwords, sign-in tokens and the game's hashes must not cross the network
// in the clear. `server` names it in the text ("account server", "content server").
std::optional<std::string> server_url_refusal(std::string_view url, std::string_view server);

// The Status snapshot: account state, installed build, the two flags, the configuration.
Status status(LauncherState& state);
// status() as the JSON answer of a command.
std::expected<std::string, std::string> status_answer(LauncherState& state);

// Display texts.
std::string err_str(const zelv_launcher_core::LauncherError& error);
std::string err_str(const zlv::IoError& error);
// A JSON reader error is already its text.
inline std::string err_str(std::string error) { return error; }
// The text the page shows for a failed account request: the unreachable-server text naming the
// configured api_url (credentials in it shown as "***") for a network failure, the server's own
// message for a refusal, the display text otherwise.
std::string auth_err(zelv_launcher_core::LauncherError error, std::string_view api_url);

// A copy of the cached realm with this slug, or "no realm \"x\" — refresh the realm list".
std::expected<zelv_launcher_core::Realm, std::string> realm_of(LauncherState& state, std::string_view slug);
// The build the chosen realm requires: none without a slug or for a realm whose build is empty.
std::expected<std::optional<std::string>, std::string> target_build(LauncherState& state,
                                                                    std::optional<std::string_view> slug);
// The installed game executable's file name: the installed manifest's "linux-x86_64" exec, else
// "zelvane".
std::string exec_name(const zelv_launcher_core::InstallDir& install);
// Takes the game's settings file back into the stored profile that it names and rewrites
// "config.json". True when a profile took it, false when the file names none that is stored.
std::expected<bool, std::string> adopt_session(LauncherState& state);

// ---- Sessions whose launcher ended before its game ---------------------------------------------
// A launch records its game in the install folder ("session.json") once the game has started: the
// process (its id and its start time, so that another process that later gets the same id is never
// taken for it), the profile written into the settings file (empty when none was) and the session
// log's name. The game watch removes the record after it has taken the session's settings back. A
// record that a later launcher finds means the launcher of that session ended (killed, crashed)
// while its game ran: that game is watched again while it runs, and its settings are taken back
// once it has ended (commands/launch.hpp, claim_session).

// The record's file name in the install folder.
inline constexpr std::string_view session_record_name = "session.json";

// A process as the record names it: its id, its start time in clock ticks after boot (the 22nd
// field of /proc/PID/stat) and the boot it ran in (/proc/sys/kernel/random/boot_id), which
// together name one process only. A pid of 0 is unknown (a record written before they were kept).
struct GameProcess {
    std::uint64_t pid = 0;
    std::uint64_t started = 0;
    std::string boot;
    bool operator==(const GameProcess&) const = default;
};

struct SessionRecord {
    std::string profile;  // empty: no profile was written for the session
    std::uint64_t pid = 0;
    std::uint64_t started = 0;
    std::string boot;
    std::string log;  // the session log's file name

    GameProcess process() const { return {pid, started, boot}; }
};
// The first launchers to keep a record wrote only the profile.
ZLV_JSON_RECORD(SessionRecord, ZLV_FIELD(profile), ZLV_FIELD(pid).or_default(), ZLV_FIELD(started).or_default(),
                ZLV_FIELD(boot).or_default(), ZLV_FIELD(log).or_default());

// The process `pid` as /proc shows it now; none when there is no such process.
std::optional<GameProcess> running_process(pid_t pid);

// Writes the record of the session started from `install`, through a sibling and a rename, never
// through a link.
std::expected<void, std::string> record_session(const zelv_launcher_core::InstallDir& install,
                                                const SessionRecord& record);
// The record, none when there is none, or why it cannot be used. A link in its place is not followed.
std::expected<std::optional<SessionRecord>, std::string> read_session(const zelv_launcher_core::InstallDir& install);
// Removes the record when it names `game`: a watch removes its own record only.
void forget_session(const zelv_launcher_core::InstallDir& install, const GameProcess& game);
// Removes the record whatever it holds (one that cannot be read).
void remove_session(const zelv_launcher_core::InstallDir& install);
// Takes the settings file of `install` back into `profile` as the game's watch would (only when the
// file names that profile and it is still stored; "config.json" rewritten), logging what became of
// it. True when the profile took the settings back.
bool adopt_recorded_session(LauncherState& state, const zelv_launcher_core::InstallDir& install,
                            const std::string& profile);

}  // namespace zelv_launcher_lib
