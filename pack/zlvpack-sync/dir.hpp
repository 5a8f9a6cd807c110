#pragma once
// The pack files of one install folder: the installed pack "game.zlvp", the pack being
// rebuilt "game.zlvp.partial", and the resume state "partial.json" that lets an
// interrupted synchronisation continue where it stopped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "zlvpack-sync/lib.hpp"

namespace zlvpack_sync {

// The identity of a download plan. `ranges_blake3` is the BLAKE3 digest (hex) of the plan's
// ranges, so that a plan with the same number of different ranges does not match;
// `pack_blake3` is the target pack's published hash, so that a build republished under the
// same name with other bytes never reuses ranges of the old ones. A state written without
// them (or without "plan") reads as empty texts and zeros, which match no real plan.
struct PlanKey {
    std::uint64_t max_gap = 0;
    std::uint64_t max_range = 0;
    std::uint64_t volume_size = 0;
    std::uint64_t ranges = 0;
    std::string ranges_blake3;
    std::string pack_blake3;

    bool operator==(const PlanKey&) const = default;
};

struct PartialState {
    std::string build;                        // the build the partial file is being rebuilt for
    std::vector<std::uint64_t> done_ranges;   // plan indices, in the order they finished
    PlanKey plan;

    // The same build (exactly, letter case included) and the same plan.
    [[nodiscard]] bool matches(std::string_view target_build, const PlanKey& key) const {
        return build == target_build && plan == key;
    }
    bool operator==(const PartialState&) const = default;
};

ZLV_JSON_RECORD(PlanKey, ZLV_FIELD(max_gap).or_default(), ZLV_FIELD(max_range).or_default(),
                ZLV_FIELD(volume_size).or_default(), ZLV_FIELD(ranges).or_default(),
                ZLV_FIELD(ranges_blake3).or_default(), ZLV_FIELD(pack_blake3).or_default());
ZLV_JSON_RECORD(PartialState, ZLV_FIELD(build), ZLV_FIELD(done_ranges), ZLV_FIELD(plan).or_default());

class PackDir {
public:
    explicit PackDir(std::filesystem::path root) : root_(std::move(root)) {}

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path pack_path() const { return root_ / "game.zlvp"; }
    [[nodiscard]] std::filesystem::path partial_path() const { return root_ / "game.zlvp.partial"; }
    [[nodiscard]] std::filesystem::path state_path() const { return root_ / "partial.json"; }
    // The sibling "partial.json" is written to before it is renamed over it.
    [[nodiscard]] std::filesystem::path state_tmp_path() const { return root_ / "partial.json.tmp"; }

    // Opens "game.zlvp.partial" for reading and writing, never through a link: unless
    // `keep` (a resume state was kept), whatever has the name goes first and the file is
    // made anew. Errors name the file.
    [[nodiscard]] SyncResult<zlv::File> open_partial(bool keep) const;
    // The resume state, or none when it is missing, torn or unreadable in any way.
    [[nodiscard]] std::optional<PartialState> partial_state() const;
    // Writes "partial.json" compactly through its sibling "partial.json.tmp", creating the
    // folder when needed.
    [[nodiscard]] SyncResult<void> write_partial_state(const PartialState& state) const;
    // The partial pack replaces the installed one in one step; then the state goes.
    [[nodiscard]] SyncResult<void> commit_pack() const;
    // Removes the partial pack and its state, ignoring failures.
    void clear_partial() const;
    // Free bytes for an unprivileged user on the file system of the nearest existing
    // folder at or above the root; none when unknown.
    [[nodiscard]] std::optional<std::uint64_t> available_space() const;

private:
    std::filesystem::path root_;
};

}  // namespace zlvpack_sync
