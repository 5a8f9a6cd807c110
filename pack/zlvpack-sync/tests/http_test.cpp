// The shared HTTP client against a real server on 127.0.0.1: its one-line failure texts,
// time-outs, cancellation, streaming, and connection reuse from one thread and many.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/content_server.hpp"
#include "zlvpack-sync/http.hpp"
#include "zlvpack-sync/lib.hpp"

using namespace std::chrono_literals;
using zlv::testing::client_options;
using zlv::testing::ContentServer;
using zlv::testing::Fault;
using zlvpack_sync::HttpClient;
using zlvpack_sync::HttpError;
using zlvpack_sync::HttpOptions;
using zlvpack_sync::HttpRequest;

namespace {

// A listening socket that accepts connections and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Returns once the server has seen a request of `key`, so that what the test does next
// lands while that request is in progress.
void wait_until_requested(const ContentServer& server, std::string_view key) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server.requests_for(key).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace

TEST(HttpClient, ReadsWholeBodiesAndReusesConnections) {
    ContentServer server;
    server.put("a.txt", "hello");
    server.put("b.txt", std::string(300000, 'b'));
    auto client = zlvpack_sync::http_client(client_options());
    for (int i = 0; i < 3; ++i) {
        auto res = client.send(HttpRequest::get(server.url("a.txt")));
        ASSERT_TRUE(res) << res.error().display();
        EXPECT_EQ(res->head.status, 200);
        EXPECT_EQ(res->body, "hello");
        EXPECT_TRUE(res->head.error_for_status());
    }
    // A copy of the client shares the pool.
    HttpClient copy = client;
    auto big = copy.send(HttpRequest::get(server.url("b.txt")));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body.size(), 300000u);
    auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    for (const auto& r : log) EXPECT_EQ(r.remote_port, log[0].remote_port) << "a new connection was opened";
}

// Connections stay with the client, not with the thread that opened them: a command on a
// short-lived thread reuses what the one before it left open.
TEST(HttpClient, ThreadsThatEndLeaveTheirConnectionsForTheNext) {
    ContentServer server;
    server.set_keep_alive_max_count(1000);
    server.put("a.txt", "hello");
    auto client = zlvpack_sync::http_client(client_options());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(HttpRequest::get(server.url("a.txt"))));
    for (int t = 0; t < 4; ++t) {
        std::thread([&] {
            for (int i = 0; i < 2; ++i) {
                auto res = client.send(HttpRequest::get(server.url("a.txt")));
                ASSERT_TRUE(res) << res.error().display();
                EXPECT_EQ(res->body, "hello");
            }
        }).join();
    }
    auto log = server.requests();
    ASSERT_EQ(log.size(), 11u);
    for (const auto& r : log) EXPECT_EQ(r.remote_port, log[0].remote_port) << "a new connection was opened";
}

// The range workers of a sync and a command running meanwhile use one client at once: each
// request has a connection to itself, and the connections of finished requests are reused,
// so the server never sees more connections than requests could run at once.
TEST(HttpClient, ConcurrentRequestsEachHaveTheirOwnConnection) {
    constexpr int kThreads = 6;
    constexpr int kRequests = 40;
    ContentServer server;
    server.set_keep_alive_max_count(1000);
    // Distinct bodies of several sizes, so that a body crossing over from another request
    // or a connection left mid-answer would show.
    auto body_of = [](int t, int k) {
        std::string body(static_cast<std::size_t>(1000 + k * 70000 + t * 13), '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + t * 5 + k) % 26);
        return body;
    };
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < 4; ++k) server.put(fmt::format("t{}/{}", t, k), body_of(t, k));
    }
    auto client = zlvpack_sync::http_client(client_options());

    std::vector<std::string> failures(kThreads);  // each thread's first wrong answer
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRequests; ++i) {
                    const int k = i % 4;
                    auto res = client.send(HttpRequest::get(server.url(fmt::format("t{}/{}", t, k))));
                    if (failures[t].empty() && (!res || res->head.status != 200 || res->body != body_of(t, k))) {
                        failures[t] = fmt::format("thread {} request {}: {}", t, i,
                                                  res ? res->head.status_line() : res.error().display());
                    }
                }
            });
        }
    }
    for (const auto& f : failures) EXPECT_EQ(f, "");
    auto log = server.requests();
    ASSERT_EQ(log.size(), std::size_t{kThreads * kRequests});
    std::set<int> ports;
    for (const auto& r : log) ports.insert(r.remote_port);
    EXPECT_LE(ports.size(), std::size_t{kThreads});
}

