// The log, settings and registry commands through the dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/tests/commands_fixture.hpp"
#include "core/settings.hpp"
#include "testing/chat_peer.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
namespace core = zelv_launcher_core;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view text, std::int64_t mtime = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (mtime) {
        const struct utimbuf times{mtime, mtime};
        ::utime(p.c_str(), &times);
    }
}

std::string config_arg(const Config& config) {
    return R"({"config":)" + config_json(config, zlv::json::Style::Compact).value() + "}";
}

zlv::json::Value parse(const std::string& text) { return zlv::json::from_json<zlv::json::Value>(text).value(); }

TEST(LogCommands, ListReadClearAndTheFolder) {
    Shell shell;
    const auto logs = shell.root() / "logs";
    // The folder's path is answered before it exists, and asking does not create it.
    const auto dir = shell.call("logs_dir");
    ASSERT_TRUE(dir.ok);
    EXPECT_EQ(dir.text, json_text(logs.string()));
    EXPECT_FALSE(fs::exists(logs));
    EXPECT_EQ(shell.call("list_logs").text, "[]");

    write_file(logs / "launcher.log", "launcher\n", 1700000300);
    write_file(logs / "game-2026-01-01-000000.log", "one\ntwo\nthree\n", 1700000100);
    write_file(logs / "game-2026-01-02-000000.log", "x", 1700000200);
    write_file(logs / "notes.txt", "not a log", 1700000400);
    EXPECT_EQ(shell.call("list_logs").text,
              R"([{"name":"launcher.log","len":9,"modified_unix":1700000300},)"
              R"({"name":"game-2026-01-02-000000.log","len":1,"modified_unix":1700000200},)"
              R"({"name":"game-2026-01-01-000000.log","len":14,"modified_unix":1700000100}])");

    struct Read {
        std::string args;
        bool ok;
        std::string text;
    } reads[] = {
        {R"({"name":"game-2026-01-01-000000.log"})", true, json_text("one\ntwo\nthree\n")},
        {R"({"name":"game-2026-01-01-000000.log","maxBytes":null})", true, json_text("one\ntwo\nthree\n")},
        {R"({"name":"game-2026-01-01-000000.log","maxBytes":0})", true, json_text("")},
        {R"({"name":"game-2026-01-01-000000.log","maxBytes":7})", true,
         json_text("[\u2026 7 earlier bytes not shown \u2026]\nthree\n")},
        {R"({"name":"../config.json"})", false, "install: not a log name: ../config.json"},
        {R"({"name":"missing.log"})", false, "io: No such file or directory (os error 2)"},
        {R"({"maxBytes":5})", false,
         "invalid args `name` for command `read_log`: command read_log missing required key name"},
        {R"({"name":"launcher.log","maxBytes":-1})", false,
         "invalid args `maxBytes` for command `read_log`: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.args);
        const auto answer = shell.call("read_log", r.args);
        EXPECT_EQ(answer.ok, r.ok);
        EXPECT_EQ(answer.text, r.text);
    }

    // Everything but the launcher's own log goes; what is left is the answer.
    const auto cleared = shell.call("clear_logs");
    ASSERT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.text, R"([{"name":"launcher.log","len":9,"modified_unix":1700000300}])");
    EXPECT_TRUE(fs::exists(logs / "notes.txt"));
    EXPECT_EQ(shell.call("clear_logs").text, cleared.text);

    // A changed install folder takes effect at the next log command.
    Config moved = shell.state->config.copy();
    moved.install_dir = shell.home.dir / "elsewhere";
    ASSERT_TRUE(shell.call("save_settings", config_arg(moved)).ok);
    EXPECT_EQ(shell.call("logs_dir").text, json_text((moved.install_dir / "logs").string()));
    EXPECT_EQ(shell.call("list_logs").text, "[]");
}

