/*
 * Moves, hashes and checks byte ranges of pack files during synchronisation. Writes go either
 * through BlockWriter, which collects bytes into fixed blocks written at increasing offsets, or
 * through copy_range. copy_range tries a kernel copy first and falls back to a bounded user-space
 * buffer. Each write then asks the kernel to start write-back of the range just written. Before a
 * download, ensure_readable rejects manifests that are too new or badly laid out, and
 * required_bytes and check_space compare the need plus headroom with free space. Afterwards,
 * verify_pack hashes the whole file on one thread while a pool in verify_entries hashes each
 * entry, and both feed one progress counter.
 */
#include "zlvpack-sync/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "zlvpack-sync/remote.hpp"

namespace zlvpack_sync {

SyncResult<void> write_at(const zlv::File& file, std::string_view bytes, std::uint64_t offset) {
    if (auto r = file.write_all_at(bytes, offset); !r) return fail(SyncError::io(r.error()));
    return {};
}

void write_behind(const zlv::File& file, std::uint64_t offset, std::uint64_t len) {
    // A length of zero would make sync_file_range cover everything up to the end of the file, so
    // it is skipped. The call only starts write-back and its result is ignored.
    if (len == 0) return;
    ::sync_file_range(file.fd(), static_cast<off64_t>(offset), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

// block is clamped to at least 1, because with 0 put could never fill the buffer and would loop
// forever. The caller's buffer is cleared, so anything already in it is dropped.
BlockWriter::BlockWriter(const zlv::File& file, std::uint64_t offset, std::string& buffer, std::size_t block)
    : file_(file), offset_(offset), buffer_(buffer), block_(std::max<std::size_t>(block, 1)) {
    buffer_.clear();
    buffer_.reserve(block_);
}

SyncResult<void> BlockWriter::put(std::string_view bytes) {
    while (!bytes.empty()) {
        // With a block of 4, a buffer holding 3 bytes and a put of 6 bytes, this appends 1 and
        // flushes, appends 4 and flushes, then keeps 1. The bytes left over wait for a later put
        // or flush.
        const std::size_t n = std::min(bytes.size(), block_ - buffer_.size());
        buffer_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (buffer_.size() == block_) {
            if (auto f = flush(); !f) return f;
        }
    }
    return {};
}

SyncResult<void> BlockWriter::flush() {
    if (buffer_.empty()) return {};
    // The offset advances only after a successful write, so a failure leaves both the buffer and
    // the offset unchanged.
    if (auto w = write_at(file_, buffer_, offset_); !w) return w;
    write_behind(file_, offset_, buffer_.size());
    offset_ += buffer_.size();
    buffer_.clear();
    return {};
}

namespace {

// The errors with which a file system refuses copy_file_range between these two files;
// the copy then goes through user space.
bool copy_refused(int err) {
    return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == ENOTSUP || err == EBADF ||
           err == EPERM;
}

// Kernel copies are made in pieces of this size, so a stop request and the write-back of
// finished pieces need not wait for a whole entry.
constexpr std::uint64_t KERNEL_COPY_PIECE = 8 << 20;

}  // namespace

SyncResult<CopyPath> copy_range(const zlv::File& from, std::uint64_t from_offset, const zlv::File& to,
                                std::uint64_t to_offset, std::uint64_t len, std::string& buffer,
                                std::stop_token stop) {
    std::uint64_t done = 0;
    // The kernel copy, for as long as the file systems accept it.
    while (done < len) {
        if (stop.stop_requested()) return fail(cancelled());
        // The positions are rebuilt from done on every pass, so a retry after EINTR resumes
        // exactly where the copy stopped.
        auto in = static_cast<loff_t>(from_offset + done);
        auto out = static_cast<loff_t>(to_offset + done);
        // A 20 MiB range takes three calls, of 8, 8 and 4 MiB.
        const auto piece = static_cast<std::size_t>(std::min(len - done, KERNEL_COPY_PIECE));
        const ssize_t n = ::copy_file_range(from.fd(), &in, to.fd(), &out, piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !copy_refused(errno)) return fail(SyncError::io(zlv::IoError::last()));
        // A refusal, or nothing copied (some file systems copy nothing rather than refuse;
        // the reads below tell a source that is really too short).
        if (n <= 0) break;
        write_behind(to, to_offset + done, static_cast<std::uint64_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    // The result is Kernel only when every byte went through the kernel; a fallback part way
    // through reports Buffered.
    if (done == len) return CopyPath::Kernel;

    // Through user space, one bounded block at a time.
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len - done, WRITE_BLOCK)));
    while (done < len) {
        if (stop.stop_requested()) return fail(cancelled());
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, buffer.size()));
        auto block = std::as_writable_bytes(std::span(buffer.data(), n));
        // read_exact_at fails on a source that is too short, which is the case a zero result from
        // the kernel copy could not tell apart.
        if (auto r = from.read_exact_at(block, from_offset + done); !r) return fail(SyncError::io(r.error()));
        if (auto w = to.write_all_at(block, to_offset + done); !w) return fail(SyncError::io(w.error()));
        write_behind(to, to_offset + done, n);
        done += n;
    }
    return CopyPath::Buffered;
}