namespace {

// Holds every caller of arrive() until `count` have arrived (or a minute has passed), so that
// that many requests are surely open at once.
class Rendezvous {
public:
    explicit Rendezvous(int count) : left_(count) {}
    bool arrive() {
        std::unique_lock lock(mutex_);
        if (--left_ == 0) all_.notify_all();
        return all_.wait_for(lock, std::chrono::seconds(60), [&] { return left_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int left_;
};

// Six requests held open together through `client`; the client ports the server saw.
std::set<int> six_at_once(const HttpClient& client, ContentServer& server) {
    constexpr int kThreads = 6;
    server.clear_log();
    Rendezvous together(kThreads);
    std::atomic<int> met{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                auto meet = [&](const zlvpack_sync::HttpHead&) {
                    if (together.arrive()) ++met;
                    return true;
                };
                auto end =
                    client.stream(HttpRequest::get(server.url("a.txt")), meet, [](std::string_view) { return true; });
                EXPECT_TRUE(end && !end->stopped);
            });
        }
    }
    EXPECT_EQ(met, kThreads) << "the requests never were open at the same time";
    std::set<int> ports;
    for (const auto& r : server.requests()) ports.insert(r.remote_port);
    return ports;
}

}  // namespace

// After a burst of concurrent requests the client keeps only as many idle connections as its
// options allow, and reuses those.
TEST(HttpClient, IdleConnectionsBeyondTheLimitAreClosed) {
    ContentServer server;
    server.set_keep_alive_max_count(1000);
    server.put("a.txt", "hello");
    auto options = client_options();
    options.max_idle_connections = 2;
    auto client = zlvpack_sync::http_client(options);

    const auto first = six_at_once(client, server);
    EXPECT_EQ(first.size(), 6u);
    const auto second = six_at_once(client, server);
    EXPECT_EQ(second.size(), 6u);
    std::size_t reused = 0;
    for (int port : second) reused += first.count(port);
    EXPECT_LE(reused, 2u);
    EXPECT_GE(reused, 1u) << "no idle connection was kept";
}

