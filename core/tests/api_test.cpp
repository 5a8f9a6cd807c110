#include <gtest/gtest.h>

#include <functional>

#include "core/api.hpp"
#include "testing/account_server.hpp"
#include "testing/log_capture.hpp"
#include "zlvpack-sync/lib.hpp"

using namespace zelv_launcher_core;
using zlv::testing::AccountServer;
using zlv::testing::ScriptedAnswer;

namespace {

ApiClient client_for(const AccountServer& server, std::string suffix = "") {
    return ApiClient::with_client(server.url() + suffix, zlvpack_sync::http_client());
}

// "ok", or the error's display text.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().display();
}

}  // namespace

TEST(Api, Urlencode) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"?&=+%", "%3F%26%3D%2B%25"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlencode(c.in), c.out) << c.in;
}

TEST(Api, RequestsAsSent) {
    AccountServer server;
    server.answer("POST", "/v1/login", ScriptedAnswer::json(200, R"({"account":7,"username":"ann","refresh_token":"rt","refresh_expires_unix":99})"));
    server.answer("POST", "/v1/register", ScriptedAnswer::json(200, R"({"account":8})"));
    server.answer("POST", "/v1/logout", ScriptedAnswer::json(204, ""));
    server.answer("GET", "/v1/profile", ScriptedAnswer::json(200, R"({"account":7,"email":"a@x","username":"ann","created_unix":5})"));
    server.answer("GET", "/v1/realms", ScriptedAnswer::json(200, R"({"default":"eu","realms":[{"id":1,"slug":"eu"}]})"));
    server.answer("GET", "/v1/characters", ScriptedAnswer::json(200, R"({"characters":[{"id":3,"realm":1,"name":"Bo"}]})"));
    server.answer("POST", "/v1/characters", ScriptedAnswer::json(201, R"({"id":4,"realm":1,"name":"Cy","created_unix":9})"));
    server.answer("DELETE", "/v1/characters/18446744073709551615", ScriptedAnswer::json(200, "ignored"));
    server.answer("POST", "/v1/session", ScriptedAnswer::json(200, R"({"token":"gs","expires_unix":1,"account":7,"username":"ann"})"));

    // One trailing slash or two: the same addresses.
    auto api = client_for(server, "//");
    EXPECT_EQ(api.base(), server.url());
    EXPECT_EQ(client_for(server, "/").base(), server.url());
    EXPECT_EQ(ApiClient::with_client("///", zlvpack_sync::http_client()).base(), "");

    auto login = api.login("ann", "p\"w\u00e9");
    ASSERT_TRUE(login) << login.error().display();
    EXPECT_EQ(login->refresh_token, "rt");
    EXPECT_EQ(login->refresh_expires_unix, 99u);
    EXPECT_EQ(api.register_account("a@x", "ann", "pw").value(), 8u);
    EXPECT_TRUE(api.logout("rt"));
    EXPECT_EQ(api.profile("tok").value().email, "a@x");
    auto realms = api.realms();
    ASSERT_TRUE(realms);
    EXPECT_EQ(realms->default_slug, "eu");
    ASSERT_EQ(realms->realms.size(), 1u);
    EXPECT_EQ(api.characters("tok", "eu west/é").value().characters.at(0).name, "Bo");
    EXPECT_TRUE(api.characters("tok", std::nullopt));
    EXPECT_EQ(api.create_character("tok", "eu", "Cy").value(), (Character{4, 1, "Cy", 9}));
    EXPECT_TRUE(api.delete_character("tok", UINT64_MAX));
    auto session = api.session(42, "rt");
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(session->token, "gs");

    struct Want {
        const char* method;
        const char* path;
        const char* query;
        const char* body;  // nullptr: none
        bool bearer;
    };
    const Want want[] = {
        {"POST", "/v1/login", "", R"({"ident":"ann","password":"p\"wé"})", false},
        {"POST", "/v1/register", "", R"({"email":"a@x","password":"pw","username":"ann"})", false},
        {"POST", "/v1/logout", "", R"({"refresh_token":"rt"})", false},
        {"GET", "/v1/profile", "", nullptr, true},
        {"GET", "/v1/realms", "", nullptr, false},
        {"GET", "/v1/characters", "realm=eu%20west%2F%C3%A9", nullptr, true},
        {"GET", "/v1/characters", "", nullptr, true},
        {"POST", "/v1/characters", "", R"({"name":"Cy","realm":"eu"})", true},
        {"DELETE", "/v1/characters/18446744073709551615", "", nullptr, true},
        {"POST", "/v1/session", "", R"({"character_id":42,"refresh_token":"rt"})", false},
    };
    auto got = server.requests();
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} {}", want[i].method, want[i].path));
        EXPECT_EQ(got[i].method, want[i].method);
        EXPECT_EQ(got[i].path, want[i].path);
        EXPECT_EQ(got[i].query, want[i].query);
        if (want[i].body) {
            EXPECT_EQ(got[i].body, want[i].body);
            EXPECT_EQ(got[i].header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(got[i].body, "");
            EXPECT_EQ(got[i].header("Content-Type"), std::nullopt);
        }
        EXPECT_EQ(got[i].header("Authorization"),
                  want[i].bearer ? std::optional<std::string>("Bearer tok") : std::nullopt);
    }
}

