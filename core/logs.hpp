#pragma once
// The log folder ("logs" in the install folder): the launcher's own log, one log per game
// session, listing, reading the end of a log, deleting, pruning and opening the folder; and the
// Tee through which the logging facade writes each record to the launcher log and standard error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "core/error.hpp"

namespace zelv_launcher_core {

// One listed log; written to the page as {"name", "len", "modified_unix"}.
struct LogEntry {
    std::string name;
    std::uint64_t len = 0;
    std::uint64_t modified_unix = 0;

    bool operator==(const LogEntry&) const = default;
};
ZLV_JSON_RECORD(LogEntry, ZLV_FIELD(name), ZLV_FIELD(len), ZLV_FIELD(modified_unix));

// A new session log: its file name within the folder and the file, open for appending.
struct SessionLog {
    std::string name;
    zlv::File file;
};

// The name of the launcher's own log, never deleted by clear or prune.
inline constexpr std::string_view kLauncherLog = "launcher.log";
// The launcher log is started afresh at start-up when it has grown beyond this.
inline constexpr std::uint64_t kLauncherLogLimit = 2097152;

// "YYYY-MM-DD-HHMMSS" in UTC for whole seconds since 1970 (earlier times count as 0).
std::string session_stamp(std::int64_t unix_secs);

class LogDir {
public:
    // Only forms the path (install folder / "logs"); nothing is created or tested.
    explicit LogDir(const std::filesystem::path& install_dir) : dir_(install_dir / "logs") {}

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

    // Creates the folder; replaces "launcher.log" when it is larger than 2 MiB; opens it for
    // appending.
    [[nodiscard]] Result<zlv::File> open_launcher_log() const;
    // Creates "game-<stamp>.log" (or continues it when two launches share a second) and writes
    // the banner naming the build ("unknown" without one). `clock` gives the Unix time.
    [[nodiscard]] Result<SessionLog> create_session(std::optional<std::string_view> build) const;
    [[nodiscard]] Result<SessionLog> create_session(std::optional<std::string_view> build,
                                                    const std::function<std::int64_t()>& clock) const;
    // Every "*.log" of the folder, newest first, equal times by name; empty when unreadable.
    [[nodiscard]] std::vector<LogEntry> list() const;
    // At most the last `max_bytes` of a log; when that cuts the log, the partial first line
    // is replaced by a marker line naming how many bytes come before.
    [[nodiscard]] Result<std::string> tail(std::string_view name, std::uint64_t max_bytes) const;
    // Deletes every listed log but "launcher.log"; failures are ignored.
    void clear() const;
    // Keeps the `keep` newest logs besides "launcher.log"; failures are ignored.
    void prune(std::size_t keep) const;
    // Creates the folder and starts "xdg-open" on it, without waiting.
    [[nodiscard]] Result<void> reveal() const;
    // The path of a log named by the page, or an install error for anything that is not one
    // plain file name.
    [[nodiscard]] Result<std::filesystem::path> resolve(std::string_view name) const;

private:
    std::filesystem::path dir_;
};

// The sink of the logging facade at run time: every record goes whole to the launcher log and
// to standard error.
class Tee {
public:
    // `err_fd` is standard error, or another descriptor in its place.
    explicit Tee(zlv::File file, int err_fd = 2) : file_(std::move(file)), err_fd_(err_fd) {}

    // Writes the whole buffer to the log file (giving up on the file silently when it fails)
    // and to standard error (a closed standard error accepts everything). Reports the whole
    // buffer as written, so a caller never writes part of it to the file twice; fails only
    // when standard error fails otherwise.
    zlv::IoResult<std::size_t> write(std::span<const char> buf) const;
    // Standard error is written unbuffered and the file has no buffer of its own.
    zlv::IoResult<void> flush() const { return {}; }

    // A logging-facade sink that writes each record through this Tee.
    [[nodiscard]] zlv::log::Sink into_sink() &&;

private:
    zlv::File file_;
    int err_fd_;
};

}  // namespace zelv_launcher_core
