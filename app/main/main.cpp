// zelv-launcher: the launcher's executable.
#include <cstdio>

#include <fmt/format.h>

#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/environment.hpp"
#include "app/webview/window.hpp"
#include "common/log.hpp"

int main() {
    using namespace zelv_launcher_lib;
    prepare_web_view_environment();
    zlv::log::init_from_env();

    Dispatcher dispatcher;

    auto context = build_context_on_thread(webview::page_files());
    if (!context) {
        fmt::print(stderr, "{}\n", context.error());
        return 101;
    }
    webview::App app(std::move(*context), dispatcher, dispatcher.queue());
    if (auto ran = app.run(); !ran) {
        fmt::print(stderr, "error while running the application: {}\n", ran.error());
        return 101;
    }
    return 0;
}