TEST(LogCommands, ReadLogHoldsAtMostSixteenMebibytes) {
    Shell shell;
    const auto path = shell.root() / "logs" / "big.log";
    const std::uint64_t cap = 16777216;
    std::string big(cap + 1000, 'a');
    big[999] = '\n';
    big[1500] = '\n';
    write_file(path, big);
    const auto answer = shell.call("read_log", R"({"name":"big.log","maxBytes":18446744073709551615})");
    ASSERT_TRUE(answer.ok) << answer.text.substr(0, 200);
    // The last 16 MiB: cut after the first line feed within them, the marker counting the rest.
    // (Read as JSON text: a quote, the marker with its line feed escaped, the 'a's, a quote.)
    const std::string marker = "\"[\u2026 1000 earlier bytes not shown \u2026]\\n";
    ASSERT_TRUE(answer.text.starts_with(marker)) << answer.text.substr(0, 80);
    EXPECT_EQ(answer.text.size(), marker.size() + big.size() - 1501 + 1);
}

TEST(LogCommands, ReadLogWithoutACountReadsTheLast512KiB) {
    Shell shell;
    // 600000 bytes: the last 524288 begin at 75712; the first line feed within them ends the
    // partial line that is dropped.
    std::string text(600000, 'a');
    text[75712 + 9] = '\n';
    write_file(shell.root() / "logs" / "mid.log", text);
    const auto expected = json_text("[\u2026 75712 earlier bytes not shown \u2026]\n" + std::string(600000 - 75722, 'a'));
    for (const auto* args : {R"({"name":"mid.log"})", R"({"name":"mid.log","maxBytes":null})"}) {
        SCOPED_TRACE(args);
        const auto answer = shell.call("read_log", args);
        ASSERT_TRUE(answer.ok) << answer.text.substr(0, 200);
        EXPECT_EQ(answer.text, expected);
    }
}

TEST(LogCommands, OpenLogsDirCreatesTheFolderAndStartsTheOpener) {
    Shell shell;
    // A stand-in opener on PATH that notes the folder it was given.
    const auto bin = shell.home.dir / "bin";
    const auto note = shell.home.dir / "opened.txt";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + note.string() + ".tmp && mv " + note.string() +
                                         ".tmp " + note.string() + "\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    shell.home.env.set("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());

    const auto opened = shell.call("open_logs_dir");
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(opened.text, "null");
    EXPECT_TRUE(fs::is_directory(shell.root() / "logs"));
    EXPECT_TRUE(shell.wait_until([&] { return fs::exists(note); }));
    EXPECT_EQ(read_file(note), (shell.root() / "logs").string());

    // A file where the install folder should be: the folder cannot be created.
    Config blocked = shell.state->config.copy();
    blocked.install_dir = shell.home.dir / "blocked";
    write_file(blocked.install_dir, "a file");
    ASSERT_TRUE(shell.call("save_settings", config_arg(blocked)).ok);
    const auto failed = shell.call("open_logs_dir");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "io: Not a directory (os error 20)");

    // No opener at all.
    shell.home.env.set("PATH", (shell.home.dir / "nothing").c_str());
    ASSERT_TRUE(shell.call("save_settings", config_arg(Config(shell.state->config.copy()))).ok);
    Config back = shell.state->config.copy();
    back.install_dir = shell.root();
    ASSERT_TRUE(shell.call("save_settings", config_arg(back)).ok);
    const auto missing = shell.call("open_logs_dir");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "install: xdg-open: No such file or directory (os error 2)");
}

