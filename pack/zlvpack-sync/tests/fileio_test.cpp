// The checks around a rebuilt pack: usability of a manifest, disk space, whole-file hashes
// and verification with its texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>

#include "helpers.hpp"
#include "testing/log_capture.hpp"
#include "testing/build_maker.hpp"
#include "testing/noise.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack-sync/fileio.hpp"
#include "zlvpack-sync/sync.hpp"

using zlv::testing::TempDir;
using namespace zlvpack_sync;

namespace {

zlvpack::Manifest small_manifest() {
    zlv::testing::BuildSpec spec;
    spec.build = "b";
    spec.files = {{"a.txt", "alpha"}, {"dir/b.bin", std::string(10000, 'b')}, {"dir/c.z", std::string(5000, 'c'), true}};
    spec.volume_size = 4096;
    spec.runtime = std::vector<zlv::testing::PackFile>{{"libcef.so", "cef"}};
    return zlv::testing::make_build(spec).manifest;
}

std::string unusable_text(const zlvpack::Manifest& m) {
    auto r = ensure_readable(m, "launcher");
    if (r) return "passes";
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Unusable);
    return r.error().display();
}

}  // namespace

TEST(EnsureReadable, VersionVolumesAndEntries) {
    const auto base = small_manifest();
    EXPECT_EQ(unusable_text(base), "passes");

    struct Case {
        const char* name;
        void (*change)(zlvpack::Manifest&);
        std::string text;
    };
    const Case cases[] = {
        {"version 4", [](zlvpack::Manifest& m) { m.manifest_version = 4; },
         "build b needs a newer launcher: its manifest is version 4, this launcher reads version 3"},
        {"volume gap", [](zlvpack::Manifest& m) { m.pack.volumes[1].offset += 1; },
         "build b: volume table: volume 1 starts at 4097, not 4096"},
        {"zero volume size", [](zlvpack::Manifest& m) { m.pack.volume_size = 0; }, "build b: volume table: volume_size is 0"},
        // Paths and places come from the server and reach the file system.
        {"dot-dot path", [](zlvpack::Manifest& m) { m.entries[0].path = "../../etc/passwd"; },
         "build b: entry path \"../../etc/passwd\" has a dot or empty component"},
        {"absolute path", [](zlvpack::Manifest& m) { m.entries[0].path = "/etc/passwd"; },
         "build b: entry path \"/etc/passwd\" is not relative-with-slashes"},
        {"inside the header", [](zlvpack::Manifest& m) { m.entries[0].offset = 10; },
         "build b: entry \"a.txt\" lies outside the " + std::to_string(base.pack.len) + "-byte pack"},
        {"past the end", [](zlvpack::Manifest& m) { m.entries[1].stored_len = m.pack.len; },
         "build b: entry \"dir/b.bin\" lies outside the " + std::to_string(base.pack.len) + "-byte pack"},
        {"offset overflow", [](zlvpack::Manifest& m) { m.entries[1].offset = UINT64_MAX - 1; },
         "build b: entry \"dir/b.bin\" lies outside the " + std::to_string(base.pack.len) + "-byte pack"},
        {"bundle path", [](zlvpack::Manifest& m) { m.cef["linux-x86_64"].entries[0].path = "a\\b"; },
         "build b: runtime bundle linux-x86_64: entry path \"a\\\\b\" is not relative-with-slashes"},
        {"bundle range", [](zlvpack::Manifest& m) { m.cef["linux-x86_64"].entries[0].stored_len = 1 << 20; },
         "build b: runtime bundle linux-x86_64: entry \"libcef.so\" lies outside the " +
             std::to_string(base.cef.at("linux-x86_64").len) + "-byte bundle"},
    };
    for (const auto& c : cases) {
        auto m = base;
        c.change(m);
        EXPECT_EQ(unusable_text(m), c.text) << c.name;
    }
    // Only the version and the volume table are the gate's business beyond the entries:
    // hash texts are checked where they are decoded.
    auto m = base;
    m.pack.blake3 = "nonsense";
    EXPECT_EQ(unusable_text(m), "passes");
}

