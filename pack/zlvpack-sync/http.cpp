#include "zlvpack-sync/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace zlvpack_sync {

namespace {

std::once_flag g_curl_init;

void global_init() {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::string_view standard_reason(std::uint16_t code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

}  // namespace

std::string status_text(std::uint16_t code, std::string_view server_reason) {
    auto reason = standard_reason(code);
    if (reason.empty()) reason = trim(server_reason);
    if (reason.empty()) reason = "<unknown status code>";
    return fmt::format("{} {}", code, reason);
}

std::string HttpError::display() const {
    std::string text;
    switch (kind_) {
        case Kind::Builder: text = "builder error"; break;
        case Kind::Request: text = "error sending request"; break;
        case Kind::Redirect: text = "error following redirect"; break;
        case Kind::Status:
            text = fmt::format("HTTP status {} error ({})", status_ >= 400 && status_ < 500 ? "client" : "server",
                               status_text(status_, reason_));
            break;
        case Kind::Body: text = "request or response body error"; break;
        case Kind::Decode: text = "error decoding response body"; break;
        case Kind::Cancelled: text = "request cancelled"; break;
    }
    if (!url_.empty()) text += fmt::format(" for url ({})", redact_url(url_));
    return text;
}

std::string redact_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto start = scheme_end + 3;
    auto end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return fmt::format("{}***{}", url.substr(0, start), url.substr(start + at));
}

bool is_remote_plain_http(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return true;
    bool remote = false;
    const std::string text(url);
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme && iequals(scheme, "http")) {
            remote = true;
            if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
                std::string name(host);
                if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
                    in6_addr v6{};
                    name = name.substr(1, name.size() - 2);
                    remote = !(::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
                } else {
                    in_addr v4{};
                    if (!name.empty() && name.back() == '.') name.pop_back();
                    remote = !(iequals(name, "localhost") ||
                               (::inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127));
                }
            }
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return remote;
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

HttpResult<void> HttpHead::error_for_status() const {
    if (status >= 400) return std::unexpected(HttpError::status(url, status, reason));
    return {};
}

// ---- The shared state -----------------------------------------------------------------------

// What every copy of a client shares. The share handle holds only the DNS cache and TLS
// sessions, which libcurl protects with the lock callbacks below. Connections are never in
// it: libcurl's shared connection cache is not safe across threads. They live in multi
// handles instead, each with its own connection cache, kept in a small pool: a request
// takes one, uses it on its own thread only, and gives it back with its connections open
// for the next request. A multi handle may move between threads as long as only one uses
// it at a time; the pool's mutex hands it over.
struct HttpClient::Shared {
    explicit Shared(const HttpOptions& o)
        : options(o), max_idle(static_cast<std::size_t>(std::max(0L, o.max_idle_connections))) {
        idle.reserve(max_idle);  // so that giving a handle back never allocates
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        // The pooled handles close their connections while the share handle, whose DNS
        // entries and TLS sessions those connections came from, still exists.
        for (CURLM* m : idle) curl_multi_cleanup(m);
        if (share) curl_share_cleanup(share);
    }

    // A multi handle for one request: the one given back last (its connections are the
    // likeliest to be still open), else a new one. Null when none can be made.
    [[nodiscard]] CURLM* take() const {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURLM* m = idle.back();
                idle.pop_back();
                return m;
            }
        }
        CURLM* m = curl_multi_init();
        if (m && curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, options.max_idle_connections) != CURLM_OK) {
            curl_multi_cleanup(m);
            m = nullptr;
        }
        return m;
    }
    // Keeps a handle that no transfer uses any more for the next request; beyond
    // `max_idle` idle handles it is closed with its connections, so that a burst of
    // concurrent requests leaves no more open connections behind than the options allow.
    void give_back(CURLM* m) const {
        {
            std::lock_guard lock(idle_mutex);
            if (idle.size() < max_idle) {
                idle.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }

    HttpOptions options;
    CURLSH* share = nullptr;
    mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

private:
    std::size_t max_idle;
    mutable std::mutex idle_mutex;
    mutable std::vector<CURLM*> idle;
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<const HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<const HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

HttpResult<HttpClient> HttpClient::build(const HttpOptions& options) {
    global_init();
    auto shared = std::make_shared<Shared>(options);
    shared->share = curl_share_init();
    if (!shared->share) return std::unexpected(HttpError(HttpError::Kind::Builder, {}));
    bool ok = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, share_lock) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, share_unlock) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) return std::unexpected(HttpError(HttpError::Kind::Builder, {}));
    return HttpClient(std::move(shared));
}

HttpClient HttpClient::fallback() {
    global_init();
    return HttpClient(std::make_shared<Shared>(HttpOptions{}));
}

const HttpOptions& HttpClient::options() const { return shared_->options; }

// ---- One transfer --------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* easy = nullptr;
    const HttpOptions* options = nullptr;
    const HttpClient::HeadFn* on_head = nullptr;
    const HttpClient::ChunkFn* on_chunk = nullptr;
    std::string request_url;

    HttpHead head;              // the response being read
    bool head_done = false;     // the final response's head has been handed over
    bool redirected = false;    // a redirect response was seen
    bool stopped = false;       // a callback asked to stop
    bool same_origin = false;   // redirects may not leave the request's origin
    bool refused_redirect = false;
    Clock::time_point last_activity = Clock::now();
};

