#include "zlvpack-sync/fileio.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/quoted.hpp"

namespace zlvpack_sync {

SyncResult<void> write_at(const zlv::File& file, std::string_view bytes, std::uint64_t offset) {
    if (auto r = file.write_all_at(bytes, offset); !r) return fail(SyncError::io(r.error()));
    return {};
}

namespace {

// Whether the entry's stored bytes lie between the header and the end of a `len`-byte file.
bool stored_within(const zlvpack::ManifestEntry& e, std::uint64_t len) {
    std::uint64_t end = 0;
    return e.offset >= zlvpack::HEADER_LEN && !__builtin_add_overflow(e.offset, e.stored_len, &end) && end <= len;
}

}  // namespace

SyncResult<void> check_layout(const zlvpack::Manifest& m) {
    if (auto v = m.pack.validate(); !v) {
        return fail(SyncError::unusable(fmt::format("build {}: volume table: {}", m.build, v.error())));
    }
    for (const auto& e : m.entries) {
        if (auto p = zlvpack::check_path(e.path); !p) {
            return fail(SyncError::unusable(fmt::format("build {}: {}", m.build, p.error().message)));
        }
        if (!stored_within(e, m.pack.len)) {
            return fail(SyncError::unusable(
                fmt::format("build {}: entry {} lies outside the {}-byte pack", m.build, zlv::quoted(e.path), m.pack.len)));
        }
    }
    for (const auto& [platform, bundle] : m.cef) {
        for (const auto& e : bundle.entries) {
            if (auto p = zlvpack::check_path(e.path); !p) {
                return fail(SyncError::unusable(
                    fmt::format("build {}: runtime bundle {}: {}", m.build, platform, p.error().message)));
            }
            if (!stored_within(e, bundle.len)) {
                return fail(SyncError::unusable(fmt::format("build {}: runtime bundle {}: entry {} lies outside the {}-byte bundle",
                                                            m.build, platform, zlv::quoted(e.path), bundle.len)));
            }
        }
    }
    return {};
}

SyncResult<void> ensure_readable(const zlvpack::Manifest& m, std::string_view reader) {
    if (m.manifest_version > MANIFEST_VERSION) {
        return fail(SyncError::unusable(fmt::format("build {0} needs a newer {1}: its manifest is version {2}, this {1} reads version {3}",
                                                    m.build, reader, m.manifest_version, MANIFEST_VERSION)));
    }
    return check_layout(m);
}

std::uint64_t required_bytes(const PackDir& dir, std::uint64_t total) {
    // A name with a NUL byte has no metadata; the system call would see a shorter name.
    const auto partial = dir.partial_path();
    struct stat st {};
    if (partial.native().find('\0') != std::string::npos || ::stat(partial.c_str(), &st) != 0) return total;
    // The partial file is sized to the whole pack at the start of a sync, so its apparent
    // length says nothing about what is already on disk; its allocated blocks do.
    const auto apparent = static_cast<std::uint64_t>(st.st_size);
    const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::uint64_t occupied = std::min(apparent, allocated);
    return total > occupied ? total - occupied : 0;
}

SyncResult<void> ensure_space(const PackDir& dir, std::uint64_t needed) {
    return check_space(dir.available_space(), needed, dir.root());
}

SyncResult<void> check_space(std::optional<std::uint64_t> free, std::uint64_t needed, const std::filesystem::path& root) {
    if (!free) {
        zlv::log::warn("zlvpack_sync::sync", "could not read free space for {}", root.string());
        return {};
    }
    const std::uint64_t need = needed > UINT64_MAX - SPACE_HEADROOM ? UINT64_MAX : needed + SPACE_HEADROOM;
    const double need_gb = static_cast<double>(need) / 1e9;
    const double free_gb = static_cast<double>(*free) / 1e9;
    zlv::log::info("zlvpack_sync::sync", "needs ~{:.1f} GB, {:.1f} GB free", need_gb, free_gb);
    if (*free < need) {
        return fail(SyncError::no_space(fmt::format(
            "this needs about {:.1f} GB free on {}, and there is {:.1f} GB. It briefly holds the old pack and the new "
            "one at once, which is most of that.",
            need_gb, root.string(), free_gb)));
    }
    return {};
}

namespace {

// The BLAKE3 digest of `len` bytes of `file` from `offset`, read through `buf` one chunk at a
// time so that no length, however large, needs more memory than a chunk; each chunk's length
// is added to `counter` when one is given.
zlv::IoResult<zlv::Digest> hash_range(const zlv::File& file, std::uint64_t offset, std::uint64_t len, std::string& buf,
                                      std::atomic<std::uint64_t>* counter) {
    zlv::Blake3 hasher;
    for (std::uint64_t done = 0; done < len;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, HASH_CHUNK));
        buf.resize(n);
        if (auto r = file.read_exact_at(std::as_writable_bytes(std::span(buf)), offset + done); !r) {
            return std::unexpected(std::move(r.error()));
        }
        hasher.update(buf);
        if (counter) counter->fetch_add(n, std::memory_order_relaxed);
        done += n;
    }
    return hasher.finalize();
}

}  // namespace

