#include "zlvpack-sync/dir.hpp"

#include <sys/statvfs.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "common/io.hpp"

namespace zlvpack_sync {

std::optional<PartialState> PackDir::partial_state() const {
    auto text = zlv::read_file(state_path());
    if (!text) return std::nullopt;
    auto state = zlv::json::from_json<PartialState>(*text);
    if (!state) return std::nullopt;
    return std::move(*state);
}

namespace {

SyncError named(zlv::IoError e, const std::filesystem::path& file) {
    e.context = file.filename().string();
    return SyncError::io(std::move(e));
}

}  // namespace

SyncResult<zlv::File> PackDir::open_partial(bool keep) const {
    if (!keep && ::unlink(partial_path().c_str()) != 0 && errno != ENOENT) {
        return fail(named(zlv::IoError::last(), partial_path()));
    }
    auto file = zlv::File::open(partial_path(), O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
    if (!file) return fail(named(file.error(), partial_path()));
    return std::move(*file);
}

SyncResult<void> PackDir::write_partial_state(const PartialState& state) const {
    if (auto r = zlv::create_dirs(root_); !r) return fail(SyncError::io(r.error()));
    // Build names and numbers only: serialising cannot fail short of a broken invariant.
    const std::string text = zlv::json::to_json(state, zlv::json::Style::Compact);
    // Written to a sibling and renamed over, so that a run killed at any moment leaves the
    // old state or the new one, never an empty file that would restart the whole download.
    const auto sibling = state_tmp_path();
    auto file = zlv::File::create_fresh(sibling, 0666);
    if (!file) return fail(named(file.error(), sibling));
    if (auto w = file->write_all(text); !w) {
        ::unlink(sibling.c_str());
        return fail(named(w.error(), sibling));
    }
    // On disk before the rename: otherwise a power cut can leave the new name on an empty
    // file. A few hundred bytes, once per finished range.
    if (auto s = file->sync(); !s) {
        ::unlink(sibling.c_str());
        return fail(named(s.error(), sibling));
    }
    *file = zlv::File();
    if (std::rename(sibling.c_str(), state_path().c_str()) != 0) {
        auto e = zlv::IoError::last();
        ::unlink(sibling.c_str());
        return fail(named(std::move(e), state_path()));
    }
    return {};
}

SyncResult<void> PackDir::commit_pack() const {
    if (std::rename(partial_path().c_str(), pack_path().c_str()) != 0) {
        return fail(SyncError::io(zlv::IoError::last()));
    }
    std::error_code ec;
    std::filesystem::remove(state_path(), ec);
    return {};
}

void PackDir::clear_partial() const {
    std::error_code ec;
    std::filesystem::remove(partial_path(), ec);
    std::filesystem::remove(state_path(), ec);
}

std::optional<std::uint64_t> PackDir::available_space() const {
    std::filesystem::path p = root_;
    for (;;) {
        // A name with a NUL byte has no metadata: the system call would see a shorter name.
        struct stat st {};
        if (p.native().find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0) break;
        auto parent = p.parent_path();
        if (parent.empty() || parent == p) return std::nullopt;
        p = parent;
    }
    if (p.native().find('\0') != std::string::npos) return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t size = vfs.f_frsize;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(blocks, size, &total)) return std::nullopt;
    return total;
}

}  // namespace zlvpack_sync
