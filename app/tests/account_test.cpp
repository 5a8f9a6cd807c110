// The account commands through the dispatcher, as the page calls them, against the in-process
// account server on loopback.
#include "app/commands/account.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/table.hpp"
#include "app/tests/shell_fixture.hpp"
#include "common/io.hpp"
#include "testing/account_server.hpp"
#include "testing/build_maker.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
using zlv::testing::AccountServer;
using zlv::testing::ScriptedAnswer;
namespace fs = std::filesystem;

// Sign-in success body. The login and register tests expect its refresh_token, "tok-1", to be
// stored, and its user name to be reported exactly as spelled here.
constexpr const char* login_ok =
        R"({"account":7,"username":"Ada","refresh_token":"tok-1","refresh_expires_unix":99})";
// Three realms with default "us". "pt" has an empty build, maintenance status and public_test set,
// so it never becomes playable. "eu" carries build b2, which RealmsPreselectAndFillTheCache later
// installs.
constexpr const char* realms_body =
        R"({"default":"us","realms":[)"
        R"({"id":5,"slug":"eu","name":"Europe","geo":"EU","gateway":"eu:1","build":"b2","status":"online","public_test":false},)"
        R"({"id":2,"slug":"us","name":"America","geo":"US","gateway":"us:1","build":"b1","status":"online","public_test":false},)"
        R"({"id":1,"slug":"pt","name":"Test","geo":"","gateway":"pt:1","build":"","status":"maintenance","public_test":true}]})";

// The text that commands return when the server can't be reached or answers a success with no
// JSON. It names the URL as configured, path and trailing slash included.
std::string unreachable_text(const std::string& url) {
    return "Can't reach the account server at " + url +
           ". Check your connection, or change the server in Settings.";
}

// A shell over a temporary home whose account server is the in-process one.
struct Shell {
    // Member order matters: home and server exist before the constructor body builds state from
    // them, and they are destroyed after it.
    TempHome home;
    AccountServer server;
    StatePtr state;
    Dispatcher dispatcher;
    // Bound to the dispatcher declared just above, which therefore outlives it.
    Caller caller{dispatcher};

    // The state is built from the temporary home and, unless api_url is given, from the in-process
    // server's URL. Every command is then registered on the dispatcher against that state.
    explicit Shell(Auth auth = Auth::signed_out(), std::optional<std::string> api_url = std::nullopt) {
        state = make_state(home, test_config(home, api_url.value_or(server.url())), std::move(auth));
        add_commands(dispatcher, state);
    }
    // Arguments default to an empty JSON object, which suits commands that take none.
    Answer call(std::string name, std::string args = "{}") { return caller.call(std::move(name), std::move(args)); }
    // The account state as the page sees it.
    std::string auth() {
        // Reads the account state through the "status" command and returns its "auth" object
        // re-serialised. On unparsable text it returns an empty string, so any comparison then
        // fails.
        auto status = call("status");
        EXPECT_TRUE(status.ok) << status.text;
        auto value = zlv::json::from_json<zlv::json::Value>(status.text);
        return value ? value->at("auth").dump() : "";
    }
    // A fatal assertion inside this void helper returns only from the helper, not from the calling
    // test.
    void store_token(const std::string& token) { ASSERT_TRUE(state->tokens.save(token)); }
    std::optional<std::string> token() const { return state->tokens.load(); }
    std::vector<zlv::testing::RecordedRequest> requests() const { return server.requests(); }
};

// The whole text is compared, so key order and null/false defaults are fixed. The config part is
// produced by config_json from a copy of the state's config, so the expectation does not depend on
// the config values.
TEST(AccountCommands, StatusShowsTheWholeSnapshot) {
    Shell shell;
    auto status = shell.call("status");
    ASSERT_TRUE(status.ok);
    const auto config = config_json(shell.state->config.copy(), zlv::json::Style::Compact).value();
    EXPECT_EQ(status.text, R"({"auth":{"state":"signed_out"},"installed_build":null,"updating":false,)"
                           R"("game_running":false,"config":)" +
                                   config + "}");
}

