/*
 * Shows rich presence in a local Discord desktop application through its Unix-socket IPC, and runs
 * that work on a detached worker thread. discord::Client finds a discord-ipc-N socket whose file
 * and peer process belong to the effective user, sends the handshake and waits for READY. It then
 * sends SET_ACTIVITY commands and matches each answer to its command by nonce. Every frame is an
 * 8-byte little-endian header holding opcode and payload length, followed by a JSON payload.
 * Presence holds one end of a Channel shared with the worker; set() queues a state, and while a
 * retry is pending the worker reconnects after a delay that doubles up to max_delay. Closing the
 * Presence closes the channel, and the worker then clears the activity if connected, closes the
 * socket and calls on_end.
 */
#include "core/discord.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/io.hpp"
#include "common/log.hpp"

namespace zelv_launcher_core {

namespace {
constexpr std::string_view log_target = "zelv_launcher_core::discord";
using Clock = std::chrono::steady_clock;
using ordered = nlohmann::ordered_json;

// Compact output; with the replace handler, invalid UTF-8 inside strings is substituted instead of
// throwing.
std::string dump(const ordered& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string errno_text(int err) { return zlv::os_error_text(err); }
}  // namespace

namespace discord {

// Both header words are little-endian: an opcode of 1 with the payload "{}" gives the bytes 01 00
// 00 00 02 00 00 00 followed by the two payload bytes.
std::string encode_frame(Op op, std::string_view payload) {
    std::string out(8, '\0');
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(0, static_cast<std::uint32_t>(op));
    put(4, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

namespace {

// ordered_json keeps the keys in insertion order, so the payload keeps the layout written here.
ordered activity_value(const Activity& a) {
    ordered j;
    j["details"] = a.details;
    j["timestamps"] = ordered{{"start", a.start_ms}};
    j["assets"] = ordered{{"large_image", a.large_image}, {"large_text", a.large_text}};
    return j;
}

// The first non-empty variable of the four decides the base, with /tmp as the fallback. connect()
// searches each returned directory in turn.
std::vector<std::filesystem::path> default_dirs() {
    std::filesystem::path base = "/tmp";
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            base = v;
            break;
        }
    }
    // The plain desktop application, then its Flatpak and Snap packagings.
    return {base, base / "app/com.discordapp.Discord", base / "snap.discord"};
}

// The peer's text for a CLOSE frame or an ERROR answer: "message (code N)".
std::string peer_error(std::string_view payload) {
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_object()) {
        // ERROR answers carry their details under "data".
        const auto& d = j.contains("data") && j["data"].is_object() ? j["data"] : j;
        std::string message = d.contains("message") && d["message"].is_string() ? d["message"].get<std::string>() : "no message";
        if (d.contains("code") && d["code"].is_number_integer()) return fmt::format("{} (code {})", message, d["code"].get<std::int64_t>());
        return message;
    }
    return "no message";
}

}  // namespace

std::string activity_json(const Activity& activity) { return dump(activity_value(activity)); }

// Whole seconds are shown as seconds: 2000 ms gives "2s", 1500 ms gives "1500ms" and 0 gives "0s".
std::string format_delay(std::chrono::milliseconds delay) {
    const auto ms = delay.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

Client::Client(std::string app_id, IpcOptions options) : app_id_(std::move(app_id)), options_(std::move(options)) {}

Client::~Client() { drop_socket(); }

// fd_ of -1 means not connected, and calling this again is harmless. Every failed attempt ends
// here, so fd_ is -1 after any failure.
void Client::drop_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The caller used lstat, so a symbolic link fails the socket check instead of being followed. On
// success fd_ stays open. The socket is non-blocking, so a connect that returns EINPROGRESS is
// finished by waiting for writability within io_timeout and then reading SO_ERROR.
std::expected<void, std::string> Client::try_connect(const std::filesystem::path& path, const struct stat& st) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected("not a socket");
    if (st.st_uid != ::geteuid()) return std::unexpected("the socket belongs to another user");

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto& native = path.native();
    // sun_path must also hold the terminating NUL, so the path has to be strictly shorter than the
    // field.
    if (native.size() >= sizeof addr.sun_path) return std::unexpected("the socket path is too long");
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);

    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return std::unexpected(errno_text(errno));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            const int err = errno;
            drop_socket();
            return std::unexpected(errno_text(err));
        }
        pollfd p{fd_, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(options_.io_timeout.count()));
        int err = 0;
        socklen_t len = sizeof err;
        // A poll result of 0 is a time-out; a negative result is poll's own error.
        if (n <= 0) err = n == 0 ? ETIMEDOUT : errno;
        else if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            drop_socket();
            return std::unexpected(errno_text(err));
        }
    }
    // The file's owner is not enough: the process behind it must be ours too.
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the credentials of the process at the other end, which the file's owner
    // alone does not prove.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        drop_socket();
        return std::unexpected("the socket's peer belongs to another user");
    }
    return {};
}

