#include "app/tasks.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.hpp"

namespace zelv_launcher_lib {

namespace {

constexpr std::string_view log_target = "zelv_launcher_lib";

struct Tasks {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;  // every task
    std::size_t held = 0;     // tasks to finish before the process ends, and ExitHolds
    std::shared_ptr<const std::function<void()>> released;
};

// Never destroyed: a detached task may still be leaving while the process ends.
Tasks& tasks() {
    static auto* t = new Tasks;
    return *t;
}

// Changes the counts by `running` and `held` (each -1, 0 or 1). When the last hold goes, the
// released callback is called, outside the lock: it may ask whether the process is still held.
void count(int running, int held) {
    auto& t = tasks();
    std::shared_ptr<const std::function<void()>> released;
    {
        std::lock_guard lock(t.mutex);
        // Unsigned: adding the cast of -1 takes one away.
        t.running += static_cast<std::size_t>(running);
        t.held += static_cast<std::size_t>(held);
        if (held < 0 && t.held == 0) released = t.released;
        t.changed.notify_all();
    }
    if (released) (*released)();
}

void counts_up(bool hold) { count(1, hold ? 1 : 0); }
void counts_down(bool hold) { count(-1, hold ? -1 : 0); }
void hold(bool on) { count(0, on ? 1 : -1); }

}  // namespace

void spawn_task(std::string what, std::move_only_function<void()> body, OnExit on_exit) {
    const bool hold = on_exit == OnExit::finish;
    counts_up(hold);
    try {
        std::thread([what = std::move(what), body = std::move(body), hold]() mutable {
            try {
                body();
            } catch (const std::exception& e) {
                zlv::log::error(log_target, "{} failed: {}", what, e.what());
            } catch (...) {
                zlv::log::error(log_target, "{} failed", what);
            }
            // What the task held goes before it counts as ended.
            body = nullptr;
            counts_down(hold);
        }).detach();
    } catch (...) {
        counts_down(hold);
        throw;
    }
}

void wait_tasks() {
    auto& t = tasks();
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.running == 0; });
}

ExitHold::ExitHold() { hold(true); }
ExitHold::~ExitHold() { hold(false); }

bool exit_held() {
    auto& t = tasks();
    std::lock_guard lock(t.mutex);
    return t.held != 0;
}

void wait_exit_held() {
    auto& t = tasks();
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.held == 0; });
}

void on_exit_released(std::function<void()> released) {
    auto& t = tasks();
    std::lock_guard lock(t.mutex);
    t.released = released ? std::make_shared<const std::function<void()>>(std::move(released)) : nullptr;
}

}  // namespace zelv_launcher_lib
