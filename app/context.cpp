/*
 * Builds the application context the webview starts from: product identity, package details, a
 * frameless, resizable main window of 760 by 560 (at least 640 by 480), its page, icon and page
 * files. build_context_on_thread does the same work on a new thread with an 8 MiB stack, waits for
 * it, and returns an error text when the thread cannot start or the build throws.
 */
#include "app/context.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

namespace zelv_launcher_lib {

webview::AppContext build_context(webview::PageFiles files) {
    webview::AppContext context;
    context.product_name = product_name;
    context.version = product_version;
    context.identifier = app_identifier;
    context.package = webview::PackageInfo{std::string(product_name), 0, 1, 0, "", "Orvik launcher",
                                           "zelv-launcher"};
    context.window.label = "main";
    context.window.title = "Orvik";
    context.window.width = 760;
    context.window.height = 560;
    context.window.min_width = 640;
    context.window.min_height = 480;
    context.window.decorations = false;
    context.window.resizable = true;
    context.window.page = "index.html";
    context.icon = webview::Icon{32, 32, window_icon_rgba};
    context.files = files;
    return context;
}

std::expected<webview::AppContext, std::string> build_context_on_thread(webview::PageFiles files) {
    struct Job {
        webview::PageFiles files;
        std::optional<webview::AppContext> context;
    } job{files, std::nullopt};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread{};
    const int error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* work = static_cast<Job*>(data);
            try {
                work->context = build_context(work->files);
            } catch (const std::exception&) {
                work->context.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {} (os error {})",
                                           std::strerror(error), error));
    }
    // The join comes before any read: `job` lives on this stack and the thread writes into it.
    pthread_join(thread, nullptr);
    if (!job.context) return std::unexpected(std::string("failed to create the application context"));
    return std::move(*job.context);
}

}  // namespace zelv_launcher_lib
