// zlv_demo_accounts: the demo world's account server. It keeps everything in memory (accounts,
// sign-in tokens, characters, game sessions), serves three realms (one online on the newest
// build, one online on the older build, one offline) and answers the launcher's "/v1/" API on a
// loopback port, which it prints on standard output once it listens. Nothing survives a restart.
//
//   zlv_demo_accounts [--port N] [--port-file PATH] [--new-build NAME] [--old-build NAME]
#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <pthread.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hash.hpp"

namespace {

using nlohmann::json;

// Refresh tokens last 30 days: 2,592,000 seconds.
constexpr std::int64_t refresh_lifetime = 30 * 24 * 3600;
// Game session tokens last 15 minutes: 900 seconds.
constexpr std::int64_t session_lifetime = 15 * 60;

std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns 2*bytes hex digits. Only the low byte of each draw is kept, and the mutex guards the
// shared device across server threads.
std::string random_hex(std::size_t bytes) {
    static std::mutex mutex;
    static std::random_device device;  // the kernel's generator
    std::string raw(bytes, '\0');
    {
        std::scoped_lock lock(mutex);
        for (auto& c : raw) c = static_cast<char>(device() & 0xff);
    }
    return zlv::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// Byte-wise case folding used for every case-insensitive comparison of user names, e-mails and
// character names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Realm {
    std::uint16_t id;
    std::string slug, name, geo, gateway, build, status;
    bool public_test = false;

    json to_json() const {
        return {{"id", id},           {"slug", slug},     {"name", name},     {"geo", geo},
                {"gateway", gateway}, {"build", build}, {"status", status}, {"public_test", public_test}};
    }
};

struct Account {
    std::uint64_t id;
    std::string email, username;
    std::string salt, password_hash;  // salted BLAKE3: the password itself is never kept
    std::int64_t created_unix;
};

struct Character {
    std::uint64_t id;
    std::uint64_t account;
    std::uint16_t realm;
    std::string name;
    std::int64_t created_unix;

    json to_json() const { return {{"id", id}, {"realm", realm}, {"name", name}, {"created_unix", created_unix}}; }
};

// What a refresh token stands for: the account and when the token stops working.
struct Token {
    std::uint64_t account;
    std::int64_t expires_unix;
};

// Hashes "salt:password", so salt "ab" with password "x" hashes "ab:x". The same inputs always
// give the same hex, which login relies on.
std::string hash_password(std::string_view salt, std::string_view password) {
    std::string material(salt);
    material += ':';
    material += password;
    return zlv::to_hex(zlv::blake3(material));
}

// A refusal the launcher shows as it comes: the server's "message".
struct Refusal {
    int status;
    std::string message;
};

// All accounts, characters and refresh tokens live behind `mutex_`. Each method that reads or
// changes them holds the lock for its whole run, including the account_of lookup. The realms are
// fixed by the constructor and read without the lock.
class World {
public:
    // The third realm is in maintenance, so session() refuses it even though it is listed.
    World(std::string new_build, std::string old_build) {
        realms_ = {
            {1, "ember", "Ember Vale", "EU", "127.0.0.1:7101", new_build, "online", false},
            {2, "frost", "Frostmark", "NA", "127.0.0.1:7102", old_build, "online", false},
            {3, "hollow", "Hollowdeep", "EU", "127.0.0.1:7103", new_build, "maintenance", true},
        };
    }

    json realms() const {
        json list = json::array();
        for (const auto& r : realms_) list.push_back(r.to_json());
        return {{"default", "ember"}, {"realms", list}};
    }