// Checks the volume table, then the pack's entries, then each runtime bundle. The first failure is
// returned, prefixed with the build and, for a bundle, its platform.
SyncResult<void> check_layout(const zlvpack::Manifest& m) {
    if (auto v = m.pack.validate(); !v) {
        return fail(SyncError::unusable(fmt::format("build {}: volume table: {}", m.build, v.error())));
    }
    if (auto ok = zlvpack::check_entries(m.entries, m.pack.len, "pack"); !ok) {
        return fail(SyncError::unusable(fmt::format("build {}: {}", m.build, ok.error())));
    }
    for (const auto& [platform, bundle] : m.cef) {
        if (auto ok = zlvpack::check_entries(bundle.entries, bundle.len, "bundle"); !ok) {
            return fail(SyncError::unusable(fmt::format("build {}: runtime bundle {}: {}", m.build, platform, ok.error())));
        }
    }
    return {};
}

SyncResult<void> ensure_readable(const zlvpack::Manifest& m, std::string_view reader) {
    // The version is checked first, so a newer manifest is reported as too new rather than through
    // whatever layout check it fails.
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
    // Without a partial file, or with a name that cannot be looked up, the whole total is needed.
    if (partial.native().find('\0') != std::string::npos || ::stat(partial.c_str(), &st) != 0) return total;
    // The partial file is sized to the whole pack at the start of a sync, so its apparent
    // length says nothing about what is already on disk; its allocated blocks do.
    const auto apparent = static_cast<std::uint64_t>(st.st_size);
    const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    // The smaller of the two figures is used because block rounding can make allocated exceed
    // apparent: a 100-byte file holding one 4096-byte block counts 100. A 10 GB sparse partial
    // with 3 GB allocated leaves 7 GB still needed.
    const std::uint64_t occupied = std::min(apparent, allocated);
    return total > occupied ? total - occupied : 0;
}

SyncResult<void> ensure_space(const PackDir& dir, std::uint64_t needed) {
    return check_space(dir.available_space(), needed, dir.root());
}

SyncResult<void> check_space(std::optional<std::uint64_t> free, std::uint64_t needed, const std::filesystem::path& root) {
    // When free space is unknown the sync only logs a warning and goes ahead.
    if (!free) {
        zlv::log::warn("zlvpack_sync::sync", "could not read free space for {}", root.string());
        return {};
    }
    // The addition saturates, so a huge need cannot wrap round to a small number that would pass
    // the check.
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

SyncResult<zlv::Digest> hash_range(const zlv::File& file, std::uint64_t offset, std::uint64_t len,
                                   std::string& buf, std::atomic<std::uint64_t>* counter, std::stop_token stop) {
    // Reads HASH_CHUNK bytes at a time into the caller's reusable buffer. The stop request is
    // checked between chunks, and the counter moves per chunk so progress advances within a long
    // range. A len of 0 gives the digest of empty input.
    zlv::Blake3 hasher;
    for (std::uint64_t done = 0; done < len;) {
        if (stop.stop_requested()) return fail(cancelled());
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, HASH_CHUNK));
        buf.resize(n);
        if (auto r = file.read_exact_at(std::as_writable_bytes(std::span(buf)), offset + done); !r) {
            return fail(SyncError::io(std::move(r.error())));
        }
        hasher.update(buf);
        if (counter) counter->fetch_add(n, std::memory_order_relaxed);
        done += n;
    }
    return hasher.finalize();
}

SyncResult<zlv::Digest> hash_file(const zlv::File& file, std::atomic<std::uint64_t>* counter) {
    auto len = file.len();
    if (!len) return fail(SyncError::io(len.error()));
    std::string buf;
    return hash_range(file, 0, *len, buf, counter);
}

