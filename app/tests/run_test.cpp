// Start-up up to the shared state, headless: configuration, environment override, folded
// profiles, the launcher log, presence and the token probe.
#include "app/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tasks.hpp"
#include "app/tests/shell_fixture.hpp"
#include "common/io.hpp"
#include "common/log.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
namespace fs = std::filesystem;

// Standard error goes to a file while it lives; the logger is put back afterwards.
class CapturedStderr {
public:
    explicit CapturedStderr(const fs::path& file) : path_(file) {
        // Flush first so text already buffered for the real standard error does not end up in the
        // capture file.
        std::fflush(stderr);
        // The saved duplicate is what restore() puts back on descriptor 2; the temporary
        // descriptor can be closed once dup2 has pointed 2 at the file.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() {
        restore();
        // Reset after the descriptor is back, because start_state may have pointed the logger at a
        // launcher log inside the temporary home, which is removed right after this object.
        zlv::log::reset_sink();
    }
    // Restores standard error first, which also flushes pending text into the file, so the read
    // sees everything logged so far; a missing file gives an empty string.
    std::string text() {
        restore();
        auto text = zlv::read_file(path_);
        return text ? *text : std::string();
    }

private:
    void restore() {
        // Makes restore idempotent: after text() has run, the destructor finds saved_ at -1 and
        // leaves descriptor 2 alone.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path path_;
    int saved_ = -1;
};

// A presence worker would outlive the test; what starts it is tested below.
zelv_launcher_core::Presence no_presence(const Config&) { return {}; }

TEST(StartState, DefaultsWithoutAFileAndSignedOutWithoutAToken) {
    TempHome home;
    // Unset so an override from the machine running the tests cannot change api_url.
    home.env.set("ZLV_API_URL", nullptr);
    CapturedStderr err(home.dir / "stderr");
    auto state = start_state(no_presence);
    EXPECT_EQ(state->config.copy(), Config::defaults());
    EXPECT_EQ(state->auth(), Auth::signed_out());
    EXPECT_FALSE(state->updating);
    EXPECT_FALSE(state->game_running);
    EXPECT_FALSE(state->realms.copy());
    EXPECT_EQ(state->tokens.path(), home.token_file());
    // A warning logged after start_state must reach both the file under the default install folder
    // and standard error.
    zlv::log::warn("zelv_launcher_lib::run", "marker");
    EXPECT_NE(zlv::read_file(home.install_dir() / "logs" / "launcher.log").value_or("").find("marker"),
              std::string::npos);
    EXPECT_NE(err.text().find("marker"), std::string::npos) << "the log also reaches standard error";
    EXPECT_FALSE(fs::exists(home.config_file())) << "start-up writes no configuration";
}

TEST(StartState, TheFileTheEnvironmentAndTheTokenTable) {
    // The cases show that a whitespace-only ZLV_API_URL is ignored, that a non-blank one replaces
    // api_url exactly as given, leading space included, and that a token file of only whitespace
    // counts as no sign-in.
    struct Case {
        std::string name;
        const char* api_env;
        std::string token;  // empty: no file
        std::string api_url;
        Auth auth;
    } cases[] = {
        {"blank override", "   ", "tok", "http://127.0.0.1:9/api", Auth::checking()},
        {"override kept untrimmed", " http://127.0.0.1:1", "tok", " http://127.0.0.1:1", Auth::checking()},
        {"blank token", nullptr, " \n\t", "http://127.0.0.1:9/api", Auth::signed_out()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        home.env.set("ZLV_API_URL", c.api_env);
        auto config = test_config(home, "http://127.0.0.1:9/api");
        // Folding turns bind w into the var bind.w, while bind x meets an existing var bind.x and
        // the var wins, so the result keeps "keep" and drops "lose", leaving binds empty.
        config.profiles = {{"Main", {{"fov", "90"}, {"bind.x", "keep"}}, {{"w", "forward"}, {"x", "lose"}}, {}}};
        ASSERT_TRUE(write_config(config));
        // Kept so the check at the end shows that neither the fold nor the override is written
        // back to the file.
        const auto written = *zlv::read_file(home.config_file());
        if (!c.token.empty()) {
            ASSERT_TRUE(zlv::write_file_atomic(home.token_file(), c.token));
        }

        CapturedStderr err(home.dir / "stderr");
        auto state = start_state(no_presence);
        const auto held = state->config.copy();
        EXPECT_EQ(held.api_url, c.api_url);
        EXPECT_EQ(held.profiles.at(0).vars,
                  (std::map<std::string, std::string>{{"bind.w", "forward"}, {"bind.x", "keep"}, {"fov", "90"}}));
        EXPECT_TRUE(held.profiles.at(0).binds.empty());
        // A non-blank token only makes the state checking; signing in waits for the page's check.
        EXPECT_EQ(state->auth(), c.auth);
        // The status shows the configuration in force, the override included.
        EXPECT_NE(status_answer(*state).value().find("\"api_url\":" + zlv::json::to_json(c.api_url, zlv::json::Style::Compact)),
                  std::string::npos);
        EXPECT_EQ(*zlv::read_file(home.config_file()), written) << "nothing is written back";
    }
}

// A file that does not load falls back to the defaults, and its text survives in a copy whose path
// the warning gives.
TEST(StartState, AnUnusableFileIsCopiedAsideAndTheLogNamesTheCopy) {
    TempHome home;
    home.env.set("ZLV_API_URL", nullptr);
    ASSERT_TRUE(zlv::write_file_atomic(home.config_file(), R"({"profiles":[{"name":"Keep me"}]})"));
    CapturedStderr err(home.dir / "stderr");
    auto state = start_state(no_presence);
    EXPECT_EQ(state->config.copy(), Config::defaults());
    const auto log = zlv::read_file(home.install_dir() / "logs" / "launcher.log").value_or("");
    const auto at = log.find("the file was copied to ");
    ASSERT_NE(at, std::string::npos) << log;
    // 23 is the length of "the file was copied to ", so the substring runs from just after it to
    // the end of that log line.
    const auto copy = log.substr(at + 23, log.find('\n', at) - at - 23);
    EXPECT_EQ(zlv::read_file(copy).value_or(""), R"({"profiles":[{"name":"Keep me"}]})");
    // The warning is written at WARN level under the run target, in the launcher log's line
    // format.
    EXPECT_NE(log.find(" WARN  zelv_launcher_lib::run] "), std::string::npos) << log;
}

TEST(StartState, WithoutTheLauncherLogItLogsToStandardErrorAlone) {
    TempHome home;
    home.env.set("ZLV_API_URL", nullptr);
    // A file where the log folder belongs.
    ASSERT_TRUE(zlv::write_file_atomic(home.install_dir() / "logs", "x"));
    CapturedStderr err(home.dir / "stderr");
    auto state = start_state(no_presence);
    zlv::log::warn("zelv_launcher_lib::run", "marker");
    const auto text = err.text();
    // starts_with shows the failure to open the log is the first text start_state writes to
    // standard error.
    EXPECT_TRUE(text.starts_with("could not open the launcher log: io: ")) << text;
    EXPECT_NE(text.find("marker"), std::string::npos);
}

// Presence starts only when it is enabled and the app id is not blank; whitespace counts as no id,
// so neither configuration here gives an active presence.
TEST(StartPresence, OffOrWithoutAnIdNothingStarts) {
    TempHome home;
    auto config = Config::defaults();
    config.discord_app_id = " \t ";
    EXPECT_FALSE(start_presence(config).active());
    config.discord_app_id = "123";
    config.discord_rich_presence = false;
    EXPECT_FALSE(start_presence(config).active());
}

// What the process waits for once the window has closed: the game watch and a launch under way
// (which hands over to one), never an update, whose resume state keeps its work. A window hidden
// while the game ran ends once the game's session is closed, and says so.
TEST(AfterWindowClosed, WaitsForTheGameNotForAnUpdate) {
    using Release = std::shared_future<void>;
    // The game watch case holds the process by spawning with OnExit::finish, the launch case
    // through an ExitHold owned by its lambda; an update does neither. logged lists the expected
    // INFO messages of the run target in order.
    struct Case {
        std::string name;
        std::function<void(Release)> start;
        bool hidden_for_game = false;
        bool waits = false;
        std::vector<std::string> logged;
    } cases[] = {
        {"an update", [](Release r) { spawn_task("update", [r] { r.wait(); }); }, false, false,
         {"window closed; exiting"}},
        {"an update, the window hidden for a game that has ended",
         [](Release r) { spawn_task("update", [r] { r.wait(); }); }, true, false,
         {"the game's session is closed; exiting"}},
        {"a game watch", [](Release r) { spawn_task("game watch", [r] { r.wait(); }, OnExit::finish); }, false, true,
         {"window closed while the game runs; waiting for it to exit", "the game's session is closed; exiting"}},
        {"a launch under way",
         [](Release r) { spawn_task("launch", [r, hold = std::make_unique<ExitHold>()] { r.wait(); }); }, true, true,
         {"window closed while the game runs; waiting for it to exit", "the game's session is closed; exiting"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zlv::testing::LogCapture log;
        std::promise<void> release;
        c.start(release.get_future().share());
        // On its own thread because in the waiting cases after_window_closed blocks until the task
        // is released.
        auto closed = std::async(std::launch::async, [&c] { after_window_closed(c.hidden_for_game); });
        // An update must not hold the process: after_window_closed returns while the task still
        // blocks, and only then is the task released.
        if (!c.waits) {
            EXPECT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
                    << "the process waits for the update";
            EXPECT_EQ(log.messages("INFO", "zelv_launcher_lib::run"), c.logged);
            release.set_value();
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Spins until the wait message appears or after_window_closed returns, so the check
            // below does not race a slow start; the 60 s deadline bounds a hang.
            while (log.matching("waiting for it to exit").empty() &&
                   closed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            EXPECT_NE(closed.wait_for(std::chrono::seconds(0)), std::future_status::ready)
                    << "the process would end before the game's session is closed";
            release.set_value();
            EXPECT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(log.messages("INFO", "zelv_launcher_lib::run"), c.logged);
        }
        closed.wait();
        // The released task has to end before the next case, or its hold could keep that case
        // waiting.
        wait_tasks();
    }
}

// A window hidden while the game runs is closed once nothing holds the process: the last hold to
// end (a game watch, a launch) says so, once, and outside the tasks' lock (the callback asks
// again whether anything holds the process).
TEST(AfterWindowClosed, TheLastHoldToEndCallsBackOnce) {
    std::atomic<int> calls{0};
    // Sticks at true if any call found the process still held, which would mean the callback ran
    // before the last hold had ended.
    std::atomic<bool> held_when_called{false};
    on_exit_released([&] {
        held_when_called = held_when_called || exit_held();
        ++calls;
    });
    {
        ExitHold launch;
        {
            // The inner hold ends while the outer one remains, so it must not call back.
            ExitHold other;
        }
        EXPECT_EQ(calls.load(), 0) << "called while a hold remained";
        // An update task ends here without holding the process, so it must not call back either.
        spawn_task("update", [] {});
        wait_tasks();
        EXPECT_EQ(calls.load(), 0) << "an update does not hold the process";
    }
    // Ending the last hold calls back exactly once.
    EXPECT_EQ(calls.load(), 1);

    std::promise<void> release;
    // A game watch spawned with OnExit::finish holds the process until its body returns.
    spawn_task("game watch", [r = release.get_future().share()] { r.wait(); }, OnExit::finish);
    release.set_value();
    wait_tasks();
    // The task counts as ended just before its last hold calls back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls for the second call rather than checking at once, since it comes just after wait_tasks
    // returns.
    while (calls.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(calls.load(), 2);
    EXPECT_FALSE(held_when_called.load());
    // Clears the callback, which captures this test's locals by reference, before they go out of
    // scope.
    on_exit_released({});
}

}  // namespace
