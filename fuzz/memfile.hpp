/*
 * Presents a byte string as a file that readers can open by path. The bytes go into an anonymous
 * in-memory file, and path() names it through /proc/self/fd. The descriptor lives as long as the
 * object, and the destructor closes it.
 */
#pragma once
// Bytes as a file the readers can open by path, without touching the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace zlv_fuzz {

class MemFile {
public:
    explicit MemFile(std::string_view bytes) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) return;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is removed because two copies would close the same descriptor twice.
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

}  // namespace zlv_fuzz
