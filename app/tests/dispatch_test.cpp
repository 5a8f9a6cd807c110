/*
 * Tests the command dispatcher and the argument binding behind the page bridge. Calls go through
 * webview::invoke_command with a Responder on the dispatcher's queue, the same path the page uses.
 * settle waits until no command runs and then takes every queued message, so each test sees
 * resolves, rejects and events together in queue order. The dispatcher tests cover threads,
 * unknown names, failure texts, event order, concurrency and stopping on destruction. The Args
 * tests pin the exact texts the page gets for missing, mistyped, repeated or escaped keys.
 */
#include "app/dispatch.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/args.hpp"
#include "app/config.hpp"

namespace {

using namespace zelv_launcher_lib;
using webview::PageMessage;

// One call as the bridge makes it: through invoke_command, with the answer on the queue.
bool call(Dispatcher& dispatcher, std::string name, std::string args, std::uint64_t id) {
    // Checked before name is moved into invoke_command. id becomes the call number on the answer.
    const bool known = dispatcher.has(name);
    webview::invoke_command(dispatcher, std::move(name), std::move(args),
                            webview::Responder(dispatcher.queue(), 1, id));
    return known;
}

std::deque<PageMessage> settle(Dispatcher& dispatcher) {
    // Waiting first lets answers from commands still running reach the queue before take_all
    // empties it.
    dispatcher.wait_idle();
    return dispatcher.queue()->take_all();
}

// The handler notes whether it ever runs on the test's thread. Its returned string becomes the
// resolve text verbatim under call 5, and args reach it as the text that was sent.
TEST(Dispatcher, RunsEachCallOnItsOwnThreadAndAnswersWithJson) {
    Dispatcher dispatcher;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    dispatcher.add("echo", [&](const CommandCall& c) -> CommandResult {
        if (std::this_thread::get_id() == caller) on_caller = true;
        return "{\"name\":\"" + std::string(c.name) + "\",\"args\":" + std::string(c.args) + "}";
    });
    EXPECT_TRUE(call(dispatcher, "echo", R"({"x":[1,2]})", 5));
    const auto messages = settle(dispatcher);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, PageMessage::Kind::resolve);
    EXPECT_EQ(messages[0].call, 5u);
    EXPECT_EQ(messages[0].text, R"({"name":"echo","args":{"x":[1,2]}})");
    EXPECT_FALSE(on_caller);
}

// Names match exactly: a case change, a trailing space, the empty name and a plugin-style name are
// all unknown. Each is rejected with "Command <name> not found" under its own call id, and the
// registered handler never runs.
TEST(Dispatcher, UnknownNamesAreRefusedByExactName) {
    Dispatcher dispatcher;
    std::atomic<int> runs{0};
    dispatcher.add("status", [&](const CommandCall&) -> CommandResult {
        ++runs;
        return std::string("null");
    });
    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"Status", "Command Status not found"},
        {"status ", "Command status  not found"},
        {"", "Command  not found"},
        {"plugin:window|close", "Command plugin:window|close not found"},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        EXPECT_FALSE(call(dispatcher, c.name, "{}", ++id));
    }
    const auto messages = settle(dispatcher);
    ASSERT_EQ(messages.size(), std::size(cases));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].kind, PageMessage::Kind::reject);
        // Ids 1 to 4 are compared by position, so rejects are queued in the order of the calls.
        EXPECT_EQ(messages[i].call, i + 1);
        EXPECT_EQ(messages[i].text, cases[i].text);
    }
    EXPECT_EQ(runs.load(), 0);
}

// A returned error becomes the reject text unchanged. A thrown exception is caught and wrapped as
// "command <name> failed: <what>". wait_idle between the calls fixes the order of the two rejects.
TEST(Dispatcher, FailuresAndThrowsRejectWithText) {
    Dispatcher dispatcher;
    dispatcher.add("fail", [](const CommandCall&) -> CommandResult {
        return std::unexpected(std::string("Can't reach the account server"));
    });
    dispatcher.add("throw",
                   [](const CommandCall&) -> CommandResult { throw std::runtime_error("poisoned lock"); });
    call(dispatcher, "fail", "{}", 1);
    dispatcher.wait_idle();
    call(dispatcher, "throw", "{}", 2);
    const auto messages = settle(dispatcher);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, PageMessage::Kind::reject);
    EXPECT_EQ(messages[0].text, "Can't reach the account server");
    EXPECT_EQ(messages[1].kind, PageMessage::Kind::reject);
    EXPECT_EQ(messages[1].text, "command throw failed: poisoned lock");
}

