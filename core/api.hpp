#pragma once
// The account server's client: nine requests under "/v1/", the records it answers with, and
// the one way answers are read. Stateless; built afresh per command over the shared client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/error.hpp"
#include "zlvpack-sync/http.hpp"

namespace zelv_launcher_core {

struct LoginResp {
    std::uint64_t account = 0;
    std::string username;
    std::string refresh_token;
    std::uint64_t refresh_expires_unix = 0;
};
ZLV_JSON_RECORD(LoginResp, ZLV_FIELD(account), ZLV_FIELD(username), ZLV_FIELD(refresh_token),
                ZLV_FIELD(refresh_expires_unix));

struct RegisterResp {
    std::uint64_t account = 0;
};
ZLV_JSON_RECORD(RegisterResp, ZLV_FIELD(account));

struct ProfileResp {
    std::uint64_t account = 0;
    std::string email;
    std::string username;
    std::uint64_t created_unix = 0;
};
ZLV_JSON_RECORD(ProfileResp, ZLV_FIELD(account), ZLV_FIELD(email), ZLV_FIELD(username), ZLV_FIELD(created_unix));

struct Realm {
    std::uint16_t id = 0;
    std::string slug;      // the realm's key in commands and configuration
    std::string name;
    std::string geo;
    std::string gateway;   // the game server's address
    std::string build;     // empty: none
    std::string status;    // "online" is the one value the launcher interprets
    bool public_test = false;

    bool operator==(const Realm&) const = default;
};
ZLV_JSON_RECORD(Realm, ZLV_FIELD(id), ZLV_FIELD(slug), ZLV_FIELD(name).or_default(), ZLV_FIELD(geo).or_default(),
                ZLV_FIELD(gateway).or_default(), ZLV_FIELD(build).or_default(), ZLV_FIELD(status).or_default(),
                ZLV_FIELD(public_test).or_default());

struct RealmsResp {
    std::optional<std::string> default_slug;  // JSON "default": the realm the server recommends
    std::vector<Realm> realms;
};
ZLV_JSON_RECORD(RealmsResp, ZLV_FIELD(default_slug).key("default"), ZLV_FIELD(realms).or_default());

struct Character {
    std::uint64_t id = 0;
    std::uint16_t realm = 0;  // the numeric id of the character's realm
    std::string name;
    std::uint64_t created_unix = 0;

    bool operator==(const Character&) const = default;
};
ZLV_JSON_RECORD(Character, ZLV_FIELD(id), ZLV_FIELD(realm), ZLV_FIELD(name), ZLV_FIELD(created_unix).or_default());

struct CharactersResp {
    std::vector<Character> characters;
};
ZLV_JSON_RECORD(CharactersResp, ZLV_FIELD(characters).or_default());

struct SessionRealm {
    std::string slug;
    std::string gateway;

    bool operator==(const SessionRealm&) const = default;
};
ZLV_JSON_RECORD(SessionRealm, ZLV_FIELD(slug).or_default(), ZLV_FIELD(gateway).or_default());

struct SessionResp {
    std::string token;  // the game-session token handed to the game
    std::uint64_t expires_unix = 0;
    std::uint64_t account = 0;
    std::string username;
    std::uint64_t character = 0;
    std::string name;
    SessionRealm realm;
};
ZLV_JSON_RECORD(SessionResp, ZLV_FIELD(token), ZLV_FIELD(expires_unix), ZLV_FIELD(account), ZLV_FIELD(username),
                ZLV_FIELD(character).or_default(), ZLV_FIELD(name).or_default(), ZLV_FIELD(realm).or_default());

// Percent-encoding of a query value: unreserved bytes (letters, digits, "-._~") are kept,
// every other byte becomes "%XX" in upper-case hex.
std::string urlencode(std::string_view text);

class ApiClient {
public:
    // `base` loses every trailing "/"; nothing else is checked, so this cannot fail.
    static ApiClient with_client(std::string_view base, zlvpack_sync::HttpClient client);

    [[nodiscard]] const std::string& base() const { return base_; }

    [[nodiscard]] Result<LoginResp> login(std::string_view ident, std::string_view password) const;
    // The new account's number. (`register` is a reserved word in C++.)
    [[nodiscard]] Result<std::uint64_t> register_account(std::string_view email, std::string_view username,
                                                         std::string_view password) const;
    [[nodiscard]] Result<void> logout(std::string_view refresh_token) const;
    [[nodiscard]] Result<ProfileResp> profile(std::string_view token) const;
    [[nodiscard]] Result<RealmsResp> realms() const;
    [[nodiscard]] Result<CharactersResp> characters(std::string_view token,
                                                    std::optional<std::string_view> realm) const;
    [[nodiscard]] Result<Character> create_character(std::string_view token, std::string_view realm,
                                                     std::string_view name) const;
    [[nodiscard]] Result<void> delete_character(std::string_view token, std::uint64_t id) const;
    [[nodiscard]] Result<SessionResp> session(std::uint64_t character_id, std::string_view refresh_token) const;

    // What one answer came to, before it is decoded: the status and the body, or the
    // client's failure (with the status when the head had arrived).
    struct Answer {
        std::uint16_t status = 0;
        std::string body;
        std::optional<zlvpack_sync::HttpError> error;  // set: sending or reading failed
        bool has_head = false;
    };

    // A 2xx body decoded as T, or the matching LauncherError.
    template <class T>
    static Result<T> decode(const Answer& answer) {
        if (auto refused = check(answer); !refused) return fail(std::move(refused.error()));
        auto value = zlv::json::from_json<T>(answer.body);
        if (!value) return fail(LauncherError::network(zlvpack_sync::HttpError::decode().display()));
        return std::move(*value);
    }

private:
    ApiClient(std::string base, zlvpack_sync::HttpClient client) : base_(std::move(base)), client_(std::move(client)) {}

    // Sends one request. With `read_success_body` false, a 2xx body is not read.
    [[nodiscard]] Answer send(zlvpack_sync::HttpRequest request, bool read_success_body = true) const;
    template <class T>
    [[nodiscard]] Result<T> post_json(std::string_view path, std::string body) const {
        return decode<T>(send(json_post(path, std::move(body))));
    }
    template <class T>
    [[nodiscard]] Result<T> get_auth(std::string_view path, std::string_view token) const;
    [[nodiscard]] zlvpack_sync::HttpRequest json_post(std::string_view path, std::string body) const;
    // Success, or the error for a failed send, a failed body read or a refusal; with
    // `whole_text` a refusal carries the whole body rather than its "message".
    static Result<void> check(const Answer& answer, bool whole_text = false);

    std::string base_;
    zlvpack_sync::HttpClient client_;
};

}  // namespace zelv_launcher_core