// Tries discord-ipc-0 to discord-ipc-9 in each directory and skips paths that do not exist without
// comment. Only the first refusal is kept, for the error message. The handshake and the wait for
// READY share one deadline.
std::expected<void, std::string> Client::connect() {
    drop_socket();
    const auto dirs = options_.dirs.empty() ? default_dirs() : options_.dirs;
    std::optional<std::string> refused;
    for (const auto& dir : dirs) {
        for (int i = 0; i < 10; ++i) {
            const auto path = dir / fmt::format("discord-ipc-{}", i);
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            auto ok = try_connect(path, st);
            // A success leaves fd_ open, and the check after the inner loop then stops the outer
            // one too.
            if (ok) break;
            if (!refused) refused = fmt::format("{}: {}", path.native(), ok.error());
        }
        if (fd_ >= 0) break;
    }
    if (fd_ < 0) return std::unexpected(refused ? *refused : std::string("no Discord application is running for this user"));

    const auto deadline = Clock::now() + options_.io_timeout;
    auto sent = send(Op::Handshake, dump(ordered{{"v", 1}, {"client_id", app_id_}}), deadline);
    if (!sent) {
        drop_socket();
        return sent;
    }
    // Frames other than READY or ERROR are skipped until one of them arrives or receive fails.
    for (;;) {
        auto frame = receive(deadline);
        if (!frame) {
            drop_socket();
            return std::unexpected(frame.error());
        }
        if (frame->op == Op::Frame) {  // pings are answered inside receive, other frames skipped
            auto j = nlohmann::json::parse(frame->payload, nullptr, false);
            if (j.is_object() && j.value("evt", nlohmann::json()).is_string() && j["evt"] == "READY") return {};
            if (j.is_object() && j.value("evt", nlohmann::json()).is_string() && j["evt"] == "ERROR") {
                drop_socket();
                return std::unexpected(fmt::format("the Discord application refused the handshake: {}", peer_error(frame->payload)));
            }
        }
    }
}

std::expected<void, std::string> Client::set_activity(const Activity& activity) {
    // Each command gets a fresh nonce so that command() can pick its own answer out of unrelated
    // events.
    const auto nonce = std::to_string(next_nonce_++);
    ordered payload;
    payload["cmd"] = "SET_ACTIVITY";
    payload["args"] = ordered{{"pid", static_cast<std::int64_t>(::getpid())}, {"activity", activity_value(activity)}};
    payload["nonce"] = nonce;
    return command(dump(payload), nonce);
}

// The same command as set_activity, but without an activity argument.
std::expected<void, std::string> Client::clear_activity() {
    const auto nonce = std::to_string(next_nonce_++);
    ordered payload;
    payload["cmd"] = "SET_ACTIVITY";
    payload["args"] = ordered{{"pid", static_cast<std::int64_t>(::getpid())}};
    payload["nonce"] = nonce;
    return command(dump(payload), nonce);
}

void Client::close() {
    if (fd_ < 0) return;
    (void)send(Op::Close, "{}", Clock::now() + options_.io_timeout);
    drop_socket();
}

// Frames without this nonce are skipped. An answer with an ERROR event becomes a failure; any
// other answer carrying the nonce counts as success.
std::expected<void, std::string> Client::command(std::string payload, const std::string& nonce) {
    if (fd_ < 0) return std::unexpected("not connected");
    // Pings that arrived while we were idle are answered first.
    if (auto ok = answer_pings_pending(); !ok) return ok;
    const auto deadline = Clock::now() + options_.io_timeout;
    if (auto ok = send(Op::Frame, payload, deadline); !ok) return ok;
    for (;;) {
        auto frame = receive(deadline);
        if (!frame) return std::unexpected(frame.error());
        if (frame->op != Op::Frame) continue;
        auto j = nlohmann::json::parse(frame->payload, nullptr, false);
        if (!j.is_object() || !j.contains("nonce") || j["nonce"] != nonce) continue;  // an event or another answer
        if (j.value("evt", nlohmann::json()).is_string() && j["evt"] == "ERROR")
            return std::unexpected(fmt::format("the Discord application refused the command: {}", peer_error(frame->payload)));
        return {};
    }
}