    std::variant<json, Refusal> register_account(const std::string& email, const std::string& username,
                                                 const std::string& password) {
        // The find check runs first, so front() and back() are never reached on an empty address.
        if (email.find('@') == std::string::npos || email.front() == '@' || email.back() == '@')
            return Refusal{400, "Enter a valid e-mail address."};
        if (username.size() < 3 || username.size() > 20 ||
            !std::all_of(username.begin(), username.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '_' || c == '-';
            }))
            return Refusal{400, "User names are 3 to 20 letters, digits, '_' or '-'."};
        if (password.size() < 8) return Refusal{400, "Passwords need at least 8 characters."};
        // The format checks need no shared state, so the lock is taken only for the uniqueness
        // scan and the insert.
        std::scoped_lock lock(mutex_);
        for (const auto& a : accounts_) {
            // The user name is checked before the e-mail of the same account, so a request
            // clashing on both reports the user name.
            if (lower(a.username) == lower(username)) return Refusal{409, "That user name is taken."};
            if (lower(a.email) == lower(email)) return Refusal{409, "That e-mail address is already registered."};
        }
        // Account numbers start at 1001 and rise by one. Each account gets its own 16-byte salt,
        // written as 32 hex digits.
        Account a{next_account_++, email, username, random_hex(16), {}, now_unix()};
        a.password_hash = hash_password(a.salt, password);
        accounts_.push_back(a);
        return json{{"account", a.id}};
    }

    std::variant<json, Refusal> login(const std::string& ident, const std::string& password) {
        std::scoped_lock lock(mutex_);
        for (const auto& a : accounts_) {
            // `ident` may be either the user name or the e-mail, compared without case.
            if (lower(a.username) != lower(ident) && lower(a.email) != lower(ident)) continue;
            // A wrong password ends the search at the first matching account instead of trying
            // others.
            if (hash_password(a.salt, password) != a.password_hash) break;
            // Every sign-in adds a new 64-digit token; earlier tokens of the account stay valid
            // until they expire or are logged out.
            std::string token = random_hex(32);
            const std::int64_t expires = now_unix() + refresh_lifetime;
            refresh_[token] = {a.id, expires};
            return json{{"account", a.id},
                        {"username", a.username},
                        {"refresh_token", token},
                        {"refresh_expires_unix", expires}};
        }
        return Refusal{401, "Wrong user name or password."};
    }

    void logout(const std::string& token) {
        std::scoped_lock lock(mutex_);
        // An unknown token is simply ignored.
        refresh_.erase(token);
    }

    std::variant<json, Refusal> profile(const std::string& token) {
        std::scoped_lock lock(mutex_);
        auto* a = account_of(token);
        if (!a) return expired();
        return json{{"account", a->id}, {"email", a->email}, {"username", a->username}, {"created_unix", a->created_unix}};
    }

    std::variant<json, Refusal> characters(const std::string& token, const std::optional<std::string>& slug) {
        std::scoped_lock lock(mutex_);
        auto* a = account_of(token);
        if (!a) return expired();
        std::optional<std::uint16_t> realm;
        // Without a slug, characters on every realm are listed. An unknown slug is refused with
        // 404 even for an account with no characters.
        if (slug) {
            auto* r = realm_by_slug(*slug);
            if (!r) return Refusal{404, "There is no realm \"" + *slug + "\"."};
            realm = r->id;
        }
        json list = json::array();
        for (const auto& c : characters_) {
            if (c.account == a->id && (!realm || c.realm == *realm)) list.push_back(c.to_json());
        }
        return json{{"characters", list}};
    }

    std::variant<json, Refusal> create_character(const std::string& token, const std::string& slug,
                                                 const std::string& name) {
        std::scoped_lock lock(mutex_);
        auto* a = account_of(token);
        if (!a) return expired();
        auto* r = realm_by_slug(slug);
        if (!r) return Refusal{404, "There is no realm \"" + slug + "\"."};
        // Names are 2 to 16 letters and unique per realm across all accounts, without case: "Ash"
        // blocks "ash" on the same realm only.
        if (name.size() < 2 || name.size() > 16 ||
            !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalpha(c); }))
            return Refusal{400, "Character names are 2 to 16 letters."};
        for (const auto& c : characters_) {
            if (c.realm == r->id && lower(c.name) == lower(name))
                return Refusal{409, "That name is taken on " + r->name + "."};
        }
        Character c{next_character_++, a->id, r->id, name, now_unix()};
        characters_.push_back(c);
        return c.to_json();
    }

    std::optional<Refusal> delete_character(const std::string& token, std::uint64_t id) {
        std::scoped_lock lock(mutex_);
        auto* a = account_of(token);
        if (!a) return expired();
        auto it = std::find_if(characters_.begin(), characters_.end(),
                               [&](const Character& c) { return c.id == id && c.account == a->id; });
        if (it == characters_.end()) return Refusal{404, "No such character."};
        characters_.erase(it);
        return std::nullopt;
    }

    std::variant<json, Refusal> session(std::uint64_t character, const std::string& token) {
        std::scoped_lock lock(mutex_);
        auto* a = account_of(token);
        if (!a) return expired();
        auto it = std::find_if(characters_.begin(), characters_.end(),
                               [&](const Character& c) { return c.id == character && c.account == a->id; });
        if (it == characters_.end()) return Refusal{404, "No such character."};
        const Realm* r = realm_by_id(it->realm);
        // A realm that is not "online" answers 503, for example "Hollowdeep is offline.". The
        // fallback wording covers a character whose realm number matches no realm.
        if (!r || r->status != "online") return Refusal{503, (r ? r->name : std::string("The realm")) + " is offline."};
        // The session token expires 900 seconds after this call.
        const std::int64_t expires = now_unix() + session_lifetime;
        return json{{"token", random_hex(32)},
                    {"expires_unix", expires},
                    {"account", a->id},
                    {"username", a->username},
                    {"character", it->id},
                    {"name", it->name},
                    {"realm", {{"slug", r->slug}, {"gateway", r->gateway}}}};
    }

