#pragma once
// An in-process content server on 127.0.0.1 (ephemeral port) for tests: it serves objects
// from memory under "/<key>", answers a single byte range with 206 and Content-Range, logs
// every request, and misbehaves on demand through per-key fault scripts.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zlvpack-sync/http.hpp"

namespace httplib {
class Server;
}

namespace zlv::testing {

// How one answer goes wrong.
struct Fault {
    enum class Kind : std::uint8_t {
        None,         // served normally
        Status,       // answers `status` with a short text body
        IgnoreRange,  // 200 with the whole object, whatever range was asked
        CloseAfter,   // announces the full length, sends `bytes` bytes, drops the connection
        Short,        // a well-formed answer with only the first `bytes` bytes of what was asked
        Extra,        // what was asked and then `bytes` bytes more (the length says so)
        StallHead,    // sends nothing for `delay`, then answers normally
        StallBody,    // sends the head and `bytes` bytes, waits `delay`, then the rest
        Garbage,      // the right length, every byte changed
        Corrupt,      // one byte changed: the object's byte at offset `bytes`, when it is sent
        FromStart,    // a 206 with as many bytes as asked, but taken from the object's start
    };

    Kind kind = Kind::None;
    int status = 0;
    std::size_t bytes = 0;
    std::chrono::milliseconds delay{0};

    static Fault none() { return {}; }
    static Fault with_status(int code) { return {Kind::Status, code, 0, {}}; }
    static Fault ignore_range() { return {Kind::IgnoreRange, 0, 0, {}}; }
    static Fault close_after(std::size_t n) { return {Kind::CloseAfter, 0, n, {}}; }
    static Fault short_body(std::size_t n) { return {Kind::Short, 0, n, {}}; }
    static Fault extra(std::size_t n) { return {Kind::Extra, 0, n, {}}; }
    static Fault stall_head(std::chrono::milliseconds d) { return {Kind::StallHead, 0, 0, d}; }
    static Fault stall_body(std::size_t after, std::chrono::milliseconds d) { return {Kind::StallBody, 0, after, d}; }
    static Fault garbage() { return {Kind::Garbage, 0, 0, {}}; }
    static Fault corrupt_at(std::size_t object_offset) { return {Kind::Corrupt, 0, object_offset, {}}; }
    static Fault from_start() { return {Kind::FromStart, 0, 0, {}}; }
};

class ContentServer {
public:
    struct Request {
        std::string path;                  // "/builds/b1/manifest.json"
        std::optional<std::string> range;  // the Range header as sent
        int status = 0;                    // the status answered
        int remote_port = 0;               // the client's port: equal ports mean a reused connection
    };

    ContentServer();
    ~ContentServer();
    ContentServer(const ContentServer&) = delete;
    ContentServer& operator=(const ContentServer&) = delete;

    // "http://127.0.0.1:<port>", without a trailing slash.
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::string url(std::string_view key) const { return base_url() + "/" + std::string(key); }

    void put(std::string key, std::string bytes);
    void remove(const std::string& key);
    // The next requests of `key` get these faults, one each, in order; later ones are served
    // as the standing fault says.
    void script(const std::string& key, std::vector<Fault> faults);
    // Every request of `key` that no script covers gets this fault.
    void always(const std::string& key, Fault fault);
    void clear_faults(const std::string& key);
    // Every request of `key` is answered 302 with this Location.
    void redirect(const std::string& key, std::string location);
    // Every answer waits this long before its head, so that overlapping requests overlap.
    void set_answer_delay(std::chrono::milliseconds delay);
    // How many requests one connection serves before the server closes it (5 unless set);
    // set it before the first request.
    void set_keep_alive_max_count(std::size_t count);

    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::vector<Request> requests_for(std::string_view key) const;
    // The most requests that were being answered at the same time.
    [[nodiscard]] std::size_t max_concurrent() const;
    void clear_log();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// HTTP client options for talking to a test server: time-outs that only a broken server or
// client reaches, not a loaded machine (an answer may wait seconds for one of the server's
// threads while they hold idle connections), yet below the real ones; the time-out tests pass
// a short read time-out.
inline zlvpack_sync::HttpOptions client_options(std::chrono::milliseconds read_timeout = std::chrono::seconds(20)) {
    zlvpack_sync::HttpOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.read_timeout = read_timeout;
    return o;
}

}  // namespace zlv::testing
