#include "app/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/commands/table.hpp"
#include "app/config.hpp"
#include "app/context.hpp"
#include "app/environment.hpp"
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

void after_window_closed() {
    if (!exit_held()) {
        zlv::log::info(target, "window closed; exiting");
        return;
    }
    // Players often close the launcher once the game has started; ending now would lose the
    // session's settings, which only the game watch takes back.
    zlv::log::info(target, "window closed while the game runs; waiting for it to exit");
    wait_exit_held();
    zlv::log::info(target, "the game's session is closed; exiting");
}

void run(RunOptions options) {
    prepare_web_view_environment();
    std::signal(SIGPIPE, SIG_IGN);

    auto state = start_state();

    // Never destroyed: the process ends in finish() while commands may still hold it.
    auto* dispatcher = new Dispatcher();
    add_commands(*dispatcher, state);

    auto context = build_context_on_thread(std::move(options.files));
    if (!context) {
        fmt::print(stderr, "{}\n", context.error());
        finish(101);
    }
    auto* app = new webview::App(std::move(*context), *dispatcher, dispatcher->queue());
    if (options.before_loop) options.before_loop(*app, *dispatcher, state);
    if (auto ran = app->run(); !ran) {
        fmt::print(stderr, "error while running the application: {}\n", ran.error());
        finish(101);
    }
    after_window_closed();
    finish(0);
}

}  // namespace zelv_launcher_lib
