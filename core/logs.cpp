/*
 * Manages the log folder and the sink used at run time. open_launcher_log, create_session and
 * reveal create the folder before they use it. tail and prune turn names into paths only through
 * resolve, and prune and clear work from the sorted list, which always spares the launcher log.
 * Tee sends each record first to the launcher log file and then to standard error, and into_sink
 * moves it into a shared logging-facade callback.
 */
#include "core/logs.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.hpp"

extern char** environ;

namespace zelv_launcher_core {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // For z = 0, the epoch day, these steps end in y = 1970, m = 1, d = 1. The era division rounds
    // negative counts downward, so days before 1970 also land in the right era.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::int64_t now_unix() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Any unlink error is discarded, and a file that is already gone counts as removed.
void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace

std::string session_stamp(std::int64_t unix_secs) {
    // Times before 1970 clamp to 0, giving 1970-01-01-000000. For example, 90061 gives days = 1
    // and rest = 3661, which is 1970-01-02-010101.
    if (unix_secs < 0) unix_secs = 0;
    const std::int64_t days = unix_secs / 86400;
    const std::int64_t rest = unix_secs % 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}", year, month, day, rest / 3600, rest / 60 % 60, rest % 60);
}

Result<zlv::File> LogDir::open_launcher_log() const {
    if (auto made = zlv::create_dirs(dir_); !made) return fail(LauncherError::io(made.error()));
    auto path = dir_ / kLauncherLog;
    // When the size cannot be read, for instance because there is no file yet, nothing is removed.
    // Only a size strictly above the limit restarts the log, and open_append then creates the file
    // anew.
    if (auto len = zlv::file_len(path); len && *len > kLauncherLogLimit) remove_quietly(path);
    auto file = zlv::File::open_append(path, 0666);
    if (!file) return fail(LauncherError::io(file.error()));
    return std::move(*file);
}

Result<SessionLog> LogDir::create_session(std::optional<std::string_view> build) const {
    return create_session(build, now_unix);
}

Result<SessionLog> LogDir::create_session(std::optional<std::string_view> build,
                                          const std::function<std::int64_t()>& clock) const {
    if (auto made = zlv::create_dirs(dir_); !made) return fail(LauncherError::io(made.error()));
    std::string name = fmt::format("game-{}.log", session_stamp(clock()));
    auto file = zlv::File::open_append(dir_ / name, 0666);
    if (!file) return fail(LauncherError::io(file.error()));
    std::string banner = fmt::format("=== Orvik \u00b7 build {} \u00b7 {} \u00b7 {} ===\n", build.value_or("unknown"),
                                     "linux-x86_64", session_stamp(clock()));
    // The banner is written before the file is handed out, so it is the first line of a new
    // session log.
    if (auto w = file->write_all(banner); !w) return fail(LauncherError::io(w.error()));
    return SessionLog{std::move(name), std::move(*file)};
}

std::vector<LogEntry> LogDir::list() const {
    std::vector<LogEntry> out;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing. The first
    // iteration error ends the listing with whatever was gathered so far.
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = zlv::utf8::lossy(it->path().filename().native());
        // The filter uses the lossy name, so a name whose bytes are not UTF-8 is listed with
        // U+FFFD in place of them.
        if (!name.ends_with(".log")) continue;
        struct stat st {};
        // lstat reports a symbolic link itself rather than its target. An entry that vanishes
        // before lstat is skipped.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        out.push_back(LogEntry{std::move(name), static_cast<std::uint64_t>(st.st_size),
                               st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0});
    }
    // Equal times fall back to ascending name, so the order is stable. prune relies on this order
    // to decide what it keeps.
    std::sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) {
        if (a.modified_unix != b.modified_unix) return a.modified_unix > b.modified_unix;
        return a.name < b.name;
    });
    return out;
}