TEST(SaveSettings, StoresTheConfigurationAndFollowsTheChanges) {
    Shell shell;
    const Config before = shell.state->config.copy();

    // The same configuration: the file is written, nothing else moves.
    const auto same = shell.call("save_settings", config_arg(before));
    ASSERT_TRUE(same.ok) << same.text;
    EXPECT_EQ(parse(same.text)["auth"], parse(R"({"state":"signed_out"})"));
    EXPECT_EQ(load_config_from(shell.home.config_file()).config, before);
    EXPECT_EQ(same.text, status_answer(*shell.state).value());

    // Another account server without a stored sign-in: the account state stays.
    Config other = before;
    other.api_url = "http://127.0.0.1:1/api";
    const auto no_token = shell.call("save_settings", config_arg(other));
    ASSERT_TRUE(no_token.ok) << no_token.text;
    EXPECT_EQ(parse(no_token.text)["auth"], parse(R"({"state":"signed_out"})"));
    EXPECT_EQ(parse(no_token.text)["config"]["api_url"], "http://127.0.0.1:1/api");

    // With a stored sign-in the account is checked again; the realm cache stays.
    shell.store_token("refresh-tok");
    shell.set_realms({realm("r1", "Realm One", "b1")});
    other.api_url = "http://127.0.0.1:2/api";
    const auto with_token = shell.call("save_settings", config_arg(other));
    ASSERT_TRUE(with_token.ok) << with_token.text;
    EXPECT_EQ(parse(with_token.text)["auth"], parse(R"({"state":"checking"})"));
    EXPECT_TRUE(shell.state->realms.copy().has_value());

    // Profiles are stored as sent: bindings are not folded.
    core::Profile p;
    p.name = "Main";
    p.vars = {{"fov", "100"}};
    p.binds = {{"F1", "screenshot"}};
    other.profiles = {p};
    other.active_profile = "Main";
    ASSERT_TRUE(shell.call("save_settings", config_arg(other)).ok);
    EXPECT_EQ(shell.state->config.copy(), other);
    EXPECT_EQ(load_config_from(shell.home.config_file()).config, other);
}

TEST(SaveSettings, PresenceFollowsItsTwoSettings) {
    Shell shell;
    Config c = shell.state->config.copy();
    const auto active = [&] { return shell.state->presence.lock()->active(); };
    struct Case {
        bool on;
        std::string id;
        bool active;
    } cases[] = {
        {true, "   ", false},                   // switched on with a blank id: inactive
        {true, "123456789012345678", true},     // a real id: a worker runs
        {true, "123456789012345678", true},     // unchanged: the same worker
        {true, " 123456789012345678", true},    // blanks count as a change: replaced, still active
        {false, " 123456789012345678", false},  // switched off: stopped
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        c.discord_rich_presence = k.on;
        c.discord_app_id = k.id;
        ASSERT_TRUE(shell.call("save_settings", config_arg(c)).ok);
        EXPECT_EQ(active(), k.active);
    }
}

// Seen from a chat-service peer: a saved configuration starts a new presence worker (a new
// connection, the old one closed) only when the flag or the id changed, byte for byte.
TEST(SaveSettings, PresenceIsReplacedOnlyWhenItsSettingsChange) {
    Shell shell;
    zlv::testing::ChatPeer peer(shell.home.dir / "run" / "discord-ipc-0");
    Config c = shell.state->config.copy();
    c.discord_rich_presence = true;
    const auto save = [&](std::string id) {
        c.discord_app_id = std::move(id);
        const auto answer = shell.call("save_settings", config_arg(c));
        EXPECT_TRUE(answer.ok) << answer.text;
    };
    save("app-id");
    ASSERT_TRUE(peer.wait_connections(1));
    save("app-id");  // unchanged: the same worker
    save("APP-ID");  // only the letter case: a new worker
    ASSERT_TRUE(peer.wait_connections(2));
    EXPECT_TRUE(peer.wait_hangups(1));
    save(" APP-ID ");  // only blanks at the ends: a new worker, with the trimmed id
    ASSERT_TRUE(peer.wait_connections(3));
    EXPECT_TRUE(peer.wait_hangups(2));
    EXPECT_EQ(peer.connections(), 3);
    const auto frames = peer.wait_frames_until([](const auto& seen) {
        return std::count_if(seen.begin(), seen.end(), [](const auto& f) { return f.op == 0; }) >= 3;
    });
    std::vector<std::string> ids;
    for (const auto& f : frames) {
        if (f.op == 0) ids.push_back(parse(f.payload)["client_id"].template get<std::string>());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"app-id", "APP-ID", "APP-ID"}));
    c.discord_rich_presence = false;
    save(" APP-ID ");  // switched off: the worker ends
    EXPECT_TRUE(peer.wait_hangups(3));
    EXPECT_FALSE(shell.state->presence.lock()->active());
}

