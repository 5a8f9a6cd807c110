// check_update and start_update through the dispatcher, against a loopback content server.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/commands_fixture.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
using zlv::testing::BuildSpec;
using zlv::testing::Fault;

std::string read_fake_game() {
    std::ifstream in(zlv::testing::fake_game_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

BuildSpec build_spec(std::string build, std::string content = "alpha") {
    BuildSpec spec;
    spec.build = std::move(build);
    spec.files = {{"assets/readme.txt", "read me " + content}, {"data/a.txt", content, true}, {"data/b.bin", std::string(3000, 'b')}};
    spec.binary = read_fake_game();
    spec.runtime = std::vector<zlv::testing::PackFile>{{"libcef.so.txt", "runtime " + content}};
    return spec;
}

std::string state_of(const std::string& payload) {
    auto v = zlv::json::from_json<zlv::json::Value>(payload);
    return v ? v->value("state", std::string("?")) : "?";
}

// Starts an update and waits until `updating` is false again. The final event must already be
// there when the flag reads false.
void run_update_to_end(Shell& shell, const std::string& args = R"({"realm":null})") {
    const auto started = shell.call("start_update", args);
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.text, "null");
    bool ended = shell.wait_until([&] { return !shell.state->updating.load(); });
    ASSERT_TRUE(ended);
    // Read after the flag: the forwarder emitted the last value before the flag was cleared.
    shell.drain();
    const auto progress = shell.payloads(progress_event);
    ASSERT_FALSE(progress.empty());
    const auto last = state_of(progress.back());
    EXPECT_TRUE(last == "ready" || last == "failed") << progress.back();
}

TEST(UpdateCommands, WholeUpdateEndsInReadyAndInstallsTheBuild) {
    Shell shell;
    shell.publish(build_spec("b1"));
    run_update_to_end(shell);
    const auto progress = shell.payloads(progress_event);
    EXPECT_EQ(progress.back(), R"({"state":"ready","build":"b1"})");
    // Every state in the order an update moves through them; the first is what the channel held
    // when the forwarder started.
    const std::vector<std::string> order = {"idle",     "checking",         "downloading", "verifying",
                                            "fetching_binary", "fetching_runtime", "installing", "ready"};
    std::size_t at = 0;
    for (const auto& p : progress) {
        const auto s = state_of(p);
        const auto pos = std::find(order.begin(), order.end(), s);
        ASSERT_NE(pos, order.end()) << p;
        const auto index = static_cast<std::size_t>(pos - order.begin());
        EXPECT_GE(index, at) << "state went back: " << p;
        at = index;
    }
    EXPECT_TRUE(state_of(progress.front()) == "idle" || state_of(progress.front()) == "checking") << progress.front();
    // Only one "ready", at the end.
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const auto& p) { return state_of(p) == "ready"; }), 1);

    const auto installed = zelv_launcher_core::InstallDir(shell.root()).state();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->build, "b1");
    EXPECT_EQ(shell.state->updating.load(), false);

    // The same build again: nothing to download, and the page still ends on "ready".
    shell.events.clear();
    run_update_to_end(shell);
    EXPECT_EQ(shell.payloads(progress_event).back(), R"({"state":"ready","build":"b1"})");
}

TEST(UpdateCommands, FailedUpdateEndsInFailedWithTheErrorTextAndClearsTheFlag) {
    Shell shell;
    zlv::testing::LogCapture logs;
    const auto b = shell.publish(build_spec("b1"));
    // Every byte of the pack's volume changed: the rebuilt pack cannot verify.
    shell.content.always("builds/b1/pack.000", Fault::garbage());
    run_update_to_end(shell);
    const auto last = zlv::json::from_json<zlv::json::Value>(shell.payloads(progress_event).back()).value();
    ASSERT_EQ(last.value("state", ""), "failed");
    const auto error = last.value("error", "");
    EXPECT_TRUE(error.starts_with("verification failed: ")) << error;
    // The launcher log names the same text.
    EXPECT_EQ(logs.messages("ERROR", "zelv_launcher_lib"), std::vector<std::string>{"update failed: " + error});
    EXPECT_FALSE(shell.state->updating.load());
    EXPECT_FALSE(zelv_launcher_core::InstallDir(shell.root()).state());

    // The page is not locked: the next update is accepted, and with the volume served as
    // published it installs the build.
    shell.content.clear_faults("builds/b1/pack.000");
    shell.events.clear();
    run_update_to_end(shell);
    EXPECT_EQ(shell.payloads(progress_event).back(), R"({"state":"ready","build":"b1"})");
}