// Polls with a zero time-out and so never waits when nothing is there. Each readable frame goes
// through receive, which answers pings; any other frame read here is dropped. A hung-up peer
// surfaces as receive's error.
std::expected<void, std::string> Client::answer_pings_pending() {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, 0);
        if (n < 0) return std::unexpected(errno_text(errno));
        if (n == 0) return {};
        // Something to read (or the peer hung up): read one whole frame within the time-out.
        auto frame = receive(Clock::now() + options_.io_timeout);
        if (!frame) return std::unexpected(frame.error());
    }
}

std::expected<void, std::string> Client::send(Op op, std::string_view payload, Clock::time_point deadline) {
    const auto bytes = encode_frame(op, payload);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return std::unexpected(errno_text(errno));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLOUT, 0};
        // Gives up when the deadline has passed or poll waits out the remaining time.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return std::unexpected(errno_text(ETIMEDOUT));
    }
    return {};
}

std::expected<void, std::string> Client::read_exact(char* buf, std::size_t len, Clock::time_point deadline) {
    while (len > 0) {
        const ssize_t n = ::recv(fd_, buf, len, 0);
        if (n > 0) {
            buf += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        // recv returning 0 is end of stream: the peer closed its side.
        if (n == 0) return std::unexpected("the Discord application closed the connection");
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(errno_text(errno));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return std::unexpected(errno_text(ETIMEDOUT));
    }
    return {};
}

std::expected<Client::Frame, std::string> Client::receive(Clock::time_point deadline) {
    for (;;) {
        unsigned char header[8];
        if (auto ok = read_exact(reinterpret_cast<char*>(header), sizeof header, deadline); !ok) return std::unexpected(ok.error());
        const auto u32 = [&](int at) {
            return static_cast<std::uint32_t>(header[at]) | static_cast<std::uint32_t>(header[at + 1]) << 8 |
                   static_cast<std::uint32_t>(header[at + 2]) << 16 | static_cast<std::uint32_t>(header[at + 3]) << 24;
        };
        const auto op = u32(0);
        const auto len = u32(4);
        // The length is bounded before anything is allocated, so a corrupt header cannot make a
        // payload of up to 4 GiB.
        if (len > options_.max_frame) return std::unexpected(fmt::format("the Discord application sent a frame of {} bytes", len));
        std::string payload(len, '\0');
        if (auto ok = read_exact(payload.data(), len, deadline); !ok) return std::unexpected(ok.error());
        switch (static_cast<Op>(op)) {
            case Op::Ping:
                // A ping is echoed back as a pong with the same payload before it is returned to
                // the caller.
                if (auto ok = send(Op::Pong, payload, deadline); !ok) return std::unexpected(ok.error());
                return Frame{Op::Ping, std::move(payload)};
            case Op::Close:
                return std::unexpected(fmt::format("the Discord application closed the connection: {}", peer_error(payload)));
            case Op::Pong:
            case Op::Handshake:
            case Op::Frame: return Frame{static_cast<Op>(op), std::move(payload)};
        }
        // An unknown opcode is skipped.
    }
}

}  // namespace discord

// The worker's channel: unbounded, so sending never blocks. Closed when the Presence goes.
struct Presence::Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Msg> queue;
    bool closed = false;

    enum class Recv { Got, Timeout, Closed };
    // Waits for the next message; with a limit, at most that long. Messages sent before the
    // channel closed are still delivered.
    Recv receive(Msg& out, std::optional<std::chrono::milliseconds> limit) {
        std::unique_lock lock(mutex);
        const auto ready = [&] { return !queue.empty() || closed; };
        if (limit) {
            // wait_for with a predicate returns false only when the time ran out and no message
            // arrived and the channel is still open.
            if (!cv.wait_for(lock, *limit, ready)) return Recv::Timeout;
        } else {
            cv.wait(lock, ready);
        }
        // Still empty after waking means closed; queued messages are drained before Closed is
        // reported.
        if (queue.empty()) return Recv::Closed;
        out = queue.front();
        queue.pop_front();
        return Recv::Got;
    }
};

namespace {

discord::Activity activity_for(Msg msg, std::int64_t start) {
    return {msg == Msg::InGame ? "In game" : "In the launcher", "orvik", "Orvik", start};
}

// A system clock set before the epoch gives 0 instead of a negative start time.
std::int64_t system_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::max<std::int64_t>(ms, 0);
}