// `auth` is a prefix of the "auth" value, matched with find. `asked` says whether exactly one
// profile request is expected.
TEST(AccountCommands, CheckAuthTable) {
    struct Case {
        std::string name;
        std::optional<std::string> token;
        std::optional<ScriptedAnswer> profile;
        std::string auth;  // starts with
        bool asked;
    } cases[] = {
        {"no token", std::nullopt, std::nullopt, R"({"state":"signed_out"})", false},
        {"blank token", "  \n", std::nullopt, R"({"state":"signed_out"})", false},
        {"profile", "tok", ScriptedAnswer::json(200, R"({"account":1,"email":"a@b","username":"Ada","created_unix":1})"),
         R"({"state":"signed_in","username":"Ada"})", true},
        {"refused", "tok", ScriptedAnswer::json(401, R"({"message":"expired"})"), R"({"state":"signed_out"})", true},
        {"server error", "tok", ScriptedAnswer::json(503, "busy"), R"({"state":"signed_out"})", true},
        {"not JSON", "tok", ScriptedAnswer::json(200, "<html>proxy</html>"),
         R"({"state":"unreachable","error":"network: error decoding response body"})", true},
    };
    // Each case gets a fresh Shell in the checking state, so no server script or token carries
    // over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell(Auth::checking());
        if (c.token) {
            // Written straight to the file rather than through tokens.save, so a whitespace-only
            // token reaches disk as it stands.
            ASSERT_TRUE(zlv::write_file_atomic(shell.home.token_file(), *c.token));
        }
        // Every case with a non-blank token scripts the profile answer. The no-token and
        // blank-token cases send nothing.
        if (c.profile) shell.server.answer("GET", "/v1/profile", *c.profile);
        auto checked = shell.call("check_auth");
        ASSERT_TRUE(checked.ok) << checked.text;
        EXPECT_NE(checked.text.find("\"auth\":" + c.auth), std::string::npos) << checked.text;
        const auto requests = shell.requests();
        // A blank token counts as no token: no request is made.
        EXPECT_EQ(requests.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // The stored token goes out as a bearer header.
            EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
        }
        // A refused token stays stored.
        EXPECT_EQ(fs::exists(shell.home.token_file()), c.token.has_value());
    }
}

// The server is destroyed at the end of this block, so its URL names a server that no longer
// answers.
TEST(AccountCommands, CheckAuthWithTheServerDownIsUnreachable) {
    std::string url;
    {
        AccountServer gone;
        url = gone.url();
    }
    // The base URL gets "/api" so the error text below shows the full request URL, base plus
    // "/v1/profile".
    Shell shell(Auth::checking(), url + "/api");
    shell.store_token("tok");
    auto checked = shell.call("check_auth");
    ASSERT_TRUE(checked.ok);
    EXPECT_NE(checked.text.find(R"("auth":{"state":"unreachable","error":"network: error sending request for url ()" +
                                url + "/api/v1/profile)\"}"),
              std::string::npos)
            << checked.text;
    // An unreachable server is no refusal, so the stored token is kept.
    EXPECT_TRUE(shell.token());
}

