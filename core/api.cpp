/*
 * Implements the account server's requests. Each public method checks its token, builds a compact
 * JSON body with sorted keys and sends the request through send(), then turns the resulting Answer
 * into a Result through check() and decode(). send() refuses headers with control or non-ASCII
 * bytes before anything reaches the wire, keeps redirects on the same origin and stops collecting
 * a body at the client's max_body. check() tells three failures apart: no head, a 2xx whose body
 * could not be read, and a refusal. A refusal's text comes from the body's "message" or from the
 * whole body. Apart from base_ and the HTTP client, nothing is kept between calls.
 */
#include "core/api.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace zelv_launcher_core {

using zlvpack_sync::HttpError;
using zlvpack_sync::HttpRequest;

namespace {

constexpr std::string_view kTarget = "zelv_launcher_core::api";

// Header values and tokens must be printable ASCII: libcurl would put a line break or other
// control byte on the wire as it is.
bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The same error that send() records for a header it refuses to build, so a bad token and a bad
// header read alike.
LauncherError builder_error() { return LauncherError::network(HttpError(HttpError::Kind::Builder, {}).display()); }

// Also applied to refresh tokens that travel in the JSON body (logout, session), so a token is
// accepted or refused the same way in every request.
Result<void> check_token(std::string_view token) {
    if (!printable_ascii(token)) return fail(builder_error());
    return {};
}

using BodyValue = std::variant<std::string_view, std::uint64_t>;

// A compact JSON object with its keys in byte-wise ascending order.
Result<std::string> json_body(std::vector<std::pair<std::string_view, BodyValue>> members) {
    // Sorting makes the body independent of the order the caller listed the members in; for
    // session, "character_id" comes before "refresh_token" because the comparison is the byte-wise
    // string_view operator<.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    zlv::json::Writer w(zlv::json::Style::Compact);
    w.begin_object();
    for (const auto& [key, value] : members) {
        w.key(key);
        if (const auto* text = std::get_if<std::string_view>(&value)) {
            w.string(*text);
        } else {
            w.unsigned_integer(std::get<std::uint64_t>(value));
        }
    }
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return fail(builder_error());  // a text that is not UTF-8 cannot be sent as JSON
    return std::move(*text);
}

}  // namespace

// Works byte by byte, so UTF-8 text is encoded per byte: "a b/é" becomes "a%20b%2F%C3%A9". The
// reserve is only a lower bound, because each escaped byte takes three characters.
std::string urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// Removing every trailing slash keeps base_ + "/v1/..." free of a doubled slash: "base/api//" is
// stored as "base/api".
ApiClient ApiClient::with_client(std::string_view base, zlvpack_sync::HttpClient client) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return ApiClient(std::string(base), std::move(client));
}

ApiClient::Answer ApiClient::send(HttpRequest request, bool read_success_body) const {
    for (const auto& [name, value] : request.headers) {
        // A refused request never reaches the client, so the Answer has no head and check()
        // reports it as a network error.
        if (!printable_ascii(name) || !printable_ascii(value)) {
            Answer refused;
            refused.error = HttpError(HttpError::Kind::Builder, {});
            return refused;
        }
    }
    // A redirect elsewhere (or from https to http) would carry a password or token with it.
    request.same_origin_redirects = true;
    zlv::log::debug(kTarget, "{} {}", request.method, zlvpack_sync::redact_url(request.url));
    Answer answer;
    const std::size_t limit = client_.options().max_body;
    bool too_long = false;
    auto end = client_.stream(
        request,
        [&](const zlvpack_sync::HttpHead& head) {
            answer.has_head = true;
            answer.status = head.status;
            const bool success = head.status >= 200 && head.status <= 299;
            return read_success_body || !success;  // a body nobody reads is not waited for
        },
        [&](std::string_view chunk) {
            // The limit is checked before appending, so the body never grows past max_body: with a
            // limit of 1000, 900 bytes held and a 200-byte chunk, the chunk is dropped and reading
            // stops.
            if (answer.body.size() + chunk.size() > limit) {
                too_long = true;
                return false;
            }
            answer.body.append(chunk);
            return true;
        });
    // A failure reported by the stream takes precedence; otherwise a body cut off at the limit
    // becomes a Body error naming the URL.
    if (!end) {
        answer.error = end.error();
    } else if (too_long) {
        answer.error = HttpError(HttpError::Kind::Body, request.url);
    }
    return answer;
}