void worker_loop(const std::string& app_id, Presence::Channel& rx, const PresenceOptions& options) {
    discord::Client client(app_id, options.ipc);
    std::optional<Msg> current;
    std::int64_t start = 0;
    auto delay = options.first_delay;
    bool connected = false;
    bool retry_pending = false;

    for (;;) {
        Msg msg{};
        // Waits without limit unless a retry is pending. A Timeout therefore only follows an
        // earlier message, which keeps *current set below.
        const auto got = rx.receive(msg, retry_pending ? std::optional(delay) : std::nullopt);
        if (got == Presence::Channel::Recv::Closed) break;
        if (got == Presence::Channel::Recv::Timeout) {
            // With a first delay of 1 s and a maximum of 30 s, the waits go 1, 2, 4, 8, 16 and
            // then 30 s, because 32 is capped.
            delay = std::min(delay * 2, options.max_delay);
        } else {
            // A repeated state changes nothing: the start time is kept and no command is sent.
            if (current == msg) continue;
            current = msg;
            start = options.now_ms ? options.now_ms() : system_now_ms();
            delay = options.first_delay;
        }

        // connected becomes true only after set_activity succeeds, so a connect followed by a
        // failed send is retried from scratch.
        if (!connected) {
            if (auto ok = client.connect(); !ok) {
                zlv::log::debug(log_target, "discord presence: not connected ({}); retrying in {}", ok.error(),
                                discord::format_delay(delay));
                retry_pending = true;
                continue;
            }
            zlv::log::debug(log_target, "discord presence: connected as {}", app_id);
            delay = options.first_delay;
        }
        if (auto ok = client.set_activity(activity_for(*current, start)); ok) {
            connected = true;
            retry_pending = false;
        } else {
            zlv::log::debug(log_target, "discord presence: send failed ({}); reconnecting", ok.error());
            client.close();
            connected = false;
            retry_pending = true;
        }
    }
    // The activity is cleared only over a working connection.
    if (connected) {
        (void)client.clear_activity();
        client.close();
    }
}

// Catching exceptions keeps one escaping the detached thread from ending the process, and on_end
// runs whether the loop returned or threw.
void worker(const std::string& app_id, const std::shared_ptr<Presence::Channel>& rx, const PresenceOptions& options) {
    try {
        worker_loop(app_id, *rx, options);
    } catch (const std::exception& e) {
        zlv::log::debug(log_target, "discord presence: worker stopped: {}", e.what());
    }
    if (options.on_end) options.on_end();
}

}  // namespace

// The old channel is closed first so that its worker shuts down before this object takes the
// other's channel.
Presence& Presence::operator=(Presence&& other) noexcept {
    if (this != &other) {
        close();
        tx_ = std::move(other.tx_);
    }
    return *this;
}

Presence::~Presence() { close(); }

// closed is set under the lock so a waiting worker sees it. Resetting tx_ drops only this handle,
// because the worker holds its own shared_ptr.
void Presence::close() {
    if (!tx_) return;
    {
        std::lock_guard lock(tx_->mutex);
        tx_->closed = true;
    }
    tx_->cv.notify_all();
    tx_.reset();
}

Presence Presence::spawn(std::string app_id) { return spawn(std::move(app_id), PresenceOptions{}); }

// The thread gets its own copy of the channel pointer and is detached, so Presence never joins it.
// When the thread cannot be created, an empty Presence is returned, and its set() and close() do
// nothing.
Presence Presence::spawn(std::string app_id, PresenceOptions options) {
    auto channel = std::make_shared<Channel>();
    try {
        std::thread thread([app_id = std::move(app_id), channel, options = std::move(options)] { worker(app_id, channel, options); });
        // Thread names are limited to 15 bytes on Linux.
        ::pthread_setname_np(thread.native_handle(), "discord-presenc");
        thread.detach();
    } catch (const std::system_error& e) {
        zlv::log::warn(log_target, "could not start the discord presence thread: {}", e.what());
        return Presence{};
    }
    Presence p;
    p.tx_ = std::move(channel);
    return p;
}

// Every call is queued, even a repeat; the worker discards states equal to the current one.
// notify_one is enough because only the worker waits.
void Presence::set(bool in_game) const {
    if (!tx_) return;
    {
        std::lock_guard lock(tx_->mutex);
        tx_->queue.push_back(in_game ? Msg::InGame : Msg::Launcher);
    }
    tx_->cv.notify_one();
}

}  // namespace zelv_launcher_core