// The password holds escaped quotes, to check that the sent body keeps them escaped.
TEST(AccountCommands, SignInReCheckAndSignOut) {
    Shell shell;
    shell.server.answer("POST", "/v1/login", ScriptedAnswer::json(200, login_ok));
    auto login = shell.call("login", R"({"ident":"ada@example.org","password":"pw \"1\""})");
    ASSERT_TRUE(login.ok) << login.text;
    EXPECT_NE(login.text.find(R"({"auth":{"state":"signed_in","username":"Ada"})"), std::string::npos);
    // The stored token is the login answer's refresh_token.
    EXPECT_EQ(shell.token(), "tok-1");
    const auto sent = shell.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The body is sent with ident then password, escapes intact.
    EXPECT_EQ(sent[0].body, R"({"ident":"ada@example.org","password":"pw \"1\""})");

    // A later check replaces the user name with the one from the profile answer.
    shell.server.answer("GET", "/v1/profile",
                        ScriptedAnswer::json(200, R"({"account":7,"email":"a@b","username":"Ada L","created_unix":1})"));
    EXPECT_NE(shell.call("check_auth").text.find(R"("username":"Ada L")"), std::string::npos);

    // A 204 with an empty body is a successful sign-out. Requests are cleared so only the logout
    // call is counted.
    shell.server.answer("POST", "/v1/logout", ScriptedAnswer::json(204, ""));
    shell.server.clear_requests();
    auto logout = shell.call("logout");
    ASSERT_TRUE(logout.ok) << logout.text;
    EXPECT_NE(logout.text.find(R"({"auth":{"state":"signed_out"})"), std::string::npos);
    EXPECT_FALSE(fs::exists(shell.home.token_file()));
    ASSERT_EQ(shell.requests().size(), 1u);
    EXPECT_EQ(shell.requests()[0].path, "/v1/logout");

    // Signed out already: nothing is sent.
    shell.server.clear_requests();
    EXPECT_TRUE(shell.call("logout").ok);
    EXPECT_TRUE(shell.requests().empty());
}

// Starts signed in as "Old" with token "old". Each failure below must leave both as they are.
TEST(AccountCommands, FailuresLeaveTheAccountStateAndTokenAlone) {
    Shell shell(Auth::signed_in("Old"));
    shell.store_token("old");
    const std::string url = shell.server.url();

    // Refusal: the server's message alone.
    shell.server.answer("POST", "/v1/login", ScriptedAnswer::json(401, R"({"message":"wrong password"})"));
    // A refusal's text is the server's "message" field alone.
    auto refused = shell.call("login", R"({"ident":"ada","password":"x"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "wrong password");

    // A proxy's page with status 200: the unreachable-server text, not a parse message.
    shell.server.answer("POST", "/v1/login", ScriptedAnswer::json(200, "<html></html>"));
    // A 200 that is not JSON gets the unreachable text, not a decoding error.
    EXPECT_EQ(shell.call("login", R"({"ident":"ada","password":"x"})").text, unreachable_text(url));

    // The token cannot be written (a folder in its place): "io: …", the state unchanged.
    shell.server.answer("POST", "/v1/login", ScriptedAnswer::json(200, login_ok));
    // Replacing the token file with a non-empty directory makes writing the token fail.
    fs::remove(shell.home.token_file());
    fs::create_directories(shell.home.token_file() / "x");
    auto unsaved = shell.call("login", R"({"ident":"ada","password":"x"})");
    EXPECT_FALSE(unsaved.ok);
    EXPECT_TRUE(unsaved.text.starts_with("io: ")) << unsaved.text;
    // The failed save leaves the earlier sign-in in place.
    EXPECT_EQ(shell.auth(), R"({"state":"signed_in","username":"Old"})");

    // Deleting the token fails likewise: still signed in.
    auto kept = shell.call("logout");
    // Logout fails with the same kind of io error on that directory, and the state stays signed
    // in.
    EXPECT_FALSE(kept.ok);
    EXPECT_TRUE(kept.text.starts_with("io: ")) << kept.text;
    EXPECT_EQ(shell.auth(), R"({"state":"signed_in","username":"Old"})");
}

// A proxy's page with status 200 is no answer of the account server: every command that reads
// a success body says the server cannot be reached, not how the page failed to parse.
TEST(AccountCommands, ASuccessThatIsNoJsonIsTheUnreachableText) {
    // A token is stored so the character commands get as far as sending their request.
    Shell shell;
    shell.store_token("tok");
    const std::string url = shell.server.url();
    struct Case {
        std::string method, path, command, args;
    } cases[] = {
        {"GET", "/v1/realms", "list_realms", "{}"},
        {"GET", "/v1/characters", "list_characters", R"({"realm":"eu"})"},
        {"POST", "/v1/characters", "create_character", R"({"realm":"eu","name":"Bo"})"},
        {"POST", "/v1/register", "register", R"({"email":"a@b.c","username":"ada","password":"pw"})"},
        {"POST", "/v1/login", "login", R"({"ident":"ada","password":"pw"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Each case scripts its own path with an HTML page under status 200.
        shell.server.answer(c.method, c.path, ScriptedAnswer::json(200, "<html>proxy</html>"));
        const auto answer = shell.call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, unreachable_text(url));
    }
    // After every case the token, the signed-out state and the empty realm cache are untouched: no
    // failed command wrote anything.
    EXPECT_EQ(shell.token(), "tok");
    EXPECT_EQ(shell.auth(), R"({"state":"signed_out"})");
    EXPECT_FALSE(shell.state->realms.copy().has_value());
}

// register signs in right after registering. If that login is refused (403), register fails with
// the login's message and nothing is stored.
TEST(AccountCommands, RegisterThenSignIn) {
    Shell shell;
    shell.server.answer("POST", "/v1/register", ScriptedAnswer::json(201, R"({"account":8})"));
    shell.server.answer("POST", "/v1/login", ScriptedAnswer::json(403, R"({"message":"confirm your e-mail first"})"));
    auto half = shell.call("register", R"({"email":"a@b.c","username":"ada","password":"pw"})");
    EXPECT_FALSE(half.ok);
    EXPECT_EQ(half.text, "confirm your e-mail first");
    EXPECT_FALSE(shell.token());
    EXPECT_EQ(shell.auth(), R"({"state":"signed_out"})");

    // Requests are cleared, so the two recorded next are the register and the login that follows
    // it.
    shell.server.clear_requests();
    shell.server.answer("POST", "/v1/login", ScriptedAnswer::json(200, login_ok));
    auto done = shell.call("register", R"({"email":"a@b.c","username":"ada","password":"pw"})");
    ASSERT_TRUE(done.ok) << done.text;
    // The reported name comes from the login answer, not from the typed user name.
    EXPECT_NE(done.text.find(R"("username":"Ada")"), std::string::npos) << "the server's spelling";
    const auto sent = shell.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, R"({"ident":"ada","password":"pw"})") << "signs in with the typed user name";

    // A refused registration returns the server's message and sends no login.
    shell.server.answer("POST", "/v1/register", ScriptedAnswer::json(409, R"({"message":"name taken"})"));
    EXPECT_EQ(shell.call("register", R"({"email":"a@b.c","username":"ada","password":"pw"})").text, "name taken");
}