// A transfer cut short by the caller, a callback, the server or the read time-out leaves the
// client's next request on the same thread unharmed: it gets its own body on a fresh
// connection, and the connection after that is reused as usual.
TEST(HttpClient, TransfersCutShortLeaveTheNextRequestUnharmed) {
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const auto keep = [](std::string_view) { return true; };
    const auto any_head = [](const zlvpack_sync::HttpHead&) { return true; };

    struct Case {
        std::string name;
        std::vector<Fault> faults;  // for "vol"
        std::optional<std::chrono::milliseconds> read_timeout;  // else the tests' usual one
        std::string outcome;  // "cancelled", "stopped", or the error's text with "{vol}" for its URL
        // Runs the request to cut short.
        std::function<std::string(const HttpClient&, ContentServer&)> run;
    };
    auto outcome = [](const zlvpack_sync::HttpResult<zlvpack_sync::HttpStreamEnd>& end) -> std::string {
        if (!end) return end.error().kind() == HttpError::Kind::Cancelled ? "cancelled" : end.error().display();
        return end->stopped ? "stopped" : "completed";
    };
    const Case cases[] = {
        {"cancelled in the body", {Fault::stall_body(64 * 1024, 60s)}, {}, "cancelled",
         [&](const HttpClient& client, ContentServer& server) {
             std::stop_source stop;
             auto cancel = [&](std::string_view) {
                 stop.request_stop();
                 return true;
             };
             return outcome(client.stream(HttpRequest::get(server.url("vol")), any_head, cancel, stop.get_token()));
         }},
        {"cancelled before the head", {Fault::stall_head(60s)}, {}, "cancelled",
         [&](const HttpClient& client, ContentServer& server) {
             std::stop_source stop;
             std::jthread canceller([&](std::stop_token) {
                 wait_until_requested(server, "vol");
                 stop.request_stop();
             });
             return outcome(client.stream(HttpRequest::get(server.url("vol")), any_head, keep, stop.get_token()));
         }},
        {"stopped by the body callback", {}, {}, "stopped",
         [&](const HttpClient& client, ContentServer& server) {
             return outcome(client.stream(HttpRequest::get(server.url("vol")), any_head,
                                          [](std::string_view) { return false; }));
         }},
        {"stopped by the head callback", {}, {}, "stopped",
         [&](const HttpClient& client, ContentServer& server) {
             return outcome(client.stream(HttpRequest::get(server.url("vol")),
                                          [](const zlvpack_sync::HttpHead&) { return false; }, keep));
         }},
        {"dropped by the server", {Fault::close_after(5000)}, {}, "request or response body error for url ({vol})",
         [&](const HttpClient& client, ContentServer& server) {
             return outcome(client.stream(HttpRequest::get(server.url("vol")), any_head, keep));
         }},
        {"timed out in the body", {Fault::stall_body(5000, 60s)}, 3s, "request or response body error for url ({vol})",
         [&](const HttpClient& client, ContentServer& server) {
             return outcome(client.stream(HttpRequest::get(server.url("vol")), any_head, keep));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContentServer server;
        server.put("vol", data);
        server.put("next", "the next body");
        server.script("vol", c.faults);
        auto client = zlvpack_sync::http_client(c.read_timeout ? client_options(*c.read_timeout) : client_options());

        auto want = c.outcome;
        if (auto at = want.find("{vol}"); at != std::string::npos) want.replace(at, 5, server.url("vol"));
        EXPECT_EQ(c.run(client, server), want);
        const auto cut = server.requests_for("vol");
        ASSERT_EQ(cut.size(), 1u);

        for (int i = 0; i < 2; ++i) {
            auto next = client.send(HttpRequest::get(server.url("next")));
            ASSERT_TRUE(next) << next.error().display();
            EXPECT_EQ(next->head.status, 200);
            EXPECT_EQ(next->body, "the next body");
        }
        const auto after = server.requests_for("next");
        ASSERT_EQ(after.size(), 2u);
        EXPECT_NE(after[0].remote_port, cut[0].remote_port) << "the connection of the cut transfer was kept";
        EXPECT_EQ(after[1].remote_port, after[0].remote_port) << "the connection after it was not reused";
    }
}

TEST(HttpClient, FailurePhrases) {
    ContentServer server;
    server.put("gone", "x");
    server.always("gone", Fault::with_status(404));
    server.put("busy", "x");
    server.always("busy", Fault::with_status(503));
    server.put("odd", "x");
    server.always("odd", Fault::with_status(599));
    SilentServer silent;
    // Long enough for a slow answer on a loaded machine; only the silent server reaches it.
    auto client = zlvpack_sync::http_client(client_options(3s));

    struct Case {
        std::string url;
        std::string text;
    };
    const Case cases[] = {
        {server.url("gone"), "HTTP status client error (404 Not Found) for url (" + server.url("gone") + ")"},
        {server.url("busy"), "HTTP status server error (503 Service Unavailable) for url (" + server.url("busy") + ")"},
        // A code without a standard phrase shows the server's own.
        {server.url("odd"), "HTTP status server error (599 Internal Server Error) for url (" + server.url("odd") + ")"},
        // Nothing listens on port 1 of the loopback address.
        {"http://127.0.0.1:1/x", "error sending request for url (http://127.0.0.1:1/x)"},
        {silent.url(), "error sending request for url (" + silent.url() + ")"},
        {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
        {"not a url", "builder error"},
        // Credentials written into a URL never reach a text.
        {"http://ada:secret@127.0.0.1:1/x", "error sending request for url (http://***@127.0.0.1:1/x)"},
    };
    for (const auto& c : cases) {
        auto res = client.send(HttpRequest::get(c.url));
        std::string text = res ? "" : res.error().display();
        if (res) {
            auto status = res->head.error_for_status();
            ASSERT_FALSE(status) << c.url;
            text = status.error().display();
        }
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(zlvpack_sync::SyncError::from(res ? res->head.error_for_status().error() : res.error()).display(),
                  "network: " + c.text);
    }
    EXPECT_EQ(HttpError::decode().display(), "error decoding response body");
}

// A redirect is followed on loopback, but never to plain http on another machine: it is
// refused before any connection is made, so the text names the URL that redirected.
TEST(HttpClient, RedirectsToRemotePlainHttpAreRefused) {
    ContentServer server;
    server.put("a.txt", "hello");
    const std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
    struct Case {
        std::string key;
        std::string location;
        std::string outcome;  // the body, or the failure text
    };
    const Case cases[] = {
        {"relative", "/a.txt", "hello"},
        {"loopback", server.url("a.txt"), "hello"},
        {"named", "http://content.orvik.invalid/a.txt", "error following redirect for url (" + server.url("named") + ")"},
        {"address", "http://192.0.2.1:" + port + "/a.txt",
         "error following redirect for url (" + server.url("address") + ")"},
        {"uppercase", "HTTP://Content.Orvik.Invalid/a.txt",
         "error following redirect for url (" + server.url("uppercase") + ")"},
    };
    auto client = zlvpack_sync::http_client(client_options());
    for (const auto& c : cases) {
        server.redirect(c.key, c.location);
        server.clear_log();
        auto res = client.send(HttpRequest::get(server.url(c.key)));
        EXPECT_EQ(res ? res->body : res.error().display(), c.outcome) << c.key;
        if (!res) {
            ASSERT_EQ(server.requests().size(), 1u) << c.key;
            EXPECT_EQ(server.requests()[0].path, "/" + c.key);
        }
    }
}

TEST(HttpClient, ReadTimeoutBeforeAndDuringTheBody) {
    ContentServer server;
    server.put("slow", std::string(100000, 's'));
    auto client = zlvpack_sync::http_client(client_options(3s));

    // The stalls outlast the time-out by far (and end when the server stops).
    server.script("slow", {Fault::stall_head(60s)});
    auto t0 = std::chrono::steady_clock::now();
    auto head = client.send(HttpRequest::get(server.url("slow")));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().display(), "error sending request for url (" + server.url("slow") + ")");
    EXPECT_TRUE(head.error().is_timeout());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

    server.script("slow", {Fault::stall_body(1000, 60s)});
    auto body = client.send(HttpRequest::get(server.url("slow")));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().display(), "request or response body error for url (" + server.url("slow") + ")");

    // A connection dropped in the middle of the body is a body error as well.
    server.script("slow", {Fault::close_after(5000)});
    auto dropped = client.send(HttpRequest::get(server.url("slow")));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().display(), "request or response body error for url (" + server.url("slow") + ")");

    // Data that keeps arriving never times out, however long the whole transfer takes.
    auto ok = client.send(HttpRequest::get(server.url("slow")));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->body.size(), 100000u);
}

