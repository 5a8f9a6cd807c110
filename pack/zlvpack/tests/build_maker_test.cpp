// The build maker is what later content-server tests stand on: its builds must read back
// through the project's own reader and manifest code.
#include <gtest/gtest.h>

#include <zstd.h>

#include "common/hash.hpp"
#include "testing/build_maker.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack/reader.hpp"

using namespace zlvpack;
using zlv::testing::BuildSpec;
using zlv::testing::PackFile;

TEST(BuildMaker, PublishedBuildReadsBack) {
    BuildSpec spec;
    spec.build = "7";
    spec.volume_size = 100;
    std::string big;
    for (int i = 0; i < 50; ++i) big += "line " + std::to_string(i) + "\n";
    spec.files = {{"z/last", "zz", false}, {"assets/big.txt", big, true}, {"a", "", false}};
    spec.binary = std::string(5000, 'E');
    spec.runtime = std::vector<PackFile>{{"libcef.so", "cef!", false}, {"locales/en.pak", std::string(300, 'l'), true}};
    const auto b = zlv::testing::make_build(spec);

    // The manifest text is what the manifest says, under its key.
    auto m = Manifest::from_json(b.objects.at("builds/7/manifest.json"));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, b.manifest);
    EXPECT_EQ(b.manifest_key, "builds/7/manifest.json");
    EXPECT_EQ(b.latest_json, R"({"build":"7","manifest":"builds/7/manifest.json"})");

    // The volumes hold the pack, in order, and pass the volume-table check.
    EXPECT_TRUE(m->pack.validate());
    std::string joined;
    for (const auto& v : m->pack.volumes) {
        EXPECT_EQ(v.offset, joined.size());
        joined += b.objects.at(v.key);
    }
    EXPECT_EQ(joined, b.pack);
    EXPECT_EQ(m->pack.volumes.front().key, "builds/7/pack.000");
    EXPECT_GT(m->pack.volumes.size(), 2u);
    EXPECT_EQ(m->pack.len, b.pack.size());
    EXPECT_EQ(m->pack.blake3, zlv::to_hex(zlv::blake3(b.pack)));

    // Entries are contiguous from 64 in path order, the index right after them.
    zlv::testing::TempDir dir;
    auto reader = PackReader::open(dir.write("game.zlvp", b.pack));
    ASSERT_TRUE(reader) << reader.error().display();
    ASSERT_EQ(m->entries.size(), 3u);
    std::uint64_t next = HEADER_LEN;
    for (std::size_t i = 0; i < m->entries.size(); ++i) {
        const auto& e = m->entries[i];
        EXPECT_EQ(e.offset, next) << e.path;
        next += e.stored_len;
        EXPECT_EQ(e.blake3, zlv::to_hex(reader->entries()[i].blake3));
    }
    EXPECT_EQ(reader->header().index_offset, next);
    EXPECT_EQ(m->entries[1].path, "assets/big.txt");
    EXPECT_EQ(m->entries[1].flags, FLAG_ZSTD);
    EXPECT_LT(m->entries[1].stored_len, big.size());
    for (const auto& f : spec.files) EXPECT_EQ(reader->read(f.path).value(), f.bytes) << f.path;

    // The executable: its hashes and lengths match the object and its decompressed form.
    const auto& bin = m->binaries.at("linux-x86_64");
    const std::string& stored = b.objects.at(bin.key);
    EXPECT_EQ(bin.exec, "zelvane");
    EXPECT_EQ(bin.stored_len, stored.size());
    EXPECT_EQ(bin.blake3_stored, zlv::to_hex(zlv::blake3(stored)));
    std::string raw(bin.raw_len, '\0');
    EXPECT_EQ(ZSTD_decompress(raw.data(), raw.size(), stored.data(), stored.size()), raw.size());
    EXPECT_EQ(raw, *spec.binary);
    EXPECT_EQ(bin.blake3_raw, zlv::to_hex(zlv::blake3(raw)));

    // The runtime bundle is itself a pack that the reader opens.
    const auto& cef = m->cef.at("linux-x86_64");
    EXPECT_EQ(b.objects.at(cef.key), b.runtime_pack);
    EXPECT_EQ(cef.len, b.runtime_pack.size());
    auto bundle = PackReader::open(dir.write("cef.download", b.runtime_pack));
    ASSERT_TRUE(bundle) << bundle.error().display();
    EXPECT_EQ(bundle->read("locales/en.pak").value(), std::string(300, 'l'));
    EXPECT_EQ(cef.entries.size(), 2u);

    EXPECT_EQ(b.objects.size(), m->pack.volumes.size() + 3);  // volumes, executable, bundle, manifest
}

TEST(BuildMaker, EmptyBuild) {
    const auto b = zlv::testing::make_build(BuildSpec{});
    EXPECT_EQ(b.pack.size(), HEADER_LEN + 4);  // header and an index of no entries
    EXPECT_TRUE(b.manifest.pack.validate());
    EXPECT_TRUE(b.manifest.binaries.empty());
    EXPECT_TRUE(b.manifest.cef.empty());
    EXPECT_EQ(b.objects.size(), 2u);  // one volume and the manifest
}
