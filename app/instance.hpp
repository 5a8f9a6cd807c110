#pragma once
// One launcher per user at a time. Two launchers would each keep their own copy of the
// configuration and write it whole, each undoing the other's saves, and could each start a game.
// The first start holds a lock in the launcher's folder (the folder of "config.json") for its
// whole life and listens on a socket beside it; a later start finds the lock taken, asks the
// running launcher to bring its window forward and ends without writing anything.
//
//   InstanceLock lock(folder);                          // before anything writes a file
//   if (lock.state() == InstanceLock::State::taken_elsewhere && bring_running_launcher_forward(folder)) exit
//   auto listener = InstanceListener::bind(folder);     // then, once the window exists:
//   std::move(*listener).serve([&] { return show_the_window(); });
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelv_launcher_lib {

// File names in the launcher's folder.
inline constexpr std::string_view instance_lock_name = "launcher.lock";
inline constexpr std::string_view instance_socket_name = "launcher.sock";

// The answers a running launcher gives a later start.
inline constexpr std::string_view answer_shown = "shown";    // its window is in front
inline constexpr std::string_view answer_ending = "ending";  // its window is gone; it ends with the game

// An exclusive lock on "launcher.lock" in a folder (made when missing), kept until this object
// ends; the system lets go of it when the process ends, however it ends. Its descriptor is never
// inherited by child processes, so a game that outlives its launcher does not keep it.
class InstanceLock {
public:
    enum class State : std::uint8_t {
        held,             // this process holds it
        taken_elsewhere,  // another process holds it
        failed,           // it could not be tried (error() says why)
    };

    explicit InstanceLock(const std::filesystem::path& folder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    State state_ = State::failed;
    std::string error_;
};

// The socket on which the launcher holding the lock hears from later starts.
class InstanceListener {
public:
    // Binds "launcher.sock" in `folder`, replacing a file that a launcher which has ended left
    // there (only the holder of the lock may call this). Fails when the path does not fit in a
    // socket address or the socket cannot be made; later starts then cannot reach this one.
    static std::expected<InstanceListener, std::string> bind(const std::filesystem::path& folder);

    InstanceListener(InstanceListener&& other) noexcept;
    InstanceListener& operator=(InstanceListener&&) = delete;
    ~InstanceListener();

    // Answers requests on a thread of its own for the rest of the process. A request of another
    // user is dropped unanswered; one of this user gets `answer()` as its reply (on that thread;
    // none when it returns nothing). Requests made before serve() wait for it.
    void serve(std::function<std::optional<std::string>()> answer) &&;

private:
    explicit InstanceListener(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A later start's request to the launcher that holds the lock in `folder`: its answer
// (answer_shown, answer_ending, or another line), or none when none came within `limit`
// (no socket, nobody listening, no reply).
std::optional<std::string> ask_running_launcher(const std::filesystem::path& folder,
                                                std::chrono::milliseconds limit);

// What a start does while another launcher holds the lock in `folder`: asks it to bring its
// window forward; true when it did (said on standard error). Writes no file.
bool bring_running_launcher_forward(const std::filesystem::path& folder);
// When that cannot be done and the other launcher keeps the lock: tells the player in a message
// box (and on standard error) that the launcher still runs and ends with the game, and returns
// once the box is dismissed. Writes no file.
void tell_launcher_still_running();

}  // namespace zelv_launcher_lib