// Realms get a compat and playable value from the installed build, and listing fills the state's
// realm cache that realm_of reads.
TEST(AccountCommands, RealmsPreselectAndFillTheCache) {
    Shell shell;
    shell.server.answer("GET", "/v1/realms", ScriptedAnswer::json(200, realms_body));
    // Nothing installed: every realm "not_installed"; the server's default is preselected.
    auto listed = shell.call("list_realms");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_TRUE(listed.text.starts_with(R"({"selected":"us","realms":[{"id":5,"slug":"eu","name":"Europe","geo":"EU",)"
                                        R"("gateway":"eu:1","build":"b2","status":"online","public_test":false,)"
                                        R"("compat":"not_installed","playable":false},)"))
            << listed.text;
    EXPECT_EQ(listed.text.find(R"("playable":true)"), std::string::npos);
    // realm_of answers from the cache that the listing just filled.
    EXPECT_EQ(realm_of(*shell.state, "pt").value().id, 1);

    // The last realm when it is listed; installed b2 makes "eu" playable.
    zlv::testing::BuildSpec spec;
    spec.build = "b2";
    spec.files = {{"a", "a"}};
    ASSERT_TRUE(zelv_launcher_core::InstallDir(shell.home.install_dir())
                        .write_state({"b2", std::nullopt, zlv::testing::make_build(spec).manifest}));
    // The config's last_realm wins over the server default when that realm is listed.
    shell.state->config.lock()->last_realm = "eu";
    listed = shell.call("list_realms");
    EXPECT_TRUE(listed.text.starts_with(R"({"selected":"eu",)")) << listed.text;
    EXPECT_NE(listed.text.find(R"("compat":"match","playable":true})"), std::string::npos);
    EXPECT_NE(listed.text.find(R"("slug":"us",)"), std::string::npos);
    // "us" wants b1, older than the installed b2: installed_newer, not playable.
    EXPECT_NE(listed.text.find(R"("compat":"installed_newer","playable":false})"), std::string::npos);

    // A last realm that is gone falls back to the default.
    shell.state->config.lock()->last_realm = "gone";
    EXPECT_TRUE(shell.call("list_realms").text.starts_with(R"({"selected":"us",)"));

    // A failed listing keeps the cache; an empty one empties it.
    shell.server.answer("GET", "/v1/realms", ScriptedAnswer::json(500, R"({"message":"down"})"));
    EXPECT_EQ(shell.call("list_realms").text, "down");
    EXPECT_TRUE(realm_of(*shell.state, "eu"));
    // An empty listing clears the cache. With no default, "selected" is null.
    shell.server.answer("GET", "/v1/realms", ScriptedAnswer::json(200, R"({"realms":[]})"));
    EXPECT_EQ(shell.call("list_realms").text, R"({"selected":null,"realms":[]})");
    EXPECT_EQ(realm_of(*shell.state, "eu").error(), "no realm \"eu\" — refresh the realm list");
}