TEST(Dispatcher, EventsAndAnswersKeepTheOrderTheyWereSent) {
    Dispatcher dispatcher;
    dispatcher.add("progress", [](const CommandCall& c) -> CommandResult {
        // Emitted through this call's own event sink, which must queue ahead of the call's answer.
        for (int i = 0; i < 50; ++i) c.events->emit("update://progress", std::to_string(i));
        return std::string("\"finished\"");
    });
    // Another thread's events interleave, but each sender's own order holds.
    std::jthread other([&] {
        for (int i = 0; i < 50; ++i) dispatcher.events()->emit("game://exited", std::to_string(i));
    });
    // The other thread sends 50 events through the dispatcher's shared sink while the command
    // sends 50 of its own. All 101 messages must arrive, each name's payloads must count up from
    // 0, and the resolve must follow all 50 progress events.
    call(dispatcher, "progress", "{}", 9);
    // Joined before settle so all of the other thread's events are already queued.
    other.join();
    const auto messages = settle(dispatcher);
    ASSERT_EQ(messages.size(), 101u);
    int progress = 0;
    int exited = 0;
    for (const auto& m : messages) {
        if (m.kind == PageMessage::Kind::resolve) {
            EXPECT_EQ(progress, 50) << "the answer overtook the command's own events";
            EXPECT_EQ(m.text, "\"finished\"");
        } else if (m.name == "update://progress") {
            EXPECT_EQ(m.text, std::to_string(progress++));
        } else {
            EXPECT_EQ(m.name, "game://exited");
            EXPECT_EQ(m.text, std::to_string(exited++));
        }
    }
}

TEST(Dispatcher, CallsRunSideBySide) {
    Dispatcher dispatcher;
    std::atomic<bool> release{false};
    dispatcher.add("wait", [&](const CommandCall&) -> CommandResult {
        // Long enough for "quick" to start on any machine; if the calls ran one after another,
        // both waits give up before the test's own time-out.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!release && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::string(release ? "\"waited\"" : "\"gave up\"");
    });
    dispatcher.add("quick", [&](const CommandCall&) -> CommandResult {
        release = true;  // only reachable while "wait" still runs
        return std::string("\"quick\"");
    });
    // Two waits and a quick call are started. Each wait polls a flag that only quick sets, so both
    // can answer "waited" only if quick ran while they were still running.
    call(dispatcher, "wait", "{}", 1);
    call(dispatcher, "wait", "{}", 2);
    call(dispatcher, "quick", "{}", 3);
    const auto messages = settle(dispatcher);
    ASSERT_EQ(messages.size(), 3u);
    // Both waits saw the release that only "quick" gives, so all three ran at once. (Which answer
    // is queued first is up to the scheduler: a wait may wake before "quick" has returned.)
    std::map<std::uint64_t, std::string> texts;
    for (const auto& m : messages) texts[m.call] = m.text;
    EXPECT_EQ(texts, (std::map<std::uint64_t, std::string>{{1, "\"waited\""}, {2, "\"waited\""}, {3, "\"quick\""}}));
}

