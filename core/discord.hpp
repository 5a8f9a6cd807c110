#pragma once
// Chat presence: the player's profile in the local Discord application shows "In the launcher"
// or "In game". A worker thread owns the connection and publishes; the rest of the launcher only
// tells it, through a channel, whether the game is running. Nothing waits on it or depends on it.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelv_launcher_core {

namespace discord {

// Frame opcodes of the local IPC.
enum class Op : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

// A frame: opcode and payload length as 32-bit little-endian numbers, then the JSON payload.
std::string encode_frame(Op op, std::string_view payload);

struct IpcOptions {
    // Folders searched for the sockets "discord-ipc-0" to "discord-ipc-9"; empty means the
    // usual places under the user's runtime directory.
    std::vector<std::filesystem::path> dirs;
    // Bounds each connect and each exchange (handshake, one command and its answer), so a
    // peer that never answers cannot hold the worker.
    std::chrono::milliseconds io_timeout{3000};
    // Larger incoming frames end the connection instead of being buffered.
    std::uint32_t max_frame = 1 << 20;
};

struct Activity {
    std::string details;
    std::string large_image;
    std::string large_text;
    std::int64_t start_ms = 0;
};

// The activity payload's JSON text: {"details", "timestamps": {"start"}, "assets": {...}}.
std::string activity_json(const Activity& activity);

// Our own small client for the local IPC of the Discord desktop application. It only talks to
// a socket that belongs to the same user (both the socket file and the peer process), so a
// socket planted in a shared folder never receives the handshake. Errors are display texts.
class Client {
public:
    Client(std::string app_id, IpcOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects and performs the handshake (version 1, the application id) up to READY.
    std::expected<void, std::string> connect();
    // SET_ACTIVITY with this process's id; waits for the answer to this command.
    std::expected<void, std::string> set_activity(const Activity& activity);
    // SET_ACTIVITY without an activity.
    std::expected<void, std::string> clear_activity();
    // Sends CLOSE (errors ignored) and closes the socket.
    void close();
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }

private:
    std::expected<void, std::string> command(std::string payload, const std::string& nonce);
    std::expected<void, std::string> send(Op op, std::string_view payload, std::chrono::steady_clock::time_point deadline);
    // One frame within the deadline; a PING is answered before it is returned, CLOSE is an error.
    struct Frame {
        Op op;
        std::string payload;
    };
    std::expected<Frame, std::string> receive(std::chrono::steady_clock::time_point deadline);
    std::expected<void, std::string> answer_pings_pending();
    std::expected<void, std::string> read_exact(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline);
    std::expected<void, std::string> try_connect(const std::filesystem::path& path, const struct stat& st);
    void drop_socket();

    std::string app_id_;
    IpcOptions options_;
    int fd_ = -1;
    std::uint64_t next_nonce_ = 1;
};

// "15s", "120s", "250ms": how a delay is written in the log.
std::string format_delay(std::chrono::milliseconds delay);

}  // namespace discord

enum class Msg { Launcher, InGame };

struct PresenceOptions {
    discord::IpcOptions ipc;
    std::chrono::milliseconds first_delay{15000};
    std::chrono::milliseconds max_delay{120000};
    // Milliseconds since 1970 for an activity's start; the system clock unless replaced.
    std::function<std::int64_t()> now_ms;
    // Called as the worker's very last act.
    std::function<void()> on_end;
};

class Presence {
public:
    struct Channel;

    // Inactive: accepts `set` and does nothing.
    Presence() = default;
    Presence(Presence&&) noexcept = default;
    Presence& operator=(Presence&& other) noexcept;
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;
    // Closes the channel; the worker clears the activity, disconnects and ends on its own.
    ~Presence();

    // Starts the worker thread for an application id (trimmed by the caller). When the thread
    // cannot be started, logs a warning and returns an inactive presence.
    static Presence spawn(std::string app_id);
    static Presence spawn(std::string app_id, PresenceOptions options);

    // Tells the worker whether the game is running. Never blocks.
    void set(bool in_game) const;
    [[nodiscard]] bool active() const { return tx_ != nullptr; }

private:
    void close();
    std::shared_ptr<Channel> tx_;
};

}  // namespace zelv_launcher_core