TEST(SpaceCheck, ThresholdsAndTexts) {
    const std::uint64_t gb = 1000000000;
    EXPECT_TRUE(check_space(gb + SPACE_HEADROOM, gb, "/games"));
    auto r = check_space(gb + SPACE_HEADROOM - 1, gb, "/games");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "not enough disk space: this needs about 1.3 GB free on /games, and there is 1.3 GB. It briefly holds "
              "the old pack and the new one at once, which is most of that.");
    zlv::testing::LogCapture logs;
    EXPECT_TRUE(check_space(std::nullopt, UINT64_MAX, "/games"));
    EXPECT_EQ(logs.messages("WARN", "zlvpack_sync::sync"), std::vector<std::string>{"could not read free space for /games"});
    EXPECT_TRUE(check_space(5 * gb, 2 * gb, "/x"));
    EXPECT_EQ(logs.messages("INFO", "zlvpack_sync::sync"), std::vector<std::string>{"needs ~2.3 GB, 5.0 GB free"});
    // The real folder: a need of nothing fits unless the disk is all but full.
    TempDir tmp;
    EXPECT_TRUE(ensure_space(PackDir(tmp.path()), 0));
}

TEST(RequiredBytes, CountsWhatThePartialFileOccupies) {
    TempDir tmp;
    PackDir dir(tmp.path());
    const std::uint64_t total = 8 << 20;
    EXPECT_EQ(required_bytes(dir, total), total);
    // Sized to the whole pack but holding nothing yet: still everything to write.
    {
        auto f = zlv::File::open_rw(dir.partial_path());
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->set_len(total));
        EXPECT_GT(required_bytes(dir, total), total - (1 << 20));
        // Half written: about half left.
        ASSERT_TRUE(f->write_all_at(std::string(total / 2, 'x'), 0));
        ASSERT_TRUE(f->sync());
    }
    const auto half = required_bytes(dir, total);
    EXPECT_LE(half, total / 2);
    EXPECT_GT(half, total / 2 - (1 << 20));
    // A whole file longer than the pack leaves nothing.
    tmp.write("game.zlvp.partial", std::string(total + 100, 'y'));
    EXPECT_EQ(required_bytes(dir, total), 0u);
    // A root whose name holds a NUL byte has no partial file, whatever the name up to the
    // NUL byte holds.
    tmp.write("x", std::string(total, 'z'));
    EXPECT_EQ(required_bytes(PackDir(tmp / std::string("x\0y", 3)), total), total);
}

TEST(HashFile, WholeFileInPiecesWithCounter) {
    TempDir tmp;
    std::string data(HASH_CHUNK * 2 + 12345, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 11));
    tmp.write("f", data);
    tmp.write("empty", "");
    std::atomic<std::uint64_t> counter{7};
    auto f = zlv::File::open_read(tmp / "f");
    ASSERT_TRUE(f);
    auto d = hash_file(*f, &counter);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, zlv::blake3(data));
    EXPECT_EQ(counter.load(), 7 + data.size());
    auto e = zlv::File::open_read(tmp / "empty");
    ASSERT_TRUE(e);
    EXPECT_EQ(hash_file(*e).value(), zlv::blake3(""));
}

TEST(HashRange, PiecesOfAFileStopAndShortFiles) {
    TempDir tmp;
    const std::string data = zlv::testing::noise(HASH_CHUNK * 2 + 999, 3);
    tmp.write("f", data);
    auto f = zlv::File::open_read(tmp / "f");
    ASSERT_TRUE(f);
    std::string buffer;
    std::atomic<std::uint64_t> counter{0};
    // Across chunk boundaries, from an odd offset.
    auto d = hash_range(*f, 777, HASH_CHUNK + 5000, buffer, &counter);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, zlv::blake3(std::string_view(data).substr(777, HASH_CHUNK + 5000)));
    EXPECT_EQ(counter.load(), HASH_CHUNK + 5000);
    EXPECT_LE(buffer.capacity(), 2 * HASH_CHUNK);  // never the whole length in memory
    auto past = hash_range(*f, data.size() - 10, 11, buffer);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().display(), "io: failed to fill whole buffer");
    std::stop_source stop;
    stop.request_stop();
    auto stopped = hash_range(*f, 0, data.size(), buffer, nullptr, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), cancelled().display());
}