// The absolute URL the redirect in `head` points to (its Location resolved against the
// current URL), if it can be read.
std::optional<std::string> redirect_target(const Transfer& t) {
    char* current = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) return std::nullopt;
    auto location = t.head.header("Location");
    if (!location) return std::nullopt;
    CURLU* to = curl_url();
    std::optional<std::string> target;
    char* text = nullptr;
    if (to && curl_url_set(to, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(to, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK &&  // relative to the current URL
        curl_url_get(to, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
        target = text;
    }
    curl_free(text);
    curl_url_cleanup(to);
    return target;
}

// Whether `target` stays on the origin of the original request.
bool same_origin_target(const Transfer& t, const std::string& target) {
    CURLU* from = curl_url();
    CURLU* to = curl_url();
    bool same = from && to && curl_url_set(from, CURLUPART_URL, t.request_url.c_str(), 0) == CURLUE_OK &&
                curl_url_set(to, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK;
    for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        if (!same) break;
        char* a = nullptr;
        char* b = nullptr;
        const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
        same = curl_url_get(from, part, &a, flags) == CURLUE_OK && curl_url_get(to, part, &b, flags) == CURLUE_OK &&
               iequals(a, b);
        curl_free(a);
        curl_free(b);
    }
    curl_url_cleanup(from);
    curl_url_cleanup(to);
    return same;
}

bool is_followed_redirect(const HttpHead& head) {
    switch (head.status) {
        case 301: case 302: case 303: case 307: case 308: return head.header("Location").has_value();
        default: return false;
    }
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_activity = Clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (the first, a 1xx, or the target of a redirect).
        t.head = HttpHead{};
        auto rest = line.substr(std::min(line.find(' '), line.size()));
        rest = trim(rest);
        auto sp = rest.find(' ');
        auto code = rest.substr(0, sp);
        unsigned value = 0;
        for (char c : code) {
            if (c < '0' || c > '9') break;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        t.head.status = static_cast<std::uint16_t>(std::min(value, 999u));
        if (sp != std::string_view::npos) t.head.reason = std::string(trim(rest.substr(sp + 1)));
        return n;
    }
    if (trim(line).empty()) {
        if (t.head.status >= 100 && t.head.status < 200) return n;  // interim answer
        if (t.options->max_redirects > 0 && is_followed_redirect(t.head)) {
            // A redirect is never followed to plain http on another machine: what comes back
            // (manifests, hashes, tokens) would cross the network unprotected.
            const auto target = redirect_target(t);
            if (!target || is_remote_plain_http(*target) || (t.same_origin && !same_origin_target(t, *target))) {
                t.refused_redirect = true;
                return 0;
            }
            t.redirected = true;
            return n;
        }
        t.head_done = true;
        t.head.url = t.request_url;
        if (t.redirected) {
            char* effective = nullptr;
            if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
                t.head.url = effective;
        }
        if (t.on_head && *t.on_head && !(*t.on_head)(t.head)) {
            t.stopped = true;
            return 0;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t.head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_activity = Clock::now();
    if (t.stopped) return 0;
    if (t.on_chunk && *t.on_chunk && !(*t.on_chunk)(std::string_view(data, n))) {
        t.stopped = true;
        return 0;
    }
    return n;
}

HttpError map_error(CURLcode code, const Transfer& t, const std::string& url) {
    using K = HttpError::Kind;
    switch (code) {
        case CURLE_TOO_MANY_REDIRECTS: return HttpError(K::Redirect, url);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError(t.redirected ? K::Redirect : K::Builder, url);
        case CURLE_BAD_CONTENT_ENCODING: return HttpError(K::Decode, url);
        default: break;
    }
    HttpError e(t.head_done ? K::Body : K::Request, url);
    if (code == CURLE_OPERATION_TIMEDOUT) e.set_timeout();
    return e;
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Checks what the URL parser can tell before anything is sent: a URL that does not parse
// fails without naming it; one with another scheme than http or https names it.
std::optional<HttpError> check_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return HttpError(HttpError::Kind::Builder, {});
    std::optional<HttpError> result;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        result = HttpError(HttpError::Kind::Builder, {});
    } else {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme ||
            (!iequals(scheme, "http") && !iequals(scheme, "https"))) {
            result = HttpError(HttpError::Kind::Builder, url);
        }
        curl_free(scheme);
    }
    curl_url_cleanup(u);
    return result;
}

// A multi handle of the pool, held by one request on its thread. It lets go of the
// request's easy handle before that is freed, so a pooled handle never refers to a freed
// one. A transfer cut short (cancelled, stopped by a callback, failed or timed out) leaves
// nothing behind: libcurl closes a connection whose transfer is removed or fails part-way
// instead of keeping it, so the handle is as good as new. Only a handle on which libcurl
// itself reported a failure is closed instead of given back.
class PooledMulti {
public:
    explicit PooledMulti(const HttpClient::Shared& pool) : pool_(pool), multi_(pool.take()) {}
    PooledMulti(const PooledMulti&) = delete;
    PooledMulti& operator=(const PooledMulti&) = delete;
    ~PooledMulti() {
        detach();
        if (!multi_) return;
        if (broken_) {
            curl_multi_cleanup(multi_);
        } else {
            pool_.give_back(multi_);
        }
    }

    [[nodiscard]] CURLM* get() const { return multi_; }
    [[nodiscard]] bool attach(CURL* easy) {
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
        easy_ = easy;
        return true;
    }
    void detach() {
        if (!easy_) return;
        if (curl_multi_remove_handle(multi_, easy_) != CURLM_OK) broken_ = true;
        easy_ = nullptr;
    }
    void set_broken() { broken_ = true; }

private:
    const HttpClient::Shared& pool_;
    CURLM* multi_;
    CURL* easy_ = nullptr;
    bool broken_ = false;
};

}  // namespace

HttpResult<HttpStreamEnd> HttpClient::stream(const HttpRequest& request, const HeadFn& on_head,
                                             const ChunkFn& on_chunk, std::stop_token stop) const {
    using K = HttpError::Kind;
    const HttpOptions& opt = shared_->options;
    if (auto bad = check_url(request.url)) return std::unexpected(std::move(*bad));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpError(K::Builder, request.url));
    // Declared after the easy handle, so that it lets go of it before the handle is freed.
    PooledMulti multi(*shared_);
    if (!multi.get()) return std::unexpected(HttpError(K::Builder, request.url));

    Transfer t;
    t.easy = easy.get();
    t.options = &opt;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    t.request_url = request.url;
    t.same_origin = request.same_origin_redirects;

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) -> bool {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    bool ok = true;
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            return std::unexpected(HttpError(K::Builder, request.url));
        }
        ok = ok && add_header(name + ": " + value);
    }
    if (request.body) ok = ok && add_header("Expect:");
    if (!ok) return std::unexpected(HttpError(K::Builder, request.url));

    CURL* e = easy.get();
    auto set = [&](auto option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    set(CURLOPT_URL, request.url.c_str());
    if (shared_->share) set(CURLOPT_SHARE, shared_->share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, opt.max_redirects > 0 ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, opt.max_redirects);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_BUFFERSIZE, 128L * 1024L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_HEADERFUNCTION, on_header_line);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &t);
    if (headers) set(CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        set(CURLOPT_POST, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(CURLOPT_POSTFIELDS, request.body->data());
    }
    if (!ok || !multi.attach(e)) return std::unexpected(HttpError(K::Builder, request.url));

    // The loop below waits on the transfer's sockets; a stop request wakes it at once, and
    // the wait is never longer than what is left of the read time-out.
    bool cancelled = false;
    bool idle_timeout = false;
    std::optional<CURLcode> done;
    {
        CURLM* m = multi.get();
        std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
        t.last_activity = Clock::now();
        for (;;) {
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                multi.set_broken();
                done = CURLE_OUT_OF_MEMORY;
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
                if (msg->msg == CURLMSG_DONE) done = msg->data.result;
            }
            if (done || t.stopped) break;
            if (stop.stop_requested()) {
                cancelled = true;
                break;
            }
            const auto idle = Clock::now() - t.last_activity;
            if (idle >= opt.read_timeout) {
                idle_timeout = true;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opt.read_timeout - idle).count() + 1;
            const int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
            if (curl_multi_poll(m, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
                multi.set_broken();
                done = CURLE_OUT_OF_MEMORY;
                break;
            }
        }
    }
    multi.detach();

    std::string url = request.url;
    if (t.redirected) {
        char* effective = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) url = effective;
    }
    if (t.refused_redirect) return std::unexpected(HttpError(K::Redirect, url));
    if (t.stopped) return HttpStreamEnd{std::move(t.head), true};
    if (cancelled) return std::unexpected(HttpError(K::Cancelled, url));
    if (idle_timeout) return std::unexpected(HttpError(t.head_done ? K::Body : K::Request, url).set_timeout());
    if (done && *done == CURLE_OK) {
        if (!t.head_done) return std::unexpected(HttpError(K::Request, url));
        return HttpStreamEnd{std::move(t.head), false};
    }
    return std::unexpected(map_error(done.value_or(CURLE_RECV_ERROR), t, url));
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
    HttpResponse response;
    bool too_long = false;
    const std::size_t limit = shared_->options.max_body;
    auto end = stream(
        request, [](const HttpHead&) { return true; },
        [&](std::string_view chunk) {
            if (response.body.size() + chunk.size() > limit) {
                too_long = true;
                return false;
            }
            response.body.append(chunk);
            return true;
        },
        std::move(stop));
    if (!end) return std::unexpected(std::move(end.error()));
    if (too_long) {
        return std::unexpected(HttpError(HttpError::Kind::Body, end->head.url.empty() ? request.url : end->head.url));
    }
    response.head = std::move(end->head);
    if (response.head.url.empty()) response.head.url = request.url;
    return response;
}

}  // namespace zlvpack_sync
