/*
 * Runs a fake chat peer on a Unix socket: the constructor binds and listens, then a background
 * thread runs `run`, which polls the listening socket, every accepted connection and a wake pipe.
 * Incoming bytes are cut into frames of an 8-byte header and a payload, each recorded under
 * `mutex_` before the current mode decides the reply. Tests read the record through the accessors
 * or block in the wait methods, which `cv_` wakes whenever a frame, connection or hangup is
 * recorded. The destructor writes to the wake pipe so the thread leaves its loop before it is
 * joined.
 */
#include "testing/chat_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zlv::testing {

namespace {

// Header is the opcode then the payload length, each 4 bytes little-endian; e.g. op 1 with a
// 5-byte payload gives 01 00 00 00 05 00 00 00 and then the payload.
std::string frame(std::uint32_t op, const std::string& payload) {
    std::string out(8, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((op >> (8 * i)) & 0xFF);
        out[4 + i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    }
    return out + payload;
}

// Reads 4 bytes little-endian starting at `at`; the caller must ensure at + 4 <= s.size().
std::uint32_t u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// Loops because send may write only part of the data; on an error or a closed peer it returns
// quietly with the rest unsent, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

const std::string ready_payload =
    R"({"cmd":"DISPATCH","data":{"v":1,"config":{"cdn_host":"cdn.example","api_endpoint":"//api.example","environment":"production"},"user":{"id":"1","username":"tester"}},"evt":"READY","nonce":null})";

}  // namespace

ChatPeer::ChatPeer(std::filesystem::path socket_path, Mode mode) : path_(std::move(socket_path)), mode_(mode) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Checked before strcpy because sun_path holds a fixed number of bytes including the
    // terminating NUL.
    if (path_.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::strcpy(addr.sun_path, path_.c_str());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot listen on " + path_.string());
    // Started last, so `run` only ever sees a listening socket and an open wake pipe.
    thread_ = std::thread([this] { run(); });
}

ChatPeer::~ChatPeer() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    std::error_code ec;
    // Removes the socket file so a later peer can bind the same path; the error_code overload
    // ignores failures.
    std::filesystem::remove(path_, ec);
}

void ChatPeer::set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void ChatPeer::set_ping_after_ready(bool on) {
    std::lock_guard lock(mutex_);
    ping_after_ready_ = on;
}

std::vector<ChatPeer::Frame> ChatPeer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

int ChatPeer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

int ChatPeer::hangups() const {
    std::lock_guard lock(mutex_);
    return hangups_;
}

std::vector<ChatPeer::Frame> ChatPeer::wait_frames(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_frames_until([n](const std::vector<Frame>& frames) { return frames.size() >= n; }, limit);
}

std::vector<ChatPeer::Frame> ChatPeer::wait_frames_until(const std::function<bool(const std::vector<Frame>&)>& done,
                                                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns the frames whether the predicate came true or the limit ran out, so callers check
    // the result themselves.
    cv_.wait_for(lock, limit, [&] { return done(frames_); });
    return frames_;
}

bool ChatPeer::wait_hangups(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return hangups_ >= n; });
}

bool ChatPeer::wait_connections(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return connections_ >= n; });
}

void ChatPeer::run() {
    struct Conn {
        int id;
        std::string buffer;
    };
    // Each Conn keeps its accept-order id and the bytes received that do not yet form a whole
    // frame.
    std::map<int, Conn> conns;  // by descriptor
    // Every call in `run` passes true, so each connection the client ends is counted as a hangup.
    const auto end_conn = [&](int fd, bool by_client) {
        ::close(fd);
        conns.erase(fd);
        if (by_client) {
            std::lock_guard lock(mutex_);
            ++hangups_;
            cv_.notify_all();
        }
    };

    for (;;) {
        // Rebuilt on every pass because connections come and go; the wake pipe is first so a stop
        // request wins over pending data.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                // Ids come from the post-incremented count, so the first connection is 0, matching
                // Frame::conn.
                conns[fd] = Conn{connections_++, {}};
                cv_.notify_all();
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means the client closed its side, which also follows our own SHUT_WR once the
            // client closes.
            if (n <= 0) {
                end_conn(fd, true);
                continue;
            }
            auto& c = conns[fd];
            c.buffer.append(buf, static_cast<std::size_t>(n));
            bool hang_up = false;
            // Extracts every whole frame in the buffer; e.g. 13 buffered bytes whose length field
            // is 5 yield one frame of 13 bytes, and a partial frame waits for more data. A hang-up
            // leaves later frames unprocessed.
            while (!hang_up && c.buffer.size() >= 8 && c.buffer.size() >= 8 + u32(c.buffer, 4)) {
                const std::size_t len = 8 + u32(c.buffer, 4);
                Frame f{c.id, u32(c.buffer, 0), c.buffer.substr(8, len - 8), c.buffer.substr(0, len)};
                c.buffer.erase(0, len);
                Mode mode;
                bool ping;
                {
                    std::lock_guard lock(mutex_);
                    frames_.push_back(f);
                    // Mode and ping flag are copied under the lock so a set_mode from the test
                    // thread takes effect from the next frame on; the frame is recorded even in
                    // Silent mode.
                    mode = mode_;
                    ping = ping_after_ready_;
                    cv_.notify_all();
                }
                if (mode == Mode::Silent) continue;
                if (f.op == 0) {
                    if (mode == Mode::CloseWithError) {
                        write_all(fd, frame(2, R"({"code":4000,"message":"Invalid Client ID"})"));
                        hang_up = true;
                    } else if (mode == Mode::HugeFrame) {
                        // A header of op 1 with the largest possible length and no payload.
                        write_all(fd, std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8));
                    } else {
                        // READY and the optional op 3 PING go out in one write.
                        write_all(fd, frame(1, ready_payload) + (ping ? frame(3, R"({"n":1})") : std::string()));
                    }
                } else if (f.op == 1) {
                    if (mode == Mode::DropOnCommand) {
                        hang_up = true;
                        continue;
                    }
                    // Parsing without exceptions gives a discarded value for bad JSON, which fails
                    // is_object, so the answer then carries an empty cmd and a null nonce.
                    auto j = nlohmann::json::parse(f.payload, nullptr, false);
                    // ordered_json keeps the keys in the order cmd, data, evt, nonce.
                    nlohmann::ordered_json answer;
                    answer["cmd"] = j.is_object() ? j.value("cmd", "") : "";
                    answer["data"] = nlohmann::json::object();
                    answer["evt"] = nullptr;
                    answer["nonce"] = j.is_object() && j.contains("nonce") ? j["nonce"] : nlohmann::json();
                    write_all(fd, frame(1, answer.dump()));
                } else if (f.op == 3) {
                    // Answered with op 4 carrying the same payload.
                    write_all(fd, frame(4, f.payload));
                }
            }
            // The client sees the end of the stream; the connection ends when it closes its side.
            if (hang_up) ::shutdown(fd, SHUT_WR);
        }
    }
    // Connections still open at stop are closed without being counted as hangups.
    for (const auto& [fd, c] : conns) ::close(fd);
}

}  // namespace zlv::testing
