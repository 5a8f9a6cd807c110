#pragma once
// The application context: the launcher's identity, its one window "main" and the embedded page,
// fixed when the program is built.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "app/webview/window.hpp"

namespace zelv_launcher_lib {

inline constexpr std::string_view product_name = "orvik-launcher";
inline constexpr std::string_view product_version = "0.1.0";
// Names the web view's data folder in the user's data directory.
inline constexpr std::string_view app_identifier = "net.orvik.launcher";

// 32 × 32 pixels, RGBA (app/icon.cpp).
extern const std::array<unsigned char, 4096> window_icon_rgba;

// The context with the given page files (the real page: webview::page_files()).
webview::AppContext build_context(webview::PageFiles files);

// Builds the context on a short-lived thread with an 8 MiB stack and waits for it. The error is
// the line to print before exiting with status 101.
std::expected<webview::AppContext, std::string> build_context_on_thread(webview::PageFiles files);

}  // namespace zelv_launcher_lib
