// One pack written out byte by byte, so the file format is pinned independently of the
// encoder: three entries (one stored, one zstd-compressed, one empty) and the index.
// Its BLAKE3 hash was checked once with `b3sum golden.zlvp`.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/hash.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack/reader.hpp"

using namespace zlvpack;

namespace {

// Hex digits to bytes; blanks are ignored so the fields can be laid out.
std::string bytes(std::string_view hex) {
    std::string out;
    int half = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        int v = c <= '9' ? c - '0' : c - 'a' + 10;
        if (half < 0) {
            half = v;
        } else {
            out.push_back(static_cast<char>(half << 4 | v));
            half = -1;
        }
    }
    return out;
}

const std::string HEADER = bytes(
    "5a4c5650"                                                          // magic "ZLVP"
    "0100"                                                              // version 1
    "0000"                                                              // reserved
    "5c00000000000000"                                                  // index_offset 92
    "d900000000000000"                                                  // index_len 217
    "3501000000000000"                                                  // pack_len 309
    "5bbc30aab61cf95b717cae40f01583b71af2a084d52fcf3e0219f3bdfa4b6547"  // index_blake3
);

// "hello\n" at 64, stored as is.
const std::string DATA_A = bytes("68656c6c6f0a");
// "orvik " twenty times (120 bytes), zstd-compressed to 22 bytes, at 70.
const std::string DATA_B = bytes("28b52ffd20786d0000306f7276696b2001002f692902");

const std::string INDEX = bytes(
    "03000000"  // three entries
    // "a.txt"
    "0500" "612e747874"
    "4000000000000000" "0600000000000000" "0600000000000000" "00"
    "8e4c7c1b99dbfd50e7a95185fead5ee1448fa904a2fdd778eaf5f2dbfd629a99"
    // "assets/readme.txt"
    "1100" "6173736574732f726561646d652e747874"
    "4600000000000000" "1600000000000000" "7800000000000000" "01"
    "1842c6971992394c15ae775873ab59525e66bbafb509429878095ba2b7de60e8"
    // "assets/z/empty": offset 92, nothing stored
    "0e00" "6173736574732f7a2f656d707479"
    "5c00000000000000" "0000000000000000" "0000000000000000" "00"
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

const std::string GOLDEN = HEADER + DATA_A + DATA_B + INDEX;

// `b3sum golden.zlvp`
constexpr std::string_view GOLDEN_BLAKE3 = "77539b069130ff27a7368cbf6834568ac6844a0d96af03344305db182e157437";

std::string orvik() {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "orvik ";
    return s;
}

}  // namespace

TEST(GoldenPack, BytesAndHash) {
    ASSERT_EQ(GOLDEN.size(), 309u);
    EXPECT_EQ(zlv::to_hex(zlv::blake3(GOLDEN)), GOLDEN_BLAKE3);
}

TEST(GoldenPack, Reads) {
    zlv::testing::TempDir dir;
    auto reader = PackReader::open(dir.write("golden.zlvp", GOLDEN));
    ASSERT_TRUE(reader) << reader.error().display();

    const Header& h = reader->header();
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(h.index_offset, 92u);
    EXPECT_EQ(h.index_len, 217u);
    EXPECT_EQ(h.pack_len, 309u);

    const auto& e = reader->entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].path, "a.txt");
    EXPECT_EQ(e[1].path, "assets/readme.txt");
    EXPECT_EQ(e[1].flags, FLAG_ZSTD);
    EXPECT_EQ(e[1].raw_len, 120u);
    EXPECT_EQ(e[2].path, "assets/z/empty");
    for (const auto& entry : e) EXPECT_EQ(zlv::blake3(reader->read_stored(entry).value()), entry.blake3) << entry.path;

    EXPECT_EQ(reader->read("a.txt").value(), "hello\n");
    EXPECT_EQ(reader->read("assets/readme.txt").value(), orvik());
    EXPECT_EQ(reader->read("assets/z/empty").value(), "");
    EXPECT_EQ(reader->entries_under("assets/").size(), 2u);
}

TEST(GoldenPack, EncoderWritesTheSameBytes) {
    auto header = Header::parse(GOLDEN);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->encode(), HEADER);
    auto entries = decode_index(INDEX);
    ASSERT_TRUE(entries);
    EXPECT_EQ(encode_index(*entries), INDEX);
}
