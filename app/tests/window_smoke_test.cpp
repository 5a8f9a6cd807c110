// The real window under Xvfb (with openbox as the window manager): tests/window_probe.cpp opens it
// and reports what it sees, or runs the launcher as shipped; this test checks the report.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "testing/content_server.hpp"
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
Report run_probe(const Screen& screen, const std::vector<std::string>& mode, const zlv::testing::TempDir& home,
                 std::map<std::string, std::string> extra = {}) {
    Report report;
    int out = -1;
    std::vector<std::string> args{ZLV_WINDOW_PROBE};
    args.insert(args.end(), mode.begin(), mode.end());
    const pid_t pid = spawn(args, home_environment(screen, home.path(), std::move(extra)), &out, STDERR_FILENO);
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
    // Holds the lock of the temporary home's launcher, as a running launcher does: its descriptor,
    // or -1.
    int take_launcher_lock() const {
        const fs::path folder = home_ / "config" / "zelvane-launcher";
        fs::create_directories(folder);
        const int fd = open((folder / "launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return -1;
        }
        return fd;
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

    const Report r = run_probe(*screen_, {"test"}, home_,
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
    const Report r = run_probe(*screen_, {"real"}, home_,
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

// ---- The launcher as shipped, with a game session ----------------------------------------------

// A signed-in player with build b1 installed (the fake game as its executable) and a profile
// "Main" with fov 90; the game sets fov 110 and exits once released ("go").
struct PlayerHome {
    explicit PlayerHome(const zlv::testing::TempDir& dir)
        : home(dir), install(dir / "games"), config_file(dir / "config" / "zelvane-launcher" / "config.json"),
          launcher_log(install / "logs" / "launcher.log") {
        using zlv::testing::ScriptedAnswer;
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

        zlv::testing::install_fake_game(install);
        zlv::testing::BuildSpec spec;
        spec.build = "b1";
        spec.files = {{"data/a.txt", "alpha"}};
        const auto made = zlv::testing::make_build(spec);
        // Published too, so that the page's update check finds it and a launcher that runs on
        // writes nothing of its own accord (no failed requests retried in its log).
        for (const auto& [key, bytes] : made.objects) content.put(key, bytes);
        ready = zlv::write_file_atomic(install / "game.zlvp", made.pack).has_value() &&
                zelv_launcher_core::InstallDir(install).write_state({"b1", std::nullopt, made.manifest}).has_value();
        zlv::testing::FakeGamePlan plan;
        plan.wait_for = "go";
        plan.settings = "# profile: Main\nset fov 110\n";
        zlv::testing::plan_fake_game(install, plan);

        zelv_launcher_lib::Config config = zelv_launcher_lib::Config::defaults();
        config.install_dir = install;
        config.api_url = account.url();
        config.cdn_base = content.base_url();
        config.profiles = {{"Main", {{"fov", "90"}}, {}, {}}};
        config.active_profile = "Main";
        ready = ready && zelv_launcher_lib::write_config_to(config_file, config).has_value();
        home.write("data/zelvane-launcher/refresh.token", "tok-7\n");
    }

    // The environment of every launcher this player starts.
    std::vector<std::string> env(const Screen& screen, std::map<std::string, std::string> extra = {}) const {
        extra.merge(std::map<std::string, std::string>{{"ZLV_API_URL", account.url()}, {"ZLV_LOG", "info"}});
        return home_environment(screen, home.path(), std::move(extra));
    }
    bool log_has(std::string_view text) const {
        return zlv::read_file(launcher_log).value_or("").find(text) != std::string::npos;
    }
    // The game's session log once the game has written its two lines to it, else empty.
    std::string game_log() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(install / "logs", ec)) {
            if (!entry.path().filename().string().starts_with("game-")) continue;
            auto text = zlv::read_file(entry.path()).value_or("");
            if (text.find(zlv::testing::fake_game_stderr_line) != std::string::npos &&
                text.find(zlv::testing::fake_game_stdout_line) != std::string::npos) {
                return text;
            }
        }
        return {};
    }
    fs::path folder() const { return config_file.parent_path(); }

    const zlv::testing::TempDir& home;
    zlv::testing::AccountServer account;
    zlv::testing::ContentServer content;
    fs::path install;
    fs::path config_file;
    fs::path launcher_log;
    bool ready = false;
};

// A launcher process of the test's: its standard output through a pipe, its standard error into a
// file; killed at the end of the test when it still runs.
class Launcher {
public:
    Launcher(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& stderr_file)
        : stderr_file_(stderr_file) {
        auto argv = exec_array(args);
        auto envp = exec_array(env);
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Launcher() {
        if (!status_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    pid_t pid() const { return pid_; }
    // Everything it has printed so far.
    const std::string& said() const { return said_; }
    std::string stderr_text() const { return zlv::read_file(stderr_file_).value_or(""); }

    // The JSON of its report line KEY once it has printed it, or none when its output ends or the
    // deadline passes first.
    std::optional<Value> line(std::string_view key, Clock::time_point deadline) {
        const std::string start = std::string(key) + " ";
        std::size_t at = 0;
        for (;;) {
            for (auto end = said_.find('\n', at); end != std::string::npos; end = said_.find('\n', at)) {
                if (said_.compare(at, start.size(), start) == 0) {
                    auto value = zlv::json::from_json<Value>(said_.substr(at + start.size(), end - at - start.size()));
                    if (value) return std::move(*value);
                }
                at = end + 1;
            }
            if (!more(deadline)) return std::nullopt;
        }
    }
    // Its wait status once it has ended by the deadline.
    std::optional<int> wait(Clock::time_point deadline) {
        if (!status_ && pid_ > 0) status_ = wait_child(pid_, deadline);
        return status_;
    }
    bool running() {
        if (int s = 0; !status_ && pid_ > 0 && waitpid(pid_, &s, WNOHANG) == pid_) status_ = s;
        return !status_;
    }
    void kill_now() {
        if (status_ || pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int s = 0;
        waitpid(pid_, &s, 0);
        status_ = s;
    }

private:
    // Reads what it prints next; false once its output has ended or the deadline has passed.
    bool more(Clock::time_point deadline) {
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            said_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
    }

    fs::path stderr_file_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string said_;
    std::optional<int> status_;
};

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// What a folder holds: each entry's type, size and modification time, by path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return {{root.string(), "missing"}};
    const auto describe = [&](const fs::path& path) {
        const auto status = fs::symlink_status(path, ec);
        std::string text = std::to_string(static_cast<int>(status.type()));
        if (status.type() == fs::file_type::regular) text += " " + std::to_string(fs::file_size(path, ec));
        if (status.type() != fs::file_type::symlink) {
            text += " " + std::to_string(fs::last_write_time(path, ec).time_since_epoch().count());
        }
        out[path.string()] = text;
    };
    describe(root);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        describe(it->path());
    }
    return out;
}

// The entries that differ between two snapshots, for the failure's message.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [path, what] : after) {
        auto it = before.find(path);
        if (it == before.end()) {
            out += "new: " + path + "\n";
        } else if (it->second != what) {
            out += "changed: " + path + "\n";
        }
    }
    for (const auto& [path, what] : before) {
        if (!after.contains(path)) out += "gone: " + path + "\n";
    }
    return out;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = zlv::read_file(entry.path() / "stat").value_or("");
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        // After the name: " S PPID ..."
        const std::string rest = stat.substr(close_paren + 2);
        const auto space = rest.find(' ');
        if (space != std::string::npos && std::atoi(rest.c_str() + space + 1) == pid) {
            out.push_back(std::atoi(name.c_str()));
        }
    }
    return out;
}

// What the descriptors of a process point at.
std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        out.push_back(fs::read_symlink(entry.path(), ec).string());
    }
    return out;
}

