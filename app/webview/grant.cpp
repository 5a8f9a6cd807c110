/*
 * Decides from the window label and addresses alone whether a page may navigate or call the
 * bridge.
 */
#include "app/webview/grant.hpp"

namespace zelv_launcher_lib::webview {

bool is_app_address(std::string_view address, std::string_view origin) {
    if (!address.starts_with(origin)) return false;
    address.remove_prefix(origin.size());
    return address.empty() || address.front() == '/' || address.front() == '?' || address.front() == '#';
}

bool navigation_allowed(std::string_view address, std::string_view origin) {
    return is_app_address(address, origin) || address == "about:srcdoc";
}

bool bridge_allowed(std::string_view window_label, std::string_view page_address, std::string_view origin) {
    return window_label == granted_window && is_app_address(page_address, origin);
}

}  // namespace zelv_launcher_lib::webview