Result<std::string> LogDir::tail(std::string_view name, std::uint64_t max_bytes) const {
    auto path = resolve(name);
    if (!path) return fail(std::move(path.error()));
    auto file = zlv::File::open_read(*path);
    if (!file) return fail(LauncherError::io(file.error()));
    auto size = file->len();
    if (!size) return fail(LauncherError::io(size.error()));
    // Example: with a 1000-byte log and max_bytes 300, reading starts at 700. With max_bytes 0,
    // only bytes appended after the size was taken are read.
    const std::uint64_t start = *size > max_bytes ? *size - max_bytes : 0;
    // Read to the end of the file as it is now, including what was appended since.
    std::string bytes;
    std::uint64_t offset = start;
    char buf[65536];
    for (;;) {
        auto n = file->read_at(std::as_writable_bytes(std::span(buf)), offset);
        if (!n) return fail(LauncherError::io(n.error()));
        if (*n == 0) break;
        bytes.append(buf, *n);
        offset += *n;
    }
    std::string text = zlv::utf8::lossy(bytes);
    if (*size > max_bytes) {
        // The marker appears only when the window holds a newline; otherwise the cut text is
        // returned unchanged.
        if (auto lf = text.find('\n'); lf != std::string::npos) {
            return fmt::format("[\u2026 {} earlier bytes not shown \u2026]\n{}", start,
                               std::string_view(text).substr(lf + 1));
        }
    }
    return text;
}

void LogDir::clear() const { prune(0); }

void LogDir::prune(std::size_t keep) const {
    auto entries = list();
    // The launcher log is removed from the list before keep applies, so keep counts only other
    // logs. With keep 2 and five session logs, the three oldest are deleted.
    std::erase_if(entries, [](const LogEntry& e) { return e.name == kLauncherLog; });
    for (std::size_t i = keep; i < entries.size(); ++i) {
        // Listed names pass through resolve again, so a name with a separator or ".." is left
        // alone.
        if (auto path = resolve(entries[i].name)) remove_quietly(*path);
    }
}

Result<void> LogDir::reveal() const {
    if (auto made = zlv::create_dirs(dir_); !made) return fail(LauncherError::io(made.error()));
    // The folder is one argument of its own; no shell sees it.
    std::string program = "xdg-open";
    std::string folder = dir_.native();
    char* argv[] = {program.data(), folder.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawnp searches PATH for xdg-open. With no file actions, the child inherits every
    // descriptor not marked close-on-exec.
    const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return fail(LauncherError::install(fmt::format("{}: {}", program, zlv::os_error_text(err))));
    // Not waited for by the caller; reaped in the background so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        // Only EINTR is retried; any other waitpid failure ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

Result<std::filesystem::path> LogDir::resolve(std::string_view name) const {
    // ".." is refused anywhere in the name, even in "a..log". Both slash kinds, NUL and the empty
    // name are refused as well.
    const bool refused = name.empty() || name.find('/') != std::string_view::npos ||
                         name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
                         name.find('\0') != std::string_view::npos;
    if (refused) return fail(LauncherError::install(fmt::format("not a log name: {}", name)));
    return dir_ / name;
}

zlv::IoResult<std::size_t> Tee::write(std::span<const char> buf) const {
    std::string_view rest(buf.data(), buf.size());
    while (file_.is_open() && !rest.empty()) {
        // A short write continues with the remainder. An error or a zero-length write abandons
        // only the file copy of this record.
        ssize_t n = ::write(file_.fd(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the record still reaches standard error
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    rest = std::string_view(buf.data(), buf.size());
    while (!rest.empty()) {
        ssize_t n = ::write(err_fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EBADF) break;  // a closed standard error accepts everything
            return std::unexpected(zlv::IoError::last());
        }
        if (n == 0) return std::unexpected(zlv::IoError::from_errno(EIO));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return buf.size();
}

zlv::log::Sink Tee::into_sink() && {
    // The shared_ptr lets the copyable sink own the moved Tee, so every copy writes through the
    // same one. Write errors are dropped because the sink returns nothing.
    auto tee = std::make_shared<Tee>(std::move(*this));
    return [tee](std::string_view record) { (void)tee->write(std::span(record.data(), record.size())); };
}

}  // namespace zelv_launcher_core
