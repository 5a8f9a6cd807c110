// zelv_window_probe: opens the real window and reports what it sees, one line per finding
// ("KEY <json>"), for tests/window_smoke_test.cpp, which runs it under Xvfb.
//
//   zelv_window_probe test   the window test page (app/webview/tests/page) with probe commands
//   zelv_window_probe real   the launcher's own page with the empty command table
//   zelv_window_probe session REALM CHARACTER
//                            the launcher as shipped (run()): once its page has loaded, the page
//                            lists the realms and launches the game, reports LAUNCHED, and
//                            closes the window while the game runs
//   zelv_window_probe launch REALM CHARACTER
//                            no window: starts up as the launcher does, lists the realms and
//                            launches the game through the command table as the page would,
//                            reports LAUNCHED, then waits to be killed (at most two minutes)
//
// Environment: ZLV_PROBE_REMOTE, an http address the test page must fail to reach;
// ZLV_PROBE_SCREENSHOT, a file for a screenshot of the screen once the page has run.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/table.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/environment.hpp"
#include "app/run.hpp"
#include "app/webview/window.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zelv_launcher_lib::webview {
PageFiles test_page_files();
}

namespace {

using namespace zelv_launcher_lib;
using Script = std::expected<std::string, std::string>;

void report(std::string_view key, std::string_view json) {
    fmt::print("{} {}\n", key, json);
    std::fflush(stdout);
}

std::string state_json(const webview::WindowState& s) {
    return fmt::format(
        R"({{"width":{},"height":{},"frame_x":{},"frame_y":{},"frame_width":{},"frame_height":{},"title":{},)"
        R"("decorated":{},"maximized":{},"iconified":{},"visible":{},"active":{},"icon_width":{},"icon_height":{},)"
        R"("address":{}}})",
        s.width, s.height, s.frame_x, s.frame_y, s.frame_width, s.frame_height, webview::js_string(s.title),
        s.decorated, s.maximized, s.iconified, s.visible, s.active, s.icon_width, s.icon_height,
        webview::js_string(s.address));
}

std::string script_json(const Script& result) {
    return result ? *result : R"({"script_error":)" + webview::js_string(result.error()) + "}";
}

void screenshot() {
    if (const char* file = std::getenv("ZLV_PROBE_SCREENSHOT")) {
        const int status = std::system(fmt::format("import -window root '{}' 2>/dev/null", file).c_str());
        report("SCREENSHOT", status == 0 ? "true" : "false");
    }
}

// The real pointer of the X server, moved and pressed as a user would (XTest).
class Pointer {
public:
    Pointer() : display_(XOpenDisplay(nullptr)) {}
    ~Pointer() {
        if (display_) XCloseDisplay(display_);
    }
    void move(int x, int y) {
        if (!display_) return;
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XFlush(display_);
    }
    void button(bool down) {
        if (!display_) return;
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XFlush(display_);
    }

private:
    Display* display_;
};

// Runs asynchronous steps one after another on the GUI thread.
class Steps {
public:
    explicit Steps(webview::App& app) : app_(app) {}
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void next() {
        if (index_ < steps_.size()) steps_[index_++]();
    }
    void js(std::string body, std::function<void(Script)> then) {
        app_.run_script(std::move(body), std::move(then));
    }
    void pause(int ms, std::function<void()> then) {
        js(fmt::format("await new Promise((r) => setTimeout(r, {})); return true;", ms),
           [then = std::move(then)](Script) { then(); });
    }
    // Presses the primary button at one point of the screen, drags to another in a few moves and
    // lets go.
    void drag(Pointer& pointer, int x0, int y0, int x1, int y1, std::function<void()> then) {
        pointer.move(x0, y0);
        pause(100, [this, &pointer, x0, y0, x1, y1, then = std::move(then)]() mutable {
            pointer.button(true);
            // Time for the press to reach the page and its request to come back.
            pause(300, [this, &pointer, x0, y0, x1, y1, then = std::move(then)]() mutable {
                drag_steps(pointer, x0, y0, x1, y1, 1, std::move(then));
            });
        });
    }
    void drag_steps(Pointer& pointer, int x0, int y0, int x1, int y1, int step, std::function<void()> then) {
        constexpr int count = 5;
        pointer.move(x0 + (x1 - x0) * step / count, y0 + (y1 - y0) * step / count);
        pause(60, [this, &pointer, x0, y0, x1, y1, step, then = std::move(then)]() mutable {
            if (step < count) {
                drag_steps(pointer, x0, y0, x1, y1, step + 1, std::move(then));
                return;
            }
            pointer.button(false);
            pause(100, std::move(then));
        });
    }
    // Checks `done` every 100 ms, at most `tries` times, then goes on.
    void poll(std::function<bool()> done, int tries, std::function<void()> then) {
        if (done() || tries <= 0) {
            then();
            return;
        }
        pause(100, [this, done = std::move(done), tries, then = std::move(then)]() mutable {
            poll(std::move(done), tries - 1, std::move(then));
        });
    }

private:
    webview::App& app_;
    std::vector<std::function<void()>> steps_;
    std::size_t index_ = 0;
};

void add_probe_commands(Dispatcher& dispatcher, std::thread::id gui_thread, std::atomic<int>& recorded) {
    dispatcher.add("echo", [](const CommandCall& call) -> CommandResult { return std::string(call.args); });
    dispatcher.add("fail", [](const CommandCall&) -> CommandResult {
        return std::unexpected(std::string("it failed: \"quoted\""));
    });
    dispatcher.add("on_gui_thread", [gui_thread](const CommandCall&) -> CommandResult {
        return std::string(std::this_thread::get_id() == gui_thread ? "true" : "false");
    });
    dispatcher.add(
        "big", [](const CommandCall&) -> CommandResult { return "\"" + std::string(1 << 20, 'x') + "\""; });
    dispatcher.add("sleep", [](const CommandCall&) -> CommandResult {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return std::string("null");
    });
    dispatcher.add("emit", [](const CommandCall& call) -> CommandResult {
        for (int i = 0; i < 100; ++i) {
            call.events->emit("probe://tick",
                              fmt::format(R"({{"i":{},"text":"q \" </script> \u2028 end"}})", i));
        }
        return std::string("100");
    });
    dispatcher.add("record", [&recorded](const CommandCall&) -> CommandResult {
        ++recorded;
        return std::string("null");
    });
    dispatcher.add("recorded", [&recorded](const CommandCall&) -> CommandResult {
        return std::to_string(recorded.load());
    });
}

