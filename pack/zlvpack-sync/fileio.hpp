#pragma once
// The checks around a rebuilt pack: whether a published build can be used at all, whether
// the disk can hold the update, and whether the rebuilt file is exactly the published one.
// Also the positional writers, the copier and the whole-file hash that the synchronisation
// shares.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/hash.hpp"
#include "common/io.hpp"
#include "zlvpack-sync/dir.hpp"
#include "zlvpack-sync/lib.hpp"
#include "zlvpack/format.hpp"
#include "zlvpack/manifest.hpp"

namespace zlvpack_sync {

using zlvpack::MANIFEST_VERSION;

// Free space wanted beyond the bytes an update writes (256 MiB).
inline constexpr std::uint64_t SPACE_HEADROOM = 268435456;
// The read size of hash_file and of the entry checks (1 MiB).
inline constexpr std::size_t HASH_CHUNK = 1048576;
// Entries are verified on at most this many threads.
inline constexpr std::size_t VERIFY_THREADS = 4;

// The size of the blocks in which downloads (and copies the kernel refuses) reach the file
// (256 KiB): sixteen times fewer writes than network chunks, so six writers seldom meet on
// the file's lock, yet short enough to stay in the core's cache between being gathered and
// being written, and to hold that lock briefly. On a loaded machine 1 MiB blocks downloaded
// markedly slower. The memory of a synchronisation stays bounded whatever the entry sizes.
inline constexpr std::size_t WRITE_BLOCK = 262144;

// Writes all the bytes at the file offset, repeating short and interrupted writes.
SyncResult<void> write_at(const zlv::File& file, std::string_view bytes, std::uint64_t offset);

// Asks the kernel to start writing `len` bytes from `offset` back to the disk, without
// waiting for it, so that the final flush finds little left to do. Advisory: a failure
// shows, if at all, when the file is flushed.
void write_behind(const zlv::File& file, std::uint64_t offset, std::uint64_t len);

// Gathers bytes bound for consecutive positions of a file, starting at `offset`, in
// `buffer` and writes them in blocks of `block` bytes, starting the write-back of each block
// at once. Bytes handed to put() are on the file only after a
// flush() that succeeded (or a put() that wrote them); the owner flushes before it reports
// them as written.
class BlockWriter {
public:
    BlockWriter(const zlv::File& file, std::uint64_t offset, std::string& buffer, std::size_t block = WRITE_BLOCK);
    SyncResult<void> put(std::string_view bytes);
    SyncResult<void> flush();
    // The file offset of the first byte not yet written.
    [[nodiscard]] std::uint64_t written_to() const { return offset_; }

private:
    const zlv::File& file_;
    std::uint64_t offset_;
    std::string& buffer_;
    std::size_t block_;
};

// How copy_range moved the bytes.
enum class CopyPath : std::uint8_t {
    Kernel,    // copy_file_range did it all
    Buffered,  // the file system refused it; read and written through the buffer
};

// Copies `len` bytes from `from` at `from_offset` to `to` at `to_offset` inside the kernel
// (copy_file_range), in pieces whose write-back starts at once; where the file systems
// refuse that, the rest goes through `buffer` in blocks of at most WRITE_BLOCK. A source
// shorter than asked, a read or a write failure is SyncError::Io; a stop request ends it
// with the cancelled error.
SyncResult<CopyPath> copy_range(const zlv::File& from, std::uint64_t from_offset, const zlv::File& to,
                                std::uint64_t to_offset, std::uint64_t len, std::string& buffer,
                                std::stop_token stop = {});

// Refuses a manifest that this launcher cannot use (SyncError::Unusable): one newer than
// MANIFEST_VERSION, one with an unsound volume table, and one whose entries (pack and runtime
// bundles) have paths that break the entry path rules or lie outside their file. `reader`
// names the program in the text ("launcher").
SyncResult<void> ensure_readable(const zlvpack::Manifest& manifest, std::string_view reader);

// The checks of ensure_readable but the version: the volume table is sound, and the pack's
// and every runtime bundle's entries pass zlvpack::check_entries (path rules, lengths,
// flags, order, no file that is also a folder, bytes inside their file).
SyncResult<void> check_layout(const zlvpack::Manifest& manifest);

// The bytes still to be written for a pack of `total` bytes: the total minus what the
// partial file already occupies on disk (its allocated blocks, at most its length).
std::uint64_t required_bytes(const PackDir& dir, std::uint64_t total);

// SyncError::NoSpace when the folder's file system has less than `needed` + SPACE_HEADROOM
// bytes free; unknown free space passes with a warning.
SyncResult<void> ensure_space(const PackDir& dir, std::uint64_t needed);
// The decision of ensure_space for a known (or unknown) amount of free space on `root`'s
// file system.
SyncResult<void> check_space(std::optional<std::uint64_t> free, std::uint64_t needed, const std::filesystem::path& root);

// The BLAKE3 digest of the whole file, read in 1 MiB pieces; each piece's length is added to
// `counter` when one is given.
SyncResult<zlv::Digest> hash_file(const zlv::File& file, std::atomic<std::uint64_t>* counter = nullptr);

// The BLAKE3 digest of `len` bytes of `file` from `offset`, read through `buffer` in pieces of
// at most 1 MiB, so no length needs more memory than that; each piece's length is added to
// `counter` when one is given. A file shorter than that is an I/O error; a stop request
// ends it with the cancelled error.
SyncResult<zlv::Digest> hash_range(const zlv::File& file, std::uint64_t offset, std::uint64_t len,
                                   std::string& buffer, std::atomic<std::uint64_t>* counter = nullptr,
                                   std::stop_token stop = {});

// Checks every entry's stored bytes against its digest, on up to 4 threads; the bytes of
// each matching entry are added to `counter`. A stop request ends it with the cancelled
// error.
SyncResult<void> verify_entries(const std::filesystem::path& pack, std::span<const zlvpack::Entry> entries,
                                std::atomic<std::uint64_t>& counter, std::stop_token stop = {});

// verify_entries and, at the same time on a thread of its own, the whole file against
// `expected`, reporting Verifying progress every 200 ms (the first report at once, none
// after the end). The results count in that order: an entry's failure is reported (and
// ends the whole-file hash) before anything the whole-file hash found.
SyncResult<void> verify_pack(const std::filesystem::path& pack, std::span<const zlvpack::Entry> entries,
                             const zlv::Digest& expected, std::uint64_t pack_len,
                             const std::shared_ptr<ProgressSink>& sink);

}  // namespace zlvpack_sync