TEST(Api, AnswersAsOneTable) {
    AccountServer server;
    auto api = client_for(server);
    const std::string login_url = server.url() + "/v1/login";
    const std::string decode_error = "network: error decoding response body";
    const std::string login_ok = R"({"account":7,"username":"ann","refresh_token":"rt","refresh_expires_unix":99})";
    using Call = std::function<std::string()>;
    const Call login = [&] { return outcome(api.login("a", "b")); };
    const Call del = [&] { return outcome(api.delete_character("tok", 5)); };
    const Call logout = [&] { return outcome(api.logout("rt")); };
    const Call create = [&] { return outcome(api.create_character("tok", "eu", "n")); };

    auto cut = [](int status, std::string body, std::size_t after) {
        ScriptedAnswer a = ScriptedAnswer::json(status, std::move(body));
        a.cut_after = after;
        return a;
    };
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        ScriptedAnswer answer;
        const Call* call;
        std::string want;
    };
    const Case cases[] = {
        {"success", "POST", "/v1/login", ScriptedAnswer::json(200, login_ok), &login, "ok"},
        {"success with unknown keys", "POST", "/v1/login",
         ScriptedAnswer::json(200, R"({"x":[1,{"y":null}],"account":7,"username":"ann","refresh_token":"rt","refresh_expires_unix":99})"),
         &login, "ok"},
        {"refusal with a message", "POST", "/v1/login", ScriptedAnswer::json(401, R"({"message":"bad password","code":3})"),
         &login, "the API said no: 401 bad password"},
        {"refusal that is not JSON", "POST", "/v1/login", ScriptedAnswer::json(401, " nope \n"), &login,
         "the API said no: 401  nope \n"},
        {"refusal whose message is a number", "POST", "/v1/login", ScriptedAnswer::json(401, R"({"message":5})"), &login,
         R"(the API said no: 401 {"message":5})"},
        {"refusal that is an array", "POST", "/v1/login", ScriptedAnswer::json(403, R"(["message"])"), &login,
         R"(the API said no: 403 ["message"])"},
        {"refusal with invalid UTF-8", "POST", "/v1/login", ScriptedAnswer::json(500, "bad \xff"), &login,
         "the API said no: 500 bad \uFFFD"},
        {"refusal with an empty body", "POST", "/v1/login", ScriptedAnswer::json(503, ""), &login, "the API said no: 503 "},
        {"refusal whose body cannot be read", "POST", "/v1/login", cut(401, R"({"message":"bad password"})", 5), &login,
         "the API said no: 401 "},
        {"empty success body", "POST", "/v1/login", ScriptedAnswer::json(200, ""), &login, decode_error},
        {"missing required key", "POST", "/v1/login",
         ScriptedAnswer::json(200, R"({"account":7,"username":"ann","refresh_token":"rt"})"), &login, decode_error},
        {"duplicate key", "POST", "/v1/login",
         ScriptedAnswer::json(200, R"({"account":7,"account":7,"username":"ann","refresh_token":"rt","refresh_expires_unix":99})"),
         &login, decode_error},
        {"trailing text", "POST", "/v1/login", ScriptedAnswer::json(200, login_ok + " x"), &login, decode_error},
        {"not JSON", "POST", "/v1/login", ScriptedAnswer::json(200, "<html>"), &login, decode_error},
        {"success body cut short", "POST", "/v1/login", cut(200, login_ok, 10), &login,
         "network: request or response body error for url (" + login_url + ")"},
        {"204 to delete", "DELETE", "/v1/characters/5", ScriptedAnswer::json(204, ""), &del, "ok"},
        {"200 to delete with a body nobody reads", "DELETE", "/v1/characters/5", ScriptedAnswer::json(200, "garbage"), &del, "ok"},
        {"refused delete takes the message", "DELETE", "/v1/characters/5", ScriptedAnswer::json(404, R"({"message":"no such character"})"),
         &del, "the API said no: 404 no such character"},
        {"204 to logout", "POST", "/v1/logout", ScriptedAnswer::json(204, ""), &logout, "ok"},
        {"refused logout takes the whole body", "POST", "/v1/logout", ScriptedAnswer::json(400, R"({"message":"x"})"), &logout,
         R"(the API said no: 400 {"message":"x"})"},
        {"204 to create_character", "POST", "/v1/characters", ScriptedAnswer::json(204, ""), &create, decode_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.answer(c.method, c.path, c.answer);
        EXPECT_EQ((*c.call)(), c.want);
    }

    // Nothing listens: every request fails before an answer, naming the URL and nothing else.
    std::string url;
    {
        AccountServer gone;
        url = gone.url();
    }
    auto unreachable = ApiClient::with_client(url, zlvpack_sync::http_client());
    EXPECT_EQ(outcome(unreachable.login("a", "b")), "network: error sending request for url (" + url + "/v1/login)");
    EXPECT_EQ(outcome(unreachable.delete_character("tok", 5)),
              "network: error sending request for url (" + url + "/v1/characters/5)");
    EXPECT_EQ(outcome(unreachable.logout("tok")), "network: error sending request for url (" + url + "/v1/logout)");
}