void test_page_steps(Steps& steps, webview::App& app, Pointer& pointer) {
    steps.add([&] {
        // The window manager gives the new window the focus; wait for that before looking.
        steps.poll([&] { return app.window_state().active; }, 30, [&] { steps.next(); });
    });
    steps.add([&] {
        report("STATE", state_json(app.window_state()));
        const char* remote = std::getenv("ZLV_PROBE_REMOTE");
        steps.js(fmt::format(R"(
      for (let i = 0; i < 200 && !window.smoke; i++) await new Promise((r) => setTimeout(r, 50));
      if (!window.smoke) return {{ html: document.documentElement.outerHTML }};
      return await window.smoke.run({});)",
                             webview::js_string(remote ? remote : "")),
                 [&](Script result) {
                     report("RESULT", script_json(result));
                     report("AFTER_RUN", state_json(app.window_state()));
                     steps.next();
                 });
    });
    steps.add([&] {
        screenshot();
        app.request_size(300, 200);
        steps.poll([&] { return app.window_state().width != 760; }, 50,
                   [&] {
                       report("CLAMPED", state_json(app.window_state()));
                       steps.next();
                   });
    });
    // A press on the page's drag region moves the window with the pointer.
    steps.add([&] {
        const auto before = app.window_state();
        report("BEFORE_MOVE", state_json(before));
        steps.drag(pointer, before.frame_x + 200, before.frame_y + 20, before.frame_x + 300,
                   before.frame_y + 120, [&, before] {
                       steps.poll(
                           [&, before] {
                               const auto now = app.window_state();
                               return now.frame_x == before.frame_x + 100 &&
                                      now.frame_y == before.frame_y + 100;
                           },
                           30,
                           [&] {
                               report("MOVED", state_json(app.window_state()));
                               steps.next();
                           });
                   });
    });
    // A press in the window's own band at the bottom-left corner resizes it towards south-west.
    steps.add([&] {
        const auto before = app.window_state();
        const int x = before.frame_x + 2;
        const int y = before.frame_y + before.frame_height - 2;
        steps.drag(pointer, x, y, x - 50, y + 50, [&, before] {
            steps.poll(
                [&, before] {
                    const auto now = app.window_state();
                    return now.width == before.width + 50 && now.height == before.height + 50;
                },
                30,
                [&] {
                    report("RESIZED", state_json(app.window_state()));
                    steps.next();
                });
        });
    });
    // The page's own grip asks for a resize drag from the press that is still held (upwards: the
    // window manager keeps the window on the screen).
    steps.add([&] {
        const auto before = app.window_state();
        const int x = before.frame_x + before.frame_width - 30;
        const int y = before.frame_y + before.frame_height - 30;
        steps.drag(pointer, x, y, x + 40, y - 40, [&, before] {
            steps.poll(
                [&, before] {
                    const auto now = app.window_state();
                    return now.width == before.width + 40 && now.height == before.height - 40;
                },
                30,
                [&] {
                    report("GRIP_RESIZED", state_json(app.window_state()));
                    steps.next();
                });
        });
    });
    steps.add([&] {
        steps.js("await window.__ORVIK_HOST__.toggleMaximise(); return true;", [&](Script) {
            steps.poll([&] { return app.window_state().maximized && app.window_state().frame_width != 640; },
                       50,
                       [&] {
                           report("MAXIMISED", state_json(app.window_state()));
                           steps.next();
                       });
        });
    });
    // No resize band while maximised.
    steps.add([&] {
        const auto before = app.window_state();
        const int x = before.frame_x + 2;
        const int y = before.frame_y + before.frame_height - 2;
        steps.drag(pointer, x, y, x + 50, y - 50, [&] {
            steps.pause(300, [&] {
                report("BAND_WHILE_MAXIMISED", state_json(app.window_state()));
                steps.next();
            });
        });
    });
    steps.add([&] {
        steps.js("return window.smoke.pressDragRegion(2);", [&](Script seen) {
            report("DRAG_PAGE_SAW_PRESS", script_json(seen));
            steps.poll([&] { return !app.window_state().maximized; }, 50,
                       [&] {
                           report("DRAG_TOGGLED", state_json(app.window_state()));
                           steps.next();
                       });
        });
    });
    steps.add([&] {
        steps.js("await window.__ORVIK_HOST__.minimise(); return true;", [&](Script) {
            steps.poll([&] { return app.window_state().iconified; }, 50,
                       [&] {
                           report("MINIMISED", state_json(app.window_state()));
                           steps.next();
                       });
        });
    });
    steps.add([&] { steps.js("window.__ORVIK_HOST__.close(); return true;", [](Script) {}); });
}