TEST(HttpClient, StopTokenCancelsAtOnce) {
    ContentServer server;
    server.put("slow", "abc");
    server.always("slow", Fault::stall_head(60s));
    HttpOptions o;  // the real 30 s read time-out
    auto client = zlvpack_sync::http_client(o);
    std::stop_source stop;
    std::jthread canceller([&] {
        wait_until_requested(server, "slow");
        stop.request_stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto res = client.send(HttpRequest::get(server.url("slow")), stop.get_token());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), HttpError::Kind::Cancelled);
    // Well below both the stall and the read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST(HttpClient, StreamsChunksAndStopsOnRequest) {
    ContentServer server;
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    server.put("vol", data);
    auto client = zlvpack_sync::http_client(client_options());

    std::string got;
    int chunks = 0;
    auto req = HttpRequest::get(server.url("vol")).header("Range", "bytes=100-200099");
    auto end = client.stream(
        req, [](const zlvpack_sync::HttpHead& h) { return h.status == 206; },
        [&](std::string_view c) {
            got.append(c);
            ++chunks;
            return true;
        });
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_FALSE(end->stopped);
    EXPECT_EQ(end->head.status_line(), "206 Partial Content");
    EXPECT_EQ(end->head.header("content-range"), "bytes 100-200099/1048576");
    EXPECT_EQ(got, data.substr(100, 200000));
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(server.requests().back().range, "bytes=100-200099");

    // A callback that says stop ends the transfer without an error.
    std::size_t seen = 0;
    auto stopped = client.stream(
        HttpRequest::get(server.url("vol")), [](const auto&) { return true; },
        [&](std::string_view c) {
            seen += c.size();
            return false;
        });
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->stopped);
    EXPECT_LT(seen, data.size());

    // Stopping at the head delivers no body.
    bool body = false;
    auto at_head = client.stream(
        HttpRequest::get(server.url("vol")), [](const auto&) { return false; },
        [&](std::string_view) { return body = true; });
    ASSERT_TRUE(at_head);
    EXPECT_TRUE(at_head->stopped);
    EXPECT_FALSE(body);
}

TEST(HttpClient, BodiesReadWholeAreCapped) {
    ContentServer server;
    server.put("big", std::string(5000, 'x'));
    auto o = client_options();
    o.max_body = 4096;
    auto client = zlvpack_sync::http_client(o);
    auto res = client.send(HttpRequest::get(server.url("big")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().display(), "request or response body error for url (" + server.url("big") + ")");
}
