/*
 * Implements the File descriptor wrapper, whose calls retry when a signal interrupts them (EINTR)
 * and report failures as IoError values, plus whole-file helpers built on it and the Beneath
 * folder walker. parent_of is the core of Beneath: lstat, unlink, rmdir and replace each call it
 * first, then act on the final name relative to the folder descriptor it returns.
 * write_file_atomic and replace both write a sibling file and rename it over the target, so a
 * reader finds either the old content or the new, not a mix.
 */
#include "common/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fmt/format.h>

namespace zlv {

// Reads errno at the time of the call, so it must run straight after the failing call, before
// anything else can overwrite errno.
IoError IoError::last() { return from_errno(errno); }

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, code);
}

std::string IoError::display() const {
    std::string text = eof ? std::string("failed to fill whole buffer") : os_error_text(code);
    if (!context.empty()) return fmt::format("{}: {}", context, text);
    return text;
}

IoError io_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// Without the self check, self-move would close fd_ and then release it, leaving the object
// closed; otherwise the old descriptor is closed before the other's is taken.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<File> File::open(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd;
    do {
        // O_CLOEXEC is always added to the caller's flags, and an open interrupted by a signal is
        // retried.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last());
    return File(fd);
}

IoResult<File> File::open_read(const std::filesystem::path& path) { return open(path, O_RDONLY, 0); }
IoResult<File> File::open_rw(const std::filesystem::path& path) { return open(path, O_RDWR | O_CREAT, 0644); }
IoResult<File> File::create(const std::filesystem::path& path, unsigned mode) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
}
IoResult<File> File::create_fresh(const std::filesystem::path& path, unsigned mode) {
    // ENOENT means nothing was there to remove; for a folder, unlink fails with EISDIR and the
    // O_EXCL open below then refuses the name with EEXIST.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) return std::unexpected(IoError::last());
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}
IoResult<File> File::open_append(const std::filesystem::path& path, unsigned mode) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

