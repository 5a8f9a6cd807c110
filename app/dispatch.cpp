/*
 * Runs page commands off the GUI thread: invoke looks up the body, starts a jthread per call that
 * settles the responder, and marks its Worker done. The next invoke joins finished workers, and
 * mutex_ guards the worker list and the running count that wait_idle waits on.
 */
#include "app/dispatch.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"

namespace zelv_launcher_lib {

namespace {
constexpr std::string_view log_target = "zelv_launcher_lib::dispatch";
}

Dispatcher::Dispatcher(std::shared_ptr<webview::PageQueue> queue) : queue_(std::move(queue)) {}

Dispatcher::~Dispatcher() {
    // Workers are moved out under the lock but joined after it is released, because a finishing
    // worker takes mutex_ to mark itself done and would block a join made while holding it.
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) worker.thread.request_stop();
        workers.swap(workers_);
    }
    workers.clear();  // joins
}

void Dispatcher::add(std::string name, Command body) {
    commands_.insert_or_assign(std::move(name), std::move(body));
}

bool Dispatcher::has(std::string_view name) const {
    return commands_.find(name) != commands_.end();
}

// Caller holds mutex_, so a worker seen as done has already released it; join only waits for that
// thread to return.
void Dispatcher::reap_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Dispatcher::invoke(std::string name, std::string args_json, webview::Responder& responder) {
    const auto found = commands_.find(name);
    if (found == commands_.end()) return false;
    // Looked up without the lock: the table is filled before the window opens, so this pointer
    // stays valid for the worker's life.
    const Command* body = &found->second;

    std::lock_guard lock(mutex_);
    reap_locked();
    // std::list keeps each entry's address fixed as others are added or erased, so the thread can
    // hold a reference to its own Worker; holding the lock while the jthread is stored keeps it
    // from being reaped first.
    auto& worker = workers_.emplace_back();
    ++running_;
    worker.thread = std::jthread([this, &worker, body, name = std::move(name), args = std::move(args_json),
                                  responder = std::move(responder)](std::stop_token stop) mutable {
        CommandResult result;
        try {
            const std::shared_ptr<EventSink> events = queue_;
            result = (*body)(CommandCall{name, args, events, stop});
        } catch (const std::exception& e) {
            zlv::log::error(log_target, "command {} failed: {}", name, e.what());
            // Exceptions become failure texts, so the page's call is still settled.
            result = std::unexpected(fmt::format("command {} failed: {}", name, e.what()));
        } catch (...) {
            zlv::log::error(log_target, "command {} failed", name);
            result = std::unexpected(fmt::format("command {} failed", name));
        }
        if (result) {
            responder.resolve(std::move(*result));
        } else {
            responder.reject(std::move(result.error()));
        }
        // done and the count change under the lock only after the answer is sent, so wait_idle
        // returns once every answer has reached its responder.
        std::lock_guard done_lock(mutex_);
        worker.done = true;
        if (--running_ == 0) idle_.notify_all();
    });
    return true;
}

void Dispatcher::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace zelv_launcher_lib