// The dispatcher is destroyed while "long" still loops. Its destructor must request stop through
// the call's token and must not return before the handler has finished, since stopped is checked
// after the scope ends.
TEST(Dispatcher, ShutdownAsksRunningCommandsToStop) {
    std::atomic<bool> stopped{false};
    {
        Dispatcher dispatcher;
        std::atomic<bool> started{false};
        dispatcher.add("long", [&](const CommandCall& c) -> CommandResult {
            started = true;
            while (!c.stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stopped = true;
            return std::string("null");
        });
        // The loop that follows makes sure the handler is running before the dispatcher goes out
        // of scope, so the stop request reaches a live command.
        call(dispatcher, "long", "{}", 1);
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(stopped);
}

// ---- Arguments -------------------------------------------------------------------------------

TEST(Args, BindsByKeyWithTheTextsThePageSees) {
    // Optional binding treats null and an absent key both as none but still refuses a wrong type.
    // Required binding treats null as a wrong type.
    struct Case {
        std::string_view command;
        std::string_view json;
        std::string_view key;
        bool optional;
        std::string_view outcome;  // the value as JSON, "none", or the failure text
    };
    const Case cases[] = {
        {"list_characters", R"({"realm":"eu-1"})", "realm", false, R"("eu-1")"},
        {"list_characters", "{}", "realm", false,
         "invalid args `realm` for command `list_characters`: command list_characters missing required key "
         "realm"},
        {"list_characters", R"({"realm":7})", "realm", false,
         "invalid args `realm` for command `list_characters`: invalid type: integer `7`, expected a string"},
        {"list_characters", R"({"realm":null})", "realm", false,
         "invalid args `realm` for command `list_characters`: invalid type: null, expected a string"},
        {"check_update", R"({"realm":null})", "realm", true, "none"},
        {"check_update", R"({})", "realm", true, "none"},
        {"check_update", R"({"realm":"eu-1"})", "realm", true, R"("eu-1")"},
        {"check_update", R"({"realm":false})", "realm", true,
         "invalid args `realm` for command `check_update`: invalid type: boolean `false`, expected a string"},
        {"login", R"({"ident":"a","password":"p","extra":1})", "password", false, R"("p")"},
        {"login", R"({"Ident":"a"})", "ident", false,
         "invalid args `ident` for command `login`: command login missing required key ident"},
        // A key given twice: the last one counts; an escaped key is the same key.
        {"login", R"({"ident":7,"ident":"b"})", "ident", false, R"("b")"},
        {"login", R"({"ident":"a","ident":7})", "ident", false,
         "invalid args `ident` for command `login`: invalid type: integer `7`, expected a string"},
        {"list_characters", R"({"re\u0061lm":"eu-1"})", "realm", false, R"("eu-1")"},
    };
    for (const auto& c : cases) {
        // The command name is used only inside failure texts.
        const Args args(c.command, c.json);
        std::string got;
        if (c.optional) {
            auto value = args.optional<std::string>(c.key);
            // optional gives an expected holding an optional: an outer failure yields the error
            // text, and an empty inner value prints as none.
            got = !value ? value.error() : *value ? "\"" + **value + "\"" : "none";
        } else {
            auto value = args.required<std::string>(c.key);
            got = value ? "\"" + *value + "\"" : value.error();
        }
        EXPECT_EQ(got, c.outcome) << c.command << " " << c.json;
    }
}

// maxBytes is bound under its camelCase spelling. A u64 accepts up to UINT64_MAX but refuses a
// negative integer or a numeric string, each with its own text.
TEST(Args, NumbersAndTheOneCamelCaseKey) {
    const Args ok("read_log", R"({"name":"a.log","maxBytes":1024})");
    EXPECT_EQ(ok.optional<std::uint64_t>("maxBytes").value(), std::optional<std::uint64_t>(1024));

    const Args absent("read_log", R"({"name":"a.log"})");
    EXPECT_EQ(absent.optional<std::uint64_t>("maxBytes").value(), std::nullopt);

    const Args negative("read_log", R"({"maxBytes":-1})");
    EXPECT_EQ(negative.optional<std::uint64_t>("maxBytes").error(),
              "invalid args `maxBytes` for command `read_log`: invalid value: integer `-1`, expected u64");

    const Args text_id("delete_character", R"({"id":"7"})");
    EXPECT_EQ(text_id.required<std::uint64_t>("id").error(),
              "invalid args `id` for command `delete_character`: invalid type: string \"7\", expected u64");

    const Args big("delete_character", R"({"id":18446744073709551615})");
    EXPECT_EQ(big.required<std::uint64_t>("id").value(), UINT64_MAX);
}

// A whole configuration is read from the text the page sent, by the same rules as the file.
TEST(Args, ConfigurationsAreReadAsSent) {
    struct Case {
        std::string_view config;
        std::string_view outcome;  // the api_url read, or the failure text
    };
    const Case cases[] = {
        {R"({"api_url":"a","cdn_base":"b","install_dir":"/c"})", "a"},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"/c","api_url":"a"})",
         "invalid args `config` for command `save_settings`: duplicate field `api_url`"},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"/c","profiles":[{"name":"M","name":"N","vars":{}}]})",
         "invalid args `config` for command `save_settings`: duplicate field `name`"},
        {R"({"api_url":"a","cdn_base":"b"})",
         "invalid args `config` for command `save_settings`: missing field `install_dir`"},
    };
    for (const auto& c : cases) {
        // The doubled braces print literal ones, so each case becomes {"config": <case>}.
        // Duplicate keys, even inside a profile, and missing fields are refused, with the command
        // and key prefixed to the failure text.
        const Args args("save_settings", fmt::format(R"({{"config":{}}})", c.config));
        auto config = args.required<zelv_launcher_lib::Config>("config");
        EXPECT_EQ(config ? config->api_url : config.error(), c.outcome) << c.config;
    }
}

// Arguments that are an array or broken JSON fail for every key. For the broken text only the
// prefix is fixed, because the parser's own message follows it.
TEST(Args, ArgumentsThatAreNoObject) {
    const Args list("status", "[1]");
    EXPECT_EQ(list.required<std::string>("realm").error(),
              "invalid args `realm` for command `status`: invalid type: array, expected a map");
    const Args broken("status", "{\"realm\":");
    EXPECT_TRUE(broken.required<std::string>("realm").error().starts_with(
        "invalid args `realm` for command `status`: "));
}

// These two helpers build the texts above: a missing required key appears as invalid_args wrapping
// missing_key.
TEST(Args, TextsOfTheDispatchFailures) {
    EXPECT_EQ(missing_key("list_characters", "realm"), "command list_characters missing required key realm");
    EXPECT_EQ(invalid_args("list_characters", "realm", "why"),
              "invalid args `realm` for command `list_characters`: why");
}

}  // namespace