private:
    static Refusal expired() { return {401, "Your sign-in has expired. Sign in again."}; }

    // Expects `mutex_` to be held. An expired token is removed when it is looked up, so it fails
    // the same way afterwards. The returned pointer points into `accounts_` and holds only while
    // the lock is held.
    Account* account_of(const std::string& token) {
        auto it = refresh_.find(token);
        if (it == refresh_.end()) return nullptr;
        // A token is already expired at its exact expiry second.
        if (it->second.expires_unix <= now_unix()) {
            refresh_.erase(it);
            return nullptr;
        }
        for (auto& a : accounts_) {
            if (a.id == it->second.account) return &a;
        }
        return nullptr;
    }
    const Realm* realm_by_slug(const std::string& slug) const {
        for (const auto& r : realms_) {
            if (r.slug == slug) return &r;
        }
        return nullptr;
    }
    const Realm* realm_by_id(std::uint16_t id) const {
        for (const auto& r : realms_) {
            if (r.id == id) return &r;
        }
        return nullptr;
    }

    std::vector<Realm> realms_;
    std::mutex mutex_;
    std::vector<Account> accounts_;
    std::vector<Character> characters_;
    std::map<std::string, Token> refresh_;
    std::uint64_t next_account_ = 1001;
    std::uint64_t next_character_ = 1;
};

void send(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, const Refusal& r) { send(res, r.status, {{"message", r.message}}); }

// A refusal becomes its status with a {"message"} body; any other result is sent as 200 with the
// JSON itself.
void answer(httplib::Response& res, const std::variant<json, Refusal>& result) {
    if (const auto* r = std::get_if<Refusal>(&result)) refuse(res, *r);
    else send(res, 200, std::get<json>(result));
}

// The JSON object body of a request, or a refusal already answered.
std::optional<json> body_of(const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions yields a discarded value for bad JSON instead of throwing inside
    // the handler.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refuse(res, {400, "The request body is not a JSON object."});
        return std::nullopt;
    }
    return body;
}

std::optional<std::string> text(const json& body, const char* key, httplib::Response& res) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        // The refusal names the missing or non-text key, for example "\"email\" must be a text.".
        refuse(res, {400, std::string("\"") + key + "\" must be a text."});
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::string bearer(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // A missing header or another scheme gives an empty token, which login never issues, so the
    // request ends in the expired refusal.
    return value.starts_with(prefix) ? value.substr(prefix.size()) : std::string();
}

