#pragma once
// A fake chat-service peer: a Unix socket that speaks the local IPC of the Discord desktop
// application (frames of a 32-bit little-endian opcode, a 32-bit little-endian length and a JSON
// payload). It records every frame byte for byte and answers as its mode says.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zlv::testing {

class ChatPeer {
public:
    enum class Mode {
        Ready,           // READY after the handshake, an answer with the same nonce to every command
        CloseWithError,  // a CLOSE frame {"code":4000,"message":"Invalid Client ID"} after the handshake
        Silent,          // reads and records, never writes
        DropOnCommand,   // like Ready, but hangs up on the first command
        HugeFrame,       // answers the handshake with a frame header announcing 4 GiB
    };

    struct Frame {
        int conn;             // which connection, counted from 0
        std::uint32_t op;
        std::string payload;
        std::string raw;      // the frame's bytes exactly as received
    };

    // Listens on `socket_path` (which must not exist yet).
    explicit ChatPeer(std::filesystem::path socket_path, Mode mode = Mode::Ready);
    ~ChatPeer();
    ChatPeer(const ChatPeer&) = delete;
    ChatPeer& operator=(const ChatPeer&) = delete;

    void set_mode(Mode mode);
    // In Ready mode, send a PING (payload {"n":1}) together with READY.
    void set_ping_after_ready(bool on);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::vector<Frame> frames() const;
    [[nodiscard]] int connections() const;
    [[nodiscard]] int hangups() const;  // connections that ended (the client closed its side)

    // Waits up to `limit` until at least `n` frames arrived; returns the frames seen.
    std::vector<Frame> wait_frames(std::size_t n, std::chrono::milliseconds limit = wait_limit) const;
    // Waits up to `limit` until `done` holds for the frames seen; returns them.
    std::vector<Frame> wait_frames_until(const std::function<bool(const std::vector<Frame>&)>& done,
                                         std::chrono::milliseconds limit = wait_limit) const;
    // Waits up to `limit` until the client has closed `n` connections.
    bool wait_hangups(int n, std::chrono::milliseconds limit = wait_limit) const;
    bool wait_connections(int n, std::chrono::milliseconds limit = wait_limit) const;

private:
    // The waits above are for something the client does; their limit only matters when it never
    // does, so it is far beyond what a loaded machine needs.
    static constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(60);

    void run();

    std::filesystem::path path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Mode mode_;
    bool ping_after_ready_ = false;
    std::vector<Frame> frames_;
    int connections_ = 0;
    int hangups_ = 0;
    std::thread thread_;
};

}  // namespace zlv::testing
