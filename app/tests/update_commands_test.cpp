// check_update and start_update through the dispatcher, against a loopback content server.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/commands_fixture.hpp"
#include "common/io.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
using zlv::testing::BuildSpec;
using zlv::testing::Fault;

// The file's bytes, empty when it cannot be read.
std::string slurp(const fs::path& path) { return zlv::read_file(path).value_or(std::string()); }

std::string read_fake_game() { return slurp(zlv::testing::fake_game_path()); }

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

// The page's events, passed on as they come, and a witness of each update's end. The final
// progress event is sent while the update task still runs (`updating` is cleared after it);
// at that moment the witness notes whether this round's game has been started (its session log
// is written just before the game is, and the game leaves its record once it runs). Holding
// the first progress event keeps the update task running until the test lets it go.
class UpdateWitness final : public EventSink {
public:
    UpdateWitness(std::shared_ptr<EventSink> page, fs::path root, fs::path logs)
        : page_(std::move(page)), root_(std::move(root)), logs_(std::move(logs)) {}

    void start_round(bool hold) {
        std::lock_guard lock(mutex_);
        hold_ = hold;
        ended_ = false;
        game_seen_at_end_ = false;
        logs_at_start_ = session_logs();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        held_.notify_all();
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    bool game_seen_at_end() const {
        std::lock_guard lock(mutex_);
        return game_seen_at_end_;
    }

    void emit(std::string_view event, std::string payload) override {
        if (event == progress_event) {
            std::unique_lock lock(mutex_);
            held_.wait(lock, [&] { return !hold_; });
            const auto state = state_of(payload);
            if (state == "ready" || state == "failed") {
                ended_ = true;
                game_seen_at_end_ = session_logs() > logs_at_start_ || zlv::testing::read_fake_game_record(root_);
            }
        }
        page_->emit(event, std::move(payload));
    }

private:
    std::size_t session_logs() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs_, ec)) n += e.path().filename().string().starts_with("game-");
        return n;
    }

    std::shared_ptr<EventSink> page_;
    fs::path root_;
    fs::path logs_;
    mutable std::mutex mutex_;
    std::condition_variable held_;
    bool hold_ = false;
    bool ended_ = false;
    bool game_seen_at_end_ = false;
    std::size_t logs_at_start_ = 0;
};

// An update and a game never overlap: no game is started while an update task runs, and no
// update runs while a game does. Both commands may succeed when one was over before the other
// began (the update of a current build ends quickly), so what is checked is the order: when
// both succeeded, the update had ended before the game was started. The rounds take turns:
// the update held running while the launch comes (a launch that ignored it is caught every
// time), both at the same moment, and the launch right after the update's last event, while
// its task may still be finishing.
TEST(UpdateCommands, AnUpdateAndALaunchNeverRunTogether) {
    Shell shell;
    shell.install_by_hand("b1");
    // A small build that is installed already: the update has nothing to do.
    BuildSpec spec;
    spec.files = {{"data/a.txt", "alpha"}};
    spec.binary = read_fake_game();
    shell.publish(spec);
    shell.set_realms({realm("r1", "Realm One", "b1")});
    shell.store_token("refresh-tok");
    shell.account.answer("POST", "/v1/session",
                         zlv::testing::ScriptedAnswer::json(200, R"({"token":"sess","expires_unix":1,"account":1,"username":"ada"})"));
    const auto witness = std::make_shared<UpdateWitness>(shell.dispatcher.events(), shell.root(), shell.state->logs().dir());
    const std::shared_ptr<EventSink> page = shell.dispatcher.events();
    const std::shared_ptr<EventSink> watched = witness;
    enum class Round { UpdateHeld, SameMoment, LaunchAfterTheUpdate };
    for (int round = 0; round < 15; ++round) {
        const auto kind = static_cast<Round>(round % 3);
        SCOPED_TRACE(fmt::format("round {} ({})", round,
                                 kind == Round::UpdateHeld   ? "update held"
                                 : kind == Round::SameMoment ? "same moment"
                                                             : "launch after the update"));
        // Each launched game runs until it is released.
        zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go"));
        fs::remove(shell.root() / "go");
        fs::remove(shell.root() / "fake-game-record.txt");
        witness->start_round(kind == Round::UpdateHeld);
        // The two bodies on their own threads, as the dispatcher runs them.
        std::barrier sync(2);
        std::atomic<bool> update_refused{false};
        CommandResult launch, update;
        std::thread a([&] {
            sync.arrive_and_wait();
            if (kind == Round::LaunchAfterTheUpdate) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!witness->ended() && !update_refused.load() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            launch = launch_game(CommandCall{"launch_game", R"({"realm":"r1","character":7})", page, {}}, shell.state);
        });
        std::thread b([&] {
            sync.arrive_and_wait();
            update = start_update(CommandCall{"start_update", R"({"realm":null})", watched, {}}, shell.state);
            update_refused = !update;
        });
        a.join();
        b.join();
        if (!launch) {
            EXPECT_EQ(launch.error(), "an update is running");
        }
        if (!update) {
            EXPECT_EQ(update.error(), "close the game before updating");
        }
        // While the update is held it runs: a launch cannot succeed beside it.
        if (kind == Round::UpdateHeld) {
            EXPECT_FALSE(launch && update);
        }
        // A started game runs on until it is released; it is seen running before a held update
        // may end.
        if (launch) {
            EXPECT_TRUE(shell.wait_until([&] { return zlv::testing::read_fake_game_record(shell.root()).has_value(); }));
        }
        witness->release();
        ASSERT_TRUE(shell.wait_until([&] { return !shell.state->updating.load(); }));
        if (update) {
            EXPECT_TRUE(witness->ended());
            // The update ended before the game of this round was started.
            if (launch) {
                EXPECT_FALSE(witness->game_seen_at_end()) << "the update ran on while the game ran";
            }
        }
        zlv::testing::release_fake_game(shell.root(), "go");
        ASSERT_TRUE(shell.wait_until(
                [&] { return !shell.state->updating.load() && !shell.state->game_running.load(); }));
        wait_tasks();
    }
}

