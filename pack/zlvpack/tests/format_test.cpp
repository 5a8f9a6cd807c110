/*
 * Tests the pack's low-level format: the rules check_path applies to entry paths; index encoding
 * and decoding with its byte size, sort order and truncation errors; header parsing and encoding
 * with magic and version checks; and how PackError displays. Failures are compared by their
 * display text, which pins both the kind prefix and the exact wording.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "zlvpack/format.hpp"

using namespace zlvpack;

namespace {

// The defaults put an entry at offset 64, just past the 64-byte header, with 3 bytes stored and
// raw and no flags. Its digest is the BLAKE3 hash of its path, so every entry carries a distinct
// digest and a round trip that swapped digests would show.
Entry entry(std::string path, std::uint64_t offset = 64, std::uint64_t stored = 3, std::uint64_t raw = 3,
            std::uint8_t flags = 0) {
    Entry e;
    e.path = std::move(path);
    e.offset = offset;
    e.stored_len = stored;
    e.raw_len = raw;
    e.flags = flags;
    e.blake3 = zlv::blake3(e.path);
    return e;
}

// A success becomes "<ok>", so comparing it with an expected error text fails with a readable
// value. Every failure is also required to be of kind Corrupt.
std::string corrupt_text(const PackResult<std::vector<Entry>>& r) {
    if (r) return "<ok>";
    EXPECT_EQ(r.error().kind, PackError::Kind::Corrupt);
    return r.error().display();
}

// The two-byte little-endian path length as it sits in the index; only the low 16 bits of v are
// kept.
std::string u16le(std::size_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

}  // namespace

// A path must be 1 to 1024 bytes. It may not start or end with a slash or hold a backslash or NUL,
// and no component may be empty, "." or "..". Names such as ".b" and "..." pass because only exact
// dot components are refused.
TEST(CheckPath, Rules) {
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    };
    const std::string long_ok(1024, 'x');
    const std::string too_long(1025, 'x');
    const Case cases[] = {
        {"a", ""},
        {"a/.b", ""},
        {"a/.../b", ""},
        {"dir with blank/caf\xc3\xa9.txt", ""},
        {long_ok, ""},
        {"", "pack corrupt: entry path length 0 out of range"},
        {too_long, "pack corrupt: entry path length 1025 out of range"},
        {"/a", R"(pack corrupt: entry path "/a" is not relative-with-slashes)"},
        {"a/", R"(pack corrupt: entry path "a/" is not relative-with-slashes)"},
        {"a\\b", R"(pack corrupt: entry path "a\\b" is not relative-with-slashes)"},
        // A NUL would end the path early in every C file call.
        {std::string("a\0b", 3), R"(pack corrupt: entry path "a\0b" is not relative-with-slashes)"},
        {"a//b", R"(pack corrupt: entry path "a//b" has a dot or empty component)"},
        {"./a", R"(pack corrupt: entry path "./a" has a dot or empty component)"},
        {"a/.", R"(pack corrupt: entry path "a/." has a dot or empty component)"},
        {"a/../b", R"(pack corrupt: entry path "a/../b" has a dot or empty component)"},
        {"..", R"(pack corrupt: entry path ".." has a dot or empty component)"},
        // The slash rule is tested before the component rule.
        {"/a//b", R"(pack corrupt: entry path "/a//b" is not relative-with-slashes)"},
    };
    for (const auto& c : cases) {
        auto r = check_path(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.path << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().kind, PackError::Kind::Corrupt);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// An empty index is just a four-byte zero count; three bytes are too short even for that count and
// are reported as truncated.
TEST(Index, EmptyAndRoundTrip) {
    EXPECT_EQ(encode_index({}), std::string(4, '\0'));
    auto none = decode_index(std::string(4, '\0'));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(corrupt_text(decode_index(std::string(3, '\0'))), "pack corrupt: index truncated");

    std::vector<Entry> entries = {
        entry("a", 64, 10, 10, 0),
        entry("a/b", 74, 5, 900, 1),
        entry(std::string(1024, 'z'), 79, 0, 0, 0),
        entry("\xc3\xa9t\xc3\xa9", UINT64_MAX, UINT64_MAX, UINT64_MAX, 255),
    };
    // decode_index requires strictly increasing paths, so the entries are sorted before encoding.
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.path < y.path; });
    const std::string bytes = encode_index(entries);
    std::size_t expected_len = 4;
    // Each entry takes 59 bytes besides its path: a 2-byte length, three 8-byte fields (offset,
    // stored, raw), 1 flag byte and a 32-byte hash. So "a" takes 60 bytes.
    for (const auto& e : entries) expected_len += 59 + e.path.size();
    EXPECT_EQ(bytes.size(), expected_len);
    auto back = decode_index(bytes);
    ASSERT_TRUE(back) << back.error().display();
    // The maximum offsets, lengths and flags, the 1024-byte path and a non-ASCII path all survive
    // the round trip unchanged.
    EXPECT_EQ(*back, entries);
}

// Paths must rise strictly in unsigned byte order; an equal pair is refused in the same way as a
// descending pair.
TEST(Index, Order) {
    struct Case {
        std::vector<std::string> paths;
        std::string error;
    };
    const Case cases[] = {
        {{"a", "a/b", "b"}, ""},
        {{"a", "ab", "a\xc3\xa9"}, ""},  // bytes compare unsigned: 0xC3 sorts after 'b'
        {{"b", "a"}, R"(pack corrupt: index not sorted: "b" then "a")"},
        {{"a", "a"}, R"(pack corrupt: index not sorted: "a" then "a")"},
        {{"a\xc3\xa9", "ab"}, "pack corrupt: index not sorted: \"a\xc3\xa9\" then \"ab\""},
    };
    for (const auto& c : cases) {
        std::vector<Entry> entries;
        for (const auto& p : c.paths) entries.push_back(entry(p));
        auto r = decode_index(encode_index(entries));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, entries);
        } else {
            EXPECT_EQ(corrupt_text(r), c.error);
        }
    }
}

TEST(Index, Malformed) {
    const std::vector<Entry> two = {entry("a"), entry("b")};
    const std::string good = encode_index(two);
    const std::string one_entry = encode_index(std::vector<Entry>{entry("a")});

    // Overwrites the four-byte little-endian entry count while leaving the entry bytes unchanged.
    auto with_count = [](std::string bytes, std::uint32_t count) {
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
        return bytes;
    };
    // One entry whose path is given raw, with its fixed fields cut to `fixed` bytes.
    auto raw_entry = [](std::string path, std::size_t fixed) {
        // Count 1, then the path length, the path, and `fixed` zero bytes; 57 is the full size of
        // the fixed fields (59 minus the length bytes).
        std::string b = {1, 0, 0, 0};
        b += u16le(path.size());
        b += path;
        b += std::string(fixed, '\0');
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // With count 1, the second entry "b" (59 + 1 = 60 bytes) is left over as trailing bytes. The
    // cut cases stop at 4 + 60 + 1, inside the second entry's length, and at 4 + 60 + 2, just
    // before its path. A count of 3 and a count of 0xFFFFFFFF are both reported as truncated.
    const Case cases[] = {
        {"one trailing byte", good + "x", "pack corrupt: 1 trailing bytes after the index"},
        {"count above the entries", with_count(good, 3), "pack corrupt: index truncated"},
        {"huge count", with_count(good, 0xFFFFFFFF), "pack corrupt: index truncated"},
        {"count below the entries", with_count(good, 1), "pack corrupt: 60 trailing bytes after the index"},
        {"cut inside the path length", good.substr(0, 4 + 60 + 1), "pack corrupt: index truncated"},
        {"cut inside the path", good.substr(0, 4 + 60 + 2), "pack corrupt: index truncated"},
        {"cut inside the fixed fields", one_entry.substr(0, one_entry.size() - 1), "pack corrupt: index truncated"},
        {"not UTF-8", raw_entry("a\xff", 57), "pack corrupt: entry path is not UTF-8"},
        {"overlong UTF-8", raw_entry("\xc0\xaf", 57), "pack corrupt: entry path is not UTF-8"},
        // The path is judged before the fixed fields are known to be there.
        {"bad path, fixed fields cut", raw_entry("a//b", 3),
         R"(pack corrupt: entry path "a//b" has a dot or empty component)"},
        {"empty path", raw_entry("", 57), "pack corrupt: entry path length 0 out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(corrupt_text(decode_index(c.bytes)), c.error) << c.name;

    // An unsorted entry whose fixed fields are missing is reported as truncated: the order
    // is checked only once the whole entry is read.
    std::string unsorted = with_count(encode_index(std::vector<Entry>{entry("b"), entry("a")}), 2);
    EXPECT_EQ(corrupt_text(decode_index(unsorted.substr(0, unsorted.size() - 1))), "pack corrupt: index truncated");
}

// The encoded header shows its layout: the "ZLVP" magic, then version and reserved as
// little-endian u16 (0xBEEF written as ef be), then index_offset, index_len and pack_len as
// little-endian u64, then the 32-byte index hash, 64 bytes in all.
TEST(Header, ParseAndEncode) {
    Header h;
    h.reserved = 0xBEEF;
    h.index_offset = 0x0102030405060708ULL;
    h.index_len = 217;
    h.pack_len = UINT64_MAX;
    for (std::size_t i = 0; i < 32; ++i) h.index_blake3[i] = static_cast<std::uint8_t>(i);
    const std::string bytes = h.encode();
    ASSERT_EQ(bytes.size(), HEADER_LEN);
    EXPECT_EQ(bytes.substr(0, 8), std::string("ZLVP\x01\x00\xef\xbe", 8));
    EXPECT_EQ(bytes.substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    auto back = Header::parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
    EXPECT_EQ(Header::parse(bytes + "more")->pack_len, UINT64_MAX);  // only the first 64 bytes count

    auto with = [&](std::size_t at, std::string_view patch) {
        std::string b = bytes;
        b.replace(at, patch.size(), patch);
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
        PackError::Kind kind;
        std::string error;
    };
    // Input shorter than 64 bytes and a wrong magic (listed as decimal byte values) are Corrupt.
    // Any version other than 1 is Unsupported instead; bytes 00 01 read little-endian give 256.
    const Case cases[] = {
        {"63 bytes", bytes.substr(0, 63), PackError::Kind::Corrupt, "pack corrupt: 63 bytes is shorter than the header"},
        {"nothing", "", PackError::Kind::Corrupt, "pack corrupt: 0 bytes is shorter than the header"},
        {"zero magic", with(0, std::string(4, '\0')), PackError::Kind::Corrupt,
         "pack corrupt: bad magic [0, 0, 0, 0], expected [90, 76, 86, 80]"},
        {"lower-case magic", with(0, "zlvp"), PackError::Kind::Corrupt,
         "pack corrupt: bad magic [122, 108, 118, 112], expected [90, 76, 86, 80]"},
        {"version 2", with(4, std::string("\x02\x00", 2)), PackError::Kind::Unsupported,
         "pack unsupported: pack format 2, this build reads 1"},
        {"version 256", with(4, std::string("\x00\x01", 2)), PackError::Kind::Unsupported,
         "pack unsupported: pack format 256, this build reads 1"},
    };
    for (const auto& c : cases) {
        auto r = Header::parse(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
}

// Each kind has its own prefix. I/O errors carry the system message and errno number, and an early
// end of file has a fixed text.
TEST(PackError, Display) {
    EXPECT_EQ(PackError::from_io(zlv::IoError::from_errno(ENOENT)).display(),
              "pack i/o: No such file or directory (os error 2)");
    EXPECT_EQ(PackError::from_io(zlv::IoError::unexpected_eof()).display(), "pack i/o: failed to fill whole buffer");
    EXPECT_EQ(PackError::corrupt("x").display(), "pack corrupt: x");
    EXPECT_EQ(PackError::unsupported("y").display(), "pack unsupported: y");
}
