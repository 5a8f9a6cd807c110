// Start-up up to the shared state, headless: configuration, environment override, folded
// profiles, the launcher log, presence and the token probe.
#include "app/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/tests/shell_fixture.hpp"
#include "common/io.hpp"
#include "common/log.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
namespace fs = std::filesystem;

// Standard error goes to a file while it lives; the logger is put back afterwards.
class CapturedStderr {
public:
    explicit CapturedStderr(const fs::path& file) : path_(file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() {
        restore();
        zlv::log::reset_sink();
    }
    std::string text() {
        restore();
        auto text = zlv::read_file(path_);
        return text ? *text : std::string();
    }

private:
    void restore() {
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
    home.env.set("ZLV_API_URL", nullptr);
    CapturedStderr err(home.dir / "stderr");
    auto state = start_state(no_presence);
    EXPECT_EQ(state->config.copy(), Config::defaults());
    EXPECT_EQ(state->auth(), Auth::signed_out());
    EXPECT_FALSE(state->updating);
    EXPECT_FALSE(state->game_running);
    EXPECT_FALSE(state->realms.copy());
    EXPECT_EQ(state->tokens.path(), home.token_file());
    zlv::log::warn("zelv_launcher_lib::run", "marker");
    EXPECT_NE(zlv::read_file(home.install_dir() / "logs" / "launcher.log").value_or("").find("marker"),
              std::string::npos);
    EXPECT_NE(err.text().find("marker"), std::string::npos) << "the log also reaches standard error";
    EXPECT_FALSE(fs::exists(home.config_file())) << "start-up writes no configuration";
}

TEST(StartState, TheFileTheEnvironmentAndTheTokenTable) {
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
        config.profiles = {{"Main", {{"fov", "90"}, {"bind.x", "keep"}}, {{"w", "forward"}, {"x", "lose"}}, {}}};
        ASSERT_TRUE(write_config(config));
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
        EXPECT_EQ(state->auth(), c.auth);
        // The status shows the configuration in force, the override included.
        EXPECT_NE(status_answer(*state).value().find("\"api_url\":" + zlv::json::to_json(c.api_url, zlv::json::Style::Compact)),
                  std::string::npos);
        EXPECT_EQ(*zlv::read_file(home.config_file()), written) << "nothing is written back";
    }
}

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
    const auto copy = log.substr(at + 23, log.find('\n', at) - at - 23);
    EXPECT_EQ(zlv::read_file(copy).value_or(""), R"({"profiles":[{"name":"Keep me"}]})");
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
    EXPECT_TRUE(text.starts_with("could not open the launcher log: io: ")) << text;
    EXPECT_NE(text.find("marker"), std::string::npos);
}

TEST(StartPresence, OffOrWithoutAnIdNothingStarts) {
    TempHome home;
    auto config = Config::defaults();
    config.discord_app_id = " \t ";
    EXPECT_FALSE(start_presence(config).active());
    config.discord_app_id = "123";
    config.discord_rich_presence = false;
    EXPECT_FALSE(start_presence(config).active());
}

}  // namespace