TEST(SaveSettings, RefusesWhatWouldBreakTheInstallOrTheSettingsFile) {
    Shell shell;
    const Config before = shell.state->config.copy();
    const auto with_profile = [&](auto edit) {
        Config c = before;
        core::Profile p;
        p.name = "Main";
        p.vars = {{"fov", "90"}};
        p.binds = {{"F1", "screenshot"}};
        edit(p);
        c.profiles = {p};
        return c;
    };
    struct Case {
        Config config;
        std::string text;
    } cases[] = {
        {[&] { Config c = before; c.install_dir = ""; return c; }(), "the install folder must not be empty"},
        {[&] { Config c = before; c.install_dir = "games/orvik"; return c; }(),
         "the install folder must be an absolute path, not \"games/orvik\""},
        {with_profile([](core::Profile& p) { p.name = "Main\nset evil 1"; }),
         "profile \"Main\\nset evil 1\": the name holds a line break"},
        {with_profile([](core::Profile& p) { p.vars = {{"fov\r", "90"}}; }),
         "profile \"Main\": the variable name \"fov\\r\" holds a line break"},
        {with_profile([](core::Profile& p) { p.vars = {{"fov", "90\nbind F2 quit"}}; }),
         "profile \"Main\": the value of \"fov\" holds a line break"},
        {with_profile([](core::Profile& p) { p.binds = {{"F1", "say hi\r\nquit"}}; }),
         "profile \"Main\": the binding of \"F1\" holds a line break"},
        {with_profile([](core::Profile& p) { p.binds = {{"F\n1", "x"}}; }),
         "profile \"Main\": the binding of \"F\\n1\" holds a line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto answer = shell.call("save_settings", config_arg(c.config));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.text);
        EXPECT_EQ(shell.state->config.copy(), before);
        EXPECT_FALSE(fs::exists(shell.home.config_file()));
    }
    const auto bad = shell.call("save_settings", R"({"config":{"api_url":"x"}})");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.text.starts_with("invalid args `config` for command `save_settings`: missing field")) << bad.text;
}

TEST(SaveSettings, AFailedWriteKeepsTheNewConfigurationInMemory) {
    Shell shell;
    shell.store_token("refresh-tok");
    // A file where the configuration's folder belongs.
    write_file(shell.home.config_file().parent_path(), "in the way");
    Config c = shell.state->config.copy();
    c.api_url = "http://127.0.0.1:3/api";
    const auto answer = shell.call("save_settings", config_arg(c));
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("os error"), std::string::npos) << answer.text;
    EXPECT_EQ(shell.state->config.copy(), c);
    EXPECT_EQ(shell.state->auth(), Auth::checking());
}