void real_page_steps(Steps& steps, webview::App& app) {
    steps.add([&] {
        report("STATE", state_json(app.window_state()));
        steps.js(R"(
      for (let i = 0; i < 100; i++) {
        if (document.querySelector('.title-bar') && document.body.innerText.includes('Command status not found')) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      return {
        path: location.pathname,
        title: document.title,
        title_bar: !!document.querySelector('.title-bar'),
        drag_region: !!document.querySelector('[data-orvik-drag-region]'),
        text: document.body.innerText,
      };)",
                 [&](Script result) {
                     report("REAL", script_json(result));
                     steps.pause(300, [&] {  // let the last change be painted
                         screenshot();
                         app.quit();
                     });
                 });
    });
}

// The page's calls that start a game: list the realms, then launch.
std::string launch_script(std::string_view realm, std::string_view character) {
    return fmt::format(R"(
      const host = window.__ORVIK_HOST__;
      try {{
        await host.invoke('list_realms', {{}});
        return {{ ok: await host.invoke('launch_game', {{ realm: {}, character: {} }}) }};
      }} catch (e) {{
        return {{ err: String(e) }};
      }})",
                       webview::js_string(realm), character);
}

[[noreturn]] void session_mode(std::string realm, std::string character) {
    run({.files = webview::page_files(),
         .before_loop = [realm, character](webview::App& app, Dispatcher&, const StatePtr&) {
             auto started = std::make_shared<bool>(false);
             app.on_page_loaded([&app, started, realm, character] {
                 if (*started) return;
                 *started = true;
                 app.run_script(launch_script(realm, character), [&app](Script result) {
                     report("LAUNCHED", script_json(result));
                     app.quit();
                 });
             });
         }});
}

