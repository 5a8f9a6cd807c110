/*
 * Serves in-memory objects over HTTP on loopback for tests, with a shared State holding the
 * objects, per-key fault scripts, standing faults, redirects and a request log under one mutex.
 * Each GET looks up its key, its fault and the answer delay under the lock, then answers a status,
 * a redirect, a 404 or the object, optionally sliced by a single Range header. Object bodies are
 * streamed through a content provider that applies the fault byte by byte or by cutting, padding
 * or stalling the stream. The handler and each provider hold the State by shared pointer, and
 * `in_flight` counts answers from the lock until their body is done.
 */
#include "testing/content_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace zlv::testing {

struct ContentServer::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // Objects are held by shared pointer so an answer being streamed keeps its bytes even if put
    // or remove replaces the entry meanwhile.
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> objects;
    // Per-key queues consumed one fault per request before the standing fault applies.
    std::map<std::string, std::deque<Fault>, std::less<>> scripts;
    std::map<std::string, Fault, std::less<>> standing;
    std::map<std::string, std::string, std::less<>> redirects;  // key -> Location
    std::chrono::milliseconds answer_delay{0};
    std::vector<Request> log;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;

    // Waits `d` or until the server stops; false when it stops.
    bool sleep(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        // wait_for with a predicate returns the predicate's value, so this is false exactly when
        // `stopping` was set, whether before or during the wait.
        return !wake.wait_for(lock, d, [&] { return stopping; });
    }
    // Must run once per counted request: from `plain`, from the empty-body branch, or from the
    // content provider's release callback.
    void finished() {
        std::lock_guard lock(mutex);
        --in_flight;
    }
};

namespace {

// "bytes=a-b" or "bytes=a-", within an object of `size` bytes; the inclusive end is
// clamped to the object. None for anything else (several ranges, suffix ranges, junk).
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view h, std::size_t size) {
    // Returns the offset and length; e.g. for size 10, "bytes=2-5" gives {2,4}, "bytes=2-" and
    // "bytes=2-100" give {2,8}, and "bytes=-3" fails on the empty first number.
    if (!h.starts_with("bytes=")) return std::nullopt;
    h.remove_prefix(6);
    auto dash = h.find('-');
    if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return std::nullopt;
    auto first_text = h.substr(0, dash);
    auto last_text = h.substr(dash + 1);
    std::size_t first = 0, last = size == 0 ? 0 : size - 1;
    auto r1 = std::from_chars(first_text.data(), first_text.data() + first_text.size(), first);
    if (first_text.empty() || r1.ec != std::errc() || r1.ptr != first_text.data() + first_text.size()) return std::nullopt;
    if (!last_text.empty()) {
        auto r2 = std::from_chars(last_text.data(), last_text.data() + last_text.size(), last);
        if (r2.ec != std::errc() || r2.ptr != last_text.data() + last_text.size()) return std::nullopt;
        last = std::min(last, size == 0 ? 0 : size - 1);
    }
    // Rejects starts past the end and reversed ranges; with size 0 every range fails here, so an
    // empty object answers 416.
    if (first >= size || last < first) return std::nullopt;
    return std::pair{first, last - first + 1};
}

}  // namespace