TEST(ReloadProfile, TakesTheSettingsFileIntoTheProfileItNames) {
    Shell shell;
    core::Profile main;
    main.name = "Main";
    main.vars = {{"fov", "90"}};
    {
        auto cfg = shell.state->config.lock();
        cfg->profiles = {main};
    }
    // No settings file: nothing changes, nothing is written.
    auto answer = shell.call("reload_profile_from_install");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, status_answer(*shell.state).value());
    EXPECT_FALSE(fs::exists(shell.home.config_file()));

    // A file naming another profile: nothing either.
    write_file(shell.root() / "settings.cfg", "# profile: Other\nset fov 120\n");
    ASSERT_TRUE(shell.call("reload_profile_from_install").ok);
    EXPECT_EQ(shell.state->config.copy().profiles.at(0), main);
    EXPECT_FALSE(fs::exists(shell.home.config_file()));

    write_file(shell.root() / "settings.cfg", "# profile: Main\nset fov 120\nbind F1 screenshot\nexec extra.cfg\n");
    answer = shell.call("reload_profile_from_install");
    ASSERT_TRUE(answer.ok) << answer.text;
    core::Profile adopted = main;
    adopted.vars = {{"bind.F1", "screenshot"}, {"fov", "120"}};
    adopted.leftovers = {"exec extra.cfg"};
    EXPECT_EQ(shell.state->config.copy().profiles.at(0), adopted);
    EXPECT_EQ(load_config_from(shell.home.config_file()).config.profiles.at(0), adopted);
    EXPECT_EQ(parse(answer.text)["config"]["profiles"][0]["vars"]["fov"], "120");
    EXPECT_TRUE(shell.events.empty());

    // Not UTF-8: the read error, nothing changes.
    write_file(shell.root() / "settings.cfg", "# profile: Main\nset fov \xff\n");
    answer = shell.call("reload_profile_from_install");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(shell.state->config.copy().profiles.at(0), adopted);
}

// True when the members of every object come in the byte order of their keys.
bool keys_sorted(const zlv::json::Value& v) {
    if (v.is_array()) return std::all_of(v.begin(), v.end(), keys_sorted);
    if (!v.is_object()) return true;
    std::string last;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first && !(last < it.key())) return false;
        first = false;
        last = it.key();
        if (!keys_sorted(it.value())) return false;
    }
    return true;
}

TEST(Cvars, AnswersTheRegistryWithSortedKeys) {
    Shell shell;
    const auto answer = shell.call("cvars");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto v = parse(answer.text);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v["schema"], 1);
    EXPECT_TRUE(keys_sorted(v));
    // Only the layout and the order of members change: the same value as the file.
    // ZLV_TEST_DATA is app/tests; the registry file sits beside it.
    const char* tests = std::getenv("ZLV_TEST_DATA");
    ASSERT_NE(tests, nullptr);
    std::ifstream in(fs::path(tests) / ".." / "registry" / "cvars.json", std::ios::binary);
    ASSERT_TRUE(in);
    const auto file = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(nlohmann::json::parse(answer.text), file);
    EXPECT_EQ(v["vars"].size(), file["vars"].size());
    EXPECT_EQ(v["vars"][0]["name"], file["vars"][0]["name"]);
    // Every call answers the same; no state is touched.
    EXPECT_EQ(shell.call("cvars").text, answer.text);
}

TEST(Cvars, SortedJsonTable) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"A":true})", R"({"A":true,"a":{"B":null,"z":[{"x":2,"y":1}]},"b":1})"},
        // Byte order: upper case before lower case, multi-byte UTF-8 after ASCII.
        {"{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
        {R"([3,{"b":"x","a":"y"}])", R"([3,{"a":"y","b":"x"}])"},
        {"  {\n \"k\" : [ ] }\n", R"({"k":[]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorted_json(c.in).value_or("error"), c.out) << c.in;
    }
    const auto broken = sorted_json("{\"a\":1,}");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), zlv::json::from_json<zlv::json::Value>("{\"a\":1,}").error());
}

TEST(CommandTable, EveryCommandOfThePageAnswers) {
    Shell shell;
    for (const auto* name :
         {"status", "check_auth", "list_realms", "list_characters", "create_character", "delete_character", "login",
          "register", "logout", "check_update", "start_update", "launch_game", "list_logs", "read_log", "clear_logs",
          "logs_dir", "open_logs_dir", "save_settings", "reload_profile_from_install", "cvars"}) {
        EXPECT_TRUE(shell.dispatcher.has(name)) << name;
    }
}

}  // namespace
