// launch_game and the game watch through the dispatcher: a loopback account server for the
// session, the fake game as a real child process, the session log and the two events.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/run.hpp"
#include "app/tests/commands_fixture.hpp"
#include "app/tests/screen.hpp"
#include "common/log.hpp"
#include "core/settings.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
namespace core = zelv_launcher_core;
using zlv::testing::ScriptedAnswer;

std::string session_answer(std::string_view gateway = "session.gw:7000") {
    return fmt::format(R"({{"token":"sess-tok","expires_unix":1900000000,"account":1,"username":"ada",)"
                       R"("character":7,"name":"Ada","realm":{{"slug":"r1","gateway":"{}"}}}})",
                       gateway);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A shell signed in, with b1 installed by hand, realm "r1" on b1 and a session to be had.
struct Ready : Shell {
    Ready() {
        install_by_hand("b1");
        set_realms({realm("r1", "Realm One", "b1")});
        store_token("refresh-tok");
        account.answer("POST", "/v1/session", ScriptedAnswer::json(200, session_answer()));
    }

    // Launches and answers the session log's name (a JSON string).
    std::string launch(std::string_view args = R"({"realm":"r1","character":7})") {
        const auto answer = call("launch_game", std::string(args));
        EXPECT_TRUE(answer.ok) << answer.text;
        auto name = zlv::json::from_json<std::string>(answer.text);
        EXPECT_TRUE(name) << answer.text;
        return name.value_or("");
    }

    // Waits for the watch's last event.
    void wait_for_exit(std::size_t exits = 1) {
        EXPECT_TRUE(wait_until([&] { return payloads(profile_updated_event).size() >= exits; }));
        wait_tasks();
    }

    fs::path log_path(const std::string& name) const { return root() / "logs" / name; }
};

// The profile "Main" (fov 90), active, in the state and in "config.json", where a new start of
// the launcher finds it.
core::Profile use_main_profile(Ready& shell) {
    core::Profile main;
    main.name = "Main";
    main.vars = {{"fov", "90"}};
    auto cfg = shell.state->config.lock();
    cfg->profiles = {main};
    cfg->active_profile = "Main";
    EXPECT_TRUE(write_config(*cfg));
    return main;
}

// Main as the game leaves it: fov 110.
core::Profile changed_in_game(core::Profile profile) {
    profile.vars["fov"] = "110";
    return profile;
}
constexpr std::string_view game_writes = "# profile: Main\nset fov 110\n";

TEST(LaunchGame, SessionLogHoldsBannerCommandLineOutputAndFooter) {
    struct Case {
        zlv::testing::FakeGamePlan plan;
        std::string how;
        std::string code;
    } cases[] = {
        {game_plan(0), "normally", "0"},
        {game_plan(3), "status 3", "3"},
        {game_plan(0, std::nullopt, std::nullopt, SIGTERM), "killed by a signal", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Ready shell;
        zlv::testing::plan_fake_game(shell.root(), c.plan);
        const auto name = shell.launch();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(game-\d{4}-\d\d-\d\d-\d{6}\.log)"))) << name;
        shell.wait_for_exit();
        EXPECT_FALSE(shell.state->game_running.load());

        const auto root = shell.root().string();
        const std::string command = root + "/zelvane --pack " + root + "/game.zlvp --settings " + root +
                                    "/settings.cfg --connect session.gw:7000";
        const auto text = read_file(shell.log_path(name));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
                text, m,
                std::regex("=== Orvik \u00b7 build b1 \u00b7 [^\n]* ===\n" + std::regex_replace(command, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                           "\n=== output follows ===\n" + "fake game: standard output\nfake game: standard error\n" +
                           "=== exited: " + c.how + R"( after (\d+)s ===
)")))
                << text;
        EXPECT_EQ(shell.payloads(exited_event),
                  std::vector<std::string>{fmt::format(R"({{"code":{},"log":"{}","secs":{}}})", c.code, name, m[1].str())});
        // "profile://updated" right after "game://exited", with null, though no profile is stored.
        ASSERT_GE(shell.events.size(), 2u);
        EXPECT_EQ(shell.events[shell.events.size() - 2].name, exited_event);
        EXPECT_EQ(shell.events.back().name, profile_updated_event);
        EXPECT_EQ(shell.events.back().payload, "null");

        // The game got the session token in its environment; the sign-in token stays in the
        // launcher, and neither reaches the log, the command line or an event.
        const auto record = zlv::testing::read_fake_game_record(shell.root());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->session, "sess-tok");
        for (const auto& arg : record->args) {
            EXPECT_EQ(arg.find("tok"), std::string::npos) << arg;
        }
        EXPECT_EQ(text.find("tok"), std::string::npos);
        for (const auto& e : shell.events) EXPECT_EQ(e.payload.find("tok"), std::string::npos) << e.payload;
        // No active profile: the settings file is left alone.
        EXPECT_FALSE(fs::exists(shell.root() / "settings.cfg"));
    }
}

TEST(LaunchGame, SettingsComeBackBeforeTheFlagIsClearedAndBeforeTheEvents) {
    Ready shell;
    core::Profile main;
    main.name = "Main";
    main.vars = {{"fov", "90"}, {"name", "Ada"}};
    {
        auto cfg = shell.state->config.lock();
        cfg->profiles = {main};
        cfg->active_profile = "Main";
    }
    // The game changes a setting, binds a key, and keeps running until released.
    zlv::testing::plan_fake_game(shell.root(),
                                 game_plan(0, "go", "# profile: Main\nset fov 110\nset name Ada\nbind F1 screenshot\n"));
    const auto name = shell.launch();
    // The active profile was written for the game before it started.
    EXPECT_EQ(read_file(shell.root() / "settings.cfg"), core::settings::render(main));

    // While it runs: no second game, no update.
    EXPECT_TRUE(shell.state->game_running.load());
    const auto again = shell.call("launch_game", R"({"realm":"r1","character":7})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "the game is already running");
    EXPECT_TRUE(shell.state->game_running.load());
    const auto update = shell.call("start_update", "{}");
    EXPECT_FALSE(update.ok);
    EXPECT_EQ(update.text, "close the game before updating");

    // What the watch has done by the time it logs the exit, and by the time the first event
    // reaches the page.
    struct Seen {
        bool running = false;
        std::string fov;
        bool footer = false;
    };
    std::mutex mutex;
    std::optional<Seen> at_log, at_event;
    const auto look = [&] {
        Seen s;
        s.running = shell.state->game_running.load();
        const auto cfg = shell.state->config.copy();
        s.fov = cfg.profiles.at(0).vars.at("fov");
        s.footer = read_file(shell.log_path(name)).find("=== exited: normally") != std::string::npos;
        return s;
    };
    zlv::log::set_sink([&](std::string_view record) {
        if (record.find("game exited") == std::string_view::npos) return;
        std::lock_guard lock(mutex);
        at_log = look();
    });
    shell.drain();
    shell.dispatcher.queue()->set_waker([&] {
        std::lock_guard lock(mutex);
        if (!at_event) at_event = look();
    });
    zlv::testing::release_fake_game(shell.root(), "go");
    shell.wait_for_exit();
    zlv::log::reset_sink();
    shell.dispatcher.queue()->set_waker({});

    std::lock_guard lock(mutex);
    ASSERT_TRUE(at_log);
    EXPECT_TRUE(at_log->running);
    EXPECT_EQ(at_log->fov, "110");
    EXPECT_TRUE(at_log->footer);
    ASSERT_TRUE(at_event);
    EXPECT_FALSE(at_event->running);
    EXPECT_EQ(at_event->fov, "110");
    EXPECT_EQ(shell.events.front().name, exited_event);

    // Taken over whole, bindings folded, and written to "config.json".
    core::Profile adopted = main;
    adopted.vars = {{"bind.F1", "screenshot"}, {"fov", "110"}, {"name", "Ada"}};
    EXPECT_EQ(shell.state->config.copy().profiles, std::vector<core::Profile>{adopted});
    const auto stored = load_config_from(shell.home.config_file());
    ASSERT_TRUE(stored.from_file);
    EXPECT_EQ(stored.config.profiles, std::vector<core::Profile>{adopted});
}

TEST(LaunchGame, LogDeletedWhileTheGameRunsIsNotWrittenAgain) {
    Ready shell;
    zlv::testing::plan_fake_game(shell.root(), game_plan(3, "go"));
    const auto name = shell.launch();
    const auto cleared = shell.call("clear_logs");
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_FALSE(fs::exists(shell.log_path(name)));
    zlv::testing::release_fake_game(shell.root(), "go");
    shell.wait_for_exit();
    EXPECT_FALSE(fs::exists(shell.log_path(name)));
    const auto exits = shell.payloads(exited_event);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(exits[0].starts_with(R"({"code":3,"log":")" + name + "\"")) << exits[0];
}

TEST(LaunchGame, InstallFolderChangedWhileTheGameRunsGetsNoFooter) {
    Ready shell;
    zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go"));
    const auto name = shell.launch();
    const auto moved = shell.home.dir / "moved";
    shell.state->config.lock()->install_dir = moved;
    zlv::testing::release_fake_game(shell.root(), "go");
    shell.wait_for_exit();
    // The footer is looked for in the new folder's logs only: not there, so not written.
    EXPECT_FALSE(fs::exists(moved / "logs" / name));
    const auto text = read_file(shell.log_path(name));
    EXPECT_NE(text.find("=== output follows ===\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("=== exited:"), std::string::npos) << text;
    const auto exits = shell.payloads(exited_event);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(exits[0].starts_with(R"({"code":0,"log":")" + name + "\"")) << exits[0];
    EXPECT_EQ(shell.events.back().name, profile_updated_event);
}

TEST(LaunchGame, OnlyTheTwentyNewestSessionLogsAreKept) {
    Ready shell;
    const auto logs = shell.root() / "logs";
    fs::create_directories(logs);
    // Twenty older session logs, the first the oldest, and the launcher's own log older still.
    const auto touch = [&](const std::string& file, int age_hours) {
        std::ofstream(logs / file) << file << "\n";
        fs::last_write_time(logs / file, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
    };
    touch("launcher.log", 100);
    for (int i = 0; i < 20; ++i) touch(fmt::format("game-2020-01-01-0000{:02}.log", i), 50 - i);
    zlv::testing::plan_fake_game(shell.root(), game_plan(0));
    const auto name = shell.launch();
    shell.wait_for_exit();
    EXPECT_FALSE(fs::exists(logs / "game-2020-01-01-000000.log"));
    EXPECT_TRUE(fs::exists(logs / "game-2020-01-01-000001.log"));
    EXPECT_TRUE(fs::exists(logs / name));
    EXPECT_TRUE(fs::exists(logs / "launcher.log"));
    std::size_t sessions = 0;
    for (const auto& entry : fs::directory_iterator(logs)) sessions += entry.path().filename() != "launcher.log";
    EXPECT_EQ(sessions, 20u);
}

TEST(LaunchGame, TwoLaunchesAtOnceStartOneGame) {
    Ready shell;
    zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go"));
    const auto first = shell.caller.start("launch_game", R"({"realm":"r1","character":7})");
    const auto second = shell.caller.start("launch_game", R"({"realm":"r1","character":7})");
    const auto a = shell.caller.finish(first);
    const auto b = shell.caller.finish(second);
    EXPECT_NE(a.ok, b.ok) << a.text << " / " << b.text;
    EXPECT_EQ((a.ok ? b : a).text, "the game is already running");
    // The refused call leaves the flag to the game that runs.
    EXPECT_TRUE(shell.state->game_running.load());
    zlv::testing::release_fake_game(shell.root(), "go");
    shell.wait_for_exit();
    EXPECT_FALSE(shell.state->game_running.load());
    EXPECT_EQ(shell.payloads(exited_event).size(), 1u);
    EXPECT_EQ(shell.account.requests().size(), 1u) << "one session asked for";
}

TEST(LaunchGame, GatewayChoice) {
    struct Case {
        std::string override_;
        std::string session_gateway;
        std::string connect;
    } cases[] = {
        {"  over.gw:1 ", "session.gw:7000", "over.gw:1"},
        {"   ", "session.gw:7000", "session.gw:7000"},
        {"", "", "realm.gw:7000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connect);
        Ready shell;
        shell.state->config.lock()->gateway_override = c.override_;
        shell.account.answer("POST", "/v1/session", ScriptedAnswer::json(200, session_answer(c.session_gateway)));
        shell.launch();
        shell.wait_for_exit();
        const auto record = zlv::testing::read_fake_game_record(shell.root());
        ASSERT_TRUE(record);
        ASSERT_EQ(record->args.size(), 6u);
        EXPECT_EQ(record->args[4], "--connect");
        EXPECT_EQ(record->args[5], c.connect);
    }
}

TEST(LaunchGame, Refusals) {
    Ready shell;
    shell.set_realms({
        realm("r1", "Realm One", "b1"),
        realm("down", "Down Realm", "b1", "maintenance"),
        realm("case", "Case Realm", "b1", "Online"),
        realm("two", "Realm Two", "b2"),
        realm("old", "Old Realm", "b0"),
        realm("nobuild", "", ""),
        realm("nogw", "No Gateway", "b1", "online", ""),
    });
    const core::InstallDir install(shell.root());
    const auto installed = read_file(install.state_path());
    struct Case {
        std::string name;
        std::function<void()> before;
        std::string args;
        std::string text;
        bool asks_session = false;
    } cases[] = {
        {"game running", [&] { shell.state->game_running = true; }, R"({"realm":"r1","character":7})",
         "the game is already running"},
        {"update running", [&] { shell.state->updating = true; }, R"({"realm":"r1","character":7})",
         "an update is running"},
        {"no token", [&] { ASSERT_TRUE(shell.state->tokens.clear()); }, R"({"realm":"r1","character":7})",
         "not logged in"},
        {"unknown realm", {}, R"({"realm":"R1","character":7})", "no realm \"R1\" \u2014 refresh the realm list"},
        {"status", {}, R"({"realm":"down","character":7})", "Down Realm is maintenance."},
        {"status case", {}, R"({"realm":"case","character":7})", "Case Realm is Online."},
        {"older", {}, R"({"realm":"two","character":7})",
         "Realm Two is on build b2 and this install is on b1. Update first."},
        {"newer", {}, R"({"realm":"old","character":7})",
         "Old Realm is on build b0 and this install is on b1. Switch builds first."},
        {"no realm build, slug as label", {}, R"({"realm":"nobuild","character":7})",
         "nobuild is on build  and this install is on b1. Switch builds first."},
        {"not installed", [&] { fs::remove(install.state_path()); }, R"({"realm":"r1","character":7})",
         "Realm One is not installed yet \u2014 install it first."},
        {"session refused",
         [&] { shell.account.answer("POST", "/v1/session", ScriptedAnswer::json(403, R"({"message":"not yours"})")); },
         R"({"realm":"r1","character":7})", "the API said no: 403 not yours", true},
        {"no gateway",
         [&] { shell.account.answer("POST", "/v1/session", ScriptedAnswer::json(200, session_answer(""))); },
         R"({"realm":"nogw","character":7})", "No Gateway has no gateway address.", true},
        {"no pack", [&] { fs::remove(shell.root() / "game.zlvp"); }, R"({"realm":"r1","character":7})",
         "install: no game.zlvp in the install", true},
        {"character as text", {}, R"({"realm":"r1","character":"7"})",
         "invalid args `character` for command `launch_game`: invalid type: string \"7\", expected u64"},
        {"no realm argument", {}, R"({"character":7})",
         "invalid args `realm` for command `launch_game`: command launch_game missing required key realm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        shell.account.clear_requests();
        const auto answer = shell.call("launch_game", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.text);
        EXPECT_EQ(shell.account.requests().size(), c.asks_session ? 1u : 0u);
        // Only the refusal of a second game leaves the flag set (it belongs to that game).
        EXPECT_EQ(shell.state->game_running.load(), c.name == "game running");
        // Put everything back for the next case.
        shell.state->game_running = false;
        shell.state->updating = false;
        shell.store_token("refresh-tok");
        std::ofstream(install.state_path(), std::ios::binary) << installed;
        std::ofstream(shell.root() / "game.zlvp") << "pack";
        shell.account.answer("POST", "/v1/session", ScriptedAnswer::json(200, session_answer()));
    }
    EXPECT_FALSE(zlv::testing::read_fake_game_record(shell.root()));
    EXPECT_TRUE(shell.events.empty());
}

TEST(LaunchGame, SettingsFileThatCannotBeWrittenFailsWithTheSystemText) {
    Ready shell;
    core::Profile main;
    main.name = "Main";
    {
        auto cfg = shell.state->config.lock();
        cfg->profiles = {main};
        cfg->active_profile = "Main";
    }
    // A folder with something in it where the settings file belongs.
    fs::create_directories(shell.root() / "settings.cfg" / "inside");
    const auto answer = shell.call("launch_game", R"({"realm":"r1","character":7})");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.ends_with(")") && answer.text.find("os error") != std::string::npos) << answer.text;
    EXPECT_FALSE(answer.text.starts_with("io: ")) << answer.text;
    EXPECT_FALSE(shell.state->game_running.load());
}

TEST(LaunchGame, AfterAWholeUpdateThePublishedGameStarts) {
    Shell shell;
    zlv::testing::BuildSpec spec;
    spec.build = "b7";
    spec.files = {{"assets/intro.txt", "hello"}, {"data/world.bin", std::string(5000, 'w'), true}};
    spec.binary = read_file(zlv::testing::fake_game_path());
    shell.publish(spec);
    shell.set_realms({realm("r1", "Realm One", "b7")});
    shell.store_token("refresh-tok");
    shell.account.answer("POST", "/v1/session", ScriptedAnswer::json(200, session_answer()));

    ASSERT_TRUE(shell.call("start_update", R"({"realm":"r1"})").ok);
    ASSERT_TRUE(shell.wait_until([&] { return !shell.state->updating.load(); }));
    shell.drain();
    EXPECT_EQ(shell.payloads(progress_event).back(), R"({"state":"ready","build":"b7"})");

    zlv::testing::plan_fake_game(shell.root(), game_plan(0));
    const auto answer = shell.call("launch_game", R"({"realm":"r1","character":7})");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(shell.wait_until([&] { return !shell.payloads(profile_updated_event).empty(); }));
    const auto exits = shell.payloads(exited_event);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(exits[0].starts_with(R"({"code":0,"log":)" + answer.text + ",")) << exits[0];
    const auto record = zlv::testing::read_fake_game_record(shell.root());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->cwd, shell.root().string());
}

// ---- Sessions that outlive the window or the launcher -------------------------------------------

TEST(LaunchGame, WindowClosedWhileTheGameRunsTheProcessEndsOnlyOnceTheSessionIsTakenBack) {
    Ready shell;
    const auto main = use_main_profile(shell);
    zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go", std::string(game_writes)));
    const auto name = shell.launch();

    // The window closes while the game runs: what run() does once its window loop has ended.
    zlv::testing::LogCapture log;
    auto closed = std::async(std::launch::async, [] { after_window_closed(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log.matching("waiting for it to exit").empty() &&
           closed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_NE(closed.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the process would end while the game runs";
    EXPECT_EQ(log.messages("INFO", "zelv_launcher_lib::run"),
              std::vector<std::string>{"window closed while the game runs; waiting for it to exit"});

    // The game changes a setting and exits; only once its session is taken back may the process end.
    zlv::testing::release_fake_game(shell.root(), "go");
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto changed = changed_in_game(main);
    EXPECT_EQ(shell.state->config.copy().profiles, std::vector<core::Profile>{changed});
    EXPECT_EQ(load_config_from(shell.home.config_file()).config.profiles, std::vector<core::Profile>{changed});
    EXPECT_NE(read_file(shell.log_path(name)).find("=== exited: normally after "), std::string::npos);
    EXPECT_EQ(log.matching("game exited (Some(0))").size(), 1u);
    shell.wait_for_exit();

    // The next launch gives the game the setting it changed.
    zlv::testing::plan_fake_game(shell.root(), game_plan(0));
    shell.launch();
    EXPECT_EQ(read_file(shell.root() / "settings.cfg"), core::settings::render(changed));
    shell.wait_for_exit(2);
}

// A launcher process that starts the game (whose plan waits for "go") and is killed while the game
// runs. Answers the game's session log name, as the launch answered it.
std::string launcher_killed_during_the_game(Ready& shell) {
    shell.account.answer("GET", "/v1/realms",
                         ScriptedAnswer::json(200, R"({"default":"r1","realms":[{"id":1,"slug":"r1",)"
                                                   R"("name":"Realm One","geo":"EU","gateway":"realm.gw:7000",)"
                                                   R"("build":"b1","status":"online"}]})"));
    int out = -1;
    const pid_t pid = spawn({ZLV_WINDOW_PROBE, "launch", "r1", "7"},
                            environment({{"ZLV_API_URL", shell.account.url()}}), &out, STDERR_FILENO);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    std::string said;
    // The report is one line: LAUNCHED and the JSON object of the command's outcome.
    const bool launched = read_until(out, "}\n", said, std::chrono::steady_clock::now() + std::chrono::seconds(90));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
    EXPECT_TRUE(launched) << said;
    const std::regex answer(R"re(LAUNCHED \{"ok":"(game-[^"]+\.log)"\})re");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(said, m, answer)) << said;
    return m.size() > 1 ? m[1].str() : std::string();
}

// The game process the install folder's session record names.
pid_t recorded_game(Ready& shell) {
    auto record = read_session(core::InstallDir(shell.root()));
    EXPECT_TRUE(record && *record) << "no session record";
    return record && *record ? static_cast<pid_t>((*record)->pid) : 0;
}

// Waits until the process has ended (it is not a child of the test: its launcher is gone).
bool ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (running_process(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !running_process(pid);
}

TEST(EarlierSession, EndedWhileNoLauncherRanItsSettingsComeBackAtStartUpAndLaterEditsSurvive) {
    Ready shell;
    const auto main = use_main_profile(shell);
    zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go", std::string(game_writes)));
    launcher_killed_during_the_game(shell);
    EXPECT_EQ(read_file(shell.root() / "settings.cfg"), core::settings::render(main));

    // Its game changes a setting and exits with nobody watching.
    const pid_t game = recorded_game(shell);
    zlv::testing::release_fake_game(shell.root(), "go");
    ASSERT_TRUE(ended(game));

    // The launcher starts again: the session's settings come back before the page reads them.
    zlv::testing::LogCapture log;
    claim_earlier_session(shell.state, shell.dispatcher.events());
    const auto changed = changed_in_game(main);
    EXPECT_FALSE(shell.state->game_running.load());
    EXPECT_EQ(shell.state->config.copy().profiles, std::vector<core::Profile>{changed});
    EXPECT_EQ(load_config_from(shell.home.config_file()).config.profiles, std::vector<core::Profile>{changed});
    EXPECT_EQ(log.matching("took the settings of an earlier game session back into profile \"Main\"").size(), 1u);
    EXPECT_FALSE(fs::exists(shell.root() / session_record_name));

    // The player adds an override and saves, then plays: the game gets both.
    auto edited = shell.state->config.copy();
    edited.profiles[0].vars["gamma"] = "1.2";
    ASSERT_TRUE(shell.call("save_settings", R"({"config":)" + config_json(edited, zlv::json::Style::Compact).value() +
                                                    "}")
                        .ok);
    zlv::testing::plan_fake_game(shell.root(), game_plan(0));
    shell.launch();
    auto expected = changed;
    expected.vars["gamma"] = "1.2";
    EXPECT_EQ(read_file(shell.root() / "settings.cfg"), core::settings::render(expected));
    shell.wait_for_exit();
    EXPECT_EQ(shell.state->config.copy().profiles, std::vector<core::Profile>{expected});
}

TEST(EarlierSession, StartedAgainWhileItsGameRunsTheLauncherWatchesThatGame) {
    Ready shell;
    const auto main = use_main_profile(shell);
    zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go", std::string(game_writes)));
    const auto name = launcher_killed_during_the_game(shell);
    ASSERT_FALSE(name.empty());
    const pid_t game = recorded_game(shell);

    zlv::testing::LogCapture log;
    claim_earlier_session(shell.state, shell.dispatcher.events());
    EXPECT_EQ(log.matching(fmt::format("the game an earlier launcher started still runs (process {})", game)).size(),
              1u);

    // That game is the running one: shown as such, Play and the update refused, nothing written.
    EXPECT_NE(shell.call("status").text.find(R"("game_running":true)"), std::string::npos);
    const auto count_logs = [&] {
        return std::distance(fs::directory_iterator(shell.root() / "logs"), fs::directory_iterator());
    };
    const auto logs_then = count_logs();
    const auto play = shell.call("launch_game", R"({"realm":"r1","character":7})");
    EXPECT_FALSE(play.ok);
    EXPECT_EQ(play.text, "the game is already running");
    const auto update = shell.call("start_update", R"({"realm":"r1"})");
    EXPECT_FALSE(update.ok);
    EXPECT_EQ(update.text, "close the game before updating");
    EXPECT_EQ(count_logs(), logs_then) << "a second game was started";
    EXPECT_EQ(read_file(shell.root() / "settings.cfg"), core::settings::render(main));
    EXPECT_TRUE(running_process(game)) << "the game was ended";

    // It ends: its settings come back without a Play, and the page is told as for its own game.
    zlv::testing::release_fake_game(shell.root(), "go");
    shell.wait_for_exit();
    const auto changed = changed_in_game(main);
    EXPECT_FALSE(shell.state->game_running.load());
    EXPECT_EQ(shell.state->config.copy().profiles, std::vector<core::Profile>{changed});
    EXPECT_EQ(load_config_from(shell.home.config_file()).config.profiles, std::vector<core::Profile>{changed});
    EXPECT_FALSE(fs::exists(shell.root() / session_record_name));
    const auto exited = shell.payloads(exited_event);
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_TRUE(std::regex_match(exited[0], std::regex(R"(\{"code":null,"log":")" + name + R"(","secs":\d+\})")))
            << exited[0];
    std::vector<std::string> order;
    for (const auto& e : shell.events) order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{std::string(exited_event), std::string(profile_updated_event)}));
    EXPECT_NE(read_file(shell.log_path(name)).find("=== exited: killed by a signal after "), std::string::npos)
            << read_file(shell.log_path(name));
    EXPECT_EQ(log.matching("game exited (None) after ").size(), 1u);

    // Now a game may start, with the setting the earlier one changed.
    zlv::testing::plan_fake_game(shell.root(), game_plan(0));
    shell.launch();
    EXPECT_EQ(read_file(shell.root() / "settings.cfg"), core::settings::render(changed));
    shell.wait_for_exit(2);
}

// Process descriptors refused, as an old kernel or a sandbox refuses them: while this is set the
// test binary's own syscall() answers pidfd_open with ENOSYS; it hands everything else on.
std::atomic<bool> no_process_descriptors{false};

}  // namespace

extern "C" long syscall(long number, ...) noexcept {
    va_list ap;
    va_start(ap, number);
    long args[6];
    for (auto& a : args) a = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_pidfd_open && no_process_descriptors.load()) {
        errno = ENOSYS;
        return -1;
    }
    using Real = long (*)(long, ...);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "syscall"));
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace {

// The record names a process by its id, start time and boot; only that very process is the game.
TEST(EarlierSession, OnlyTheRecordedProcessItselfCountsAsTheRunningGame) {
    struct Case {
        std::string name;
        // The record's process, given a live process that is not the game (a child of the test).
        std::function<std::string(const GameProcess& other)> process;
        bool watched;
        bool descriptors;  // the system gives process descriptors
        // The record's log name, and what the exit event names: a name that is not a session
        // log's writes nothing outside the log folder; a pipe in the log's place is not waited on.
        std::string log;
        std::string event_log;
    } cases[] = {
        {"another process now has the id",
         [](const GameProcess& o) {
             return fmt::format(R"("pid":{},"started":{},"boot":"{}")", o.pid, o.started + 1, o.boot);
         },
         false, true, "../outside.log", ""},
        {"the same id and start time in another boot",
         [](const GameProcess& o) {
             return fmt::format(R"("pid":{},"started":{},"boot":"another-boot")", o.pid, o.started);
         },
         false, true, "../outside.log", ""},
        {"no process has the id",
         [](const GameProcess& o) { return fmt::format(R"("pid":{},"started":1,"boot":"{}")", 1u << 30, o.boot); },
         false, true, "../outside.log", ""},
        {"a record without a process", [](const GameProcess&) { return std::string(R"("pid":0)"); }, false, true,
         "../outside.log", ""},
        {"the very process",
         [](const GameProcess& o) {
             return fmt::format(R"("pid":{},"started":{},"boot":"{}")", o.pid, o.started, o.boot);
         },
         true, true, "../outside.log", ""},
        {"the very process, with no process descriptors to be had",
         [](const GameProcess& o) {
             return fmt::format(R"("pid":{},"started":{},"boot":"{}")", o.pid, o.started, o.boot);
         },
         true, false, "game-pipe.log", "game-pipe.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ready shell;
        const auto main = use_main_profile(shell);
        std::ofstream(shell.root() / "settings.cfg") << game_writes;
        std::ofstream(shell.root() / "outside.log") << "keep\n";
        fs::create_directories(shell.root() / "logs");
        ASSERT_EQ(::mkfifo((shell.root() / "logs" / "game-pipe.log").c_str(), 0600), 0);
        const pid_t other = spawn({"/bin/sleep", "600"}, environment({}));
        ASSERT_GT(other, 0);
        const auto process = running_process(other);
        ASSERT_TRUE(process);
        EXPECT_FALSE(process->boot.empty());
        std::ofstream(shell.root() / session_record_name)
                << R"({"profile":"Main",)" << c.process(*process) << R"(,"log":")" << c.log << R"("})";

        no_process_descriptors = !c.descriptors;
        claim_earlier_session(shell.state, shell.dispatcher.events());
        no_process_descriptors = false;
        EXPECT_EQ(shell.state->game_running.load(), c.watched);
        const auto changed = changed_in_game(main);
        EXPECT_EQ(shell.state->config.copy().profiles, std::vector<core::Profile>{c.watched ? main : changed});
        EXPECT_EQ(fs::exists(shell.root() / session_record_name), c.watched);

        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        if (c.watched) {
            shell.wait_for_exit();
            const auto exited = shell.payloads(exited_event);
            ASSERT_EQ(exited.size(), 1u);
            EXPECT_TRUE(std::regex_match(
                    exited[0], std::regex(R"(\{"code":null,"log":")" + c.event_log + R"(","secs":\d+\})")))
                    << exited[0];
            EXPECT_EQ(shell.state->config.copy().profiles, std::vector<core::Profile>{changed});
            EXPECT_FALSE(fs::exists(shell.root() / session_record_name));
        }
        EXPECT_EQ(read_file(shell.root() / "outside.log"), "keep\n");
    }
}

TEST(LaunchGame, ASessionItsWatchTookBackIsNotTakenBackAgain) {
    Ready shell;
    const auto main = use_main_profile(shell);
    zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go", std::string(game_writes)));
    shell.launch();
    // While the game runs its profile is on record in the install folder, under a name that is one
    // of the launcher's own files: no build can bring or remove a file of that name.
    EXPECT_TRUE(fs::exists(shell.root() / session_record_name));
    EXPECT_TRUE(core::is_launcher_path(session_record_name));
    zlv::testing::release_fake_game(shell.root(), "go");
    shell.wait_for_exit();
    EXPECT_FALSE(fs::exists(shell.root() / session_record_name));

    // The player then edits the profile in the launcher: the next launch writes the edit, not the
    // file the game left.
    auto edited = changed_in_game(main);
    edited.vars["fov"] = "100";
    shell.state->config.lock()->profiles = {edited};
    zlv::testing::plan_fake_game(shell.root(), game_plan(0));
    shell.launch();
    EXPECT_EQ(read_file(shell.root() / "settings.cfg"), core::settings::render(edited));
    shell.wait_for_exit(2);
}

TEST(LaunchGame, ARecordOfAnEarlierSessionThatCannotBeUsedIsRemovedAndChangesNothing) {
    struct Case {
        std::string name;
        std::string settings;                               // what the earlier game left
        std::function<void(const fs::path& record)> plant;  // the record it left
        std::string level;
        std::string message;  // the start of the record's log message
    } cases[] = {
        {"not JSON", std::string(game_writes), [](const fs::path& p) { std::ofstream(p) << "{\"profile\":"; },
         "WARN", "the record of an earlier game session"},
        {"not UTF-8", std::string(game_writes),
         [](const fs::path& p) { std::ofstream(p) << "{\"profile\":\"Ma\xffin\"}"; }, "WARN",
         "the record of an earlier game session"},
        {"a link", std::string(game_writes),
         [](const fs::path& p) {
             std::ofstream(p.parent_path() / "elsewhere.json") << R"({"profile":"Main"})";
             fs::create_symlink("elsewhere.json", p);
         },
         "WARN", "the record of an earlier game session"},
        {"a profile that is gone", "# profile: Gone\nset fov 110\n",
         [](const fs::path& p) { std::ofstream(p) << R"({"profile":"Gone"})"; }, "WARN",
         "the record of an earlier game session"},
        {"a settings file of another profile", "# profile: Other\nset fov 110\n",
         [](const fs::path& p) { std::ofstream(p) << R"({"profile":"Main"})"; }, "INFO",
         "the settings file no longer names \"Main\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ready shell;
        const auto main = use_main_profile(shell);
        std::ofstream(shell.root() / "settings.cfg") << c.settings;
        const auto record = shell.root() / session_record_name;
        c.plant(record);
        zlv::testing::LogCapture log;
        zlv::testing::plan_fake_game(shell.root(), game_plan(0, "go"));
        shell.launch();
        const auto said = log.messages(c.level, "zelv_launcher_lib");
        EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                                [&](const std::string& m) { return m.starts_with(c.message); }))
                << ::testing::PrintToString(log.lines());
        EXPECT_EQ(shell.state->config.copy().profiles, std::vector<core::Profile>{main});
        EXPECT_EQ(read_file(shell.root() / "settings.cfg"), core::settings::render(main));
        // The launch recorded its own session in its place (a link there replaced, not followed).
        EXPECT_FALSE(fs::is_symlink(record));
        const auto recorded = read_session(core::InstallDir(shell.root()));
        ASSERT_TRUE(recorded && *recorded);
        EXPECT_EQ((*recorded)->profile, "Main");
        EXPECT_NE((*recorded)->pid, 0u);
        if (c.name == "a link") {
            EXPECT_EQ(read_file(shell.root() / "elsewhere.json"), R"({"profile":"Main"})");
        }
        zlv::testing::release_fake_game(shell.root(), "go");
        shell.wait_for_exit();
        EXPECT_FALSE(fs::exists(record));
    }
}

}  // namespace