TEST(Api, RecordsDecodeStrictly) {
    AccountServer server;
    auto api = client_for(server);
    struct Case { std::string body; bool ok; };
    // Realm lists: optional members default, wrong types and widths fail the whole list.
    const Case realm_cases[] = {
        {R"({"realms":[{"id":1,"slug":"eu"}]})", true},
        {R"({"default":null,"realms":[]})", true},
        {R"({})", true},
        {R"([null,[[2,"us","US","","gw","b","online",true]]])", true},
        {R"({"realms":[{"id":1,"slug":"eu","gateway":null}]})", false},
        {R"({"realms":[{"id":70000,"slug":"eu"}]})", false},
        {R"({"realms":[{"id":-1,"slug":"eu"}]})", false},
        {R"({"realms":[{"id":1.5,"slug":"eu"}]})", false},
        {R"({"realms":[{"id":1.0,"slug":"eu"}]})", false},  // a JSON fraction, even a whole one
        {R"({"realms":[{"id":1e2,"slug":"eu"}]})", false},
        {R"({"realms":[{"id":1}]})", false},
        {R"({"realms":[{"id":1,"slug":"eu","public_test":"yes"}]})", false},
        {R"({"realms":null})", false},
        {R"({"default":"eu","default":"us"})", false},
        {R"({"realms":[{"ID":1,"slug":"eu"}]})", false},  // keys are case-sensitive
        {R"({"default":5})", false},
        {R"([null,[],"x"])", false},  // positional form: nothing beyond the members
        {R"({"realms":[[2,"us","US","","gw","b","online",true,1]]})", false},
        {R"({"realms":[[2]]})", false},  // a missing required trailing value
    };
    for (const auto& c : realm_cases) {
        server.answer("GET", "/v1/realms", ScriptedAnswer::json(200, c.body));
        auto r = api.realms();
        EXPECT_EQ(r.has_value(), c.ok) << c.body << ": " << outcome(r);
    }
    // An empty realms array and an empty object: no realms, no default.
    for (const char* body : {R"({"realms":[]})", "{}"}) {
        server.answer("GET", "/v1/realms", ScriptedAnswer::json(200, body));
        auto none = api.realms().value();
        EXPECT_EQ(none.default_slug, std::nullopt) << body;
        EXPECT_TRUE(none.realms.empty()) << body;
    }
    server.answer("GET", "/v1/realms", ScriptedAnswer::json(200, R"({"realms":[{"id":1,"slug":"eu"}]})"));
    auto bare = api.realms().value();
    EXPECT_EQ(bare.default_slug, std::nullopt);
    EXPECT_EQ(bare.realms.at(0), (Realm{1, "eu", "", "", "", "", "", false}));
    server.answer("GET", "/v1/realms", ScriptedAnswer::json(200, R"([null,[[2,"us","US","","gw","b","online",true]]])"));
    EXPECT_EQ(api.realms().value().realms.at(0), (Realm{2, "us", "US", "", "gw", "b", "online", true}));

    // Sessions: optional members default.
    server.answer("POST", "/v1/session", ScriptedAnswer::json(200, R"({"token":"t","expires_unix":1,"account":2,"username":"u"})"));
    auto s = api.session(1, "rt").value();
    EXPECT_EQ(s.character, 0u);
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.realm, (SessionRealm{"", ""}));
    server.answer("POST", "/v1/session",
                  ScriptedAnswer::json(200, R"({"token":"t","expires_unix":1,"account":2,"username":"u","character":9,"name":"Bo","realm":{"gateway":"g:1"}})"));
    s = api.session(1, "rt").value();
    EXPECT_EQ(s.character, 9u);
    EXPECT_EQ(s.realm, (SessionRealm{"", "g:1"}));

    // Characters reach the page as compact objects in declaration order.
    server.answer("GET", "/v1/characters", ScriptedAnswer::json(200, R"({"characters":[{"name":"Bo","realm":1,"id":3}]})"));
    auto chars = api.characters("tok", "eu").value();
    EXPECT_EQ(zlv::json::to_json(chars.characters, zlv::json::Style::Compact),
              R"([{"id":3,"realm":1,"name":"Bo","created_unix":0}])");
}

