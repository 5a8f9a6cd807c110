// The real window under Xvfb (with openbox as the window manager): tests/window_probe.cpp opens it
// and reports what it sees, or runs the launcher as shipped; this test checks the report.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/config.hpp"
#include "app/tests/screen.hpp"
#include "app/tests/shell_fixture.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "core/install.hpp"
#include "testing/account_server.hpp"
#include "testing/build_maker.hpp"
#include "testing/fake_game.hpp"
#include "testing/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zlv::json::Value;
using namespace zelv_launcher_lib::testing;

Value parse(std::string_view text) {
    return zlv::json::from_json<Value>(text).value();
}

// Equal values, objects compared without regard to the order of their members.
bool same(const Value& a, const Value& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

// A read-only view of a JSON value in which a missing member reads as null.
class J {
public:
    explicit J(const Value* value) : v_(value ? value : &null_) {}
    J operator[](std::string_view key) const {
        if (v_->is_object()) {
            if (auto it = v_->find(std::string(key)); it != v_->end()) return J(&*it);
        }
        return J(nullptr);
    }
    template <class T>
    bool operator==(const T& other) const {
        return same(*v_, Value(other));
    }
    bool is_object() const { return v_->is_object(); }
    std::int64_t number() const { return v_->is_number_integer() ? v_->get<std::int64_t>() : -1000000; }
    std::string text() const { return v_->is_string() ? v_->get<std::string>() : v_->dump(); }
    friend std::ostream& operator<<(std::ostream& out, const J& j) { return out << j.v_->dump(); }

private:
    static inline const Value null_;
    const Value* v_;
};

struct Report {
    std::map<std::string, Value> lines;
    std::string output;
    int status = -1;
    bool finished = false;

    J operator[](const std::string& key) const {
        auto it = lines.find(key);
        return J(it == lines.end() ? nullptr : &it->second);
    }
};

// Runs the probe on the screen and collects its "KEY json" lines.
Report run_probe(const Screen& screen, const std::string& mode, const zlv::testing::TempDir& home,
                 std::map<std::string, std::string> extra = {}) {
    extra["DISPLAY"] = screen.display();
    extra["HOME"] = home.path().string();
    extra["XDG_DATA_HOME"] = (home / "data").string();
    extra["XDG_CACHE_HOME"] = (home / "cache").string();
    extra["XDG_CONFIG_HOME"] = (home / "config").string();
    extra["XDG_RUNTIME_DIR"] = home.path().string();
    extra["NO_AT_BRIDGE"] = "1";
    extra["ASAN_OPTIONS"] = "detect_leaks=0";  // GTK keeps memory until exit
    Report report;
    int out = -1;
    const pid_t pid = spawn({ZLV_WINDOW_PROBE, mode}, environment(extra), &out, STDERR_FILENO);
    if (pid <= 0) return report;
    // Longer than the probe's own waits (it reports and closes within 80 s even when they all run
    // out), shorter than the test's limit.
    report.finished = read_all(out, report.output, Clock::now() + std::chrono::seconds(100));
    close(out);
    if (!report.finished) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    report.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t start = 0;
    while (start < report.output.size()) {
        const auto end = std::min(report.output.find('\n', start), report.output.size());
        const std::string line = report.output.substr(start, end - start);
        start = end + 1;
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        auto value = zlv::json::from_json<Value>(line.substr(space + 1));
        if (value) report.lines[line.substr(0, space)] = std::move(*value);
    }
    return report;
}

class WindowSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "openbox"}) {
            if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
        }
        screen_ = std::make_unique<Screen>(home_.path());
        ASSERT_TRUE(screen_->ready()) << "Xvfb or openbox did not start";
    }
    std::string screenshot(const std::string& name) {
        return on_path("import") ? (fs::current_path() / name).string() : std::string();
    }

    zlv::testing::TempDir home_;
    std::unique_ptr<Screen> screen_;
};

