/*
 * Plans an update from build manifests. diff and cef_diff match target entries to installed ones
 * by path and hash text, coalesce turns entry spans into download ranges cut at volume boundaries,
 * volume_of maps a pack offset to its volume, and check_entries and PackInfo::validate refuse
 * structurally bad manifest data. Sums and ends computed from manifest values saturate at
 * UINT64_MAX through sat_add instead of wrapping. The path maps hold views into the installed
 * entries; the removed lists are copied out as owned strings before returning.
 */
#include "zlvpack/manifest.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "common/quoted.hpp"
#include "zlvpack/format.hpp"

namespace zlvpack {
namespace {

// Returns UINT64_MAX when the sum overflows: for example, UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = 0;
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// Path → hash text of the installed entries (a repeated path keeps its last text).
using HashMap = std::unordered_map<std::string_view, std::string_view>;

// Keys and values are views into the entries' strings, so the map is usable only while those
// entries live.
HashMap hash_map(std::span<const ManifestEntry> entries) {
    HashMap map;
    map.reserve(entries.size());
    for (const auto& e : entries) map[e.path] = e.blake3;
    return map;
}

// Copies each view into an owned string and sorts, so the removed list outlives the installed
// manifest and does not depend on hash-table order.
std::vector<std::string> sorted_keys(const HashMap& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [path, hash] : map) keys.emplace_back(path);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Takes the path out of the map; true when it was there with exactly this hash text.
bool take_same(HashMap& map, const ManifestEntry& e) {
    // The path is erased even when the hash differs, so once the target has been walked the map
    // holds exactly the installed paths the target lacks. A second target entry with the same path
    // finds nothing and counts as new.
    auto it = map.find(e.path);
    if (it == map.end()) return false;
    bool same = it->second == e.blake3;
    map.erase(it);
    return same;
}

// Saturates, so corrupt lengths report UINT64_MAX instead of a wrapped small total.
std::uint64_t stored_sum(const std::vector<ManifestEntry>& entries) {
    std::uint64_t sum = 0;
    for (const auto& e : entries) sum = sat_add(sum, e.stored_len);
    return sum;
}

// Returns -1 for anything but 0-9, a-f and A-F.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<Manifest, std::string> Manifest::from_json(std::string_view text) {
    return zlv::json::from_json<Manifest>(text);
}

std::string Manifest::to_json() const { return zlv::json::to_json(*this, zlv::json::Style::Pretty); }

// For example, with len 10 and volume_size 4 the only accepted table is (0,4), (4,4), (8,2), and a
// fourth volume fails the start check. A pack with len 0 never validates: without volumes it fails
// the empty check, and with any volume it fails at volume 0.
std::expected<void, std::string> PackInfo::validate() const {
    if (volume_size == 0) return std::unexpected(std::string("volume_size is 0"));
    if (volumes.empty()) return std::unexpected(fmt::format("no volumes for a {}-byte pack", len));
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const auto& v = volumes[i];
        if (s >= len) return std::unexpected(fmt::format("volume {} starts past the end of a {}-byte pack", i, len));
        if (v.offset != s) return std::unexpected(fmt::format("volume {} starts at {}, not {}", i, v.offset, s));
        // The min lets only the last volume be shorter than volume_size.
        std::uint64_t expected = std::min(len - s, volume_size);
        if (v.len != expected)
            return std::unexpected(fmt::format("volume {} is {} bytes, expected {}", i, v.len, expected));
        s += expected;  // never passes len
    }
    if (s != len) return std::unexpected(fmt::format("volumes cover {} of {} bytes", s, len));
    return {};
}

std::uint64_t Delta::fetch_bytes() const { return stored_sum(fetch); }
std::uint64_t Delta::reuse_bytes() const { return stored_sum(reuse); }

// With no installed manifest every target entry lands in fetch and removed is empty.
Delta diff(const Manifest* installed, const Manifest& target) {
    HashMap map = installed ? hash_map(installed->entries) : HashMap{};
    Delta d;
    for (const auto& e : target.entries) (take_same(map, e) ? d.reuse : d.fetch).push_back(e);
    d.removed = sorted_keys(map);
    return d;
}

// changed holds pointers into target.entries, valid only while that vector is neither destroyed
// nor reallocated.
CefDiff cef_diff(const CefInfo* installed, const CefInfo& target) {
    HashMap map = installed ? hash_map(installed->entries) : HashMap{};
    CefDiff d;
    for (const auto& e : target.entries)
        if (!take_same(map, e)) d.changed.push_back(&e);
    d.removed = sorted_keys(map);
    return d;
}