TEST(BlockWriter, WritesWholeBlocksAndTheRestOnFlush) {
    TempDir tmp;
    auto f = zlv::File::open_rw(tmp / "out");
    ASSERT_TRUE(f);
    const std::string data = zlv::testing::noise(20000, 4);
    std::string buffer;
    BlockWriter out(*f, 100, buffer, 8192);
    for (std::size_t at = 0; at < data.size(); at += 3000) ASSERT_TRUE(out.put(std::string_view(data).substr(at, 3000)));
    // Two whole blocks are on the file; the rest waits in the buffer until the flush.
    EXPECT_EQ(out.written_to(), 100u + 2 * 8192);
    EXPECT_EQ(tmp.read("out"), std::string(100, '\0') + data.substr(0, 2 * 8192));
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(out.written_to(), 100u + data.size());
    EXPECT_EQ(tmp.read("out"), std::string(100, '\0') + data);
    ASSERT_TRUE(out.flush());  // nothing left: a no-op
    EXPECT_EQ(out.written_to(), 100u + data.size());

    // A file that cannot be written fails the block's write.
    auto ro = zlv::File::open_read(tmp / "out");
    ASSERT_TRUE(ro);
    BlockWriter bad(*ro, 0, buffer, 8192);
    ASSERT_TRUE(bad.put("abc"));
    auto r = bad.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: Bad file descriptor (os error 9)");
}

TEST(CopyRange, KernelCopiesFallbackAndFailures) {
    TempDir tmp;
    // More than one kernel piece and more than one fallback block.
    const std::string data = zlv::testing::noise((8 << 20) + 12345, 5);  // the kernel copies 8 MiB at a time
    tmp.write("src", data);
    auto src = zlv::File::open_read(tmp / "src");
    ASSERT_TRUE(src);
    std::string buffer;
    {
        auto dst = zlv::File::open_rw(tmp / "dst");
        ASSERT_TRUE(dst);
        auto r = copy_range(*src, 10, *dst, 3, data.size() - 10, buffer);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(tmp.read("dst"), std::string(3, '\0') + data.substr(10));
        EXPECT_LE(buffer.capacity(), WRITE_BLOCK + 64);
    }
    {
        // The kernel refuses a copy between overlapping places of one file; the bytes then go
        // through the buffer, a block at a time.
        tmp.write("same", data);
        auto same = zlv::File::open_rw(tmp / "same");
        ASSERT_TRUE(same);
        const std::uint64_t len = 2 * WRITE_BLOCK + 7;
        auto r = copy_range(*same, 1000, *same, 0, len, buffer);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, CopyPath::Buffered);
        EXPECT_TRUE(tmp.read("same") == data.substr(1000, len) + data.substr(len)) << "the copy differs";
        EXPECT_LE(buffer.capacity(), WRITE_BLOCK + 64);
    }
    {
        // From another file system (an anonymous memory file): the kernel may refuse, and the
        // bytes arrive either way.
        const int fd = ::memfd_create("zlv-copy-src", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        zlv::File mem(fd);
        ASSERT_TRUE(mem.write_all_at(std::string_view(data).substr(0, 3 * WRITE_BLOCK), 0));
        auto dst = zlv::File::create(tmp / "from-mem");
        ASSERT_TRUE(dst);
        auto r = copy_range(mem, 5, *dst, 0, 3 * WRITE_BLOCK - 5, buffer);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(tmp.read("from-mem") == data.substr(5, 3 * WRITE_BLOCK - 5)) << "the copy differs";
    }
    struct Failure {
        const char* name;
        std::uint64_t from;
        std::uint64_t len;
        const char* target;  // where the bytes go: a file, or a folder in the way
        std::string text;
    };
    std::filesystem::create_directory(tmp / "folder");
    const Failure failures[] = {
        {"source too short", data.size() - 100, 101, "short", "io: failed to fill whole buffer"},
        {"destination is a folder", 0, 100, "folder", "io: Is a directory (os error 21)"},
    };
    for (const auto& c : failures) {
        auto dst = std::string(c.target) == "folder" ? zlv::File::open(tmp / c.target, O_RDONLY)
                                                     : zlv::File::open_rw(tmp / c.target);
        ASSERT_TRUE(dst) << c.name;
        auto r = copy_range(*src, c.from, *dst, 0, c.len, buffer);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
    std::stop_source stop;
    stop.request_stop();
    auto dst = zlv::File::open_rw(tmp / "stopped");
    ASSERT_TRUE(dst);
    auto r = copy_range(*src, 0, *dst, 0, data.size(), buffer, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), cancelled().display());
}

namespace {

struct VerifyCase {
    zlv::testing::MadePack pack;
    TempDir tmp;
    std::filesystem::path path;

