#include "app/commands/update.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "app/args.hpp"
#include "app/records.hpp"
#include "app/tasks.hpp"
#include "common/log.hpp"

namespace zelv_launcher_lib {

namespace core = zelv_launcher_core;

namespace {

constexpr std::string_view log_target = "zelv_launcher_lib";

// The realm argument of both commands: a slug, or none for the latest build.
std::expected<std::optional<std::string>, std::string> realm_arg(const CommandCall& call) {
    return Args(call).optional<std::string>("realm");
}

std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// An updater over the configured content server and install folder, with its receiver.
std::expected<std::pair<core::Updater, core::ProgressReceiver>, std::string> new_updater(LauncherState& state) {
    const Config config = state.config.copy();
    auto remote = state.remote();
    if (!remote) return std::unexpected(std::move(remote.error()));
    return core::Updater::create(std::move(*remote), core::InstallDir(config.install_dir));
}

}  // namespace

CommandResult check_update(const CommandCall& call, const StatePtr& state) {
    auto realm = realm_arg(call);
    if (!realm) return std::unexpected(std::move(realm.error()));
    auto build = target_build(*state, as_view(*realm));
    if (!build) return std::unexpected(std::move(build.error()));
    // The receiver lives until the command returns and is never read: a dry run emits nothing.
    auto made = new_updater(*state);
    if (!made) return std::unexpected(std::move(made.error()));
    auto& [updater, receiver] = *made;
    auto check = updater.check(*build, call.stop);
    if (!check) return std::unexpected(err_str(check.error()));
    const UpdateInfo info{
        .installed = check->installed,
        .target = check->target,
        .fetch_entries = check->delta.fetch.size(),
        .fetch_bytes = check->delta.fetch_bytes(),
        .reuse_entries = check->delta.reuse.size(),
        .reuse_bytes = check->delta.reuse_bytes(),
        .range_requests = check->ranges.size(),
        .runtime_bytes = check->plan && !check->plan->extract.empty() ? check->plan->len : 0,
        .repair_files = check->repair.files(),
        .repair_bytes = check->repair.download_bytes(),
    };
    return zlv::json::to_json(info, zlv::json::Style::Compact);
}

CommandResult start_update(const CommandCall& call, const StatePtr& state) {
    auto realm = realm_arg(call);
    if (!realm) return std::unexpected(std::move(realm.error()));
    if (state->game_running.load()) return std::unexpected(std::string("close the game before updating"));
    auto build = target_build(*state, as_view(*realm));
    if (!build) return std::unexpected(std::move(build.error()));
    if (state->updating.exchange(true)) return std::unexpected(std::string("an update is already running"));
    // A launch may have set game_running since the first look. Each side sets its own flag
    // before it looks at the other's, so at least one of the two sees the other and gives way:
    // a game never starts from files that this update replaces.
    if (state->game_running.load()) {
        state->updating.store(false);
        return std::unexpected(std::string("close the game before updating"));
    }
    auto made = new_updater(*state);
    if (!made) {
        state->updating.store(false);
        return std::unexpected(std::move(made.error()));
    }
    auto& [updater, receiver] = *made;
    try {
        spawn_task("update", [state, events = call.events, updater = std::move(updater), rx = std::move(receiver),
                              build = std::move(*build)]() mutable {
            run_update(state, events, std::move(updater), std::move(rx), std::move(build));
        });
    } catch (const std::exception& e) {
        state->updating.store(false);
        return std::unexpected(fmt::format("could not start the update: {}", e.what()));
    }
    return std::string("null");
}

void forward_progress(const std::shared_ptr<EventSink>& events, core::ProgressReceiver progress) {
    do {
        const auto value = progress.borrow_and_update();
        events->emit(progress_event, progress_json(value));
    } while (progress.changed());
}

void run_update(const StatePtr& state, const std::shared_ptr<EventSink>& events, core::Updater updater,
                core::ProgressReceiver progress, std::optional<std::string> build) {
    // `updating` is cleared on every way out, last: after the forwarder (declared below, so
    // ended before this) has emitted the final value.
    struct ClearUpdating {
        LauncherState& state;
        ~ClearUpdating() { state.updating.store(false); }
    } clear_updating{*state};
    std::jthread forwarder;
    std::optional<core::ProgressReceiver> unforwarded;
    try {
        forwarder = std::jthread([events, rx = progress]() mutable { forward_progress(events, std::move(rx)); });
    } catch (const std::exception& e) {
        zlv::log::warn(log_target, "update progress is not forwarded: {}", e.what());
        unforwarded.emplace(progress);
    }
    // Only the forwarder (or the fallback) keeps a receiver: values are stored while one exists.
    { [[maybe_unused]] const auto dropped = std::move(progress); }
    {
        // Dropping the updater at the end of this scope closes the channel (the pack sink and
        // the tickers are gone by the time apply returns).
        const core::Updater owned = std::move(updater);
        try {
            auto result = owned.apply(build);
            if (!result) zlv::log::error(log_target, "update failed: {}", result.error().display());
        } catch (const std::exception& e) {
            const auto text = fmt::format("the update stopped unexpectedly: {}", e.what());
            zlv::log::error(log_target, "update failed: {}", text);
            owned.emit(core::Progress{core::Progress::Failed{text}});
        } catch (...) {
            const std::string text = "the update stopped unexpectedly";
            zlv::log::error(log_target, "update failed: {}", text);
            owned.emit(core::Progress{core::Progress::Failed{text}});
        }
    }
    // The forwarder emits the last value before it ends; only then may the page see
    // `updating` false.
    if (forwarder.joinable()) forwarder.join();
    if (unforwarded) events->emit(progress_event, progress_json(unforwarded->borrow_and_update()));
}

void add_update_commands(Dispatcher& dispatcher, const StatePtr& state) {
    dispatcher.add("check_update", [state](const CommandCall& call) { return check_update(call, state); });
    dispatcher.add("start_update", [state](const CommandCall& call) { return start_update(call, state); });
}

}  // namespace zelv_launcher_lib
