/*
 * Tests PackReader against packs built in memory and written as files into a TempDir: opening
 * damaged or hostile files, reading entries by path, and selecting entries by path prefix. Each
 * failure is checked both by its PackError kind and by the exact display() text, so any change to
 * an error message shows up here. The local helpers build raw Entry values, patch header fields in
 * place, and rebuild a pack around an edited index. This lets each case break exactly one rule the
 * reader enforces.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "testing/build_maker.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack/reader.hpp"

using namespace zlvpack;
using zlv::testing::TempDir;

namespace {

// stored_len and blake3 both come from `stored`, while raw_len is passed separately, so a test can
// make raw_len disagree with the stored bytes.
Entry entry(std::string path, std::uint64_t offset, std::string_view stored, std::uint64_t raw_len,
            std::uint8_t flags = FLAG_STORED) {
    Entry e;
    e.path = std::move(path);
    e.offset = offset;
    e.stored_len = stored.size();
    e.raw_len = raw_len;
    e.flags = flags;
    e.blake3 = zlv::blake3(stored);
    return e;
}

void put_u64(std::string& bytes, std::size_t at, std::uint64_t v) {
    // Writes v little-endian into the 8 bytes starting at `at`; operator[] is unchecked, so the
    // caller must keep at + 8 within bytes.size().
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string open_error(const std::filesystem::path& path) {
    auto r = PackReader::open(path);
    // Folds success and failure into one string, so a single EXPECT_EQ checks both that opening
    // failed and the exact message.
    return r ? "<opened>" : r.error().display();
}

// A pack with the given entries over `data`, with the header's index hash recomputed
// after `patch_index` changes the index bytes.
std::string with_index(const std::vector<Entry>& entries, std::string_view data,
                       const std::function<void(std::string&)>& patch_index) {
    std::string index = encode_index(entries);
    patch_index(index);
    Header h;
    // The index follows the data directly, and pack_len is set to the real total size, so only the
    // patched index can make the reader fail.
    h.index_offset = HEADER_LEN + data.size();
    h.index_len = index.size();
    h.pack_len = h.index_offset + index.size();
    h.index_blake3 = zlv::blake3(index);
    return h.encode() + std::string(data) + index;
}

}  // namespace

TEST(PackReaderOpen, HostileFiles) {
    TempDir dir;
    const std::string data = "hello";
    // The entry sits at byte 64, the first byte after the header, which is where assemble_pack
    // places `data`.
    const std::vector<Entry> one = {entry("a", 64, data, 5)};
    const std::string good = zlv::testing::assemble_pack(one, data);
    ASSERT_TRUE(PackReader::open(dir.write("good", good)));

    // A pack whose one entry is placed by hand; pack_len is the same for every placement.
    auto placed = [&](std::uint64_t offset, std::uint64_t stored_len) {
        Entry e = one[0];
        e.offset = offset;
        e.stored_len = stored_len;
        return zlv::testing::assemble_pack(std::vector<Entry>{e}, data);
    };
    // assemble_pack writes the whole file length into the header's pack_len, so this is both the
    // file size and the header's claim.
    const std::uint64_t pack_len = good.size();
    // The cases below patch bytes 8 and 16 and expect the index-range error, so the reader's bound
    // check must reject a sum that wraps past UINT64_MAX as well as a length that runs past the
    // file.
    auto header_patch = [&](std::size_t at, std::uint64_t v) {
        std::string b = good;
        put_u64(b, at, v);
        return b;
    };
    std::string index_flipped = good;
    // Flips one bit near the end of the file, inside the index, while the header keeps the old
    // hash.
    index_flipped[good.size() - 40] ^= 1;
    std::string hash_flipped = good;
    // Byte 40 lies in the header's stored index hash; the expected error shows this is the value
    // compared against the index.
    hash_flipped[40] ^= 1;

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Each case is written to a file named after itself. "huge entry count" keeps a valid hash, so
    // the reader must notice that 0xffffffff entries cannot fit in the index. The placement cases
    // show that even an empty entry may not start before byte 64, and that an entry may not end
    // past pack_len.
    const Case cases[] = {
        {"10 bytes", good.substr(0, 10), "pack i/o: failed to fill whole buffer"},
        {"empty file", "", "pack i/o: failed to fill whole buffer"},
        {"bad magic", "ZLVQ" + good.substr(4), "pack corrupt: bad magic [90, 76, 86, 81], expected [90, 76, 86, 80]"},
        {"one byte appended", good + "!",
         fmt::format("pack corrupt: file is {} bytes, header says {} \u2014 truncated or overwritten", pack_len + 1,
                     pack_len)},
        {"one byte cut", good.substr(0, good.size() - 1),
         fmt::format("pack corrupt: file is {} bytes, header says {} \u2014 truncated or overwritten", pack_len - 1,
                     pack_len)},
        {"index offset sum overflows", header_patch(8, UINT64_MAX - 10), "pack corrupt: index range outside the file"},
        {"index runs past the end", header_patch(16, 66), "pack corrupt: index range outside the file"},
        {"index length overflows", header_patch(16, UINT64_MAX), "pack corrupt: index range outside the file"},
        {"index byte changed", index_flipped, "pack corrupt: index hash mismatch"},
        {"header hash changed", hash_flipped, "pack corrupt: index hash mismatch"},
        {"huge entry count",
         with_index(one, data, [](std::string& idx) { idx.replace(0, 4, "\xff\xff\xff\xff"); }),
         "pack corrupt: index truncated"},
        {"bytes after the index's entries", with_index(one, data, [](std::string& idx) { idx += '\0'; }),
         "pack corrupt: 1 trailing bytes after the index"},
        {"unsorted index", zlv::testing::assemble_pack(std::vector<Entry>{entry("b", 64, "", 0), entry("a", 64, "", 0)}, ""),
         R"(pack corrupt: index not sorted: "b" then "a")"},
        {"entry at offset 63", placed(63, 5), R"(pack corrupt: entry "a" outside the file)"},
        {"entry at offset 0", placed(0, 0), R"(pack corrupt: entry "a" outside the file)"},
        {"entry ends one past the file", placed(64, pack_len - 64 + 1), R"(pack corrupt: entry "a" outside the file)"},
        {"entry starts past the file", placed(pack_len + 1, 0), R"(pack corrupt: entry "a" outside the file)"},
        {"entry offset sum overflows", placed(UINT64_MAX - 2, 5), R"(pack corrupt: entry "a" outside the file)"},
        {"entry length overflows", placed(64, UINT64_MAX), R"(pack corrupt: entry "a" outside the file)"},
    };
    // Streaming c.name labels which case failed, since all cases share one loop.
    for (const auto& c : cases) EXPECT_EQ(open_error(dir.write(c.name, c.bytes)), c.error) << c.name;

    // The message carries the OS error text and number; 2 and 21 are the platform's errno values
    // for a missing file and a directory.
    EXPECT_EQ(open_error(dir / "missing"), "pack i/o: No such file or directory (os error 2)");
    EXPECT_EQ(open_error(dir.path()), "pack i/o: Is a directory (os error 21)");

    // Entries may overlap one another and the index, and end exactly at the file's end.
    EXPECT_EQ(open_error(dir.write("to the end", placed(64, pack_len - 64))), "<opened>");
    // Unlike the empty entry at offset 0 above, an empty entry at the first data byte is accepted.
    EXPECT_EQ(open_error(dir.write("empty at 64", placed(64, 0))), "<opened>");
}

TEST(PackReaderOpen, IndexLongerThanTwoGiB) {
    // A sparse file that really is as long as the header says: only the index length is wrong.
    TempDir dir;
    Header h;
    h.index_offset = 64;
    // One past MAX_INDEX_LEN is the smallest length that must be refused, and it reports the same
    // text as the range errors.
    h.index_len = MAX_INDEX_LEN + 1;
    h.pack_len = h.index_offset + h.index_len;
    auto path = dir.write("big", h.encode());
    // Extending the file with resize_file makes its size match pack_len without writing gigabytes
    // of data.
    std::filesystem::resize_file(path, h.pack_len);
    EXPECT_EQ(open_error(path), "pack corrupt: index range outside the file");
}

TEST(PackReaderRead, Contents) {
    TempDir dir;
    const std::string text(300, 'q');
    const std::string packed = zlv::testing::zstd_compress(text);
    const std::uint64_t z = 64 + 5;  // offset of the compressed bytes
    // The layout is "hello" at 64..69, the zstd frame from 69, and "xyz" after it at `tail`.
    // Several entries share these bytes.
    const std::string data = "hello" + packed + "xyz";
    const std::uint64_t tail = z + packed.size();
    // The paths are in byte-wise sorted order ("flags2" before "flags255", "z" before "z huge"),
    // because an unsorted index is rejected at open.
    const std::vector<Entry> entries = {
        entry("a", 64, "hello", 5),
        entry("empty", 64, "", 0),
        entry("flags2", tail, "xyz", 3, 2),
        entry("flags255", tail, "xyz", 3, 255),
        entry("not zstd", tail, "xyz", 3, FLAG_ZSTD),
        entry("raw mismatch", tail, "xyz", 4),
        entry("z", z, packed, text.size(), FLAG_ZSTD),
        entry("z huge", z, packed, 1ULL << 63, FLAG_ZSTD),
        entry("z long", z, packed, text.size() + 1, FLAG_ZSTD),
        entry("z short", z, packed, text.size() - 1, FLAG_ZSTD),
    };
    const auto path = dir.write("p.zlvp", zlv::testing::assemble_pack(entries, data));
    auto reader = PackReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    // The parsed index must equal the encoded one field for field and in the same order.
    EXPECT_EQ(reader->entries(), entries);

    struct Case {
        std::string path;
        std::optional<std::string> content;  // when read succeeds
        std::string error;
        PackError::Kind kind = PackError::Kind::Corrupt;
    };
    // A missing path, including a case mismatch, a trailing slash or "", succeeds with nullopt and
    // is not an error. "z short" fails inside zstd because the output buffer is sized by raw_len
    // (299). The huge raw_len of 1 << 63 prints as 9223372036854775808. Unknown flags are reported
    // as Unsupported, while every other failure here is Corrupt.
    const Case cases[] = {
        {"a", "hello", ""},
        {"empty", "", ""},
        {"z", text, ""},
        {"A", std::nullopt, ""},
        {"a/", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"zz", std::nullopt, ""},
        {"z short", {}, R"(pack corrupt: "z short": zstd: Destination buffer is too small)"},
        {"z long", {}, R"(pack corrupt: "z long": decompressed to 300 bytes, index says 301)"},
        // A raw_len far beyond what the data can hold neither allocates nor crashes.
        {"z huge", {}, R"(pack corrupt: "z huge": decompressed to 300 bytes, index says 9223372036854775808)"},
        {"not zstd", {}, R"(pack corrupt: "not zstd": zstd: Src size is incorrect)"},
        {"raw mismatch", {}, R"(pack corrupt: "raw mismatch": stored 3 != raw 4 on an uncompressed entry)"},
        {"flags2", {}, R"(pack unsupported: "flags2" has unknown flags 2)", PackError::Kind::Unsupported},
        {"flags255", {}, R"(pack unsupported: "flags255" has unknown flags 255)", PackError::Kind::Unsupported},
    };
    for (const auto& c : cases) {
        // read yields an error, a value, or a nullopt for a path that is not in the index.
        auto r = reader->read(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.path << ": " << r.error().display();
            EXPECT_EQ(*r, c.content) << c.path;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().kind, c.kind) << c.path;
            EXPECT_EQ(r.error().display(), c.error) << c.path;
        }
    }

    // Stored bytes come back as they lie in the file, whatever the flags.
    EXPECT_EQ(reader->read_stored(entries[6]).value(), packed);
    // entries[2] is "flags2", which read() rejects, yet read_stored returns its bytes.
    EXPECT_EQ(reader->read_stored(entries[2]).value(), "xyz");
}

TEST(PackReaderRead, NoDigestCheckAndShrunkFile) {
    TempDir dir;
    auto made = zlv::testing::make_pack({{"a", "hello", false}, {"b", std::string(100, 'b'), true}});
    std::string bytes = made.bytes;
    // make_pack sorts "a" first and stores it uncompressed at byte 64, so this changes 'h' to 'j'
    // without updating the hash in the index.
    bytes[64] = 'j';  // the stored entry's first byte
    const auto path = dir.write("p.zlvp", bytes);
    auto reader = PackReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    auto a = reader->read("a");
    ASSERT_TRUE(a);
    // The read still succeeds with the altered bytes, so read() does not compare entry contents
    // against their blake3.
    EXPECT_EQ(*a, std::optional<std::string>("jello"));

    // A file that shrinks after opening fails reads with an I/O error, not a crash.
    std::filesystem::resize_file(path, 66);
    auto r = reader->read("b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PackError::Kind::Io);
    EXPECT_EQ(r.error().display(), "pack i/o: failed to fill whole buffer");
    // Entry "a" spans 64..69 and now ends past the file's end, so read_stored fails too.
    EXPECT_FALSE(reader->read_stored(reader->entries()[0]));
}

TEST(PackReaderEntriesUnder, Prefixes) {
    TempDir dir;
    std::vector<zlv::testing::PackFile> files;
    // Each file's content is its own path, uncompressed.
    for (const char* p : {"a", "assets", "assets/x", "assets/y", "assets0", "b"}) files.push_back({p, p, false});
    auto reader = PackReader::open(dir.write("p.zlvp", zlv::testing::make_pack(files).bytes));
    ASSERT_TRUE(reader) << reader.error().display();

    struct Case {
        std::string prefix;
        std::vector<std::string> paths;
    };
    // Matching is by plain string prefix, not by path component, so "assets" also yields "assets0"
    // and "" yields every entry.
    const Case cases[] = {
        {"assets/", {"assets/x", "assets/y"}},
        {"assets", {"assets", "assets/x", "assets/y", "assets0"}},
        {"a", {"a", "assets", "assets/x", "assets/y", "assets0"}},
        {"", {"a", "assets", "assets/x", "assets/y", "assets0", "b"}},
        {"assets/x", {"assets/x"}},
        {"assets/x/", {}},
        {"c", {}},
        {"0", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& e : reader->entries_under(c.prefix)) got.push_back(e.path);
        EXPECT_EQ(got, c.paths) << c.prefix;
    }
    // The run is a view into the reader's own entries.
    EXPECT_EQ(reader->entries_under("b").data(), &reader->entries()[5]);
}
