#pragma once
// The build manifest (the JSON description of one build), its strict reader and indented
// writer, and the pure planning functions over manifests: the delta between two builds,
// the runtime bundle's file difference, byte-range planning and hash-text decoding.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zlvpack {

// The newest manifest format this program reads.
inline constexpr std::uint32_t MANIFEST_VERSION = 3;

struct Formats {
    std::uint16_t pack = 0;
    std::uint16_t zelv = 0;
    std::uint16_t index = 0;

    bool operator==(const Formats&) const = default;
};

struct VolumeInfo {
    std::string key;  // object key under the content server's base address
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::string blake3;  // kept and written back, never compared

    bool operator==(const VolumeInfo&) const = default;
};

struct PackInfo {
    std::uint64_t len = 0;
    std::string blake3;  // of the whole pack file, hex
    std::uint64_t volume_size = 0;
    std::vector<VolumeInfo> volumes;

    // Nothing when the volumes are contiguous from 0, all but the last exactly
    // volume_size long, the last no longer, and together exactly len bytes; else the
    // first fault as a text.
    [[nodiscard]] std::expected<void, std::string> validate() const;

    bool operator==(const PackInfo&) const = default;
};

struct ManifestEntry {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t stored_len = 0;
    std::uint64_t raw_len = 0;
    std::uint8_t flags = 0;
    std::string blake3;  // of the stored bytes, hex

    bool operator==(const ManifestEntry&) const = default;
};

struct BinaryInfo {
    std::string key;
    std::uint64_t stored_len = 0;
    std::uint64_t raw_len = 0;
    std::string blake3_stored;
    std::string blake3_raw;
    std::string exec;

    bool operator==(const BinaryInfo&) const = default;
};

struct CefInfo {
    std::string key;
    std::uint64_t len = 0;
    std::string blake3;
    std::vector<ManifestEntry> entries;  // offsets into the bundle

    bool operator==(const CefInfo&) const = default;
};

struct Manifest {
    std::uint32_t manifest_version = 0;
    std::string build;
    std::uint64_t created_unix = 0;
    Formats formats;
    PackInfo pack;
    std::vector<ManifestEntry> entries;  // in the pack index's order
    std::map<std::string, BinaryInfo> binaries;  // by platform key
    std::map<std::string, CefInfo> cef;          // by platform key; may be absent in the text

    // The whole text must be one manifest; the error is the JSON reader's text with its
    // position.
    static std::expected<Manifest, std::string> from_json(std::string_view text);
    // The two-blank indented form, keys in declaration order, maps sorted by key, no
    // line feed after the closing brace.
    [[nodiscard]] std::string to_json() const;

    bool operator==(const Manifest&) const = default;
};

// The JSON forms, in declaration order (also the positional order and the writer's order).
// Visible here so that records embedding a Manifest (the install state) can declare it.
ZLV_JSON_RECORD(Formats, ZLV_FIELD(pack), ZLV_FIELD(zelv), ZLV_FIELD(index));
ZLV_JSON_RECORD(VolumeInfo, ZLV_FIELD(key), ZLV_FIELD(offset), ZLV_FIELD(len), ZLV_FIELD(blake3));
ZLV_JSON_RECORD(PackInfo, ZLV_FIELD(len), ZLV_FIELD(blake3), ZLV_FIELD(volume_size), ZLV_FIELD(volumes));
ZLV_JSON_RECORD(ManifestEntry, ZLV_FIELD(path), ZLV_FIELD(offset), ZLV_FIELD(stored_len), ZLV_FIELD(raw_len),
                ZLV_FIELD(flags), ZLV_FIELD(blake3));
ZLV_JSON_RECORD(BinaryInfo, ZLV_FIELD(key), ZLV_FIELD(stored_len), ZLV_FIELD(raw_len), ZLV_FIELD(blake3_stored),
                ZLV_FIELD(blake3_raw), ZLV_FIELD(exec));
ZLV_JSON_RECORD(CefInfo, ZLV_FIELD(key), ZLV_FIELD(len), ZLV_FIELD(blake3), ZLV_FIELD(entries));
// `cef` may be absent (an empty map then), but null is a type error like for any map.
ZLV_JSON_RECORD(Manifest, ZLV_FIELD(manifest_version), ZLV_FIELD(build), ZLV_FIELD(created_unix), ZLV_FIELD(formats),
                ZLV_FIELD(pack), ZLV_FIELD(entries), ZLV_FIELD(binaries), ZLV_FIELD(cef).or_default());

// The longest component of an entry path that a file system takes (NAME_MAX).
inline constexpr std::size_t MAX_COMPONENT_LEN = 255;

// The structural faults of a pack's (or a runtime bundle's) entry list that no hash check
// would catch, as a text naming the entry: a path that breaks the entry path rules or has a
// component longer than MAX_COMPONENT_LEN, unknown flags, a stored entry whose raw_len is
// not its stored_len, stored bytes outside the header-to-`file_len` span of the file (`what`
// names it: "pack", "bundle"), entries not in strictly ascending path order (the pack reader
// refuses such an index), and a path that is both a file and the folder of another entry.
std::expected<void, std::string> check_entries(std::span<const ManifestEntry> entries, std::uint64_t file_len,
                                               std::string_view what);

// ---- Delta and range planning ----

// Spans closer than this are fetched in one range, gap included.
inline constexpr std::uint64_t MAX_GAP = 131072;
// Merged ranges stay within this length (a single longer entry stays whole).
inline constexpr std::uint64_t MAX_RANGE = 8388608;

// What an update takes from the installed build and what it downloads.
struct Delta {
    std::vector<ManifestEntry> reuse;  // same path, same hash text; target order
    std::vector<ManifestEntry> fetch;  // new or changed; target order
    std::vector<std::string> removed;  // installed paths the target lacks; sorted

    [[nodiscard]] std::uint64_t fetch_bytes() const;  // sum of stored_len over fetch
    [[nodiscard]] std::uint64_t reuse_bytes() const;  // sum of stored_len over reuse
};

// `installed` may be null (nothing installed).
Delta diff(const Manifest* installed, const Manifest& target);

// The runtime bundle's difference: new or changed target entries (pointing into the
// target CefInfo, in its order) and the installed paths the target no longer has, sorted.
struct CefDiff {
    std::vector<const ManifestEntry*> changed;
    std::vector<std::string> removed;
};
CefDiff cef_diff(const CefInfo* installed, const CefInfo& target);

// One planned byte range of the pack. Its position in the plan identifies it in the
// resume state, so a plan is a deterministic function of its inputs.
struct Range {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;

    bool operator==(const Range&) const = default;
};

// Merges the entries' stored spans into ranges (gap ≤ max_gap, merged length ≤ max_range)
// and cuts them at multiples of volume_size. volume_size 0 is a broken invariant
// (std::logic_error): callers validate the volume table first.
std::vector<Range> coalesce(std::span<const ManifestEntry> entries, std::uint64_t max_gap, std::uint64_t max_range,
                            std::uint64_t volume_size);

// The volume that holds the pack offset, or null. The volumes are sorted by offset.
const VolumeInfo* volume_of(std::span<const VolumeInfo> volumes, std::uint64_t offset);

// The bytes of an even-length run of hexadecimal digits (either case); none otherwise.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);

}  // namespace zlvpack