SyncResult<zlv::Digest> hash_file(const zlv::File& file, std::atomic<std::uint64_t>* counter) {
    auto len = file.len();
    if (!len) return fail(SyncError::io(len.error()));
    std::string buf;
    auto digest = hash_range(file, 0, *len, buf, counter);
    if (!digest) return fail(SyncError::io(std::move(digest.error())));
    return *digest;
}

SyncResult<void> verify_entries(const std::filesystem::path& pack, std::span<const zlvpack::Entry> entries,
                                std::atomic<std::uint64_t>& counter) {
    const std::size_t threads = std::min(std::max<std::size_t>(entries.size(), 1), VERIFY_THREADS);
    std::atomic<std::size_t> next{0};
    std::mutex slot_mutex;
    std::optional<SyncError> slot;
    std::exception_ptr abnormal;

    auto store = [&](SyncError e) {
        std::lock_guard lock(slot_mutex);
        slot = std::move(e);
    };
    auto worker = [&] {
        try {
            auto file = zlv::File::open_read(pack);
            if (!file) return store(SyncError::io(file.error()));
            std::string buf;
            for (;;) {
                {
                    std::lock_guard lock(slot_mutex);
                    if (slot || abnormal) return;
                }
                const std::size_t i = next.fetch_add(1);
                if (i >= entries.size()) return;
                const auto& e = entries[i];
                auto digest = hash_range(*file, e.offset, e.stored_len, buf, nullptr);
                if (!digest) return store(SyncError::io(std::move(digest.error())));
                if (*digest != e.blake3) return store(SyncError::verify(fmt::format("{}: hash mismatch", e.path)));
                counter.fetch_add(e.stored_len, std::memory_order_relaxed);
            }
        } catch (...) {
            std::lock_guard lock(slot_mutex);
            if (!abnormal) abnormal = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    }
    if (abnormal) std::rethrow_exception(abnormal);
    if (slot) return fail(std::move(*slot));
    return {};
}

SyncResult<void> verify_pack(const std::filesystem::path& pack, std::span<const zlvpack::Entry> entries,
                             const zlv::Digest& expected, std::uint64_t pack_len,
                             const std::shared_ptr<ProgressSink>& sink) {
    std::atomic<std::uint64_t> counter{0};
    std::uint64_t total = pack_len;
    for (const auto& e : entries) total += e.stored_len;

    auto reporter = start_ticker(std::chrono::milliseconds(200), [&counter, total, sink] {
        if (sink) sink->report(SyncProgress{SyncProgress::Verifying{counter.load(std::memory_order_relaxed), total}});
    });
    SyncResult<void> result;
    try {
        result = [&]() -> SyncResult<void> {
            if (auto r = verify_entries(pack, entries, counter); !r) return r;
            auto file = zlv::File::open_read(pack);
            if (!file) return fail(SyncError::io(file.error()));
            auto digest = hash_file(*file, &counter);
            if (!digest) return fail(std::move(digest.error()));
            if (*digest != expected) return fail(SyncError::verify("rebuilt pack does not match the published hash"));
            return {};
        }();
    } catch (...) {
        result = fail(SyncError::network(fmt::format("verify task: {}", exception_text(std::current_exception()))));
    }
    stop(reporter);
    return result;
}

}  // namespace zlvpack_sync