    explicit VerifyCase(std::vector<zlv::testing::PackFile> files) : pack(zlv::testing::make_pack(std::move(files))) {
        path = tmp.write("game.zlvp.partial", pack.bytes);
    }
    SyncResult<void> verify(sync_test::RecordingSink& sink, std::optional<zlv::Digest> expected = {}) {
        auto shared = std::shared_ptr<ProgressSink>(&sink, [](ProgressSink*) {});
        return verify_pack(path, pack.entries, expected.value_or(zlv::blake3(pack.bytes)), pack.bytes.size(), shared);
    }
};

}  // namespace

TEST(VerifyPack, PassesAndReportsBothPasses) {
    std::vector<zlv::testing::PackFile> files;
    for (int i = 0; i < 9; ++i) files.push_back({"f" + std::to_string(i), std::string(1000 + i * 777, 'a' + i), i % 2 == 0});
    VerifyCase c(files);
    sync_test::RecordingSink sink;
    ASSERT_TRUE(c.verify(sink));
    auto reports = sink.verifying();
    ASSERT_FALSE(reports.empty());  // the first tick is immediate
    std::uint64_t stored = 0;
    for (const auto& e : c.pack.entries) stored += e.stored_len;
    for (const auto& r : reports) {
        EXPECT_EQ(r.total_bytes, c.pack.bytes.size() + stored);
        EXPECT_LE(r.done_bytes, r.total_bytes);
    }
    EXPECT_TRUE(sink.downloading().empty());
}

TEST(VerifyPack, EmptyPack) {
    VerifyCase c({});
    ASSERT_EQ(c.pack.bytes.size(), 68u);
    sync_test::RecordingSink sink;
    ASSERT_TRUE(c.verify(sink));
    ASSERT_FALSE(sink.verifying().empty());
    EXPECT_EQ(sink.verifying().front().total_bytes, 68u);
}

TEST(VerifyPack, Failures) {
    sync_test::RecordingSink sink;
    {
        // One corrupted entry names that entry.
        VerifyCase c({{"a", "aaaa"}, {"b", "bbbb"}, {"c", "cccc"}});
        auto f = zlv::File::open_rw(c.path);
        ASSERT_TRUE(f->write_all_at(std::string_view("X"), c.pack.entries[1].offset + 2));
        auto r = c.verify(sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "verification failed: b: hash mismatch \u2014 the download was discarded");
    }
    {
        // Every entry right, the header not: the whole-file hash catches it.
        VerifyCase c(std::vector<zlv::testing::PackFile>{{"a", "aaaa"}});
        auto f = zlv::File::open_rw(c.path);
        ASSERT_TRUE(f->write_all_at(std::string_view("\x01"), 6));  // the reserved field
        auto r = c.verify(sink, zlv::blake3(c.pack.bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "verification failed: rebuilt pack does not match the published hash \u2014 the download was discarded");
    }
    {
        // A bad entry and a bad whole file at once: the entry is what is reported, as when
        // the whole-file hash came after the entries.
        std::vector<zlv::testing::PackFile> files;
        for (int i = 0; i < 12; ++i) files.push_back({"f" + std::to_string(i), zlv::testing::noise(300000, i)});
        VerifyCase c(files);
        auto f = zlv::File::open_rw(c.path);
        ASSERT_TRUE(f->write_all_at(std::string_view("X"), c.pack.entries[11].offset + 5));
        auto r = c.verify(sink, zlv::blake3(c.pack.bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "verification failed: " + c.pack.entries[11].path + ": hash mismatch \u2014 the download was discarded");
    }
    {
        // A file cut short: an I/O error of the reading thread.
        VerifyCase c({{"a", "aaaa"}, {"b", std::string(100, 'b')}});
        std::filesystem::resize_file(c.path, c.pack.entries[1].offset + 10);
        auto r = c.verify(sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "io: failed to fill whole buffer");
    }
    {
        VerifyCase c(std::vector<zlv::testing::PackFile>{{"a", "aaaa"}});
        std::filesystem::remove(c.path);
        auto r = c.verify(sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "io: No such file or directory (os error 2)");
    }
}

TEST(Unhex32, DigestsAndLabels) {
    const std::string hex(64, 'a');
    EXPECT_TRUE(unhex32(hex, "x"));
    EXPECT_TRUE(unhex32(std::string(64, 'F'), "x"));
    for (const std::string& bad : {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", std::string()}) {
        auto r = unhex32(bad, "assets/x.png");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "verification failed: assets/x.png: bad hash in manifest \u2014 the download was discarded");
    }
}