// The modification time of every file below the install folder but the logs and the fake
// game's own files.
std::map<std::string, fs::file_time_type> install_times(const fs::path& root) {
    std::map<std::string, fs::file_time_type> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (rel == "logs") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !rel.starts_with("fake-game-")) out[rel] = it->last_write_time();
    }
    return out;
}

// A file of the installed build removed or broken by hand: the check offers a repair, Update
// puts back that file alone without touching the pack or the install state, and Play then starts
// the game.
TEST(UpdateCommands, ADamagedInstallIsRepairedByUpdateAndThenPlays) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string file;  // what the repair writes
        bool executable;
    } cases[] = {
        {"executable deleted", [](const fs::path& r) { fs::remove(r / "zelvane"); }, "zelvane", true},
        {"executable without execute bits", [](const fs::path& r) { fs::permissions(r / "zelvane", static_cast<fs::perms>(0644)); },
         "zelvane", true},
        {"loose asset deleted", [](const fs::path& r) { fs::remove(r / "assets/readme.txt"); }, "assets/readme.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell;
        const auto b1 = shell.publish(build_spec("b1"));
        const auto& bin = b1.manifest.binaries.at("linux-x86_64");
        std::uint64_t pack_stored = 0;
        for (const auto& e : b1.manifest.entries) pack_stored += e.stored_len;
        shell.set_realms({realm("r1", "Realm One", "b1")});
        shell.store_token("refresh-tok");
        shell.account.answer("POST", "/v1/session",
                             zlv::testing::ScriptedAnswer::json(200, R"({"token":"sess","expires_unix":1,"account":1,"username":"ada"})"));
        run_update_to_end(shell, R"({"realm":"r1"})");
        const auto whole = slurp(shell.root() / c.file);
        const auto state_before = slurp(shell.root() / "install.json");
        c.damage(shell.root());
        if (c.executable) {
            // What left the player stuck: Play refuses, while every update said up to date.
            const auto refused = shell.call("launch_game", R"({"realm":"r1","character":7})");
            EXPECT_FALSE(refused.ok);
            EXPECT_TRUE(refused.text.starts_with("install: ") || refused.text.starts_with("io: ")) << refused.text;
            ASSERT_TRUE(shell.wait_until([&] { return !shell.state->game_running.load(); }));
        }

        const auto info = shell.call("check_update", R"({"realm":"r1"})");
        ASSERT_TRUE(info.ok) << info.text;
        EXPECT_EQ(info.text, fmt::format(R"({{"installed":"b1","target":"b1","fetch_entries":0,"fetch_bytes":0,)"
                                         R"("reuse_entries":3,"reuse_bytes":{},"range_requests":0,"runtime_bytes":0,)"
                                         R"("repair_files":1,"repair_bytes":{}}})",
                                         pack_stored, c.executable ? bin.stored_len : 0));

        const auto times = install_times(shell.root());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a rewrite would show in the times
        shell.events.clear();
        shell.content.clear_log();
        run_update_to_end(shell, R"({"realm":"r1"})");
        // A repair's states only, ending on "ready"; the pack is neither downloaded nor verified.
        const auto progress = shell.payloads(progress_event);
        EXPECT_EQ(progress.back(), R"({"state":"ready","build":"b1"})");
        for (const auto& p : progress) {
            const auto s = state_of(p);
            EXPECT_TRUE(s == "idle" || s == "checking" || s == "installing" || s == "up_to_date" || s == "ready" ||
                        (c.executable && s == "fetching_binary"))
                    << p;
        }
        EXPECT_EQ(shell.content.requests_for(bin.key).size(), c.executable ? 1u : 0u);
        for (const auto& r : shell.content.requests()) EXPECT_FALSE(r.range) << r.path;
        EXPECT_EQ(slurp(shell.root() / "install.json"), state_before);
        EXPECT_EQ(slurp(shell.root() / c.file), whole);
        EXPECT_EQ(fs::status(shell.root() / "zelvane").permissions(), static_cast<fs::perms>(0755));
        auto now = install_times(shell.root());
        EXPECT_TRUE(now.contains(c.file));
        now.erase(c.file);
        auto others = times;
        others.erase(c.file);
        EXPECT_EQ(now, others) << "a file beside " << c.file << " was written";

        const auto again = zlv::json::from_json<zlv::json::Value>(shell.call("check_update", R"({"realm":"r1"})").text).value();
        EXPECT_EQ(again["repair_files"], 0);

        zlv::testing::plan_fake_game(shell.root(), game_plan(0));
        const auto played = shell.call("launch_game", R"({"realm":"r1","character":7})");
        ASSERT_TRUE(played.ok) << played.text;
        ASSERT_TRUE(shell.wait_until([&] { return !shell.payloads(profile_updated_event).empty(); }));
        const auto exits = shell.payloads(exited_event);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_TRUE(exits[0].starts_with(R"({"code":0,)")) << exits[0];
        EXPECT_TRUE(zlv::testing::read_fake_game_record(shell.root()));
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
                                         R"("reuse_entries":0,"reuse_bytes":0,"range_requests":1,"runtime_bytes":{},)"
                                         R"("repair_files":0,"repair_bytes":0}})",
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
    EXPECT_EQ(same["repair_files"], 0);
    EXPECT_EQ(same["repair_bytes"], 0);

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
