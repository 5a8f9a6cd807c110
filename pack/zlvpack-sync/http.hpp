#pragma once
// The launcher's one HTTP client, on libcurl. Every request of the process goes through a
// copy of the same client, from any thread, without a lock of the caller's. Copies share
// the DNS cache, TLS sessions and a small pool of libcurl handles, each holding its own
// keep-alive connections: a request takes a handle with its connections for itself and
// gives it back when it ends, so a connection is only ever used by one thread at a time,
// and later requests, from the same thread or another, reuse it. Requests speak HTTP/1.1
// over http or https only, take proxies from the environment and the system's CA store,
// and never decompress bodies. A request gives up when the server sends nothing for
// `read_timeout` (connection set-up included) and may be cancelled at any moment through
// a std::stop_token.
//
// Failures are HttpError values whose display() is a fixed one-line phrase, followed by
// " for url (…)" when the request's URL is known. Underlying causes are never shown.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zlvpack_sync {

struct HttpOptions {
    std::chrono::milliseconds connect_timeout{15000};
    // Longest wait for more data on an open connection, before and during the body.
    std::chrono::milliseconds read_timeout{30000};
    // Idle keep-alive connections kept for reuse: at most this many to any one host.
    long max_idle_connections = 8;
    long max_redirects = 10;
    // Largest body that send() reads into memory; a longer one fails as a body error, so a
    // lying server cannot exhaust memory. Streamed bodies have no such limit.
    std::size_t max_body = std::size_t{256} << 20;
};

class HttpError {
public:
    enum class Kind : std::uint8_t {
        Builder,    // "builder error"
        Request,    // "error sending request": connecting, sending, waiting for the head
        Redirect,   // "error following redirect"
        Status,     // "HTTP status client error (404 Not Found)" / "... server error ..."
        Body,       // "request or response body error"
        Decode,     // "error decoding response body"
        Cancelled,  // "request cancelled": the caller stopped it; never shown to a user
    };

    HttpError(Kind kind, std::string url) : kind_(kind), url_(std::move(url)) {}
    static HttpError status(std::string url, std::uint16_t code, std::string reason) {
        HttpError e(Kind::Status, std::move(url));
        e.status_ = code;
        e.reason_ = std::move(reason);
        return e;
    }
    // The client's decode error as the launcher reports a body that is not the expected
    // record: without a URL.
    static HttpError decode() { return HttpError(Kind::Decode, {}); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] std::uint16_t status_code() const { return status_; }
    [[nodiscard]] bool is_timeout() const { return timeout_; }
    HttpError& set_timeout(bool t = true) { timeout_ = t; return *this; }

    [[nodiscard]] std::string display() const;

private:
    Kind kind_;
    std::string url_;
    std::uint16_t status_ = 0;
    std::string reason_;
    bool timeout_ = false;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The URL with any user name and password written inside it replaced by "***"
// ("https://***@host/path"), for texts and logs.
std::string redact_url(std::string_view url);
// True when the URL, as the client's URL parser reads it, is plain http to a host other than
// this computer (localhost, 127.0.0.0/8, ::1). Such a URL would carry whatever the request
// holds across the network in the clear.
bool is_remote_plain_http(std::string_view url);

// "404 Not Found": the code and the standard reason phrase, or the server's own phrase for a
// code without a standard one.
std::string status_text(std::uint16_t code, std::string_view server_reason = {});

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Follow a redirect only to the request's own origin (scheme, host and port); any other
    // fails as a redirect error before anything is sent there. For requests whose body or
    // headers carry credentials.
    bool same_origin_redirects = false;

    static HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, {}}; }
    static HttpRequest post(std::string url) { return HttpRequest{"POST", std::move(url), {}, {}}; }
    HttpRequest& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    HttpRequest& bearer(std::string_view token) { return header("Authorization", "Bearer " + std::string(token)); }
    HttpRequest& json(std::string text) {
        body = std::move(text);
        return header("Content-Type", "application/json");
    }
};

// The status line and header fields of the final response (after redirects).
struct HttpHead {
    std::uint16_t status = 0;
    std::string reason;  // as the server sent it
    std::string url;     // the URL that answered
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header field, by case-insensitive name.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // "206 Partial Content"
    [[nodiscard]] std::string status_line() const { return status_text(status, reason); }
    // A status of 400 or above as HttpError::Kind::Status.
    [[nodiscard]] HttpResult<void> error_for_status() const;
};

struct HttpResponse {
    HttpHead head;
    std::string body;
};

// The outcome of a streamed request: the head, and whether a callback asked to stop before
// the body ended (the caller then knows why).
struct HttpStreamEnd {
    HttpHead head;
    bool stopped = false;
};

class HttpClient {
public:
    // Called once with the final response's head, before any body bytes; return false to
    // stop the transfer there.
    using HeadFn = std::function<bool(const HttpHead&)>;
    // Called with each piece of the body as it arrives; return false to stop the transfer.
    using ChunkFn = std::function<bool(std::string_view)>;

    // A client with its own connection pool. Prefer http_client() (lib.hpp), which builds
    // the process's shared client.
    static HttpResult<HttpClient> build(const HttpOptions& options);
    // A client with the default options that cannot fail to build: with a connection pool
    // but without the shared DNS cache and TLS sessions, for when those could not be set up.
    static HttpClient fallback();

    // Sends the request and reads the whole body (at most HttpOptions::max_body bytes).
    // The status is not checked: see HttpHead::error_for_status.
    [[nodiscard]] HttpResult<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;
    // Sends the request and hands the body over piece by piece.
    [[nodiscard]] HttpResult<HttpStreamEnd> stream(const HttpRequest& request, const HeadFn& on_head,
                                                   const ChunkFn& on_chunk, std::stop_token stop = {}) const;

    [[nodiscard]] const HttpOptions& options() const;

    struct Shared;

private:
    explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<const Shared> shared_;
};

}  // namespace zlvpack_sync
