// zelv_window_probe: opens the real window and reports what it sees, one line per finding
// ("KEY <json>"), for tests/window_smoke_test.cpp, which runs it under Xvfb.
//
//   zelv_window_probe test   the window test page (app/webview/tests/page) with probe commands
//   zelv_window_probe real   the launcher's own page with the empty command table
//   zelv_window_probe session REALM CHARACTER
//                            the launcher as shipped (run()): once its page has loaded, the page
//                            lists the realms and launches the game, reports LAUNCHED, and
//                            closes the window while the game runs
//   zelv_window_probe return REALM CHARACTER
//                            as "session" (the launch once the page's own update check has
//                            answered), then follows the window: HIDDEN once it has closed,
//                            SHOWN once a second start has brought it back, SAVED once the page
//                            has saved the settings with the gateway override "10.0.0.1:4000"
//                            (when the file ZLV_PROBE_SAVE_WHEN names exists, if it is set),
//                            RELEASED once nothing holds the process any more (the game has
//                            ended), and then closes the window again
//   zelv_window_probe shipped
//                            the launcher as shipped (run()): reports LOADED with the window's
//                            state once its page has loaded, then closes the window
//   zelv_window_probe launch REALM CHARACTER
//                            no window: starts up as the launcher does, lists the realms and
//                            launches the game through the command table as the page would,
//                            reports LAUNCHED, then waits to be killed (at most two minutes)
//   zelv_window_probe find-window PID
//                            no window of its own: waits for a shown top-level window of process
//                            PID, reports WINDOW with its title, then asks the window manager to
//                            close it
//
// Environment: ZLV_PROBE_REMOTE, an http address the test page must fail to reach;
// ZLV_PROBE_SCREENSHOT, a file for a screenshot of the screen once the page has run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/table.hpp"
#include "app/commands/update.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/environment.hpp"
#include "app/run.hpp"
#include "app/tasks.hpp"
#include "app/webview/window.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zelv_launcher_lib::webview {
PageFiles test_page_files();
}

