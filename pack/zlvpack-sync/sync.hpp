#pragma once
// Brings the pack of an install folder up to a target build: entries whose hash did not
// change are copied from the installed pack after checking them, everything else is
// downloaded by HTTP range requests (at most FETCH_CONCURRENCY at once, retried and resumed
// inside a range), "partial.json" records every finished range so an interrupted run
// continues, and the rebuilt "game.zlvp.partial" is verified against the published hash.
// The installed "game.zlvp" is never touched.
#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "common/hash.hpp"
#include "zlvpack-sync/dir.hpp"
#include "zlvpack-sync/lib.hpp"
#include "zlvpack-sync/remote.hpp"
#include "zlvpack/format.hpp"
#include "zlvpack/manifest.hpp"

namespace zlvpack_sync {

inline constexpr std::size_t FETCH_CONCURRENCY = 6;

// The 32-byte digest of a hash text; SyncError::Verify "{label}: bad hash in manifest"
// when it is not 64 hexadecimal digits.
SyncResult<zlv::Digest> unhex32(std::string_view hex, std::string_view label);

// The pack index entry of a manifest entry (its hash text decoded, labelled with its path).
SyncResult<zlvpack::Entry> to_entry(const zlvpack::ManifestEntry& entry);

// The identity of a plan of `ranges` for the pack of hash text `pack_blake3` published in
// volumes of `volume_size`.
PlanKey plan_key(std::span<const zlvpack::Range> ranges, std::uint64_t volume_size, std::string_view pack_blake3);

// Rebuilds `target`'s pack in dir->partial_path() and verifies it. `installed` is the
// manifest of the installed pack, or null. Progress goes to `sink` every 200 ms. A stop
// request cancels the downloads; the call returns only after every worker has ended.
SyncResult<void> sync_pack(std::shared_ptr<const Remote> remote, std::shared_ptr<const PackDir> dir,
                           const zlvpack::Manifest* installed, const zlvpack::Manifest& target,
                           std::shared_ptr<ProgressSink> sink, std::stop_token stop = {});

}  // namespace zlvpack_sync