ContentServer::ContentServer() : state_(std::make_shared<State>()), server_(std::make_unique<httplib::Server>()) {
    auto state = state_;
    // Enough for six downloads and the idle connections a client keeps; few enough that
    // stopping the server stays quick.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Idle connections are closed after 2 seconds.
    server_->set_keep_alive_timeout(2);
    // Headers and body go out in separate writes; without this, delayed acknowledgements
    // hold every answer on a reused connection for 40 ms.
    server_->set_tcp_nodelay(true);
    // The ".*" pattern routes every GET path to this one handler.
    server_->Get(".*", [state](const httplib::Request& req, httplib::Response& res) {
        // The server answers ranges itself; keep the library from slicing the body again.
        const_cast<httplib::Request&>(req).ranges.clear();

        // Drops the leading slash; the bare path "/" gives an empty key.
        std::string key = req.path.size() > 1 ? req.path.substr(1) : std::string();
        Request entry;
        entry.path = req.path;
        if (req.has_header("Range")) entry.range = req.get_header_value("Range");
        entry.remote_port = req.remote_port;

        std::shared_ptr<const std::string> object;
        std::optional<std::string> location;
        Fault fault;
        std::chrono::milliseconds delay{};
        std::size_t log_index = 0;
        {
            std::lock_guard lock(state->mutex);
            ++state->in_flight;
            state->max_in_flight = std::max(state->max_in_flight, state->in_flight);
            if (auto it = state->objects.find(key); it != state->objects.end()) object = it->second;
            if (auto it = state->redirects.find(key); it != state->redirects.end()) location = it->second;
            // A scripted fault is consumed and takes precedence; the standing fault is used only
            // once the script is empty, e.g. script {500} with always(short 3) answers 500 first,
            // then a short body.
            if (auto it = state->scripts.find(key); it != state->scripts.end() && !it->second.empty()) {
                fault = it->second.front();
                it->second.pop_front();
            } else if (auto st = state->standing.find(key); st != state->standing.end()) {
                fault = st->second;
            }
            delay = state->answer_delay;
            // The entry is logged now with status 0; the index lets set_status fill in the status
            // afterwards.
            log_index = state->log.size();
            state->log.push_back(entry);
        }
        auto set_status = [&](int status) {
            res.status = status;
            std::lock_guard lock(state->mutex);
            state->log[log_index].status = status;
        };
        // Answers whose bodies are not streamed end here.
        auto plain = [&](int status, std::string body) {
            set_status(status);
            res.set_content(std::move(body), "text/plain");
            state->finished();
        };

        // Precedence: global delay, head stall, forced status, redirect, missing object; so a
        // Status fault answers even for a redirected or absent key. Both sleeps answer 503 at once
        // when the server stops.
        if (delay.count() > 0 && !state->sleep(delay)) return plain(503, "stopping");
        if (fault.kind == Fault::Kind::StallHead && !state->sleep(fault.delay)) return plain(503, "stopping");
        if (fault.kind == Fault::Kind::Status) return plain(fault.status, "status " + std::to_string(fault.status));
        if (location) {
            res.set_header("Location", *location);
            return plain(302, "moved");
        }
        if (!object) return plain(404, "no such object");

        const std::size_t size = object->size();
        std::size_t offset = 0, len = size;
        int status = 200;
        if (entry.range && fault.kind != Fault::Kind::IgnoreRange) {
            auto range = parse_range(*entry.range, size);
            if (!range) {
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return plain(416, "range not satisfiable");
            }
            // FromStart keeps the asked length but starts at 0, and Content-Range reports the
            // offset actually used.
            offset = fault.kind == Fault::Kind::FromStart ? 0 : range->first;
            len = range->second;
            status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + len - 1) +
                                                "/" + std::to_string(size));
        }
        std::size_t body_len = len;
        if (fault.kind == Fault::Kind::Short) body_len = std::min(len, fault.bytes);
        // The announced length includes the padding, so the body looks well formed yet is too
        // long.
        if (fault.kind == Fault::Kind::Extra) body_len = len + fault.bytes;
        set_status(status);
        // An empty body is set directly, so `finished` is called here instead of by a provider
        // release callback.
        if (body_len == 0) {
            res.set_content(std::string(), "application/octet-stream");
            state->finished();
            return;
        }

        // Byte i of the body (0 <= i < body_len).
        auto byte_at = [object, offset, len, fault](std::size_t i) -> char {
            if (i >= len) return static_cast<char>('x' + i % 3);  // the extra bytes
            char c = (*object)[offset + i];
            if (fault.kind == Fault::Kind::Garbage) c = static_cast<char>(c ^ 0x5A);
            // `fault.bytes` is an object offset, so the flip only lands if it is inside the served
            // slice; e.g. range 100-199 with corrupt_at(150) changes body byte 50.
            if (fault.kind == Fault::Kind::Corrupt && offset + i == fault.bytes) c = static_cast<char>(c ^ 0x01);
            return c;
        };
        bool stalled = false;
        res.set_content_provider(
            body_len, "application/octet-stream",
            [state, byte_at, fault, stalled](std::size_t pos, std::size_t length, httplib::DataSink& sink) mutable {
                // Writes at most 64 KiB per call; `pos` counts body bytes already sent.
                std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                if (fault.kind == Fault::Kind::CloseAfter) {
                    // Returning false aborts the answer, so after the announced head only `bytes`
                    // body bytes arrive; e.g. close_after(10) sends 10 then fails the next call at
                    // pos 10.
                    if (pos >= fault.bytes) return false;
                    n = std::min(n, fault.bytes - pos);
                }
                if (fault.kind == Fault::Kind::StallBody && !stalled) {
                    if (pos >= fault.bytes) {
                        // `stalled` lives in this mutable lambda, so the pause happens once and
                        // later chunks flow normally.
                        stalled = true;
                        if (!state->sleep(fault.delay)) return false;
                    } else {
                        n = std::min(n, fault.bytes - pos);
                    }
                }
                std::string chunk(n, '\0');
                for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(pos + i);
                return sink.write(chunk.data(), chunk.size());
            },
            [state](bool) { state->finished(); });
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("content server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ContentServer::~ContentServer() {
    {
        std::lock_guard lock(state_->mutex);
        // Set before stop so handlers sleeping in a delay or stall wake and answer 503 instead of
        // holding the server's threads until their delay ends.
        state_->stopping = true;
    }
    state_->wake.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ContentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ContentServer::put(std::string key, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    // Replaces any previous object under the key; answers already streaming keep the old bytes.
    state_->objects[std::move(key)] = std::make_shared<const std::string>(std::move(bytes));
}

void ContentServer::remove(const std::string& key) {
    std::lock_guard lock(state_->mutex);
    state_->objects.erase(key);
}

void ContentServer::script(const std::string& key, std::vector<Fault> faults) {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->scripts[key];
    // Replaces any queue still pending for the key rather than appending to it.
    queue.assign(faults.begin(), faults.end());
}

void ContentServer::always(const std::string& key, Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->standing[key] = fault;
}

void ContentServer::redirect(const std::string& key, std::string location) {
    std::lock_guard lock(state_->mutex);
    state_->redirects[key] = std::move(location);
}

void ContentServer::clear_faults(const std::string& key) {
    std::lock_guard lock(state_->mutex);
    state_->scripts.erase(key);
    // Redirects are left in place; only scripts and the standing fault go.
    state_->standing.erase(key);
}

void ContentServer::set_answer_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->answer_delay = delay;
}

void ContentServer::set_keep_alive_max_count(std::size_t count) { server_->set_keep_alive_max_count(count); }

std::vector<ContentServer::Request> ContentServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<ContentServer::Request> ContentServer::requests_for(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Request> out;
    for (const auto& r : state_->log) {
        // Matches the exact key: the path must be "/" followed by exactly `key`.
        if (r.path.size() == key.size() + 1 && r.path.substr(1) == key) out.push_back(r);
    }
    return out;
}

std::size_t ContentServer::max_concurrent() const {
    std::lock_guard lock(state_->mutex);
    return state_->max_in_flight;
}

void ContentServer::clear_log() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
    // Answers still running count toward the next maximum, so the measurement starts from them
    // rather than from zero.
    state_->max_in_flight = state_->in_flight;
}

}  // namespace zlv::testing