// Calls one command as the page does and waits for its answer.
std::string call(Dispatcher& dispatcher, std::uint64_t id, std::string name, std::string args) {
    webview::invoke_command(dispatcher, std::move(name), std::move(args),
                            webview::Responder(dispatcher.queue(), 1, id));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        for (auto& m : dispatcher.queue()->take_all()) {
            if (m.kind == webview::PageMessage::Kind::event || m.call != id) continue;
            return fmt::format(R"({{"{}":{}}})", m.kind == webview::PageMessage::Kind::resolve ? "ok" : "err",
                               m.kind == webview::PageMessage::Kind::resolve ? m.text : webview::js_string(m.text));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return R"({"err":"no answer"})";
}

int launch_mode(const std::string& realm, const std::string& character) {
    std::signal(SIGPIPE, SIG_IGN);
    const auto state = start_state();
    // Never destroyed: the process is killed while the game watch may use it.
    auto* dispatcher = new Dispatcher();
    add_commands(*dispatcher, state);
    call(*dispatcher, 1, "list_realms", "{}");
    report("LAUNCHED",
           call(*dispatcher, 2, "launch_game", fmt::format(R"({{"realm":{},"character":{}}})",
                                                           webview::js_string(realm), character)));
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "test";
    if ((mode == "session" || mode == "launch") && argc > 3) {
        if (mode == "session") session_mode(argv[2], argv[3]);
        prepare_web_view_environment();
        return launch_mode(argv[2], argv[3]);
    }
    prepare_web_view_environment();
    const bool real = mode == "real";

    Dispatcher dispatcher;
    std::atomic<int> recorded{0};
    if (!real) add_probe_commands(dispatcher, std::this_thread::get_id(), recorded);

    auto context = build_context_on_thread(real ? webview::page_files() : webview::test_page_files());
    if (!context) {
        fmt::print(stderr, "{}\n", context.error());
        return 101;
    }
    webview::App app(std::move(*context), dispatcher, dispatcher.queue());
    app.set_console_to_stdout(std::getenv("ZLV_PROBE_CONSOLE") != nullptr);
    Steps steps(app);
    Pointer pointer;
    if (real) {
        real_page_steps(steps, app);
    } else {
        test_page_steps(steps, app, pointer);
    }
    bool started = false;
    app.on_page_loaded([&] {
        report("LOADED", "true");
        if (!started) {
            started = true;
            steps.next();
        }
    });
    if (auto ran = app.run(); !ran) {
        fmt::print(stderr, "error while running the application: {}\n", ran.error());
        return 101;
    }
    report("CLOSED", "true");
    return 0;
}
