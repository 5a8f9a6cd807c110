#include "app/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/context.hpp"
#include "app/webview/window.hpp"
#include "common/io.hpp"
#include "common/log.hpp"

namespace zelv_launcher_lib {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "zelv_launcher_lib::instance";
// What a later start asks for.
constexpr std::string_view request_show = "show";
// A request is one short line; a peer that sends nothing is not waited for long.
constexpr std::size_t longest_line = 64;
constexpr timeval request_time_limit{2, 0};

// The socket's address, or none when its path does not fit.
std::optional<sockaddr_un> socket_address(const fs::path& folder) {
    const fs::path path = folder / instance_socket_name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Reads one line ending in a line feed (which is dropped), or none when the peer ends, stalls or
// sends more than a line's worth first.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() <= longest_line) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

void answer_one(int fd, const std::function<std::optional<std::string>()>& answer) {
    if (!same_user(fd)) return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &request_time_limit, sizeof request_time_limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &request_time_limit, sizeof request_time_limit);
    if (read_line(fd) != request_show) return;
    const auto reply = answer();
    if (!reply) return;
    const std::string text = *reply + "\n";
    // The peer may have given up already; what it missed does not matter.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

// ---- The lock ---------------------------------------------------------------------------------

InstanceLock::InstanceLock(const fs::path& folder) {
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) {
        error_ = fmt::format("cannot create {}: {}", folder.string(), made.message());
        return;
    }
    const fs::path path = folder / instance_lock_name;
    // Never through a link, and never into a child process: a game that outlives its launcher
    // must not keep the next one from starting.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error_ = fmt::format("cannot open {}: {}", path.string(), zlv::os_error_text(errno));
        return;
    }
    int locked = 0;
    do {
        locked = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        state_ = State::held;
        return;
    }
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
        state_ = State::taken_elsewhere;
    } else {
        error_ = fmt::format("cannot lock {}: {}", path.string(), zlv::os_error_text(error));
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// ---- The running launcher's side --------------------------------------------------------------

std::expected<InstanceListener, std::string> InstanceListener::bind(const fs::path& folder) {
    const auto address = socket_address(folder);
    if (!address) {
        return std::unexpected(
            fmt::format("{} is too long for a socket's address", (folder / instance_socket_name).string()));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("cannot make a socket: {}", zlv::os_error_text(errno)));
    InstanceListener listener(fd);
    // A socket file is left behind by a launcher that was killed; holding the lock, this one is
    // the only launcher, so whatever has the name is stale.
    ::unlink(address->sun_path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 8) != 0) {
        return std::unexpected(fmt::format("cannot listen on {}: {}", address->sun_path, zlv::os_error_text(errno)));
    }
    return listener;
}

InstanceListener::InstanceListener(InstanceListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceListener::~InstanceListener() {
    if (fd_ >= 0) ::close(fd_);
}

void InstanceListener::serve(std::function<std::optional<std::string>()> answer) && {
    const int fd = std::exchange(fd_, -1);
    // Detached and never ended: it answers for as long as the process lives.
    std::thread([fd, answer = std::move(answer)] {
        for (;;) {
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory for now: try again a little later.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    continue;
                }
                zlv::log::warn(log_target, "later starts can no longer reach this launcher: {}",
                               zlv::os_error_text(errno));
                return;
            }
            answer_one(peer, answer);
            ::close(peer);
        }
    }).detach();
}

// ---- A later start's side ---------------------------------------------------------------------

std::optional<std::string> ask_running_launcher(const fs::path& folder, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const auto address = socket_address(folder);
    if (!address) return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A local connection is made at once or not at all (refused, no file, a full queue).
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return std::nullopt;
    // The lock's holder runs as this user; a socket of anyone else is not the launcher's.
    if (!same_user(fd)) return std::nullopt;
    const std::string request = std::string(request_show) + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string reply;
    char buf[longest_line];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;  // closed without a whole answer
        reply.append(buf, static_cast<std::size_t>(n));
        if (const auto end = reply.find('\n'); end != std::string::npos) return reply.substr(0, end);
        if (reply.size() > longest_line) return std::nullopt;
    }
}

bool bring_running_launcher_forward(const fs::path& folder) {
    // Long enough for a launcher that is itself still starting to reach its loop.
    if (ask_running_launcher(folder, std::chrono::seconds(10)) != answer_shown) return false;
    fmt::print(stderr, "the launcher is already running; its window was brought forward\n");
    std::fflush(stderr);
    return true;
}

void tell_launcher_still_running() {
    // Its window is gone (it waits for the game to end) or it cannot be reached: the player must
    // still learn why no window opens.
    const auto context = build_context({});
    const std::string text =
        fmt::format("{} is still running and will end when the game exits.", context.window.title);
    fmt::print(stderr, "{}\n", text);
    std::fflush(stderr);
    webview::show_message(context.window.title, text, context.icon);
}

}  // namespace zelv_launcher_lib