// Players often close the launcher once the game has started: the process then lives on without
// its window until the game has exited and its session is taken back.
TEST_F(WindowSmoke, ClosedWhileTheGameRunsTheLauncherEndsOnlyOnceTheSessionIsTakenBack) {
    PlayerHome player(home_);
    ASSERT_TRUE(player.ready);
    zlv::testing::TempDir scratch;

    Launcher launcher({ZLV_WINDOW_PROBE, "session", "r1", "7"}, player.env(*screen_), scratch / "stderr");
    ASSERT_GT(launcher.pid(), 0);
    // One limit for the whole session, within the test's own.
    const auto deadline = Clock::now() + std::chrono::seconds(100);
    const auto launched = launcher.line("LAUNCHED", deadline);
    ASSERT_TRUE(launched) << launcher.said();
    EXPECT_TRUE(J(&*launched)["ok"].text().starts_with("game-")) << launcher.said();

    // The page closed the window once the game had started; the launcher waits for the game.
    while (!player.log_has("waiting for it to exit") && launcher.running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(player.log_has("window closed while the game runs; waiting for it to exit"));
    EXPECT_TRUE(launcher.running()) << "the launcher ended while its game ran";

    zlv::testing::release_fake_game(player.install, "go");
    EXPECT_TRUE(exited_with(launcher.wait(deadline), 0)) << "the launcher did not end after its game";

    // By then the session was closed: the profile took the game's change and was saved, the
    // session log has its footer, the exit is in the launcher's log.
    const auto stored = zelv_launcher_lib::load_config_from(player.config_file);
    ASSERT_TRUE(stored.from_file);
    ASSERT_EQ(stored.config.profiles.size(), 1u);
    EXPECT_EQ(stored.config.profiles[0].vars, (std::map<std::string, std::string>{{"fov", "110"}}));
    std::string footer;
    for (const auto& entry : fs::directory_iterator(player.install / "logs")) {
        if (entry.path().filename().string().starts_with("game-")) footer = zlv::read_file(entry.path()).value_or("");
    }
    EXPECT_NE(footer.find("=== exited: normally after "), std::string::npos) << footer;
    EXPECT_TRUE(player.log_has("game exited (Some(0))"));
    EXPECT_TRUE(player.log_has("the game's session is closed; exiting"));
}

// The reported loss: with the window closed while the game ran, a second start opened a launcher
// of its own, whose save the first one undid when it took the game's settings back. Now the
// second start only brings the first one's window back, and both changes are kept.
TEST_F(WindowSmoke, ASecondStartBringsTheWindowBackAndLosesNoSetting) {
    PlayerHome player(home_);
    ASSERT_TRUE(player.ready);
    zlv::testing::TempDir scratch;
    const auto deadline = Clock::now() + std::chrono::seconds(110);

    Launcher first({ZLV_WINDOW_PROBE, "return", "r1", "7"},
                   player.env(*screen_, {{"ZLV_PROBE_SAVE_WHEN", (scratch / "save").string()}}),
                   scratch / "first-stderr");
    ASSERT_GT(first.pid(), 0);
    const auto launched = first.line("LAUNCHED", deadline);
    ASSERT_TRUE(launched) << first.said();
    EXPECT_TRUE(J(&*launched)["ok"].text().starts_with("game-")) << first.said();
    const auto hidden = first.line("HIDDEN", deadline);
    ASSERT_TRUE(hidden) << first.said();
    EXPECT_EQ(J(&*hidden)["visible"], false);
    EXPECT_TRUE(player.log_has("window closed while the game runs; waiting for it to exit"));
    // Everything the game writes at its start is written.
    while (player.game_log().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(player.game_log().empty());

    const std::vector<fs::path> folders = {player.folder(), home_ / "data", player.install};
    std::map<std::string, std::string> before;
    for (const auto& folder : folders) before.merge(snapshot(folder));
    const auto log_before = zlv::read_file(player.launcher_log).value_or("");

    // The second start ends by itself, having changed no file, and the first one's window is back.
    Launcher second({ZLV_LAUNCHER}, player.env(*screen_), scratch / "second-stderr");
    ASSERT_GT(second.pid(), 0);
    const auto second_status = second.wait(Clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(exited_with(second_status, 0)) << (second_status ? *second_status : -1);
    EXPECT_NE(second.stderr_text().find("the launcher is already running; its window was brought forward"),
              std::string::npos)
        << second.stderr_text();
    const auto shown = first.line("SHOWN", deadline);
    ASSERT_TRUE(shown) << first.said();
    EXPECT_EQ(J(&*shown)["visible"], true);
    std::map<std::string, std::string> after;
    for (const auto& folder : folders) after.merge(snapshot(folder));
    EXPECT_EQ(after, before) << changes(before, after);
    EXPECT_EQ(zlv::read_file(player.launcher_log).value_or(""), log_before);

    // The player saves a setting in the window that came back; then the game ends.
    scratch.write("save", "");
    const auto saved = first.line("SAVED", deadline);
    ASSERT_TRUE(saved) << first.said();
    EXPECT_EQ(J(&*saved)["ok"], "10.0.0.1:4000") << first.said();
    zlv::testing::release_fake_game(player.install, "go");
    const auto released = first.line("RELEASED", deadline);
    EXPECT_TRUE(released && J(&*released) == true) << first.said();
    EXPECT_TRUE(exited_with(first.wait(deadline), 0)) << first.said();

    // Both changes are in the configuration: the player's setting and the game's.
    const auto stored = zelv_launcher_lib::load_config_from(player.config_file);
    ASSERT_TRUE(stored.from_file);
    EXPECT_EQ(stored.config.gateway_override, "10.0.0.1:4000");
    ASSERT_EQ(stored.config.profiles.size(), 1u);
    EXPECT_EQ(stored.config.profiles[0].vars, (std::map<std::string, std::string>{{"fov", "110"}}));
}

// The lock goes with the launcher: no child keeps it, so a launcher killed while its game runs
// does not keep the next one from starting.
TEST_F(WindowSmoke, TheGameDoesNotKeepTheLockOfAKilledLauncher) {
    PlayerHome player(home_);
    ASSERT_TRUE(player.ready);
    zlv::testing::TempDir scratch;
    const auto deadline = Clock::now() + std::chrono::seconds(110);

    Launcher first({ZLV_WINDOW_PROBE, "session", "r1", "7"}, player.env(*screen_), scratch / "first-stderr");
    ASSERT_GT(first.pid(), 0);
    const auto launched = first.line("LAUNCHED", deadline);
    ASSERT_TRUE(launched) << first.said();
    while (!zlv::testing::read_fake_game_record(player.install) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(zlv::testing::read_fake_game_record(player.install)) << "the game did not start";

    // No child of the launcher (the game, the web view's processes) has the lock file open.
    const auto lock_file = (player.folder() / "launcher.lock").string();
    const auto children = children_of(first.pid());
    bool game_seen = false;
    for (const pid_t child : children) {
        std::error_code ec;
        if (fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe", ec) == player.install / "zelvane") {
            game_seen = true;
        }
        for (const auto& file : open_files(child)) EXPECT_NE(file, lock_file) << "process " << child;
    }
    EXPECT_TRUE(game_seen) << "the game is not among the launcher's children";
    const auto own = open_files(first.pid());
    EXPECT_TRUE(std::ranges::find(own, lock_file) != own.end()) << "the launcher does not hold the lock file";

    // Killed while its game runs, the launcher leaves the lock to the next start.
    first.kill_now();
    Launcher next({ZLV_WINDOW_PROBE, "shipped"}, player.env(*screen_), scratch / "next-stderr");
    const auto loaded = next.line("LOADED", deadline);
    ASSERT_TRUE(loaded) << next.said() << next.stderr_text();
    EXPECT_EQ(J(&*loaded)["visible"], true);
    zlv::testing::release_fake_game(player.install, "go");
    EXPECT_TRUE(exited_with(next.wait(deadline), 0)) << next.said();
}

// When the running launcher cannot be reached (here: the test holds the lock and nothing
// listens), a second start still tells the player why no launcher opens, in a message box of its
// own, and changes no file.
TEST_F(WindowSmoke, ASecondStartThatCannotReachTheRunningLauncherSaysWhy) {
    const int lock = take_launcher_lock();
    ASSERT_GE(lock, 0);
    // Everything in the home but the window manager's start-up mark, whose time its `touch` may
    // still be setting.
    const auto home_snapshot = [&] {
        auto taken = snapshot(home_.path());
        taken.erase((home_ / "wm-ready").string());
        return taken;
    };
    const auto before = home_snapshot();
    zlv::testing::TempDir scratch;
    const auto deadline = Clock::now() + std::chrono::seconds(110);

    Launcher second({ZLV_LAUNCHER}, home_environment(*screen_, home_.path()), scratch / "stderr");
    ASSERT_GT(second.pid(), 0);
    // Its window: found on the screen, then closed as the player would.
    const Report window = run_probe(*screen_, {"find-window", std::to_string(second.pid())}, home_);
    EXPECT_EQ(window["WINDOW"]["title"], "Orvik") << window.output;
    EXPECT_TRUE(exited_with(second.wait(deadline), 0));
    EXPECT_EQ(second.stderr_text(), "Orvik is still running and will end when the game exits.\n");
    const auto after = home_snapshot();
    EXPECT_EQ(after, before) << changes(before, after);
    close(lock);
}

// A launcher that answers as it ends (its window gone, its game over) lets go of the lock a moment
// later: a second start then opens in its place instead of leaving the player without a launcher.
TEST_F(WindowSmoke, ASecondStartWhileTheRunningLauncherEndsTakesItsPlace) {
    const fs::path folder = home_ / "config" / "zelvane-launcher";
    const int lock = take_launcher_lock();
    ASSERT_GE(lock, 0);
    // The ending launcher's socket: it answers "ending", then ends.
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (folder / "launcher.sock").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 4), 0);
    zlv::testing::TempDir scratch;
    const auto deadline = Clock::now() + std::chrono::seconds(110);

    Launcher second({ZLV_LAUNCHER}, home_environment(*screen_, home_.path()), scratch / "stderr");
    ASSERT_GT(second.pid(), 0);
    pollfd asked{listening, POLLIN, 0};
    ASSERT_EQ(poll(&asked, 1, 60000), 1) << "the second start did not ask";
    const int peer = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    std::string request;
    for (char c = 0; request.find('\n') == std::string::npos && read(peer, &c, 1) == 1;) request += c;
    EXPECT_EQ(request, "show\n");
    ASSERT_EQ(write(peer, "ending\n", 7), 7);
    close(peer);
    close(listening);
    close(lock);

    // It opens as the launcher: its window on the screen, closed as the player would, and its log.
    const Report window = run_probe(*screen_, {"find-window", std::to_string(second.pid())}, home_);
    EXPECT_EQ(window["WINDOW"]["title"], "Orvik") << window.output;
    EXPECT_TRUE(exited_with(second.wait(deadline), 0));
    EXPECT_EQ(second.stderr_text().find("is still running"), std::string::npos) << second.stderr_text();
    EXPECT_NE(zlv::read_file(home_ / "data" / "zelvane" / "logs" / "launcher.log").value_or("").find("window closed"),
              std::string::npos);
}

}  // namespace
