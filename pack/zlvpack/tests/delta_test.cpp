/*
 * Tests the manifest-level planning functions against tables of small inputs. diff and cef_diff
 * split a target manifest into entries to reuse, fetch or remove against an installed one.
 * coalesce turns entries into download byte ranges under gap, range-length and volume limits.
 * volume_of, unhex and PackInfo::validate are also checked. The helpers build ManifestEntry values
 * with only the fields the function under test reads, and each table case sits on one boundary of
 * a rule.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zlvpack/manifest.hpp"

using namespace zlvpack;

namespace {

// The coalesce cases are sized in MiB; by their expectations, 4 + 4 MiB merges and 4 + 5 MiB does
// not.
constexpr std::uint64_t MiB = 1024 * 1024;

// An entry for the diff tests, where only path and hash decide the outcome. stored_len and raw_len
// are kept equal, so the fetch_bytes and reuse_bytes sums can be checked from the third argument
// alone.
ManifestEntry me(std::string path, std::string hash, std::uint64_t stored_len = 1) {
    ManifestEntry e;
    e.path = std::move(path);
    e.blake3 = std::move(hash);
    e.stored_len = stored_len;
    e.raw_len = stored_len;
    return e;
}

// An entry for the coalesce tests, where only offset and stored_len count. The path is derived
// from the offset, so equal offsets also give equal paths.
ManifestEntry span(std::uint64_t offset, std::uint64_t len) {
    ManifestEntry e;
    e.path = "p" + std::to_string(offset);
    e.offset = offset;
    e.stored_len = len;
    return e;
}

Manifest with_entries(std::vector<ManifestEntry> entries) {
    Manifest m;
    m.entries = std::move(entries);
    return m;
}

// Reduces entries to their paths so a test can compare membership and order in one expectation.
std::vector<std::string> paths(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

}  // namespace

// With nothing installed, every target entry is fetched in target order, and fetch_bytes is the
// sum of stored_len: 5 + 7 = 12.
TEST(Diff, NothingInstalled) {
    const Manifest target = with_entries({me("b", "22", 5), me("a", "11", 7)});
    const Delta d = diff(nullptr, target);
    EXPECT_TRUE(d.reuse.empty());
    EXPECT_TRUE(d.removed.empty());
    EXPECT_EQ(d.fetch, target.entries);  // target order, not sorted
    EXPECT_EQ(d.fetch_bytes(), 12u);
    EXPECT_EQ(d.reuse_bytes(), 0u);
}

// Traced: "same" matches and is reused. "changed" differs and is fetched. "case" differs only in
// letter case and is still fetched. "twice" matches the last installed hash "ee" and is reused.
// The second "same" is fetched because the one installed copy was already used.
TEST(Diff, ReuseFetchRemove) {
    const Manifest installed = with_entries({
        me("same", "aa"),
        me("changed", "bb"),
        me("case", "abcd"),
        me("gone/z", "cc"),
        me("gone/a", "dd"),
        me("twice", "00"),
        me("twice", "ee"),  // a repeated installed path keeps its last hash
    });
    const Manifest target = with_entries({
        me("new", "ff", 100),
        me("same", "aa", 10),
        me("changed", "b0", 20),
        me("case", "ABCD", 30),  // hash texts are compared as written
        me("twice", "ee", 40),
        me("same", "aa", 50),  // a second occurrence finds nothing left to reuse
    });
    const Delta d = diff(&installed, target);
    EXPECT_EQ(paths(d.reuse), (std::vector<std::string>{"same", "twice"}));
    EXPECT_EQ(paths(d.fetch), (std::vector<std::string>{"new", "changed", "case", "same"}));
    EXPECT_EQ(d.fetch[3].stored_len, 50u);
    // removed holds the installed paths absent from the target, sorted by path: gone/a comes
    // before gone/z even though gone/z was listed first.
    EXPECT_EQ(d.removed, (std::vector<std::string>{"gone/a", "gone/z"}));
    // reuse_bytes is 10 + 40 = 50 (the two reused entries); fetch_bytes is 100 + 20 + 30 + 50 =
    // 200.
    EXPECT_EQ(d.reuse_bytes(), 50u);
    EXPECT_EQ(d.fetch_bytes(), 200u);
}

// libcef.so keeps its hash and is left alone. en.pak changed its hash and new.bin is new, so both
// count as changed. old.bin and a.dat have no target entry, so both are removed.
TEST(CefDiff, ChangedAndRemoved) {
    CefInfo installed;
    installed.entries = {me("libcef.so", "11"), me("locales/en.pak", "22"), me("old.bin", "33"), me("a.dat", "44")};
    CefInfo target;
    target.entries = {me("libcef.so", "11"), me("locales/en.pak", "23"), me("new.bin", "55")};

    const CefDiff d = cef_diff(&installed, target);
    ASSERT_EQ(d.changed.size(), 2u);
    // changed holds pointers into target.entries, so target must outlive the CefDiff that refers
    // to it.
    EXPECT_EQ(d.changed[0], &target.entries[1]);  // points into the target
    EXPECT_EQ(d.changed[1], &target.entries[2]);
    EXPECT_EQ(d.removed, (std::vector<std::string>{"a.dat", "old.bin"}));

    // Without an installed bundle, every target entry is changed and nothing is removed.
    const CefDiff fresh = cef_diff(nullptr, target);
    EXPECT_EQ(fresh.changed.size(), 3u);
    EXPECT_TRUE(fresh.removed.empty());
}

TEST(Coalesce, Plans) {
    struct Case {
        const char* name;
        std::vector<ManifestEntry> entries;
        std::uint64_t volume_size;
        std::vector<Range> ranges;
    };
    // Worked case "a range crossing one boundary": the entry spans 8000000 to 9000000, and the
    // volume edge at 8388608 splits it into 388608 bytes before the edge and 611392 after it. Case
    // "gap bytes": [0,10) and [20,30) merge into [0,30), which the 16-byte volume cuts into 16 +
    // 14.
    const Case cases[] = {
        {"nothing", {}, MiB, {}},
        {"an empty entry", {span(64, 0)}, MiB, {}},
        {"gap of exactly MAX_GAP merges", {span(0, 100), span(100 + MAX_GAP, 10)}, 64 * MiB, {{0, 110 + MAX_GAP}}},
        {"gap one byte wider stays apart",
         {span(0, 100), span(101 + MAX_GAP, 10)},
         64 * MiB,
         {{0, 100}, {101 + MAX_GAP, 10}}},
        {"merging past MAX_RANGE stays apart", {span(0, 4 * MiB), span(4 * MiB, 5 * MiB)}, 64 * MiB,
         {{0, 4 * MiB}, {4 * MiB, 5 * MiB}}},
        {"exactly MAX_RANGE merges", {span(0, 4 * MiB), span(4 * MiB, 4 * MiB)}, 64 * MiB, {{0, 8 * MiB}}},
        {"a long entry is cut only at volumes", {span(0, 20 * MiB)}, 8 * MiB,
         {{0, 8 * MiB}, {8 * MiB, 8 * MiB}, {16 * MiB, 4 * MiB}}},
        {"a range crossing one boundary", {span(8000000, 1000000)}, 8388608, {{8000000, 388608}, {8388608, 611392}}},
        {"input order does not matter", {span(500, 10), span(0, 10), span(200, 10)}, MiB, {{0, 510}}},
        {"a span inside the range leaves it unchanged", {span(0, 1000), span(10, 5)}, MiB, {{0, 1000}}},
        {"a long entry stops others joining",
         {span(0, 9 * MiB), span(9 * MiB, 10)},
         64 * MiB,
         {{0, 9 * MiB}, {9 * MiB, 10}}},
        {"gap bytes belong to the range, cut at the volume", {span(0, 10), span(20, 10)}, 16, {{0, 16}, {16, 14}}},
        // Hostile offsets near the top of the range neither wrap nor loop.
        {"ends saturate", {span(UINT64_MAX - 5, 100)}, 1ULL << 63, {{UINT64_MAX - 5, 5}}},
    };
    // Every case shares the same MAX_GAP and MAX_RANGE, so only the entries and volume_size vary;
    // c.name labels a failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(coalesce(c.entries, MAX_GAP, MAX_RANGE, c.volume_size), c.ranges) << c.name;
    }
}

TEST(Coalesce, DeterministicForEqualOffsets) {
    // Two spans at one offset: the plan depends only on the input order.
    const std::vector<ManifestEntry> a = {span(0, 10), span(64, 5), span(64, 50)};
    // Repeated calls on the same input must give an identical plan, including how the two spans at
    // offset 64 are ordered.
    const auto first = coalesce(a, 0, MAX_RANGE, MiB);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(coalesce(a, 0, MAX_RANGE, MiB), first);
    // With max_gap 0 the spans at 64 do not join [0, 10) and do join each other.
    EXPECT_EQ(first, (std::vector<Range>{{0, 10}, {64, 50}}));
}

// A zero volume_size is refused with a logic_error naming the rule; FAIL marks a call that
// returned instead of throwing.
TEST(Coalesce, ZeroVolumeSizeIsABrokenInvariant) {
    try {
        coalesce(std::vector<ManifestEntry>{span(0, 1)}, MAX_GAP, MAX_RANGE, 0);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "volume_size must be positive");
    }
}

TEST(VolumeOf, Lookup) {
    // The volumes cover [0,4), [4,8) and [8,10). Offsets 10 and above fall past the last volume
    // and find nothing.
    const std::vector<VolumeInfo> volumes = {{"v0", 0, 4, ""}, {"v1", 4, 4, ""}, {"v2", 8, 2, ""}};
    struct Case {
        std::uint64_t offset;
        const char* key;  // null: none
    };
    const Case cases[] = {{0, "v0"}, {3, "v0"}, {4, "v1"}, {7, "v1"}, {8, "v2"}, {9, "v2"}, {10, nullptr}, {UINT64_MAX, nullptr}};
    for (const auto& c : cases) {
        const VolumeInfo* v = volume_of(volumes, c.offset);
        if (!c.key) {
            EXPECT_EQ(v, nullptr) << c.offset;
        } else {
            ASSERT_NE(v, nullptr) << c.offset;
            EXPECT_EQ(v->key, c.key) << c.offset;
        }
    }
    // An empty table finds nothing, and neither does an offset before the first volume's start (99
    // against a start of 100).
    EXPECT_EQ(volume_of({}, 0), nullptr);
    const std::vector<VolumeInfo> late = {{"v", 100, 10, ""}};
    EXPECT_EQ(volume_of(late, 99), nullptr);
}

// unhex accepts an even count of hex digits in either case, and empty text gives empty bytes. Odd
// length, non-hex letters, blanks, a sign or non-ASCII bytes give nullopt.
TEST(Unhex, Table) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"AbCd", Bytes{0xAB, 0xCD}},
        {"00ff7F", Bytes{0x00, 0xFF, 0x7F}},
        {"abc", std::nullopt},
        {"zz", std::nullopt},
        {"0g", std::nullopt},
        {" 0", std::nullopt},
        {"\xc3\xa9", std::nullopt},  // two bytes, one non-ASCII character
        {"+1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unhex(c.text), c.bytes) << c.text;
}

// A sound table starts at 0, is contiguous, and has every volume volume_size bytes except a
// shorter last one, with the total exactly len. {10, 20, {0,10}} passes because a single last
// volume may be shorter than volume_size. A 0-byte pack with a volume at 0 is refused, and
// UINT64_MAX sizes pass without overflow.
TEST(PackInfoValidate, VolumeTables) {
    using V = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        std::uint64_t len;
        std::uint64_t volume_size;
        V volumes;
        std::string error;  // empty: sound
    };
    const Case cases[] = {
        {10, 4, {{0, 4}, {4, 4}, {8, 2}}, ""},
        {10, 10, {{0, 10}}, ""},
        {10, 20, {{0, 10}}, ""},
        {10, 4, {{0, 4}, {4, 4}}, "volumes cover 8 of 10 bytes"},
        {10, 4, {{0, 4}, {4, 4}, {8, 4}}, "volume 2 is 4 bytes, expected 2"},
        {10, 4, {{0, 4}, {5, 4}}, "volume 1 starts at 5, not 4"},
        {10, 4, {{0, 4}, {4, 4}, {8, 2}, {10, 1}}, "volume 3 starts past the end of a 10-byte pack"},
        {10, 4, {}, "no volumes for a 10-byte pack"},
        {10, 0, {{0, 10}}, "volume_size is 0"},
        {0, 4, {{0, 0}}, "volume 0 starts past the end of a 0-byte pack"},
        {10, 4, {{0, 3}, {3, 4}, {7, 3}}, "volume 0 is 3 bytes, expected 4"},
        {UINT64_MAX, UINT64_MAX, {{0, UINT64_MAX}}, ""},
    };
    for (const auto& c : cases) {
        PackInfo p;
        p.len = c.len;
        p.volume_size = c.volume_size;
        // Every volume gets key "k" and an empty hash; the sound cases pass with these, so only
        // offsets and lengths decide.
        for (auto [o, l] : c.volumes) p.volumes.push_back({"k", o, l, ""});
        auto r = p.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}