TEST_F(WindowSmoke, WindowBridgeEventsAndGrant) {
    // A remote server that nothing in the window may reach.
    httplib::Server remote;
    std::atomic<int> remote_requests{0};
    remote.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++remote_requests;
        res.set_content("<!doctype html><script>parent.postMessage('remote', '*')</script>", "text/html");
    });
    const int port = remote.bind_to_any_port("127.0.0.1");
    std::jthread serving([&] { remote.listen_after_bind(); });

    const Report r = run_probe(*screen_, "test", home_,
                               {{"ZLV_PROBE_REMOTE", "http://127.0.0.1:" + std::to_string(port) + "/"},
                                {"ZLV_PROBE_SCREENSHOT", screenshot("window-test-page.png")}});
    remote.stop();
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r["CLOSED"], true) << "the page's close did not end the window";

    // The window: size, title, no decorations (openbox draws no frame around it), the icon.
    const J state = r["STATE"];
    EXPECT_EQ(state["width"], 760);
    EXPECT_EQ(state["height"], 560);
    EXPECT_EQ(state["frame_width"], 760);
    EXPECT_EQ(state["frame_height"], 560);
    EXPECT_EQ(state["title"], "Orvik");
    EXPECT_EQ(state["decorated"], false);
    EXPECT_EQ(state["visible"], true);
    EXPECT_EQ(state["active"], true);
    EXPECT_EQ(state["maximized"], false);
    EXPECT_EQ(state["icon_width"], 32);
    EXPECT_EQ(state["address"], "orvik://localhost/");
    EXPECT_EQ(r["CLAMPED"]["width"], 640) << "asked for 300 × 200, the minimum is 640 × 480";
    EXPECT_EQ(r["CLAMPED"]["height"], 480);
    // Real pointer presses: the drag region moves the window, the window's own band at the
    // bottom-left corner and the page's grip resize it; no band while maximised.
    const J moved_from = r["BEFORE_MOVE"];
    EXPECT_EQ(r["MOVED"]["frame_x"], moved_from["frame_x"].number() + 100) << r["MOVED"];
    EXPECT_EQ(r["MOVED"]["frame_y"], moved_from["frame_y"].number() + 100);
    EXPECT_EQ(r["RESIZED"]["width"], 690) << r["RESIZED"];
    EXPECT_EQ(r["RESIZED"]["height"], 530);
    EXPECT_EQ(r["RESIZED"]["frame_x"], moved_from["frame_x"].number() + 50);
    EXPECT_EQ(r["GRIP_RESIZED"]["width"], 730) << r["GRIP_RESIZED"];
    EXPECT_EQ(r["GRIP_RESIZED"]["height"], 490);
    EXPECT_EQ(r["BAND_WHILE_MAXIMISED"]["maximized"], true);
    EXPECT_EQ(r["BAND_WHILE_MAXIMISED"]["width"], 1024);
    EXPECT_EQ(r["MAXIMISED"]["maximized"], true);
    EXPECT_EQ(r["MAXIMISED"]["frame_width"], 1024);
    EXPECT_EQ(r["DRAG_PAGE_SAW_PRESS"], false) << "the drag region's press reached the page";
    EXPECT_EQ(r["DRAG_TOGGLED"]["maximized"], false) << "a double press on the drag region did not restore";
    EXPECT_EQ(r["MINIMISED"]["iconified"], true);

    const J result = r["RESULT"];
    ASSERT_TRUE(result.is_object()) << r.output;
    // Boot from the origin's root, module scripts, a stylesheet and a module loaded on demand.
    EXPECT_EQ(result["boot"]["path"], "/");
    EXPECT_EQ(result["boot"]["status"], "booted");
    EXPECT_EQ(result["boot"]["module_answer"], 42);
    EXPECT_EQ(result["boot"]["background"], "rgb(0, 128, 128)");
    EXPECT_EQ(result["boot"]["host_frozen"], true);
    EXPECT_EQ(
        result["boot"]["host_keys"],
        parse(
            R"(["__emit","close","invoke","listen","minimise","startMoveDrag","startResizeDrag","toggleMaximise"])"));
    EXPECT_EQ(result["lazy"], "on demand");
    // What the scheme answers, as the page's own fetches see it.
    struct Fetch {
        const char* name;
        const char* type;
        const char* start;
    } fetches[] = {
        {"root", "text/html", "<!doctype html>"},
        {"index", "text/html", "<!doctype html>"},
        {"json_query", "application/json", "{\"name\""},
        {"json_fragment", "application/json", "{\"name\""},
        {"encoded", "application/json", "{\"name\""},
        {"trailing", "application/json", "{\"name\""},
        {"html_sibling", "text/html",
         "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\" /><title>about"},
        {"folder_index", "text/html",
         "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\" /><title>docs"},
        {"missing_module", "text/html", "<!doctype html>"},
        {"missing_svg", "image/svg+xml", "<!doctype html>"},
        {"svg", "image/svg+xml", "<svg"},
        {"css", "text/css", "body {"},
    };
    for (const auto& f : fetches) {
        const J answer = result["fetch"][f.name];
        EXPECT_EQ(answer["status"], 200) << f.name;
        EXPECT_EQ(answer["type"], f.type) << f.name;
        EXPECT_EQ(answer["allow_origin"], "orvik://localhost") << f.name;
        EXPECT_EQ(answer["csp"], nullptr) << f.name;
        EXPECT_TRUE(answer["start"].text().starts_with(f.start)) << f.name << ": " << answer["start"];
    }

    // Command round trips: a JSON answer, failures as plain strings, commands off the GUI thread.
    EXPECT_EQ(result["echo"]["same"], true) << result["echo"];
    EXPECT_EQ(result["echo"]["own_proto"], true) << "a \"__proto__\" key did not survive the answer";
    EXPECT_EQ(result["echo_no_args"], parse(R"({"ok":{}})"));
    EXPECT_EQ(result["fail"], parse(R"({"err":"it failed: \"quoted\"","type":"string"})"));
    EXPECT_EQ(result["unknown"], parse(R"({"err":"Command Echo not found","type":"string"})"));
    EXPECT_EQ(result["gui_thread"], parse(R"({"ok":false})"));
    EXPECT_EQ(result["big"], 1 << 20);
    EXPECT_EQ(result["parallel"], parse(R"(["echo","sleep"])"));
    EXPECT_EQ(result["listen_bad"]["type"], "string");

    // Events: all hundred in order, before the answer sent after them, none after unlistening.
    const J events = result["events"];
    EXPECT_EQ(events["answer"], 100);
    EXPECT_EQ(events["count_at_answer"], 100);
    EXPECT_EQ(events["in_order"], true);
    EXPECT_EQ(events["second"], 100);
    EXPECT_EQ(events["sample"]["text"], "q \" </script> \u2028 end");
    EXPECT_EQ(events["after_unlisten"], 200);

    // A frame of another origin sees no bridge and cannot reach the page's host.
    const J frame = result["foreign_frame"];
    EXPECT_EQ(frame["webkit"], "undefined") << frame;
    EXPECT_EQ(frame["own_host"], "undefined");
    EXPECT_EQ(frame["parent_host"], "blocked");
    EXPECT_EQ(frame["dispatch"], "blocked");
    EXPECT_EQ(result["recorded"], parse(R"({"ok":0})")) << "a foreign frame's call reached a command";

    // Maximising outright, retitling and zooming are beyond the grant: taken to the native side,
    // refused there.
    EXPECT_EQ(result["refused"]["taken"], parse("[true,true,true]"));
    EXPECT_EQ(result["refused"]["width_after"], result["refused"]["width_before"].number())
        << "the page was zoomed";
    EXPECT_EQ(r["AFTER_RUN"]["maximized"], false) << r["AFTER_RUN"];
    EXPECT_EQ(r["AFTER_RUN"]["title"], "Orvik");
    EXPECT_EQ(r["AFTER_RUN"]["width"], 760);

    // Nothing remote loads: no frame, no new window, no navigation.
    EXPECT_EQ(result["remote"]["opened"], "null");
    EXPECT_EQ(result["remote"]["still_here"], "orvik://localhost/");
    EXPECT_EQ(remote_requests.load(), 0);
    std::size_t loads = 0;
    for (auto at = r.output.find("LOADED "); at != std::string::npos; at = r.output.find("LOADED ", at + 1))
        ++loads;
    EXPECT_EQ(loads, 1u) << "the page was loaded again";

    // The web view keeps its data in the identifier's folder of the user data directory.
    EXPECT_TRUE(fs::is_directory(home_ / "data" / "net.orvik.launcher"));
}

