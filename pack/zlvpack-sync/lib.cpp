/*
 * Implements the library's frame: SyncError's one-line text for each kind, the text of a failed
 * task's exception, a sleep that a stop request cuts short, a ticker thread built on that sleep,
 * stopping and joining a task, and the builder of the shared HTTP client, which logs and falls
 * back to the default client when building fails.
 */
#include "zlvpack-sync/lib.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"

namespace zlvpack_sync {

std::string SyncError::display() const {
    switch (kind_) {
        case Kind::Network: return fmt::format("network: {}", text_);
        case Kind::Verify: return fmt::format("verification failed: {} \u2014 the download was discarded", text_);
        case Kind::Unusable: return text_;
        case Kind::NoSpace: return fmt::format("not enough disk space: {}", text_);
        case Kind::Io: return fmt::format("io: {}", io_.display());
    }
    // Reached only when kind_ holds a value outside the listed enumerators; the carried text is
    // then returned alone.
    return text_;
}

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    // A zero or negative wait returns at once, still reporting a stop that was already requested.
    if (duration.count() <= 0) return !stop.stop_requested();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so the wait ends only by time-out or by the stop request that
    // this stop_token overload wakes on; the mutex and condition are local because nothing else
    // notifies them.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

std::jthread start_ticker(std::chrono::milliseconds interval, std::function<void()> tick) {
    // The first tick happens here, so it is made even when the task is stopped at once.
    tick();
    return std::jthread([interval, tick = std::move(tick)](std::stop_token stop) {
        while (sleep_for(interval, stop)) tick();
    });
}

void stop(std::jthread& task) {
    if (!task.joinable()) return;
    task.request_stop();
    task.join();
}

HttpClient http_client() { return http_client(HttpOptions{}); }

HttpClient http_client(const HttpOptions& options) {
    auto client = HttpClient::build(options);
    if (client) return std::move(*client);
    zlv::log::warn("zlvpack_sync", "building the shared http client failed ({}); using the default",
                   client.error().display());
    return HttpClient::fallback();
}

}  // namespace zlvpack_sync
