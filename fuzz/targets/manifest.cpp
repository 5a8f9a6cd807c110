// The build manifest reader: an accepted manifest writes and reads back equal; the checks
// that run on it before a download never fail on it, and for one they pass, the plan covers
// every entry with ranges in order inside the pack.
#include <algorithm>

#include "fuzz/check.hpp"
#include "zlvpack/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zlvpack;
    auto m = Manifest::from_json(zlv_fuzz::as_text(data, size));
    if (!m) return 0;
    const std::string text = m->to_json();
    auto back = Manifest::from_json(text);
    FUZZ_CHECK(back);
    FUZZ_CHECK(*back == *m);
    FUZZ_CHECK(back->to_json() == text);

    const bool table = m->pack.validate().has_value();
    const bool entries = check_entries(m->entries, m->pack.len, "pack").has_value();
    for (const auto& [platform, cef] : m->cef) (void)check_entries(cef.entries, cef.len, "bundle");
    if (!table || !entries) return 0;
    // A sound manifest compared with itself changes nothing.
    const Delta same = diff(&*m, *m);
    FUZZ_CHECK(same.fetch.empty() && same.removed.empty());
    // The ranges of a whole download are in order, inside the pack and within one volume,
    // and every stored byte of every entry lies in one of them.
    const auto ranges = coalesce(m->entries, MAX_GAP, MAX_RANGE, m->pack.volume_size);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        FUZZ_CHECK(ranges[i].len > 0);
        FUZZ_CHECK(ranges[i].offset + ranges[i].len <= m->pack.len);
        FUZZ_CHECK(ranges[i].offset / m->pack.volume_size == (ranges[i].offset + ranges[i].len - 1) / m->pack.volume_size);
        if (i > 0) FUZZ_CHECK(ranges[i - 1].offset + ranges[i - 1].len <= ranges[i].offset);
    }
    for (const auto& e : m->entries) {
        if (e.stored_len == 0) continue;
        auto it = std::upper_bound(ranges.begin(), ranges.end(), e.offset,
                                   [](std::uint64_t off, const Range& r) { return off < r.offset; });
        FUZZ_CHECK(it != ranges.begin());
        std::uint64_t end = e.offset;
        for (auto r = it - 1; r != ranges.end() && r->offset <= end && end < e.offset + e.stored_len; ++r) {
            end = std::max(end, r->offset + r->len);
        }
        FUZZ_CHECK(end >= e.offset + e.stored_len);
    }
    return 0;
}