// Without a head, the error is the stream's own error, or the builder error when none was
// recorded. A 2xx counts as success only when its body was read in full.
Result<void> ApiClient::check(const Answer& answer, bool whole_text) {
    if (!answer.has_head) {
        return fail(LauncherError::network(answer.error ? answer.error->display() : builder_error().text()));
    }
    if (answer.status >= 200 && answer.status <= 299) {
        if (answer.error) return fail(LauncherError::network(answer.error->display()));
        return {};
    }
    // A refusal: the server's "message" when the body is an object that has a string one,
    // else the whole body as text; empty when the body could not be read.
    std::string text = answer.error ? std::string() : zlv::utf8::lossy(answer.body);
    if (!whole_text) {
        // With a body of {"message":"banned"} and status 403, the error is api(403, "banned");
        // with a body of "oops" it is api(403, "oops").
        if (auto value = zlv::json::from_json<zlv::json::Value>(text); value && value->is_object()) {
            auto it = value->find("message");
            if (it != value->end() && it->is_string()) return fail(LauncherError::api(answer.status, it->get<std::string>()));
        }
    }
    return fail(LauncherError::api(answer.status, std::move(text)));
}

HttpRequest ApiClient::json_post(std::string_view path, std::string body) const {
    return HttpRequest::post(base_ + std::string(path)).json(std::move(body));
}

// The token is checked first because it becomes the bearer header of a GET to base_ + path.
template <class T>
Result<T> ApiClient::get_auth(std::string_view path, std::string_view token) const {
    if (auto ok = check_token(token); !ok) return fail(std::move(ok.error()));
    return decode<T>(send(HttpRequest::get(base_ + std::string(path)).bearer(token)));
}

Result<LoginResp> ApiClient::login(std::string_view ident, std::string_view password) const {
    auto body = json_body({{"ident", ident}, {"password", password}});
    if (!body) return fail(std::move(body.error()));
    return post_json<LoginResp>("/v1/login", std::move(*body));
}

Result<std::uint64_t> ApiClient::register_account(std::string_view email, std::string_view username,
                                                  std::string_view password) const {
    auto body = json_body({{"email", email}, {"username", username}, {"password", password}});
    if (!body) return fail(std::move(body.error()));
    auto resp = post_json<RegisterResp>("/v1/register", std::move(*body));
    if (!resp) return fail(std::move(resp.error()));
    return resp->account;
}

// No success body is read because nothing is decoded, and a refusal carries the whole body text.
Result<void> ApiClient::logout(std::string_view refresh_token) const {
    if (auto ok = check_token(refresh_token); !ok) return ok;
    auto body = json_body({{"refresh_token", refresh_token}});
    if (!body) return fail(std::move(body.error()));
    return check(send(json_post("/v1/logout", std::move(*body)), false), true);
}

Result<ProfileResp> ApiClient::profile(std::string_view token) const {
    return get_auth<ProfileResp>("/v1/profile", token);
}

Result<RealmsResp> ApiClient::realms() const {
    return decode<RealmsResp>(send(HttpRequest::get(base_ + "/v1/realms")));
}

Result<CharactersResp> ApiClient::characters(std::string_view token, std::optional<std::string_view> realm) const {
    std::string path = "/v1/characters";
    // The realm is percent-encoded, so "eu west" is sent as "?realm=eu%20west".
    if (realm) path += "?realm=" + urlencode(*realm);
    return get_auth<CharactersResp>(path, token);
}

Result<Character> ApiClient::create_character(std::string_view token, std::string_view realm,
                                              std::string_view name) const {
    if (auto ok = check_token(token); !ok) return fail(std::move(ok.error()));
    auto body = json_body({{"name", name}, {"realm", realm}});
    if (!body) return fail(std::move(body.error()));
    return decode<Character>(send(json_post("/v1/characters", std::move(*body)).bearer(token)));
}

Result<void> ApiClient::delete_character(std::string_view token, std::uint64_t id) const {
    if (auto ok = check_token(token); !ok) return ok;
    // Built directly because no helper makes a DELETE. The id is written in decimal, and a 2xx
    // body is not read.
    HttpRequest request{"DELETE", base_ + "/v1/characters/" + std::to_string(id), {}, {}};
    return check(send(std::move(request).bearer(token), false));
}

Result<SessionResp> ApiClient::session(std::uint64_t character_id, std::string_view refresh_token) const {
    if (auto ok = check_token(refresh_token); !ok) return fail(std::move(ok.error()));
    // Mixes a number and a string, giving {"character_id":42,"refresh_token":"..."}. The refresh
    // token goes in the body, not in a bearer header.
    auto body = json_body({{"character_id", character_id}, {"refresh_token", refresh_token}});
    if (!body) return fail(std::move(body.error()));
    return post_json<SessionResp>("/v1/session", std::move(*body));
}

}  // namespace zelv_launcher_core
