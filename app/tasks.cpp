#include "app/tasks.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.hpp"

namespace zelv_launcher_lib {

namespace {

constexpr std::string_view log_target = "zelv_launcher_lib";

struct Tasks {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
};

// Never destroyed: a detached task may still be leaving while the process ends.
Tasks& tasks() {
    static auto* t = new Tasks;
    return *t;
}

void task_ended() {
    auto& t = tasks();
    std::lock_guard lock(t.mutex);
    if (--t.running == 0) t.idle.notify_all();
}

}  // namespace

void spawn_task(std::string what, std::move_only_function<void()> body) {
    {
        auto& t = tasks();
        std::lock_guard lock(t.mutex);
        ++t.running;
    }
    try {
        std::thread([what = std::move(what), body = std::move(body)]() mutable {
            try {
                body();
            } catch (const std::exception& e) {
                zlv::log::error(log_target, "{} failed: {}", what, e.what());
            } catch (...) {
                zlv::log::error(log_target, "{} failed", what);
            }
            // What the task held goes before it counts as ended.
            body = nullptr;
            task_ended();
        }).detach();
    } catch (...) {
        task_ended();
        throw;
    }
}

void wait_tasks() {
    auto& t = tasks();
    std::unique_lock lock(t.mutex);
    t.idle.wait(lock, [&] { return t.running == 0; });
}

}  // namespace zelv_launcher_lib
