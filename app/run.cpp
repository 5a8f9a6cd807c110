#include "app/run.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/commands/launch.hpp"
#include "app/commands/table.hpp"
#include "app/config.hpp"
#include "app/context.hpp"
#include "app/environment.hpp"
#include "app/instance.hpp"
#include "app/tasks.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/logs.hpp"
#include "core/tokens.hpp"
#include "zlvpack-sync/lib.hpp"

namespace zelv_launcher_lib {
namespace {

constexpr std::string_view target = "zelv_launcher_lib::run";

[[noreturn]] void finish(int code) {
    std::fflush(nullptr);
    // Commands and an update may still be running on their own threads; ending here without
    // running destructors means none of them meets a state that is being torn down.
    ::_exit(code);
}

void start_logging(const Config& config) {
    zlv::log::init_from_env();
    auto file = zelv_launcher_core::LogDir(config.install_dir).open_launcher_log();
    if (file) {
        zlv::log::set_sink(zelv_launcher_core::Tee(std::move(*file)).into_sink());
    } else {
        fmt::print(stderr, "could not open the launcher log: {}\n", file.error().display());
        std::fflush(stderr);
    }
}

// The GUI loop as the instance listener and the end of run() see it.
class WindowPhase {
public:
    // The close guard hid the window (shown() brings it back). GUI thread.
    void hide() {
        std::lock_guard lock(mutex_);
        hidden_ = true;
    }
    bool hidden() {
        std::lock_guard lock(mutex_);
        return hidden_;
    }
    // The window was brought forward. GUI thread.
    void shown() {
        {
            std::lock_guard lock(mutex_);
            ++shown_;
            hidden_ = false;
        }
        changed_.notify_all();
    }
    // The loop has ended: the window is gone for good.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    // Brings the window forward through `app` and waits until it is in front (true), or the loop
    // has ended without getting to it (false); none when neither happens within `limit`.
    std::optional<bool> bring_forward(webview::App& app, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (ended_) return false;
        const auto before = shown_;
        lock.unlock();
        app.present([this] { shown(); });
        lock.lock();
        if (!changed_.wait_for(lock, limit, [&] { return shown_ != before || ended_; })) return std::nullopt;
        return shown_ != before;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t shown_ = 0;
    bool hidden_ = false;
    bool ended_ = false;
};

// Never destroyed: the listener's thread may use it while the process ends.
WindowPhase& window_phase() {
    static auto* phase = new WindowPhase;
    return *phase;
}

// The running launcher's reply to a later start. Within the time the later start waits for it.
std::optional<std::string> bring_window_forward(webview::App& app) {
    const auto in_front = window_phase().bring_forward(app, std::chrono::seconds(8));
    if (!in_front) return std::nullopt;
    return std::string(*in_front ? answer_shown : answer_ending);
}

}  // namespace

zelv_launcher_core::Presence start_presence(const Config& config) {
    zelv_launcher_core::Presence presence;
    const auto app_id = zlv::utf8::trim(config.discord_app_id);
    if (config.discord_rich_presence && !app_id.empty()) {
        presence = zelv_launcher_core::Presence::spawn(std::string(app_id));
    }
    presence.set(false);
    return presence;
}

StatePtr start_state(const std::function<zelv_launcher_core::Presence(const Config&)>& start_presence_for) {
    auto loaded = load_config();
    apply_api_url_override(loaded.config, std::getenv("ZLV_API_URL"));
    for (auto& profile : loaded.config.profiles) profile.fold_binds();

    start_logging(loaded.config);
    if (loaded.warning) zlv::log::warn(target, "{}", *loaded.warning);

    auto presence = start_presence_for(loaded.config);
    zelv_launcher_core::FileStore tokens(zelv_launcher_core::FileStore::default_path());
    // The token itself is not kept: commands read it again when they need it.
    auto auth = tokens.load() ? Auth::checking() : Auth::signed_out();
    return std::make_shared<LauncherState>(std::move(tokens), zlvpack_sync::http_client(), std::move(loaded.config),
                                           std::move(auth), std::move(presence));
}

void after_window_closed(bool hidden_for_game) {
    if (!exit_held()) {
        zlv::log::info(target, "{}",
                       hidden_for_game ? "the game's session is closed; exiting" : "window closed; exiting");
        return;
    }
    // A hold taken as the window closed (a launch under way): ending now would lose the session's
    // settings, which only the game watch takes back.
    zlv::log::info(target, "window closed while the game runs; waiting for it to exit");
    wait_exit_held();
    zlv::log::info(target, "the game's session is closed; exiting");
}

void run(RunOptions options) {
    prepare_web_view_environment();
    std::signal(SIGPIPE, SIG_IGN);

    // One launcher per user, decided before anything writes a file: a start while another runs
    // changes nothing and only brings that one's window back. Never destroyed: the system lets
    // go of the lock when the process ends.
    const auto folder = config_path().parent_path();
    auto* lock = new InstanceLock(folder);
    if (lock->state() == InstanceLock::State::taken_elsewhere) {
        if (bring_running_launcher_forward(folder)) finish(0);
        // A launcher that is ending (its window gone, its game over) lets go of the lock in a
        // moment: this start then takes its place rather than leave the player with none.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (lock->state() == InstanceLock::State::taken_elsewhere && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            delete lock;
            lock = new InstanceLock(folder);
        }
        if (lock->state() == InstanceLock::State::taken_elsewhere) {
            tell_launcher_still_running();
            finish(0);
        }
    }
    std::optional<InstanceListener> listener;
    std::string unreachable;  // logged once logging runs
    if (lock->state() == InstanceLock::State::held) {
        if (auto bound = InstanceListener::bind(folder)) {
            listener.emplace(std::move(*bound));
        } else {
            unreachable = fmt::format("a second start cannot bring this window back: {}", bound.error());
        }
    } else {
        unreachable = fmt::format("another launcher may run at the same time: {}", lock->error());
    }

    auto state = start_state();
    if (!unreachable.empty()) zlv::log::warn(target, "{}", unreachable);

    // Never destroyed: the process ends in finish() while commands may still hold it.
    auto* dispatcher = new Dispatcher();
    add_commands(*dispatcher, state);
    // A game left running by an earlier launcher is this one's to watch, and the settings of one
    // that has ended go back before the page reads the configuration.
    claim_earlier_session(state, dispatcher->events());

    auto context = build_context_on_thread(std::move(options.files));
    if (!context) {
        fmt::print(stderr, "{}\n", context.error());
        finish(101);
    }
    auto* app = new webview::App(std::move(*context), *dispatcher, dispatcher->queue());
    // Players often close the launcher once the game has started: the window only hides then, so
    // that the process can take the session's settings back when the game ends, and a second
    // start can bring it back meanwhile. Once nothing holds the process, a hidden window ends.
    app->set_close_guard([] {
        if (!exit_held()) return false;
        zlv::log::info(target, "window closed while the game runs; waiting for it to exit");
        window_phase().hide();
        return true;
    });
    on_exit_released([app] { app->close_if_hidden(); });
    if (listener) std::move(*listener).serve([app] { return bring_window_forward(*app); });

    if (options.before_loop) options.before_loop(*app, *dispatcher, state);
    auto ran = app->run();
    window_phase().end();
    if (!ran) {
        fmt::print(stderr, "error while running the application: {}\n", ran.error());
        finish(101);
    }
    after_window_closed(window_phase().hidden());
    finish(0);
}

}  // namespace zelv_launcher_lib
