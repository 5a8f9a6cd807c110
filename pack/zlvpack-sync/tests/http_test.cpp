// The shared HTTP client against a real server on 127.0.0.1: its one-line failure texts,
// time-outs, cancellation, streaming and connection reuse.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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

TEST(HttpClient, FailurePhrases) {
    ContentServer server;
    server.put("gone", "x");
    server.always("gone", Fault::with_status(404));
    server.put("busy", "x");
    server.always("busy", Fault::with_status(503));
    server.put("odd", "x");
    server.always("odd", Fault::with_status(599));
    SilentServer silent;
    auto client = zlvpack_sync::http_client(client_options(250ms));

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
    auto client = zlvpack_sync::http_client(client_options(250ms));

    server.script("slow", {Fault::stall_head(2s)});
    auto t0 = std::chrono::steady_clock::now();
    auto head = client.send(HttpRequest::get(server.url("slow")));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().display(), "error sending request for url (" + server.url("slow") + ")");
    EXPECT_TRUE(head.error().is_timeout());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    server.script("slow", {Fault::stall_body(1000, 2s)});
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
    server.always("slow", Fault::stall_head(5s));
    HttpOptions o;  // the real 30 s read time-out
    auto client = zlvpack_sync::http_client(o);
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto res = client.send(HttpRequest::get(server.url("slow")), stop.get_token());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), HttpError::Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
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