TEST(Api, UnsafeTokensAreRefusedBeforeSending) {
    AccountServer server;
    server.answer("GET", "/v1/profile", ScriptedAnswer::json(200, R"({"account":7,"email":"a@x","username":"ann","created_unix":5})"));
    auto api = client_for(server);
    const std::string bad_tokens[] = {"tok\r\nX-Evil: 1", "tok\n", "tok\x01", "t\u00e9k", std::string("t\0k", 3), "tok\x7f"};
    for (const auto& token : bad_tokens) {
        SCOPED_TRACE(token);
        EXPECT_EQ(outcome(api.profile(token)), "network: builder error");
        EXPECT_EQ(outcome(api.characters(token, "eu")), "network: builder error");
        EXPECT_EQ(outcome(api.create_character(token, "eu", "n")), "network: builder error");
        EXPECT_EQ(outcome(api.delete_character(token, 1)), "network: builder error");
        EXPECT_EQ(outcome(api.logout(token)), "network: builder error");
        EXPECT_EQ(outcome(api.session(1, token)), "network: builder error");
    }
    EXPECT_TRUE(server.requests().empty());
    // A printable token goes out exactly as given.
    EXPECT_TRUE(api.profile("a b~!"));
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer a b~!");
}

TEST(Api, RedirectsStayOnTheirOrigin) {
    AccountServer server;
    AccountServer elsewhere;
    const std::string login_ok = R"({"account":7,"username":"ann","refresh_token":"rt","refresh_expires_unix":99})";
    elsewhere.answer("POST", "/v1/login", ScriptedAnswer::json(200, login_ok));
    server.answer("POST", "/v2/login", ScriptedAnswer::json(200, login_ok));
    auto api = client_for(server);

    struct Case { std::string location; std::string want; std::size_t elsewhere_requests; };
    const Case cases[] = {
        {"/v2/login", "ok", 0},                                   // same origin: followed
        {server.url() + "/v2/login", "ok", 0},
        {elsewhere.url() + "/v1/login", "network: error following redirect for url (" + server.url() + "/v1/login)", 0},
        {"https://127.0.0.1:" + std::to_string(server.port()) + "/v2/login",
         "network: error following redirect for url (" + server.url() + "/v1/login)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        ScriptedAnswer redirect = ScriptedAnswer::json(307, "");
        redirect.headers = {{"Location", c.location}};
        server.answer("POST", "/v1/login", redirect);
        EXPECT_EQ(outcome(api.login("ann", "secret")), c.want);
        EXPECT_EQ(elsewhere.requests().size(), c.elsewhere_requests);
    }
    // The body went along only to the same origin.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[1].path, "/v2/login");
    EXPECT_EQ(seen[1].body, R"({"ident":"ann","password":"secret"})");
}

TEST(Api, CredentialsInTheServerAddressNeverReachTheLog) {
    AccountServer server;
    server.answer("GET", "/v1/realms", ScriptedAnswer::json(200, R"({"default":"eu","realms":[]})"));
    server.answer("POST", "/v1/login", ScriptedAnswer::json(401, R"({"error":"no"})"));
    zlv::testing::LogCapture log("debug");
    // "http://user:hunter2@127.0.0.1:port": the password is written inside the address.
    const std::string base = "http://user:hunter2@" + server.url().substr(std::string("http://").size());
    auto api = ApiClient::with_client(base, zlvpack_sync::http_client());
    EXPECT_TRUE(api.realms());
    EXPECT_FALSE(api.login("ann", "pw"));
    ASSERT_EQ(server.requests().size(), 2u);

    const auto requests = log.matching("/v1/");
    ASSERT_EQ(requests.size(), 2u) << "each request is logged at debug level";
    EXPECT_NE(requests[0].find("GET http://***@127.0.0.1:"), std::string::npos) << requests[0];
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}
