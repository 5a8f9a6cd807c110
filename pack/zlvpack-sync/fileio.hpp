#pragma once
// The checks around a rebuilt pack: whether a published build can be used at all, whether
// the disk can hold the update, and whether the rebuilt file is exactly the published one.
// Also the positional writer and the whole-file hash that the synchronisation shares.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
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

// Writes all the bytes at the file offset, repeating short and interrupted writes.
SyncResult<void> write_at(const zlv::File& file, std::string_view bytes, std::uint64_t offset);

// Refuses a manifest that this launcher cannot use (SyncError::Unusable): one newer than
// MANIFEST_VERSION, one with an unsound volume table, and one whose entries (pack and runtime
// bundles) have paths that break the entry path rules or lie outside their file. `reader`
// names the program in the text ("launcher").
SyncResult<void> ensure_readable(const zlvpack::Manifest& manifest, std::string_view reader);

// The checks of ensure_readable but the version: the volume table is sound, every pack
// entry's path obeys the path rules and its stored bytes lie between the header and the end
// of the pack; every runtime-bundle entry's path obeys the rules and its bytes lie inside the
// bundle.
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

// Checks every entry's stored bytes against its digest, on up to 4 threads; the bytes of
// each matching entry are added to `counter`.
SyncResult<void> verify_entries(const std::filesystem::path& pack, std::span<const zlvpack::Entry> entries,
                                std::atomic<std::uint64_t>& counter);

// verify_entries, then the whole file against `expected`, reporting Verifying progress every
// 200 ms (the first report at once, none after the end).
SyncResult<void> verify_pack(const std::filesystem::path& pack, std::span<const zlvpack::Entry> entries,
                             const zlv::Digest& expected, std::uint64_t pack_len,
                             const std::shared_ptr<ProgressSink>& sink);

}  // namespace zlvpack_sync