TEST_F(WindowSmoke, LauncherPageBootsWithTheEmptyCommandTable) {
    const Report r = run_probe(*screen_, "real", home_,
                               {{"ZLV_PROBE_SCREENSHOT", screenshot("window-launcher-page.png")}});
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    const J page = r["REAL"];
    EXPECT_EQ(page["path"], "/") << r.output;
    EXPECT_EQ(page["title"], "Orvik");
    EXPECT_EQ(page["title_bar"], true);
    EXPECT_EQ(page["drag_region"], true);
    EXPECT_NE(page["text"].text().find("Command status not found"), std::string::npos) << page["text"];
}

// Players often close the launcher once the game has started: the process then lives on without
// its window until the game has exited and its session is taken back.
TEST_F(WindowSmoke, ClosedWhileTheGameRunsTheLauncherEndsOnlyOnceTheSessionIsTakenBack) {
    using zlv::testing::ScriptedAnswer;
    zlv::testing::AccountServer account;
    account.answer("GET", "/v1/profile",
                   ScriptedAnswer::json(200, R"({"account":1,"email":"a@b","username":"Ada","created_unix":1})"));
    account.answer("GET", "/v1/realms",
                   ScriptedAnswer::json(200, R"({"default":"r1","realms":[{"id":1,"slug":"r1","name":"Realm One",)"
                                             R"("geo":"EU","gateway":"g:1","build":"b1","status":"online"}]})"));
    account.answer("GET", "/v1/characters", ScriptedAnswer::json(200, R"({"characters":[]})"));
    account.answer("POST", "/v1/session",
                   ScriptedAnswer::json(200, R"({"token":"sess-tok","expires_unix":1900000000,"account":1,)"
                                             R"("username":"ada","character":7,"name":"Ada",)"
                                             R"("realm":{"slug":"r1","gateway":"g:1"}})"));

    // Build b1 installed, the fake game as its executable; it changes a setting and exits when told.
    const fs::path install = home_ / "games";
    zlv::testing::install_fake_game(install);
    zlv::testing::BuildSpec spec;
    spec.build = "b1";
    spec.files = {{"data/a.txt", "alpha"}};
    const auto made = zlv::testing::make_build(spec);
    ASSERT_TRUE(zlv::write_file_atomic(install / "game.zlvp", made.pack));
    ASSERT_TRUE(zelv_launcher_core::InstallDir(install).write_state({"b1", std::nullopt, made.manifest}));
    zlv::testing::FakeGamePlan plan;
    plan.wait_for = "go";
    plan.settings = "# profile: Main\nset fov 110\n";
    zlv::testing::plan_fake_game(install, plan);

    zelv_launcher_lib::Config config = zelv_launcher_lib::Config::defaults();
    config.install_dir = install;
    config.api_url = account.url();
    config.profiles = {{"Main", {{"fov", "90"}}, {}, {}}};
    config.active_profile = "Main";
    const auto config_file = home_ / "config" / "zelvane-launcher" / "config.json";
    ASSERT_TRUE(zelv_launcher_lib::write_config_to(config_file, config));
    home_.write("data/zelvane-launcher/refresh.token", "tok-7\n");

    int out = -1;
    const pid_t pid = spawn({ZLV_WINDOW_PROBE, "session", "r1", "7"},
                            environment({{"DISPLAY", screen_->display()},
                                         {"HOME", home_.path().string()},
                                         {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                         {"XDG_DATA_HOME", (home_ / "data").string()},
                                         {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                         {"XDG_RUNTIME_DIR", home_.path().string()},
                                         {"ZLV_API_URL", account.url()},
                                         {"ZLV_LOG", "info"},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"ASAN_OPTIONS", "detect_leaks=0"}}),
                            &out, STDERR_FILENO);
    ASSERT_GT(pid, 0);
    // One limit for the whole session, within the test's own.
    const auto deadline = Clock::now() + std::chrono::seconds(100);
    std::string said;
    // The report is one line: LAUNCHED and the JSON object of the page's outcome.
    const bool launched = read_until(out, "}\n", said, deadline);
    EXPECT_NE(said.find(R"(LAUNCHED {"ok":"game-)"), std::string::npos) << said;

    // The page closed the window once the game had started; the launcher waits for the game.
    const auto launcher_log = install / "logs" / "launcher.log";
    const auto log_has = [&](std::string_view text) {
        return zlv::read_file(launcher_log).value_or("").find(text) != std::string::npos;
    };
    std::optional<int> status;  // the launcher's wait status, once it has ended
    const auto ended = [&] {
        if (int s = 0; !status && waitpid(pid, &s, WNOHANG) == pid) status = s;
        return status.has_value();
    };
    while (launched && !log_has("waiting for it to exit") && !ended() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(log_has("window closed while the game runs; waiting for it to exit"));
    EXPECT_FALSE(ended()) << "the launcher ended while its game ran";

    zlv::testing::release_fake_game(install, "go");
    if (!status && launched) status = wait_child(pid, deadline);
    if (!status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(out);
    ASSERT_TRUE(status) << "the launcher did not end after its game";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    // By then the session was closed: the profile took the game's change and was saved, the
    // session log has its footer, the exit is in the launcher's log.
    const auto stored = zelv_launcher_lib::load_config_from(config_file);
    ASSERT_TRUE(stored.from_file);
    ASSERT_EQ(stored.config.profiles.size(), 1u);
    EXPECT_EQ(stored.config.profiles[0].vars, (std::map<std::string, std::string>{{"fov", "110"}}));
    std::string footer;
    for (const auto& entry : fs::directory_iterator(install / "logs")) {
        if (entry.path().filename().string().starts_with("game-")) footer = zlv::read_file(entry.path()).value_or("");
    }
    EXPECT_NE(footer.find("=== exited: normally after "), std::string::npos) << footer;
    EXPECT_TRUE(log_has("game exited (Some(0))"));
}

}  // namespace