namespace {

using namespace zelv_launcher_lib;
using Script = std::expected<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// How long the probe waits for any one thing before it reports what it sees and goes on. Only a
// broken window waits that long.
constexpr auto wait_limit = std::chrono::seconds(60);
// All waits together end by then, so that the probe reports everything and closes before
// window_smoke_test gives up on it (100 s).
const Clock::time_point run_end = Clock::now() + std::chrono::seconds(80);

Clock::time_point wait_deadline() {
    return std::min(Clock::now() + wait_limit, run_end);
}

// What is left of a wait that starts now, in milliseconds, for the page's own loops.
long long wait_ms() {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(wait_deadline() - Clock::now()).count());
}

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
        js(std::string(count_buttons_script), [this, &pointer, x0, y0, x1, y1, then = std::move(then)](
                                                  Script counted) mutable {
            const std::string presses = button_count(counted, "down");
            // A press reaches the page only where the page is laid out: after a change of size,
            // wait until the page has the window's size.
            const auto size = app_.window_state();
            poll_page(fmt::format("window.innerWidth === {} && window.innerHeight === {}", size.width, size.height),
                      [this, &pointer, x0, y0, x1, y1, presses, then = std::move(then)](bool laid_out) mutable {
                          if (!laid_out) report("PAGE_NOT_LAID_OUT", state_json(app_.window_state()));
                          pointer.button(true);
                          press_seen(pointer, x0, y0, x1, y1, presses, std::move(then));
                      });
        });
    }
    void press_seen(Pointer& pointer, int x0, int y0, int x1, int y1, const std::string& presses,
                    std::function<void()> then) {
        auto go_on = [this, &pointer, x0, y0, x1, y1, then = std::move(then)](bool seen) mutable {
            if (!seen) report("PRESS_NOT_SEEN", "true");
            // The page's listeners ask for the move or resize as the press reaches them; the
            // native side handles the page's requests in order, so once a later call of the page
            // has come back, that request has been acted on.
            js("await window.__ORVIK_HOST__.invoke('echo', {}); return true;",
               [this, &pointer, x0, y0, x1, y1, then = std::move(then)](Script) mutable {
                   // The window manager takes the pointer once it has the request; nothing here
                   // shows when, so the moves start a little later and the checks after the drag
                   // wait for its outcome.
                   pause(300, [this, &pointer, x0, y0, x1, y1, then = std::move(then)]() mutable {
                       drag_steps(pointer, x0, y0, x1, y1, 1, std::move(then));
                   });
               });
        };
        poll_page("window.__probeButtons.down > " + presses, std::move(go_on));
    }
    // The page's count of presses and releases of the primary button, from a listener that sees
    // them before any of the page's own; returns the counts so far.
    static constexpr std::string_view count_buttons_script = R"(
      if (!window.__probeButtons) {
        const counts = { down: 0, up: 0 };
        window.__probeButtons = counts;
        window.addEventListener('mousedown', (e) => { if (e.button === 0) counts.down++; }, true);
        window.addEventListener('mouseup', (e) => { if (e.button === 0) counts.up++; }, true);
      }
      return window.__probeButtons;)";
    // One count of that script's answer, {"down":N,"up":M}, as JavaScript; when the answer has
    // none, a number no count reaches, so that a wait for a higher count runs to its limit.
    static std::string button_count(const Script& counts, std::string_view key) {
        const std::string member = fmt::format("\"{}\":", key);
        const auto at = counts ? counts->find(member) : std::string::npos;
        if (at == std::string::npos) return "1e9";
        const auto start = at + member.size();
        const auto end = counts->find_first_not_of("0123456789", start);
        return end == start ? std::string("1e9") : counts->substr(start, end - start);
    }
    // Checks a condition in the page every 100 ms until it holds (true) or the wait's limit has
    // passed (false). Short scripts rather than one long one: the view drops its script context
    // once it has been idle for a while.
    void poll_page(std::string condition, std::function<void(bool)> then) {
        poll_page_until(fmt::format("if ({0}) return true; await new Promise((r) => setTimeout(r, 100)); "
                                    "return !!({0});",
                                    condition),
                        wait_deadline(), std::move(then));
    }
    void poll_page_until(std::string script, Clock::time_point deadline, std::function<void(bool)> then) {
        js(script, [this, script, deadline, then = std::move(then)](Script held) mutable {
            if (held && *held == "true") {
                then(true);
            } else if (Clock::now() >= deadline) {
                then(false);
            } else {
                poll_page_until(std::move(script), deadline, std::move(then));
            }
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
            then();
        });
    }
    // Checks `done` every 100 ms until it holds or the wait's limit has passed, then goes on.
    void poll(std::function<bool()> done, std::function<void()> then) {
        poll_until(std::move(done), wait_deadline(), std::move(then));
    }
    void poll_until(std::function<bool()> done, Clock::time_point deadline, std::function<void()> then) {
        if (done() || Clock::now() >= deadline) {
            then();
            return;
        }
        pause(100, [this, done = std::move(done), deadline, then = std::move(then)]() mutable {
            poll_until(std::move(done), deadline, std::move(then));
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
        steps.poll([&] { return app.window_state().active; }, [&] { steps.next(); });
    });
    steps.add([&] {
        report("STATE", state_json(app.window_state()));
        const char* remote = std::getenv("ZLV_PROBE_REMOTE");
        steps.js(fmt::format(R"(
      const give_up = Date.now() + {};
      while (!window.smoke && Date.now() < give_up) await new Promise((r) => setTimeout(r, 50));
      if (!window.smoke) return {{ html: document.documentElement.outerHTML }};
      return await window.smoke.run({});)",
                             wait_ms(), webview::js_string(remote ? remote : "")),
                 [&](Script result) {
                     report("RESULT", script_json(result));
                     report("AFTER_RUN", state_json(app.window_state()));
                     steps.next();
                 });
    });
    steps.add([&] {
        screenshot();
        app.request_size(300, 200);
        steps.poll([&] { return app.window_state().width != 760; },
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
                [&] {
                    report("GRIP_RESIZED", state_json(app.window_state()));
                    steps.next();
                });
        });
    });
    steps.add([&] {
        steps.js("await window.__ORVIK_HOST__.toggleMaximise(); return true;", [&](Script) {
            steps.poll([&] { return app.window_state().maximized && app.window_state().frame_width != 640; },
                       [&] {
                           report("MAXIMISED", state_json(app.window_state()));
                           steps.next();
                       });
        });
    });
    // No resize band while maximised: the page gets the whole press, release included (a resize
    // would have taken the pointer from it).
    steps.add([&] {
        steps.js(std::string(Steps::count_buttons_script), [&](Script counted) {
            const std::string releases = Steps::button_count(counted, "up");
            const auto before = app.window_state();
            const int x = before.frame_x + 2;
            const int y = before.frame_y + before.frame_height - 2;
            steps.drag(pointer, x, y, x + 50, y - 50, [&, releases] {
                steps.poll_page("window.__probeButtons.up > " + releases, [&](bool released) {
                    if (!released) report("RELEASE_NOT_SEEN", "true");
                    report("BAND_WHILE_MAXIMISED", state_json(app.window_state()));
                    steps.next();
                });
            });
        });
    });
    steps.add([&] {
        steps.js("return window.smoke.pressDragRegion(2);", [&](Script seen) {
            report("DRAG_PAGE_SAW_PRESS", script_json(seen));
            steps.poll([&] { return !app.window_state().maximized; },
                       [&] {
                           report("DRAG_TOGGLED", state_json(app.window_state()));
                           steps.next();
                       });
        });
    });
    steps.add([&] {
        steps.js("await window.__ORVIK_HOST__.minimise(); return true;", [&](Script) {
            steps.poll([&] { return app.window_state().iconified; },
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
        steps.js(fmt::format(R"(
      const give_up = Date.now() + {};
      while (Date.now() < give_up) {{
        if (document.querySelector('.title-bar') && document.body.innerText.includes('Command status not found')) break;
        await new Promise((r) => setTimeout(r, 100));
      }}
      return {{
        path: location.pathname,
        title: document.title,
        title_bar: !!document.querySelector('.title-bar'),
        drag_region: !!document.querySelector('[data-orvik-drag-region]'),
        text: document.body.innerText,
      }};)",
                             wait_ms()),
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

// Checks `done` on the GUI thread every 100 ms until it holds or `deadline` has passed, then
// runs `then` there with the outcome. The pauses are taken on a thread of their own: the page's
// timers are slowed while its window is hidden.
void watch(webview::App& app, std::function<bool()> done, std::function<void(bool)> then,
           Clock::time_point deadline) {
    const bool held = done();
    if (held || Clock::now() >= deadline) {
        then(held);
        return;
    }
    std::thread([&app, done = std::move(done), then = std::move(then), deadline]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        app.post([&app, done = std::move(done), then = std::move(then), deadline]() mutable {
            watch(app, std::move(done), std::move(then), deadline);
        });
    }).detach();
}

// The page's calls that save the settings with one of them changed, as the Settings tab does.
constexpr std::string_view save_script = R"(
      const host = window.__ORVIK_HOST__;
      try {
        const status = await host.invoke('status', {});
        const config = status.config;
        config.gateway_override = '10.0.0.1:4000';
        const saved = await host.invoke('save_settings', { config });
        return { ok: saved.config.gateway_override };
      } catch (e) {
        return { err: String(e) };
      })";

// After the launch: the window hides, comes back for a second start, saves the settings, and
// closes again once the game has ended.
void follow_the_window(webview::App& app) {
    watch(app, [&app] { return !app.window_state().visible; },
          [&app](bool) {
              report("HIDDEN", state_json(app.window_state()));
              watch(app, [&app] { return app.window_state().visible; },
                    [&app](bool) {
                        report("SHOWN", state_json(app.window_state()));
                        const char* when = std::getenv("ZLV_PROBE_SAVE_WHEN");
                        watch(app, [when] { return !when || std::filesystem::exists(when); },
                              [&app](bool) {
                                  app.run_script(std::string(save_script), [&app](Script saved) {
                                      report("SAVED", script_json(saved));
                                      watch(app, [] { return !exit_held(); },
                                            [&app](bool released) {
                                                report("RELEASED", released ? "true" : "false");
                                                app.quit();
                                            },
                                            wait_deadline());
                                  });
                              },
                              wait_deadline());
                    },
                    wait_deadline());
          },
          wait_deadline());
}

[[noreturn]] void session_mode(std::string realm, std::string character, bool follow) {
    run({.files = webview::page_files(),
         .before_loop = [realm, character, follow](webview::App& app, Dispatcher& dispatcher, const StatePtr& state) {
             // Following the window, the launch waits until the page's own start-up has ended
             // with its update check, so that the launcher does nothing more of its own accord.
             auto checked = std::make_shared<std::atomic<bool>>(!follow);
             if (follow) {
                 dispatcher.add("check_update", [state, checked](const CommandCall& call) {
                     auto answer = check_update(call, state);
                     *checked = true;
                     return answer;
                 });
             }
             auto started = std::make_shared<bool>(false);
             app.on_page_loaded([&app, started, checked, realm, character, follow] {
                 if (*started) return;
                 *started = true;
                 watch(app, [checked] { return checked->load(); },
                       [&app, realm, character, follow](bool) {
                           app.run_script(launch_script(realm, character), [&app, follow](Script result) {
                               report("LAUNCHED", script_json(result));
                               app.quit();
                               if (follow) follow_the_window(app);
                           });
                       },
                       wait_deadline());
             });
         }});
}

[[noreturn]] void shipped_mode() {
    run({.files = webview::page_files(), .before_loop = [](webview::App& app, Dispatcher&, const StatePtr&) {
             auto started = std::make_shared<bool>(false);
             app.on_page_loaded([&app, started] {
                 if (*started) return;
                 *started = true;
                 report("LOADED", state_json(app.window_state()));
                 app.quit();
             });
         }});
}

// A window property as text, or none.
std::optional<std::string> text_property(Display* display, Window window, Atom name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, 1024, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (actual != type || format != 8) return std::nullopt;
    return text;
}

// The windows the window manager manages, with the process each says it belongs to.
std::vector<std::pair<Window, long>> managed_windows(Display* display) {
    std::vector<std::pair<Window, long>> out;
    const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 4096, False, XA_WINDOW, &actual, &format,
                           &count, &after, &data) != Success ||
        !data) {
        return out;
    }
    const auto* windows = reinterpret_cast<const Window*>(data);
    for (unsigned long i = 0; i < count; ++i) {
        unsigned char* pid_data = nullptr;
        unsigned long pid_count = 0;
        long owner = -1;
        if (XGetWindowProperty(display, windows[i], pid, 0, 1, False, XA_CARDINAL, &actual, &format, &pid_count,
                               &after, &pid_data) == Success &&
            pid_data) {
            if (pid_count == 1) owner = *reinterpret_cast<const long*>(pid_data);
            XFree(pid_data);
        }
        out.emplace_back(windows[i], owner);
    }
    XFree(data);
    return out;
}

int find_window_mode(long pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        report("NO_DISPLAY", "true");
        return 2;
    }
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    const auto deadline = wait_deadline();
    std::optional<Window> found;
    while (!found && Clock::now() < deadline) {
        for (const auto& [window, owner] : managed_windows(display)) {
            XWindowAttributes attributes{};
            if (owner == pid && XGetWindowAttributes(display, window, &attributes) &&
                attributes.map_state == IsViewable) {
                found = window;
            }
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!found) {
        report("WINDOW", "null");
        XCloseDisplay(display);
        return 1;
    }
    const auto title = text_property(display, *found, net_name, utf8);
    report("WINDOW", fmt::format(R"({{"title":{}}})", webview::js_string(title.value_or(""))));
    // As the window's close button would: the window manager asks the program to close it.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = *found;
    close.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = CurrentTime;
    close.xclient.data.l[1] = 2;  // from a pager or the like
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &close);
    XFlush(display);
    XCloseDisplay(display);
    return 0;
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
    if ((mode == "session" || mode == "return" || mode == "launch") && argc > 3) {
        if (mode != "launch") session_mode(argv[2], argv[3], mode == "return");
        prepare_web_view_environment();
        return launch_mode(argv[2], argv[3]);
    }
    if (mode == "shipped") shipped_mode();
    if (mode == "find-window" && argc > 2) return find_window_mode(std::strtol(argv[2], nullptr, 10));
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
