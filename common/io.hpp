#pragma once
// Files addressed by position, opened close-on-exec, with errors as values whose
// texts read "<system message> (os error N)".
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace zlv {

// An operating-system I/O error. `code` is the errno value; 0 with `eof` set stands for
// a read that hit the end of the file before the buffer was full.
struct IoError {
    int code = 0;
    bool eof = false;
    std::string context;  // optional prefix, e.g. the operation and path

    static IoError from_errno(int err) { return IoError{err, false, {}}; }
    static IoError last();  // from the current errno
    static IoError unexpected_eof() { return IoError{0, true, {}}; }

    // "No such file or directory (os error 2)" or "failed to fill whole buffer"
    [[nodiscard]] std::string display() const;
    [[nodiscard]] bool not_found() const { return code == ENOENT; }
};

// The message of an errno value as the system states it, followed by " (os error N)".
std::string os_error_text(int code);

template <class T>
using IoResult = std::expected<T, IoError>;

// An owned file descriptor, always close-on-exec.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens with these open(2) flags, close-on-exec added; `mode` for a file O_CREAT creates.
    static IoResult<File> open(const std::filesystem::path& path, int flags, unsigned mode = 0);
    static IoResult<File> open_read(const std::filesystem::path& path);
    // Opens read-write; creates the file when missing (mode 0644), never truncates.
    static IoResult<File> open_rw(const std::filesystem::path& path);
    // Creates or truncates, write-only, with the given permission bits for a new file. A
    // symbolic link at the name is refused (ELOOP), never written through.
    static IoResult<File> create(const std::filesystem::path& path, unsigned mode = 0644);
    // Creates the file afresh, write-only: whatever has the name is removed first (a link
    // goes, never what it points at), then the file is made with O_EXCL | O_NOFOLLOW, so
    // nothing planted in between is followed. For the launcher's temporaries.
    static IoResult<File> create_fresh(const std::filesystem::path& path, unsigned mode = 0644);
    // Opens for appending; creates when missing.
    static IoResult<File> open_append(const std::filesystem::path& path, unsigned mode = 0644);

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    int release() { int f = fd_; fd_ = -1; return f; }

    // Reads until `buf` is full, repeating interrupted reads and continuing short ones;
    // hitting the end of the file first is IoError::unexpected_eof().
    IoResult<void> read_exact_at(std::span<std::byte> buf, std::uint64_t offset) const;
    IoResult<void> read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
        return read_exact_at(std::as_writable_bytes(buf), offset);
    }
    // One positional read; returns the count read (0 at end of file).
    IoResult<std::size_t> read_at(std::span<std::byte> buf, std::uint64_t offset) const;
    IoResult<void> write_all_at(std::span<const std::byte> data, std::uint64_t offset) const;
    IoResult<void> write_all_at(std::span<const std::uint8_t> data, std::uint64_t offset) const {
        return write_all_at(std::as_bytes(data), offset);
    }
    IoResult<void> write_all_at(std::string_view data, std::uint64_t offset) const {
        return write_all_at(std::as_bytes(std::span(data.data(), data.size())), offset);
    }
    // Sequential write at the current position (append mode files).
    IoResult<void> write_all(std::string_view data) const;
    IoResult<std::uint64_t> len() const;
    IoResult<void> set_len(std::uint64_t len) const;
    IoResult<void> sync() const;

private:
    int fd_ = -1;
};

// Whole-file helpers.
IoResult<std::string> read_file(const std::filesystem::path& path);
// Writes `data` to the sibling file `sibling` (created or truncated with `mode`, before
// the umask) and renames it over `path`, so the target is never seen half-written. Parent
// folders are created as needed. An empty `sibling` picks a name unique to this write, so
// overlapping writers each leave a whole file. On failure `path` is unchanged.
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                 const std::filesystem::path& sibling = {}, unsigned mode = 0666);
// Creates the folder and its parents; an existing folder is fine.
IoResult<void> create_dirs(const std::filesystem::path& path);
IoResult<std::uint64_t> file_len(const std::filesystem::path& path);

// A folder held open, below which relative paths ("a/b/c", as the entry path rules allow)
// are resolved one component at a time without following symbolic links, so that nothing
// written or deleted through it lands outside the folder. The folder itself is opened as
// named (a link to it is the player's choice). Errors carry the relative path as context;
// a link met on the way reads "<path>: a symbolic link is in the way: ...".
class Beneath {
public:
    static IoResult<Beneath> open(const std::filesystem::path& root);

    // The folder that holds the last component of `rel`, and that component. With `create`,
    // missing folders on the way are made (mode 0777 before the umask) and a symbolic link
    // where a folder belongs is removed and replaced by a folder; without it a link on the
    // way fails with ELOOP.
    IoResult<std::pair<File, std::string>> parent_of(std::string_view rel, bool create) const;
    // The metadata of `rel` itself (a link is reported as a link).
    IoResult<struct ::stat> lstat(std::string_view rel) const;
    // Removes the file `rel` (a link itself, never its target).
    IoResult<void> unlink(std::string_view rel) const;
    // Removes the folder `rel` when it is empty.
    IoResult<void> rmdir(std::string_view rel) const;
    // Writes `data` to a fresh sibling of `rel` ("<name><suffix>", `mode` for the new file,
    // set exactly when `exact_mode`, flushed when `flush`) and renames it over `rel`,
    // creating the folders on the way. An empty folder where the file belongs gives way; a
    // link there is replaced, not followed. The sibling goes again on failure.
    IoResult<void> replace(std::string_view rel, std::string_view data, std::string_view suffix, unsigned mode = 0666,
                           bool exact_mode = false, bool flush = false) const;

private:
    explicit Beneath(File dir) : dir_(std::move(dir)) {}
    File dir_;
};

// Maps a std::error_code from std::filesystem to an IoError.
IoError io_error(const std::error_code& ec);

}  // namespace zlv