// Character commands need a token. They forward the server's answers as given.
TEST(AccountCommands, Characters) {
    Shell shell;
    // No token: refused before anything is sent.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
                 {"list_characters", R"({"realm":"eu"})"},
                 {"create_character", R"({"realm":"eu","name":"Bo"})"},
                 {"delete_character", R"({"id":3})"}}) {
        // Without a token, each command is refused locally with the same text.
        EXPECT_EQ(shell.call(name, args).text, "not logged in") << name;
    }
    EXPECT_TRUE(shell.requests().empty());

    shell.store_token("tok");
    shell.server.answer("GET", "/v1/characters",
                        ScriptedAnswer::json(200, R"({"characters":[{"id":9,"realm":5,"name":"Zed","created_unix":2},)"
                                                  R"({"id":3,"realm":5,"name":"Al","created_unix":1}]})"));
    // An empty realm slug is still sent as an empty query value.
    auto listed = shell.call("list_characters", R"({"realm":""})");
    ASSERT_TRUE(listed.ok) << listed.text;
    // The list comes back as a bare array in the server's order, unsorted.
    EXPECT_EQ(listed.text, R"([{"id":9,"realm":5,"name":"Zed","created_unix":2},{"id":3,"realm":5,"name":"Al","created_unix":1}])");
    EXPECT_EQ(shell.requests().back().query, "realm=") << "an empty slug is still sent";
    EXPECT_EQ(shell.requests().back().header("Authorization"), "Bearer tok");

    shell.server.answer("POST", "/v1/characters",
                        ScriptedAnswer::json(201, R"({"id":10,"realm":5,"name":"Bo","created_unix":3})"));
    // Creation returns the server's character object verbatim.
    EXPECT_EQ(shell.call("create_character", R"({"realm":"eu","name":"Bo"})").text,
              R"({"id":10,"realm":5,"name":"Bo","created_unix":3})");
    shell.server.answer("POST", "/v1/characters", ScriptedAnswer::json(409, R"({"message":"name taken"})"));
    EXPECT_EQ(shell.call("create_character", R"({"realm":"eu","name":"Bo"})").text, "name taken");

    // Deletion answers JSON null on success. The character id becomes the last path segment.
    shell.server.answer("DELETE", "/v1/characters/10", ScriptedAnswer::json(204, ""));
    auto deleted = shell.call("delete_character", R"({"id":10})");
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.text, "null");
    // A success body is not read.
    shell.server.answer("DELETE", "/v1/characters/11", ScriptedAnswer::json(200, "<html>"));
    EXPECT_EQ(shell.call("delete_character", R"({"id":11})").text, "null");
}