IoResult<std::size_t> File::read_at(std::span<std::byte> buf, std::uint64_t offset) const {
    for (;;) {
        // pread leaves the file position alone and may return fewer bytes than asked for; callers
        // loop.
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
}

IoResult<void> File::read_exact_at(std::span<std::byte> buf, std::uint64_t offset) const {
    while (!buf.empty()) {
        auto n = read_at(buf, offset);
        if (!n) return std::unexpected(n.error());
        // A zero count before the span is full means end of file; the bytes already read stay in
        // buf.
        if (*n == 0) return std::unexpected(IoError::unexpected_eof());
        buf = buf.subspan(*n);
        offset += *n;
    }
    return {};
}

IoResult<void> File::write_all_at(std::span<const std::byte> data, std::uint64_t offset) const {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        // A zero-byte write of a non-empty span becomes EIO, so the loop cannot spin forever.
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

IoResult<void> File::write_all(std::string_view data) const {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<std::uint64_t> File::len() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::last());
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> File::set_len(std::uint64_t len) const {
    // ftruncate shrinks the file, or grows it with zero bytes, to exactly len.
    while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
    return {};
}

IoResult<void> File::sync() const {
    if (::fsync(fd_) != 0) return std::unexpected(IoError::last());
    return {};
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
    auto file = File::open_read(path);
    if (!file) return std::unexpected(file.error());
    std::string out;
    // Sized up front: a record such as install.json may run to hundreds of megabytes, and a
    // string grown as it reads copies it at every doubling. The size is only a hint.
    struct stat st {};
    // Only a regular file with a positive size gets a reservation; a failing fstat just skips it.
    if (::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::uint64_t offset = 0;
    char buf[65536];
    for (;;) {
        // Reads by offset from 0 until a read returns 0, so a file that grew after the fstat is
        // still read whole.
        auto n = file->read_at(std::as_writable_bytes(std::span(buf)), offset);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(buf, *n);
        offset += *n;
    }
}

IoResult<void> create_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
}

IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                 const std::filesystem::path& sibling, unsigned mode) {
    if (path.has_parent_path()) {
        if (auto r = create_dirs(path.parent_path()); !r) return r;
    }
    auto tmp = sibling;
    // For example "state.json" becomes "state.json.1234.0.tmp", then ".1.tmp" on the next call;
    // the atomic counter keeps threads of one process apart and the pid keeps processes apart.
    if (tmp.empty()) {
        static std::atomic<unsigned> counter{0};
        tmp = path;
        tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
    }
    {
        // The inner block ends the File's life, so the descriptor is closed before the rename.
        auto file = File::create_fresh(tmp, mode);
        if (!file) return std::unexpected(file.error());
        if (auto w = file->write_all(data); !w) return w;
    }
    // rename replaces an existing path in one step when both names are on the same filesystem.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::last());
    return {};
}

namespace {

IoError at(std::string_view rel, int err) {
    IoError e = IoError::from_errno(err);
    e.context = err == ELOOP ? fmt::format("{}: a symbolic link is in the way", rel) : std::string(rel);
    return e;
}

// With O_NOFOLLOW and O_DIRECTORY, a link at name fails instead of being followed; the caller
// reads errno, which this function leaves as the failed openat set it.
int open_dir_at(int dir, const char* name) {
    int fd;
    do {
        fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

IoResult<Beneath> Beneath::open(const std::filesystem::path& root) {
    // The root itself is opened with links followed; only the components below it are checked.
    auto dir = File::open(root, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    return Beneath(std::move(*dir));
}

// For example "a/b/c" opens a from the base, then b from a, and returns b's descriptor with "c"; a
// bare "c" returns a duplicate of the base with "c", and "a/" leaves nothing after the slash and
// fails with EINVAL.
IoResult<std::pair<File, std::string>> Beneath::parent_of(std::string_view rel, bool create) const {
    const int base = dir_.fd();
    File held;  // the folder reached so far; base while empty
    std::string_view rest = rel;
    for (;;) {
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) break;
        const std::string name(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        const int from = held.is_open() ? held.fd() : base;
        int fd = open_dir_at(from, name.c_str());
        if (fd < 0 && errno != ENOENT) {
            // A link fails as ELOOP or ENOTDIR depending on what it points at: say which.
            const int err = errno;
            struct stat st {};
            const bool link = ::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (!link || !create) return std::unexpected(at(rel, link ? ELOOP : err));
            // A link where a folder belongs goes; what it points at stays untouched.
            if (::unlinkat(from, name.c_str(), 0) != 0) return std::unexpected(at(rel, errno));
            // Routes the removed link into the create branch below, so a folder is made in its
            // place.
            errno = ENOENT;
        }
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted when the folder appeared meanwhile; the reopen still uses
            // O_NOFOLLOW, so a link planted in between fails rather than being followed.
            if (::mkdirat(from, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(at(rel, errno));
            fd = open_dir_at(from, name.c_str());
        }
        if (fd < 0) return std::unexpected(at(rel, errno));
        // Move-assigning closes the previous folder's descriptor, so at most one folder on the way
        // stays open.
        held = File(fd);
    }
    if (rest.empty()) return std::unexpected(at(rel, EINVAL));
    if (!held.is_open()) {
        // Duplicating the base gives the caller an owned descriptor it can close without closing
        // dir_.
        const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(at(rel, errno));
        held = File(fd);
    }
    return std::pair(std::move(held), std::string(rest));
}

IoResult<struct ::stat> Beneath::lstat(std::string_view rel) const {
    auto parent = parent_of(rel, false);
    if (!parent) return std::unexpected(parent.error());
    struct stat st {};
    if (::fstatat(parent->first.fd(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(at(rel, errno));
    return st;
}

IoResult<void> Beneath::unlink(std::string_view rel) const {
    auto parent = parent_of(rel, false);
    if (!parent) return std::unexpected(parent.error());
    // Flags 0 remove a non-folder only; a folder at the name fails with EISDIR.
    if (::unlinkat(parent->first.fd(), parent->second.c_str(), 0) != 0) return std::unexpected(at(rel, errno));
    return {};
}

IoResult<void> Beneath::rmdir(std::string_view rel) const {
    auto parent = parent_of(rel, false);
    if (!parent) return std::unexpected(parent.error());
    if (::unlinkat(parent->first.fd(), parent->second.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(at(rel, errno));
    return {};
}

IoResult<void> Beneath::replace(std::string_view rel, std::string_view data, std::string_view suffix, unsigned mode,
                                bool exact_mode, bool flush) const {
    auto parent = parent_of(rel, true);
    if (!parent) return std::unexpected(parent.error());
    const int dir = parent->first.fd();
    const std::string& name = parent->second;
    // The sibling sits in the same folder as the target, e.g. "c" with ".tmp" gives "c.tmp", so
    // the rename never crosses folders.
    const std::string sibling = name + std::string(suffix);
    // A stale sibling from an earlier attempt is removed; a folder there is left for the O_EXCL
    // open to refuse.
    if (::unlinkat(dir, sibling.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
        return std::unexpected(at(rel, errno));
    int fd;
    do {
        fd = ::openat(dir, sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(at(rel, errno));
    // The File takes ownership of fd, so it is closed on every return from the lambda, before any
    // cleanup below.
    auto done = [&]() -> IoResult<void> {
        File file(fd);
        if (auto w = file.write_all(data); !w) return w;
        if (exact_mode && ::fchmod(file.fd(), mode) != 0) return std::unexpected(IoError::last());
        if (flush) {
            if (auto s = file.sync(); !s) return s;
        }
        // An empty folder left where the file now belongs gives way; anything else is
        // left for the rename to report.
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        if (::renameat(dir, sibling.c_str(), dir, name.c_str()) != 0) return std::unexpected(IoError::last());
        return {};
    }();
    if (!done) {
        ::unlinkat(dir, sibling.c_str(), 0);
        // Only the error code is kept; the context is rebuilt as rel.
        return std::unexpected(at(rel, done.error().code));
    }
    return {};
}

IoResult<std::uint64_t> file_len(const std::filesystem::path& path) {
    struct stat st {};
    // Unlike Beneath::lstat, stat follows a link and reports its target's size.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zlv
