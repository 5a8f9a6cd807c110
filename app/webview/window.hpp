#pragma once
// The application's one window: a GTK 3 window holding a WebKitGTK web view that shows the
// embedded page from the application scheme, with the command bridge, events and the window
// operations of the page's chrome. Only app/webview/*.cpp include GTK or WebKit headers.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/webview/assets.hpp"
#include "app/webview/bridge.hpp"

namespace zelv_launcher_lib::webview {

struct Icon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;  // width * height pixels, 4 bytes each; used in place
};

struct WindowConfig {
    std::string label = "main";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    bool decorations = true;
    bool resizable = true;
    std::string page = "index.html";  // loaded as the origin's root when it is "index.html"
};

// What the package says of itself; the layer keeps it for reports, the page never shows it.
struct PackageInfo {
    std::string name;
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string authors;
    std::string description;
    std::string module;  // the package name of the executable's own module
};

// Everything the window layer is given, fixed before the GUI loop runs.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the web view's data folder in the user data directory
    PackageInfo package;
    WindowConfig window;
    Icon icon;
    PageFiles files;
};

// What a test can read of the real window.
struct WindowState {
    int width = 0;
    int height = 0;
    int frame_x = 0;  // the window with whatever the window manager draws around it, on the screen
    int frame_y = 0;
    int frame_width = 0;
    int frame_height = 0;
    std::string title;
    bool decorated = false;
    bool maximized = false;
    bool iconified = false;
    bool visible = false;
    bool active = false;  // has the keyboard focus
    int icon_width = 0;
    int icon_height = 0;
    std::string address;  // the web view's current address
};

class App {
public:
    // `queue` carries the answers of `commands` and the application's events to the page.
    App(AppContext context, CommandHandler& commands, std::shared_ptr<PageQueue> queue);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Opens the window, loads the page and runs the GUI loop on the calling thread until the
    // window closes. Fails only when GTK cannot start (no display).
    std::expected<void, std::string> run();

    // Asked on every close of the window (the page's, the web view's, the window manager's,
    // quit()): while it answers true the window is only hidden and the GUI loop keeps running.
    // GUI thread; set before run.
    void set_close_guard(std::function<bool()> guard);

    // ---- From any thread (the App must outlive the call; what it asks of the GUI thread is
    // dropped once the window layer has gone or the loop has ended). ----
    // Shows the window again when it is hidden and brings it forward; `shown` then runs on the GUI
    // thread. Nothing happens, `shown` included, once the window is gone.
    void present(std::function<void()> shown = {});
    // Ends the window, and with it the GUI loop, when it is hidden and the close guard no longer
    // holds; otherwise nothing.
    void close_if_hidden();
    // Runs `work` on the GUI thread (tests that watch the window from another thread).
    void post(std::function<void()> work);

    // ---- For tests that drive the real window (GUI thread; set before run). ----
    // Called each time the page has finished loading.
    void on_page_loaded(std::function<void()> callback);
    // Page console messages go to standard output.
    void set_console_to_stdout(bool on);
    // Runs `body` as the body of an async function in the page and hands over its result as JSON
    // text, or the error's text.
    void run_script(std::string body, std::function<void(std::expected<std::string, std::string>)> done);
    WindowState window_state() const;
    // Asks for a new window size, as a window manager or the user would.
    void request_size(int width, int height);
    void quit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A message box of its own, titled `title`, with `icon` (none when empty), shown until the player
// dismisses it; no web view, so nothing is written to disk. False when no display can be opened.
bool show_message(const std::string& title, const std::string& text, const Icon& icon);

}  // namespace zelv_launcher_lib::webview
