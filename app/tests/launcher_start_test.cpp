// The real launcher under Xvfb, started as a player starts it, with a scratch configuration whose
// account server is the in-process one on loopback.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/tests/screen.hpp"
#include "common/io.hpp"
#include "testing/account_server.hpp"
#include "testing/tempdir.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
using zlv::testing::AccountServer;
using zlv::testing::ScriptedAnswer;

bool has_request(const AccountServer& server, const std::string& method, const std::string& path) {
    for (const auto& r : server.requests()) {
        if (r.method == method && r.path == path) return true;
    }
    return false;
}

TEST(LauncherStart, ThePageGetsItsStatusAndChecksTheStoredSignIn) {
    for (const char* program : {"Xvfb", "openbox"}) {
        if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
    }
    zlv::testing::TempDir home;
    Screen screen(home.path());
    ASSERT_TRUE(screen.ready()) << "Xvfb or openbox did not start";

    AccountServer server;
    server.answer("GET", "/v1/profile",
                  ScriptedAnswer::json(200, R"({"account":1,"email":"a@b","username":"Ada","created_unix":1})"));
    server.answer("GET", "/v1/realms",
                  ScriptedAnswer::json(200, R"({"default":"eu","realms":[{"id":1,"slug":"eu","name":"Europe",)"
                                            R"("geo":"EU","gateway":"g:1","build":"b1","status":"online"}]})"));
    server.answer("GET", "/v1/characters", ScriptedAnswer::json(200, R"({"characters":[]})"));

    // A stored sign-in makes the first status "checking", which the page answers with check_auth:
    // the profile request proves the status reached the page. The configuration names a server
    // that does not exist; ZLV_API_URL points at the test's.
    Config config = Config::defaults();
    config.install_dir = home / "games";
    config.api_url = "https://account.orvik.invalid/api";
    ASSERT_TRUE(write_config_to(home / "config" / "zelvane-launcher" / "config.json", config));
    home.write("data/zelvane-launcher/refresh.token", "tok-7\n");

    const pid_t pid = spawn({ZLV_LAUNCHER},
                            home_environment(screen, home.path(), {{"ZLV_API_URL", server.url()}, {"ZLV_LOG", "info"}}),
                            nullptr, STDERR_FILENO);
    ASSERT_GT(pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && !has_request(server, "GET", "/v1/characters")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = 0;
    const bool still_running = waitpid(pid, &status, WNOHANG) == 0;
    stop(pid);

    EXPECT_TRUE(still_running) << "the launcher ended early";
    EXPECT_TRUE(has_request(server, "GET", "/v1/profile")) << "the page never asked check_auth";
    EXPECT_TRUE(has_request(server, "GET", "/v1/realms")) << "the signed-in page never listed the realms";
    EXPECT_TRUE(has_request(server, "GET", "/v1/characters")) << "the page never listed the characters";
    for (const auto& r : server.requests()) {
        if (r.path == "/v1/profile") {
            EXPECT_EQ(r.header("Authorization"), "Bearer tok-7");
        }
    }
    // Start-up logs to the launcher log in the install folder and writes no configuration back.
    EXPECT_TRUE(std::filesystem::exists(home / "games" / "logs" / "launcher.log"));
    EXPECT_EQ(parse_config(home.read("config/zelvane-launcher/config.json")).value(), config);
}

}  // namespace