int usage() {
    std::fputs("usage: zlv_demo_accounts [--port N] [--port-file PATH] [--new-build NAME] [--old-build NAME]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string port_file, new_build = "1.1.0", old_build = "1.0.0";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every option takes a value; a trailing option without one, or a lone argument, prints
        // the usage.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        // A non-numeric port reads as 0, which means any free port.
        if (arg == "--port") port = std::atoi(value.c_str());
        else if (arg == "--port-file") port_file = value;
        else if (arg == "--new-build") new_build = value;
        else if (arg == "--old-build") old_build = value;
        else return usage();
    }

    // The stop signals are taken by one waiting thread, which stops the server cleanly.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    // Blocked before the server or the stopper thread exists, so every thread inherits the mask
    // and the signals reach only the sigwait below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    World world(new_build, old_build);
    httplib::Server server;
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // Method, path and status only: bodies and headers carry passwords and tokens.
        std::fprintf(stderr, "accounts: %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });

    // Fields are checked in order, and the first bad one answers the request.
    server.Post("/v1/register", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = body_of(req, res);
        if (!body) return;
        auto email = text(*body, "email", res);
        if (!email) return;
        auto username = text(*body, "username", res);
        if (!username) return;
        auto password = text(*body, "password", res);
        if (!password) return;
        answer(res, world.register_account(*email, *username, *password));
    });
    server.Post("/v1/login", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = body_of(req, res);
        if (!body) return;
        auto ident = text(*body, "ident", res);
        if (!ident) return;
        auto password = text(*body, "password", res);
        if (!password) return;
        answer(res, world.login(*ident, *password));
    });
    server.Post("/v1/logout", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = body_of(req, res);
        if (!body) return;
        auto token = text(*body, "refresh_token", res);
        if (!token) return;
        world.logout(*token);
        // Logging out answers 204 whether or not the token existed.
        res.status = 204;
    });
    server.Get("/v1/profile", [&](const httplib::Request& req, httplib::Response& res) {
        answer(res, world.profile(bearer(req)));
    });
    server.Get("/v1/realms", [&](const httplib::Request&, httplib::Response& res) { send(res, 200, world.realms()); });
    server.Get("/v1/characters", [&](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::string> slug;
        if (req.has_param("realm")) slug = req.get_param_value("realm");
        answer(res, world.characters(bearer(req), slug));
    });
    server.Post("/v1/characters", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = body_of(req, res);
        if (!body) return;
        auto name = text(*body, "name", res);
        if (!name) return;
        auto realm = text(*body, "realm", res);
        if (!realm) return;
        answer(res, world.create_character(bearer(req), *realm, *name));
    });
    // At most 19 digits stays below 2^64 (about 1.8e19), so stoull cannot overflow here.
    server.Delete(R"(/v1/characters/(\d{1,19}))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::uint64_t id = std::stoull(req.matches[1].str());
        if (auto refused = world.delete_character(bearer(req), id)) refuse(res, *refused);
        else res.status = 204;
    });
    server.Post("/v1/session", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = body_of(req, res);
        if (!body) return;
        auto token = text(*body, "refresh_token", res);
        if (!token) return;
        auto id = body->find("character_id");
        // Negative and fractional numbers are not unsigned in the JSON library and are refused.
        if (id == body->end() || !id->is_number_unsigned()) {
            refuse(res, {400, "\"character_id\" must be a character's number."});
            return;
        }
        answer(res, world.session(id->get<std::uint64_t>(), *token));
    });
    // Only an empty 404, such as an unknown path, gets this body; a handler's own 404 refusal is
    // kept.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404 && res.body.empty()) refuse(res, {404, "Not found."});
    });

    // An explicit port gives that port or -1; port 0 lets the library pick a free port and return
    // it, or -1.
    const int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                               : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::fprintf(stderr, "zlv_demo_accounts: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".tmp";
        // Written through a sibling and renamed, so a reader of the port file never sees a partial
        // number.
        std::ofstream(tmp) << bound << '\n';
        std::rename(tmp.c_str(), port_file.c_str());
    }
    // The URL is printed only once the socket is bound, and flushed so a parent reading the pipe
    // sees it at once.
    std::printf("http://127.0.0.1:%d\n", bound);
    std::fflush(stdout);

    std::thread stopper([&] {
        int sig = 0;
        // sigwait takes the blocked signal, so the process is not killed and server.stop() makes
        // listen_after_bind return.
        sigwait(&stop_signals, &sig);
        server.stop();
    });
    // Blocks until the server stops.
    server.listen_after_bind();
    if (stopper.joinable()) {
        // The server stopped on its own (it does not, short of an error): end the waiting thread.
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    return 0;
}