// Works in three passes: collect the spans, sort them by offset, merge close ones, then cut each
// merged range at multiples of volume_size.
std::vector<Range> coalesce(std::span<const ManifestEntry> entries, std::uint64_t max_gap, std::uint64_t max_range,
                            std::uint64_t volume_size) {
    if (volume_size == 0) throw std::logic_error("volume_size must be positive");

    std::vector<Range> spans;
    spans.reserve(entries.size());
    for (const auto& e : entries) spans.push_back({e.offset, e.stored_len});
    // Stable, so equal offsets keep their input order and the plan is reproducible.
    std::stable_sort(spans.begin(), spans.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });

    // Manifest values are untrusted: ends saturate instead of wrapping.
    std::vector<Range> merged;
    for (const auto& [o, l] : spans) {
        if (!merged.empty()) {
            auto& last = merged.back();
            const std::uint64_t span_end = sat_add(o, l);
            // Merges when the span starts no more than max_gap past the current end and the merged
            // length stays within max_range. For example, with last (0,100) the span (50000,10)
            // merges into (0,50010). Spans are sorted, so span_end - last.offset cannot underflow,
            // and max keeps a contained span from shrinking the range.
            if (o <= sat_add(sat_add(last.offset, last.len), max_gap) && span_end - last.offset <= max_range) {
                last.len = std::max(last.len, span_end - last.offset);
                continue;
            }
        }
        merged.push_back({o, l});
    }

    std::vector<Range> out;
    out.reserve(merged.size());
    for (const auto& m : merged) {
        std::uint64_t s = m.offset;
        const std::uint64_t e = sat_add(m.offset, m.len);
        // A zero-length range yields no output, so entries with stored_len 0 drop out of the plan.
        while (s < e) {
            std::uint64_t b = 0;
            // The next multiple of volume_size above s: with volume_size 100, the range (150,100)
            // becomes (150,50) and (200,50). On overflow the limit is UINT64_MAX.
            if (__builtin_mul_overflow(s / volume_size + 1, volume_size, &b)) b = UINT64_MAX;
            const std::uint64_t stop = std::min(e, b);
            out.push_back({s, stop - s});
            s = stop;
        }
    }
    return out;
}

// upper_bound finds the first volume starting past the offset, and the one before it is the only
// candidate. With volumes (0,4) and (4,4), offset 5 gives the second volume and offset 9 gives
// null, as does any offset before the first volume.
const VolumeInfo* volume_of(std::span<const VolumeInfo> volumes, std::uint64_t offset) {
    auto it = std::upper_bound(volumes.begin(), volumes.end(), offset,
                               [](std::uint64_t off, const VolumeInfo& v) { return off < v.offset; });
    if (it == volumes.begin()) return nullptr;
    --it;
    return offset - it->offset < it->len ? &*it : nullptr;
}

// Empty text gives an empty vector, odd length gives nothing, and "a1" gives the byte 0xA1.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// The first loop checks each entry on its own and proves the order; the second depends on that
// order to binary-search for folder conflicts.
std::expected<void, std::string> check_entries(std::span<const ManifestEntry> entries, std::uint64_t file_len,
                                               std::string_view what) {
    const ManifestEntry* previous = nullptr;
    for (const auto& e : entries) {
        if (auto ok = check_path(e.path); !ok) return std::unexpected(ok.error().message);
        // Measures each component between slashes: for "ab/cde" that is 2, then 3, and the loop
        // ends once start passes the size.
        for (std::size_t start = 0; start <= e.path.size();) {
            const std::size_t end = std::min(e.path.find('/', start), e.path.size());
            if (end - start > MAX_COMPONENT_LEN)
                return std::unexpected(fmt::format("entry path {} has a component longer than {} bytes", zlv::quoted(e.path),
                                                   MAX_COMPONENT_LEN));
            start = end + 1;
        }
        if (e.flags != FLAG_STORED && e.flags != FLAG_ZSTD)
            return std::unexpected(
                fmt::format("entry {} has unknown flags {}", zlv::quoted(e.path), static_cast<unsigned>(e.flags)));
        std::uint64_t end = 0;
        // Stored bytes must start at or after the header and end within file_len; an offset plus
        // length that overflows is refused rather than wrapped.
        if (e.offset < HEADER_LEN || __builtin_add_overflow(e.offset, e.stored_len, &end) || end > file_len)
            return std::unexpected(
                fmt::format("entry {} lies outside the {}-byte {}", zlv::quoted(e.path), file_len, what));
        if (e.flags == FLAG_STORED && e.stored_len != e.raw_len)
            return std::unexpected(fmt::format("entry {}: stored {} != raw {} on an uncompressed entry", zlv::quoted(e.path),
                                               e.stored_len, e.raw_len));
        // Equal neighbours are caught before the order check, so a repeated path gets its own
        // message.
        if (previous && previous->path == e.path)
            return std::unexpected(fmt::format("entry {} is listed twice", zlv::quoted(e.path)));
        if (previous && !(previous->path < e.path))
            return std::unexpected(
                fmt::format("entries not sorted: {} then {}", zlv::quoted(previous->path), zlv::quoted(e.path)));
        previous = &e;
    }
    // Sorted now: a folder of an entry that is itself an entry is found by binary search.
    const auto is_entry = [&](std::string_view path) {
        auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                   [](const ManifestEntry& x, std::string_view p) { return std::string_view(x.path) < p; });
        return it != entries.end() && it->path == path;
    };
    for (const auto& e : entries) {
        // Tests each prefix ending before a slash: "a/b/c" checks "a" and then "a/b".
        for (auto slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
            const std::string_view folder = std::string_view(e.path).substr(0, slash);
            if (is_entry(folder))
                return std::unexpected(fmt::format("entry {} is both a file and a folder", zlv::quoted(folder)));
        }
    }
    return {};
}

}  // namespace zlvpack