TEST(UpdateCommands, StartUpdateRefusalsComeInTheirOrder) {
    Shell shell;
    shell.set_realms({realm("r1", "Realm One", "b1")});
    struct Case {
        bool game_running;
        bool updating;
        std::string args;
        std::string text;
    } cases[] = {
        // The game first, even before an unknown realm.
        {true, false, R"({"realm":"nope"})", "close the game before updating"},
        {true, true, R"({"realm":null})", "close the game before updating"},
        // Then the realm, even while an update runs.
        {false, true, R"({"realm":"nope"})", "no realm \"nope\" \u2014 refresh the realm list"},
        {false, true, R"({"realm":"R1"})", "no realm \"R1\" \u2014 refresh the realm list"},
        // Then the running update.
        {false, true, R"({"realm":"r1"})", "an update is already running"},
        {false, true, "{}", "an update is already running"},
        {false, false, R"({"realm":7})",
         "invalid args `realm` for command `start_update`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        shell.state->game_running = c.game_running;
        shell.state->updating = c.updating;
        const auto answer = shell.call("start_update", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.text);
        // A refusal leaves both flags as they were: a running update is not disturbed.
        EXPECT_EQ(shell.state->updating.load(), c.updating);
        EXPECT_EQ(shell.state->game_running.load(), c.game_running);
    }
    EXPECT_TRUE(shell.content.requests().empty());
    EXPECT_TRUE(shell.payloads(progress_event).empty());
}

TEST(UpdateCommands, AnUpdateAndALaunchNeverRunTogether) {
    Shell shell;
    shell.install_by_hand("b1");
    // A small build that installs quickly; after the first update it is up to date.
    BuildSpec spec;
    spec.files = {{"data/a.txt", "alpha"}};
    spec.binary = read_fake_game();
    shell.publish(spec);
    shell.set_realms({realm("r1", "Realm One", "b1")});
    shell.store_token("refresh-tok");
    shell.account.answer("POST", "/v1/session",
                         zlv::testing::ScriptedAnswer::json(200, R"({"token":"sess","expires_unix":1,"account":1,"username":"ada"})"));
    // Each launched game waits until it is released.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go"));
        std::filesystem::remove(shell.root() / "go");
        // The two bodies at the same moment, each on its own thread as the dispatcher runs them.
        std::barrier sync(2);
        const auto events = shell.dispatcher.events();
        CommandResult launch, update;
        std::thread a([&] {
            sync.arrive_and_wait();
            launch = launch_game(CommandCall{"launch_game", R"({"realm":"r1","character":7})", events, {}}, shell.state);
        });
        std::thread b([&] {
            sync.arrive_and_wait();
            update = start_update(CommandCall{"start_update", R"({"realm":null})", events, {}}, shell.state);
        });
        a.join();
        b.join();
        EXPECT_FALSE(launch && update);
        if (!launch) {
            EXPECT_EQ(launch.error(), "an update is running");
        }
        if (!update) {
            EXPECT_EQ(update.error(), "close the game before updating");
        }
        zlv::testing::release_fake_game(shell.root(), "go");
        ASSERT_TRUE(shell.wait_until(
                [&] { return !shell.state->updating.load() && !shell.state->game_running.load(); }));
        wait_tasks();
    }
}

TEST(UpdateCommands, CheckUpdateReportsTheFiguresAndEmitsNothing) {
    Shell shell;
    const auto b1 = shell.publish(build_spec("b1"));
    const auto b2 = shell.publish(build_spec("b2", "beta"), false);
    shell.set_realms({realm("latest", "Follows latest", ""), realm("two", "Realm Two", "b2")});

    std::uint64_t pack_stored = 0;
    for (const auto& e : b1.manifest.entries) pack_stored += e.stored_len;
    const auto runtime_len = b1.runtime_pack.size();

    // Nothing installed: everything is fetched; a realm without a build follows the latest.
    for (const auto* args : {R"({"realm":null})", "{}", R"({"realm":"latest"})"}) {
        SCOPED_TRACE(args);
        const auto info = shell.call("check_update", args);
        ASSERT_TRUE(info.ok) << info.text;
        EXPECT_EQ(info.text, fmt::format(R"({{"installed":null,"target":"b1","fetch_entries":{},"fetch_bytes":{},)"
                                         R"("reuse_entries":0,"reuse_bytes":0,"range_requests":1,"runtime_bytes":{}}})",
                                         b1.manifest.entries.size(), pack_stored, runtime_len));
    }

    // b1 installed; realm "two" asks for b2: the unchanged entries are reused.
    run_update_to_end(shell);
    shell.events.clear();
    const auto info = shell.call("check_update", R"({"realm":"two"})");
    ASSERT_TRUE(info.ok) << info.text;
    const auto v = zlv::json::from_json<zlv::json::Value>(info.text).value();
    EXPECT_EQ(v["installed"], "b1");
    EXPECT_EQ(v["target"], "b2");
    EXPECT_EQ(v["fetch_entries"], 2);  // the two files whose content changed
    EXPECT_EQ(v["reuse_entries"], 1);
    EXPECT_EQ(v["reuse_bytes"], 3000);
    EXPECT_EQ(v["runtime_bytes"], b2.runtime_pack.size());
    EXPECT_TRUE(shell.payloads(progress_event).empty());
    EXPECT_FALSE(shell.state->updating.load());

    // Installed and current: nothing to fetch, the runtime complete.
    const auto same = zlv::json::from_json<zlv::json::Value>(shell.call("check_update", "{}").text).value();
    EXPECT_EQ(same["fetch_entries"], 0);
    EXPECT_EQ(same["runtime_bytes"], 0);

    // A dry run does not look at the update flag: it answers while an update runs, sends no
    // event and leaves the flag alone.
    shell.state->updating = true;
    const auto during = shell.call("check_update", "{}");
    EXPECT_TRUE(during.ok) << during.text;
    EXPECT_EQ(zlv::json::from_json<zlv::json::Value>(during.text).value(), same);
    EXPECT_TRUE(shell.payloads(progress_event).empty());
    EXPECT_TRUE(shell.state->updating.load());
    shell.state->updating = false;

    const auto unknown = shell.call("check_update", R"({"realm":"three"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "no realm \"three\" \u2014 refresh the realm list");

    // A failure of the dry run is the error's display text.
    shell.content.remove("latest.json");
    const auto failed = shell.call("check_update", "{}");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.text.starts_with("network: ")) << failed.text;
}

}  // namespace
