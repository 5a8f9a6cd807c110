// Compiled only into the end-to-end test build of the launcher (zelv-launcher-e2e): allows
// WebDriver automation on the window's web context and hands the driver the window's own view,
// so that WebKitWebDriver drives the real program. Never part of the shipped launcher.
#include <webkit2/webkit2.h>

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view_slot) {
    return *static_cast<WebKitWebView* const*>(view_slot);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view_slot) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "zelv-launcher-e2e");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view_slot);
}

}  // namespace

// `view` points at the slot that holds the window's view once it is built (before the driver
// can ask for it: the session starts after the main loop runs).
extern "C" void zlv_webview_allow_automation(WebKitWebContext* context, WebKitWebView* const* view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                     const_cast<WebKitWebView**>(view));
}