// Argument errors follow "invalid args `key` for command `name`: detail" and come before any
// request.
TEST(AccountCommands, InvalidArgumentsAreRefusedBeforeTheBody) {
    Shell shell;
    shell.store_token("tok");
    struct Case {
        std::string name;
        std::string args;
        std::string text;
    } cases[] = {
        {"list_characters", "{}",
         "invalid args `realm` for command `list_characters`: command list_characters missing required key realm"},
        {"list_characters", R"({"realm":null})",
         "invalid args `realm` for command `list_characters`: invalid type: null, expected a string"},
        {"delete_character", R"({"id":"7"})",
         "invalid args `id` for command `delete_character`: invalid type: string \"7\", expected u64"},
        {"delete_character", R"({"id":-1})",
         "invalid args `id` for command `delete_character`: invalid value: integer `-1`, expected u64"},
        {"login", R"({"ident":"a"})",
         "invalid args `password` for command `login`: command login missing required key password"},
        {"register", R"({"email":"a","password":"b"})",
         "invalid args `username` for command `register`: command register missing required key username"},
        {"create_character", R"({"realm":"eu","name":5})",
         "invalid args `name` for command `create_character`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto answer = shell.call(c.name, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.text) << c.name << " " << c.args;
    }
    // No case reached the server.
    EXPECT_TRUE(shell.requests().empty());
    // Command names are case-sensitive: "Status" is not "status".
    EXPECT_FALSE(shell.call("Status").ok);
}

// The configured URL keeps its "/api/" with the trailing slash, and the unreachable text shows it
// exactly so.
TEST(AccountCommands, UnreachableServerTextNamesTheUrlAsConfigured) {
    std::string url;
    {
        AccountServer gone;
        url = gone.url() + "/api/";
    }
    Shell shell(Auth::signed_out(), url);
    shell.store_token("tok");
    EXPECT_EQ(shell.call("list_realms").text, unreachable_text(url));
    EXPECT_EQ(shell.call("login", R"({"ident":"a","password":"b"})").text, unreachable_text(url));
    EXPECT_EQ(shell.call("list_characters", R"({"realm":"eu"})").text, unreachable_text(url));
    // delete_character, which ignores success bodies, still reports an unreachable server.
    EXPECT_EQ(shell.call("delete_character", R"({"id":1})").text, unreachable_text(url));
    // Signing out does not need the server.
    auto logout = shell.call("logout");
    ASSERT_TRUE(logout.ok) << logout.text;
    EXPECT_NE(logout.text.find(R"({"auth":{"state":"signed_out"})"), std::string::npos);
    EXPECT_FALSE(shell.token());
}

// Plain http to a host other than loopback is refused before any connection. Credentials in the
// URL are masked as "***".
TEST(AccountCommands, PlainHttpToAnotherComputerIsRefusedBeforeAnythingIsSent) {
    Shell shell(Auth::checking(), "http://ada:pw@account.orvik.invalid/api");
    shell.store_token("tok");
    const std::string refusal =
            "The account server at http://***@account.orvik.invalid/api uses plain http: it must use https";
    // starts_with, since the refusal may carry more text after it.
    EXPECT_TRUE(shell.call("login", R"({"ident":"a","password":"b"})").text.starts_with(refusal));
    EXPECT_TRUE(shell.call("list_realms").text.starts_with(refusal));
    auto checked = shell.call("check_auth");
    EXPECT_NE(checked.text.find(R"("auth":{"state":"unreachable","error":")" + refusal), std::string::npos)
            << checked.text;
    // Only the part before "config" is searched, because the config holds the URL as configured,
    // password included.
    const auto auth = checked.text.substr(0, checked.text.find("\"config\":"));
    EXPECT_EQ(auth.find("pw"), std::string::npos) << auth;
    // Signing out still forgets the token.
    EXPECT_TRUE(shell.call("logout").ok);
    EXPECT_FALSE(shell.token());
}

// A loopback server that answers a sign-in at once but holds each profile request until it is
// released, then refuses it: the late answer of a check that was sent before the sign-in.
class HoldingServer {
public:
    // Binds port 0 on loopback, so the kernel picks a free port, which getsockname reads back.
    // Each accepted connection is served on its own jthread.
    HoldingServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen";
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::jthread([this] {
            for (;;) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                // accept fails once the destructor shuts the socket down, which ends this loop.
                if (fd < 0) return;
                std::lock_guard guard(mutex_);
                connections_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    // Releases held profile requests first so their threads can answer. Shutting down the
    // listening socket then ends the acceptor before it is joined.
    ~HoldingServer() {
        release();
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_);
        std::lock_guard guard(mutex_);
        connections_.clear();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits at most 60 seconds, so a broken test fails instead of hanging.
    void wait_for_profile() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return profile_held_; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    // Reads until the head and Content-Length bytes of body have arrived, or the peer closes. It
    // answers exactly once, then closes.
    void serve(int fd) {
        std::string request;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        std::size_t want = 0;
        for (;;) {
            // The body starts after the four bytes of the blank line that ends the head.
            if (head_end != std::string::npos && request.size() >= head_end + 4 + want) break;
            const auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
                const auto at = request.find("Content-Length: ");
                // Content-Length counts only if found inside the head. The header name is matched
                // with this exact spelling.
                if (at != std::string::npos && at < head_end) want = std::stoul(request.substr(at + 16));
            }
        }
        std::string status = "404 Not Found";
        std::string body = R"({"message":"not scripted"})";
        // A profile request is marked as held so wait_for_profile wakes. It then waits up to 60
        // seconds for release and answers 401, the late refusal.
        if (request.starts_with("GET /api/v1/profile")) {
            std::unique_lock lock(mutex_);
            profile_held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
            status = "401 Unauthorized";
            body = R"({"message":"expired"})";
        } else if (request.starts_with("POST /api/v1/login")) {
            status = "200 OK";
            body = login_ok;
        }
        // "Connection: close" with an exact length lets the client read the whole answer before
        // the socket closes.
        const auto out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(fd, out.data(), out.size());
        ::close(fd);
    }

    int listen_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags are guarded by mutex_ and signalled through changed_.
    bool profile_held_ = false;
    bool released_ = false;
    // The acceptor thread appends here under mutex_. Each jthread joins when cleared.
    std::vector<std::jthread> connections_;
    std::jthread acceptor_;
};

// A check sent with the old token is refused only after a sign-in has succeeded. Its late 401 must
// not sign out or delete the new token.
TEST(AccountCommands, ALateCheckDoesNotUndoASignIn) {
    HoldingServer server;
    TempHome home;
    auto state = make_state(home, test_config(home, server.url() + "/api"), Auth::checking());
    ASSERT_TRUE(state->tokens.save("old"));
    Dispatcher dispatcher;
    add_commands(dispatcher, state);
    Caller caller(dispatcher);

    // start sends the command without waiting, and finish collects its answer later.
    const auto check = caller.start("check_auth");
    server.wait_for_profile();
    auto login = caller.call("login", R"({"ident":"ada","password":"pw"})");
    ASSERT_TRUE(login.ok) << login.text;
    server.release();
    // The check answers with the account state as it now is: still signed in.
    auto checked = caller.finish(check);
    ASSERT_TRUE(checked.ok);
    EXPECT_NE(checked.text.find(R"("auth":{"state":"signed_in","username":"Ada"})"), std::string::npos)
            << checked.text;
    // The sign-in and its token survive the late refusal of the old token.
    EXPECT_EQ(state->auth(), Auth::signed_in("Ada"));
    EXPECT_EQ(state->tokens.load(), "tok-1");
}

}  // namespace
