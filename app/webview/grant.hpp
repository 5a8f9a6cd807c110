#pragma once
// Who may use the bridge and where the window may go: only the window labelled "main" showing
// the application's own content gets the host's operations and the application's commands; the
// window never navigates, and no frame loads, outside the application's origin.
#include <string_view>

namespace zelv_launcher_lib::webview {

inline constexpr std::string_view app_scheme = "orvik";
inline constexpr std::string_view app_origin = "orvik://localhost";
inline constexpr std::string_view granted_window = "main";

// The origin itself or an address below it ("orvik://localhost/…").
bool is_app_address(std::string_view address, std::string_view origin = app_origin);

// Navigations of the main frame or of subframes: the application's own addresses, and the inline
// documents ("about:srcdoc") that its own pages write.
bool navigation_allowed(std::string_view address, std::string_view origin = app_origin);

// The page showing `page_address` in the window labelled `window_label` may call the bridge.
bool bridge_allowed(std::string_view window_label, std::string_view page_address,
                    std::string_view origin = app_origin);

}  // namespace zelv_launcher_lib::webview
