#pragma once
// The frame of the pack synchronisation library: its one error type, the progress it
// reports, and the builder of the process's shared HTTP client.
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "common/io.hpp"
#include "zlvpack-sync/http.hpp"

namespace zlvpack_sync {

class SyncError {
public:
    enum class Kind : std::uint8_t { Network, Verify, Unusable, NoSpace, Io };

    static SyncError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static SyncError verify(std::string text) { return {Kind::Verify, std::move(text)}; }
    static SyncError unusable(std::string text) { return {Kind::Unusable, std::move(text)}; }
    static SyncError no_space(std::string text) { return {Kind::NoSpace, std::move(text)}; }
    static SyncError io(zlv::IoError err) {
        SyncError e{Kind::Io, {}};
        e.io_ = std::move(err);
        return e;
    }
    // Every HTTP-client failure is a network failure carrying the client's one-line text.
    static SyncError from(const HttpError& err) { return network(err.display()); }
    static SyncError from(zlv::IoError err) { return io(std::move(err)); }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The carried text (empty for Kind::Io).
    [[nodiscard]] const std::string& text() const& { return text_; }
    [[nodiscard]] std::string text() && { return std::move(text_); }
    [[nodiscard]] const zlv::IoError& io_error() const& { return io_; }
    [[nodiscard]] zlv::IoError io_error() && { return std::move(io_); }

    // "network: …", "verification failed: … — the download was discarded", the Unusable
    // text alone, "not enough disk space: …", "io: …".
    [[nodiscard]] std::string display() const;

private:
    SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    zlv::IoError io_;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

inline std::unexpected<SyncError> fail(SyncError e) { return std::unexpected(std::move(e)); }

// The text of an exception a background task ended with: its what(), or "unknown failure".
std::string exception_text(std::exception_ptr e);

// What the synchronisation reports while it runs.
struct SyncProgress {
    struct Downloading {
        std::uint64_t done_bytes = 0;
        std::uint64_t total_bytes = 0;
        std::uint64_t ranges_done = 0;
        std::uint64_t ranges_total = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Verifying {
        std::uint64_t done_bytes = 0;
        std::uint64_t total_bytes = 0;
        bool operator==(const Verifying&) const = default;
    };

    std::variant<Downloading, Verifying> value;

    bool operator==(const SyncProgress&) const = default;
};

// Receives progress from background reporter threads; implementations must be safe to
// call from any thread, and may be called again with unchanged values.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void report(const SyncProgress& progress) = 0;
};

// Background tasks are threads that observe a stop token.

// Waits `duration` or until a stop is requested; false when it was stopped.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

// Starts a reporter: `tick` runs at once and then every `interval` until the task is
// stopped. There is no final tick.
std::jthread start_ticker(std::chrono::milliseconds interval, std::function<void()> tick);

// Cancels a background task and waits until it has ended.
void stop(std::jthread& task);

// The process's shared HTTP client: connect time-out 15 s, read time-out 30 s, no overall
// time-out, at most 8 idle keep-alive connections. When it cannot be built with these
// settings, a warning is logged and a client with the defaults is returned; it never fails.
HttpClient http_client();
// The same with other options (tests shorten the time-outs).
HttpClient http_client(const HttpOptions& options);

}  // namespace zlvpack_sync
