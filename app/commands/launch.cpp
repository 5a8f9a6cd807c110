#include "app/commands/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/args.hpp"
#include "app/records.hpp"
#include "app/tasks.hpp"
#include "common/io.hpp"
#include "common/log.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"
#include "core/launch.hpp"
#include "core/realms.hpp"
#include "core/settings.hpp"

namespace zelv_launcher_lib {

namespace core = zelv_launcher_core;

namespace {

constexpr std::string_view log_target = "zelv_launcher_lib";
// Session logs kept besides "launcher.log", the new one included.
constexpr std::size_t kept_session_logs = 20;

// The launch from its second step on; every failure is the text the page shows. `game_running`
// is set while it runs.
CommandResult launch(const CommandCall& call, const StatePtr& state, const std::string& slug,
                     std::uint64_t character) {
    if (state->updating.load()) return std::unexpected(std::string("an update is running"));
    const Config config = state->config.copy();

    const auto token = state->tokens.load();
    if (!token) return std::unexpected(std::string("not logged in"));

    auto realm = realm_of(*state, slug);
    if (!realm) return std::unexpected(std::move(realm.error()));
    const std::string& label = realm->name.empty() ? realm->slug : realm->name;

    const core::InstallDir install(config.install_dir);
    const auto installed_state = install.state();
    const std::optional<std::string> installed =
            installed_state ? std::optional<std::string>(installed_state->build) : std::nullopt;
    switch (core::realms::compat(installed, realm->build)) {
        case core::BuildCompat::Match:
            if (realm->status != "online") return std::unexpected(fmt::format("{} is {}.", label, realm->status));
            break;
        case core::BuildCompat::InstalledOlder:
            return std::unexpected(fmt::format("{} is on build {} and this install is on {}. Update first.", label,
                                               realm->build, *installed));
        case core::BuildCompat::InstalledNewer:
            return std::unexpected(fmt::format("{} is on build {} and this install is on {}. Switch builds first.",
                                               label, realm->build, *installed));
        case core::BuildCompat::NotInstalled:
            return std::unexpected(fmt::format("{} is not installed yet \u2014 install it first.", label));
    }

    auto api = state->api();
    if (!api) return std::unexpected(std::move(api.error()));
    auto session = api->session(character, *token);
    if (!session) return std::unexpected(err_str(session.error()));

    std::string address(zlv::utf8::trim(config.gateway_override));
    if (address.empty()) address = !session->realm.gateway.empty() ? session->realm.gateway : realm->gateway;
    if (address.empty()) return std::unexpected(fmt::format("{} has no gateway address.", label));

    const auto profile = state->active();
    if (profile) {
        if (auto written = core::settings::write(install.settings_path(), core::settings::render(*profile));
            !written) {
            return std::unexpected(err_str(written.error()));
        }
    }

    // The game gets the session token the server issued for this launch, through its environment
    // only; the stored sign-in token never leaves the launcher.
    auto spec = core::launch::spec(install, exec_name(install), address, session->token);
    if (!spec) return std::unexpected(err_str(spec.error()));

    const auto logs = state->logs();
    const auto build_now = install.state();
    auto log = logs.create_session(build_now ? std::optional<std::string_view>(build_now->build) : std::nullopt);
    if (!log) return std::unexpected(err_str(log.error()));
    (void)log->file.write_all(spec->display() + "\n=== output follows ===\n");

    auto child = core::launch::run(*spec, &log->file);
    if (!child) return std::unexpected(err_str(child.error()));

    // Success: the flag stays set until the watch has finished with this game.
    const auto game = running_process(child->pid()).value_or(GameProcess{});
    state->game_process.replace(std::optional<core::Child>(std::move(*child)));
    // Should this process end before the watch has taken the settings back, the next launcher
    // watches the game or takes them back.
    if (game.pid != 0) {
        const SessionRecord record{profile ? profile->name : std::string(), game.pid, game.started, game.boot,
                                   log->name};
        if (auto recorded = record_session(install, record); !recorded) {
            zlv::log::warn(log_target, "could not record the game session: {}", recorded.error());
        }
    }
    state->show_presence();
    logs.prune(kept_session_logs);
    spawn_task(
            "game watch",
            [state, events = call.events, name = log->name, root = install.root(), game] {
                wait_for_game(state, events, name, root, game);
            },
            OnExit::finish);
    return zlv::json::to_json(log->name, zlv::json::Style::Compact);
}

// Appends the footer to the session log in the log folder configured now; a log that is gone
// (deleted while the game ran, or the install folder changed) is not created again.
void write_footer(LauncherState& state, const std::string& log_name, std::optional<int> code, std::uint64_t secs) {
    const auto path = state.logs().dir() / log_name;
    // Not blocking on, nor writing into, anything but a plain file (a pipe put in its place).
    auto file = zlv::File::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return;
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    (void)file->write_all(exit_footer(code, secs));
}

bool is_session_log_name(std::string_view name) {
    return name.starts_with("game-") && name.ends_with(".log") && name.find('/') == std::string_view::npos;
}

// Whole seconds since the process started (its start time in clock ticks after boot).
std::uint64_t seconds_since_start(std::uint64_t started) {
    timespec now{};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    const auto start = started / static_cast<std::uint64_t>(ticks);
    const auto up = static_cast<std::uint64_t>(now.tv_sec);
    return up > start ? up - start : 0;
}

// The end of every game watch, once the session's settings have been taken back: the record
// removed (when it is still this game's), the footer (for a log name, none: no log), the exit
// logged, the flag cleared, presence, then the two events.
void close_session(const StatePtr& state, const std::shared_ptr<EventSink>& events,
                   const std::filesystem::path& install_root, const GameProcess& game, const std::string& log_name,
                   std::optional<int> code, std::uint64_t secs) {
    forget_session(core::InstallDir(install_root), game);
    try {
        if (!log_name.empty()) write_footer(*state, log_name, code, secs);
        zlv::log::info(log_target, "game exited ({}) after {}s; log {}",
                       code ? fmt::format("Some({})", *code) : std::string("None"), secs, log_name);
    } catch (const std::exception& e) {
        zlv::log::warn(log_target, "could not record the game's exit: {}", e.what());
    }

    state->game_running.store(false);
    state->show_presence();

    events->emit(exited_event, exit_json(ExitEvent{.code = code, .log = log_name, .secs = secs}));
    events->emit(profile_updated_event, "null");
}

// The watch of a game that an earlier launcher started: not a child of this process, so it is
// waited for through a process descriptor (-1: none to be had, /proc is looked at every second)
// and its exit code is never known. Then as the watch of a game of this launcher: settings taken
// back into the recorded profile, the record removed, the footer, the exit logged, the flag
// cleared, presence, the two events.
void watch_earlier_game(const StatePtr& state, const std::shared_ptr<EventSink>& events, int pidfd,
                        const SessionRecord& record, const std::filesystem::path& install_root) {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    } else {
        while (running_process(static_cast<pid_t>(record.pid)) == record.process()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    const auto secs = seconds_since_start(record.started);
    try {
        adopt_recorded_session(*state, core::InstallDir(install_root), record.profile);
    } catch (const std::exception& e) {
        zlv::log::warn(log_target, "could not read the session's settings back: {}", e.what());
    }
    // A name that is not a session log's (a hand-edited record) gets no footer.
    const std::string log_name = is_session_log_name(record.log) ? record.log : std::string();
    close_session(state, events, install_root, record.process(), log_name, std::nullopt, secs);
}

}  // namespace

bool claim_session(const StatePtr& state, const core::InstallDir& install, const std::shared_ptr<EventSink>& events) {
    auto record = read_session(install);
    if (record && !*record) return false;
    if (!record) {
        zlv::log::warn(log_target, "the record of an earlier game session {} is unreadable ({}); removed",
                       zlv::quoted((install.root() / session_record_name).string()), record.error());
        remove_session(install);
        return false;
    }
    const SessionRecord& earlier = **record;
    if (earlier.pid != 0 && earlier.pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
        const auto pid = static_cast<pid_t>(earlier.pid);
        // The descriptor first, then the identity: a descriptor taken before the check refers to the
        // process that was checked, even if the id is reused meanwhile.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // No such process: it has ended. Any other failure (a kernel or sandbox without process
        // descriptors) says nothing of the game, which /proc then tells.
        const bool gone = pidfd < 0 && errno == ESRCH;
        if (!gone && running_process(pid) == earlier.process()) {
            zlv::log::info(log_target, "the game an earlier launcher started still runs (process {}); watching it",
                           pid);
            state->show_presence();
            try {
                spawn_task(
                        "game watch",
                        [state, events, pidfd, earlier, root = install.root()] {
                            watch_earlier_game(state, events, pidfd, earlier, root);
                        },
                        OnExit::finish);
            } catch (...) {
                if (pidfd >= 0) ::close(pidfd);
                throw;
            }
            return true;
        }
        if (pidfd >= 0) ::close(pidfd);
    }
    // That game has ended: its settings go back before anything reads or writes the profile.
    adopt_recorded_session(*state, install, earlier.profile);
    forget_session(install, earlier.process());
    return false;
}

void claim_earlier_session(const StatePtr& state, const std::shared_ptr<EventSink>& events) {
    if (state->game_running.exchange(true)) return;
    bool watched = false;
    try {
        watched = claim_session(state, core::InstallDir(state->config.copy().install_dir), events);
    } catch (const std::exception& e) {
        zlv::log::warn(log_target, "could not look at the record of an earlier game session: {}", e.what());
    }
    if (!watched) state->game_running.store(false);
}

std::string exit_footer(std::optional<int> code, std::uint64_t secs) {
    const std::string how = !code ? std::string("killed by a signal")
                            : *code == 0 ? std::string("normally")
                                         : fmt::format("status {}", *code);
    return fmt::format("=== exited: {} after {}s ===\n", how, secs);
}

CommandResult launch_game(const CommandCall& call, const StatePtr& state) {
    const Args args(call);
    auto realm = args.required<std::string>("realm");
    if (!realm) return std::unexpected(std::move(realm.error()));
    auto character = args.required<std::uint64_t>("character");
    if (!character) return std::unexpected(std::move(character.error()));

    if (state->game_running.exchange(true)) return std::unexpected(std::string("the game is already running"));
    // A game started by this launch must have its session closed even if the window closes
    // meanwhile: the process is kept from here until the watch has taken over.
    const ExitHold hold;
    CommandResult result;
    bool watched = false;
    try {
        // The install folder may have changed to one whose game an earlier launcher started: while
        // that game runs it is the running game, and its settings go back once it has ended.
        watched = claim_session(state, core::InstallDir(state->config.copy().install_dir), call.events);
        result = watched ? std::unexpected(std::string("the game is already running"))
                         : launch(call, state, *realm, *character);
    } catch (...) {
        if (!watched) state->game_running.store(false);
        throw;
    }
    // The flag now belongs to the watch of that earlier game.
    if (!result && !watched) state->game_running.store(false);
    return result;
}

void wait_for_game(const StatePtr& state, const std::shared_ptr<EventSink>& events, const std::string& log_name,
                   const std::filesystem::path& install_root, const GameProcess& game) {
    const auto started = std::chrono::steady_clock::now();
    auto child = state->game_process.replace(std::nullopt);
    std::optional<int> code;
    if (child) code = child->wait();
    child.reset();
    const auto secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());

    // Whatever goes wrong here, the flag is cleared and the page is told below.
    try {
        if (auto adopted = adopt_session(*state); !adopted) {
            zlv::log::warn(log_target, "could not read the session's settings back: {}", adopted.error());
        }
    } catch (const std::exception& e) {
        zlv::log::warn(log_target, "could not read the session's settings back: {}", e.what());
    }
    // The session is closed, whatever the take-back found.
    close_session(state, events, install_root, game, log_name, code, secs);
}

void add_launch_commands(Dispatcher& dispatcher, const StatePtr& state) {
    dispatcher.add("launch_game", [state](const CommandCall& call) { return launch_game(call, state); });
}

}  // namespace zelv_launcher_lib