SyncResult<void> verify_entries(const std::filesystem::path& pack, std::span<const zlvpack::Entry> entries,
                                std::atomic<std::uint64_t>& counter, std::stop_token stop) {
    // 3 entries with 8 allowed threads start 3 workers; no entries still starts 1 worker, which
    // finds nothing to do.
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
            // Each worker opens its own handle to the pack.
            auto file = zlv::File::open_read(pack);
            if (!file) return store(SyncError::io(file.error()));
            std::string buf;
            for (;;) {
                {
                    std::lock_guard lock(slot_mutex);
                    // Once an error or exception is recorded, workers stop taking new entries,
                    // although hashes already in progress still finish.
                    if (slot || abnormal) return;
                }
                // fetch_add hands each index to exactly one worker.
                const std::size_t i = next.fetch_add(1);
                if (i >= entries.size()) return;
                const auto& e = entries[i];
                auto digest = hash_range(*file, e.offset, e.stored_len, buf, nullptr, stop);
                if (!digest) return store(std::move(digest.error()));
                if (*digest != e.blake3) return store(SyncError::verify(fmt::format("{}: hash mismatch", e.path)));
                // The counter is credited per entry, and only after a match, because hash_range
                // was given no counter here.
                counter.fetch_add(e.stored_len, std::memory_order_relaxed);
            }
        } catch (...) {
            std::lock_guard lock(slot_mutex);
            // Only the first exception is kept.
            if (!abnormal) abnormal = std::current_exception();
        }
    };
    {
        // The jthreads join when this scope ends, so slot and abnormal are read only after every
        // worker has finished.
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    }
    // An exception takes precedence over a recorded error.
    if (abnormal) std::rethrow_exception(abnormal);
    if (slot) return fail(std::move(*slot));
    return {};
}

SyncResult<void> verify_pack(const std::filesystem::path& pack, std::span<const zlvpack::Entry> entries,
                             const zlv::Digest& expected, std::uint64_t pack_len,
                             const std::shared_ptr<ProgressSink>& sink) {
    std::atomic<std::uint64_t> counter{0};
    // Both passes add to one counter, so the total is pack_len plus every stored length: a
    // 100-byte pack with entries of 40 and 50 bytes counts 190.
    std::uint64_t total = pack_len;
    for (const auto& e : entries) total += e.stored_len;

    // Every 200 ms the ticker reports the counter against the total; it holds its own copy of
    // sink.
    auto reporter = start_ticker(std::chrono::milliseconds(200), [&counter, total, sink] {
        if (sink) sink->report(SyncProgress{SyncProgress::Verifying{counter.load(std::memory_order_relaxed), total}});
    });
    SyncResult<void> result;
    try {
        // Both passes read the same pages, mostly from the cache, so together they cost about
        // what the longer one costs alone. The whole-file hash stops as soon as an entry has
        // failed: that failure is the one reported.
        std::stop_source entry_failed;
        // whole stays empty only when the pass threw; the checks below read it only after
        // whole_abnormal has been ruled out.
        std::optional<SyncResult<zlv::Digest>> whole;
        std::exception_ptr whole_abnormal;
        std::jthread whole_pass([&] {
            try {
                auto file = zlv::File::open_read(pack);
                if (!file) {
                    whole = fail(SyncError::io(file.error()));
                    return;
                }
                auto len = file->len();
                if (!len) {
                    whole = fail(SyncError::io(len.error()));
                    return;
                }
                std::string buf;
                whole = hash_range(*file, 0, *len, buf, &counter, entry_failed.get_token());
            } catch (...) {
                whole_abnormal = std::current_exception();
            }
        });
        SyncResult<void> checked;
        try {
            // The entry pass runs on this thread, at the same time as whole_pass.
            checked = verify_entries(pack, entries, counter);
        } catch (...) {
            // whole_pass watches entry_failed rather than its own stop token, so it is stopped
            // here, or the join in its destructor would wait for a full hash.
            entry_failed.request_stop();
            throw;
        }
        if (!checked) entry_failed.request_stop();
        // The join comes before whole and whole_abnormal are read.
        whole_pass.join();
        if (!checked) {
            result = std::move(checked);
        } else if (whole_abnormal) {
            std::rethrow_exception(whole_abnormal);
        } else if (!*whole) {
            result = fail(std::move(whole->error()));
        } else if (**whole != expected) {
            result = fail(SyncError::verify("rebuilt pack does not match the published hash"));
        }
    } catch (...) {
        // An exception from either pass becomes a network error carrying the exception's text.
        result = fail(SyncError::network(fmt::format("verify task: {}", exception_text(std::current_exception()))));
    }
    // The ticker is stopped on every path before returning.
    stop(reporter);
    return result;
}

}  // namespace zlvpack_sync
