/*
 * Unit tests for the common helpers: hashing, quoting, positional file reads and writes, atomic
 * file replacement, and the logging filter and record format. Tests that need files build their
 * own temporary folder with TempDir. The logging filter and sink are process-wide, so the tests
 * that change them put the defaults back before they end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/hash.hpp"
#include "common/io.hpp"
#include "common/log.hpp"
#include "common/quoted.hpp"
#include "testing/tempdir.hpp"

using zlv::testing::TempDir;

TEST(Blake3, KnownVectors) {
    // Reference digests of the empty input and of "abc".
    EXPECT_EQ(zlv::to_hex(zlv::blake3("")),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(zlv::to_hex(zlv::blake3("abc")),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    // Incremental hashing over a buffer long enough for the SIMD paths equals one-shot.
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    zlv::Blake3 h;
    // Pieces of 4097 bytes never line up with BLAKE3's 1024-byte chunks, so buffering across
    // update calls is exercised as well.
    for (std::size_t i = 0; i < big.size(); i += 4097) h.update(std::string_view(big).substr(i, 4097));
    EXPECT_EQ(h.finalize(), zlv::blake3(big));
}

TEST(Quoted, Table) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"", R"("")"},
        {"a/b c", R"("a/b c")"},
        {"a\\b", R"("a\\b")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x80\xae", R"("\u{202e}")"},
        {"bad\xff", R"("bad\xFF")"},
    };
    // Streaming the input after the check makes a failing row easy to identify.
    for (const auto& c : cases) EXPECT_EQ(zlv::quoted(c.in), c.out) << c.in;
}

TEST(ByteList, Shapes) {
    const std::uint8_t magic[] = {90, 76, 86, 80};
    EXPECT_EQ(zlv::byte_list(magic), "[90, 76, 86, 80]");
    // An empty span gives empty brackets.
    EXPECT_EQ(zlv::byte_list({}), "[]");
}

TEST(IoError, Texts) {
    EXPECT_EQ(zlv::IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
    EXPECT_EQ(zlv::IoError::unexpected_eof().display(), "failed to fill whole buffer");
}

TEST(File, PositionalReadsAndWrites) {
    TempDir dir;
    auto f = zlv::File::open_rw(dir / "f");
    ASSERT_TRUE(f);
    // Writing at offset 6 before anything at 0 leaves a gap, which the second write fills, giving
    // 11 bytes in all.
    ASSERT_TRUE(f->write_all_at(std::string_view("world"), 6));
    ASSERT_TRUE(f->write_all_at(std::string_view("hello "), 0));
    EXPECT_EQ(*f->len(), 11u);
    std::array<std::byte, 5> buf{};
    ASSERT_TRUE(f->read_exact_at(buf, 6));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 5), "world");
    // Only 3 of the 5 requested bytes remain from offset 8, so the read fails with the
    // unexpected-end error instead of returning a short count.
    auto short_read = f->read_exact_at(buf, 8);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().display(), "failed to fill whole buffer");
    // Close-on-exec is on for every descriptor we open.
    EXPECT_TRUE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(File, OpenFailuresCarryTheSystemError) {
    TempDir dir;
    auto missing = zlv::File::open_read(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(zlv::read_file(dir / "missing").error().display(), "No such file or directory (os error 2)");
}

TEST(WriteFileAtomic, ReplacesAndLeavesTargetOnFailure) {
    TempDir dir;
    auto target = dir / "sub" / "state.json";
    // The parent folder "sub" does not exist before the first call, yet the write succeeds.
    ASSERT_TRUE(zlv::write_file_atomic(target, "one", dir / "sub" / "state.json.tmp"));
    ASSERT_TRUE(zlv::write_file_atomic(target, "two", dir / "sub" / "state.json.tmp"));
    EXPECT_EQ(dir.read("sub/state.json"), "two");
    EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "state.json.tmp"));
    // A folder where the sibling must go makes the write fail and keeps the old text.
    std::filesystem::create_directories(dir / "sub" / "blocked");
    // Passing a folder as the temporary path makes the write fail, and the target keeps its
    // previous text.
    EXPECT_FALSE(zlv::write_file_atomic(target, "three", dir / "sub" / "blocked"));
    EXPECT_EQ(dir.read("sub/state.json"), "two");
    // Unique siblings: no leftovers after many writes.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(zlv::write_file_atomic(dir / "c.json", std::to_string(i)));
    EXPECT_EQ(dir.read("c.json"), "4");
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2);  // "sub" and "c.json"
}

TEST(Log, RecordFormat) {
    using zlv::log::Level;
    // Fixed times keep the text deterministic, and colour defaults to false. Time 0 gives the
    // epoch's timestamp.
    EXPECT_EQ(zlv::log::format_record(0, Level::Info, "zlvpack_sync::sync", "hello"),
              "[1970-01-01T00:00:00Z INFO  zlvpack_sync::sync] hello\n");
    // This case checks the five-wide ERROR name and the four-blank indent of a second message
    // line.
    EXPECT_EQ(zlv::log::format_record(1700000000, Level::Error, "t", "a\nb"),
              "[2023-11-14T22:13:20Z ERROR t] a\n    b\n");
    EXPECT_EQ(zlv::log::format_record(0, Level::Warn, "t", "w"), "[1970-01-01T00:00:00Z WARN  t] w\n");
}

TEST(Log, FilterDirectives) {
    using zlv::log::Level;
    struct Case { const char* spec; Level level; const char* target; bool on; };
    // Each row asks whether this level is enabled for this target under this filter.
    // "warn,a=trace" does not cover "ab", so the Warn default applies and Info is off. "a=debug"
    // has no bare level, so "other" falls to Off.
    const Case cases[] = {
        {"info", Level::Info, "a::b", true},
        {"info", Level::Debug, "a::b", false},
        {"warn,a=trace", Level::Trace, "a::b", true},
        {"warn,a=trace", Level::Info, "ab", false},
        {"a::b=error,debug", Level::Warn, "a::b", false},
        {"a::b=error,debug", Level::Debug, "a::c", true},
        {"a=debug", Level::Info, "other", false},
        {"", Level::Info, "x", true},
        {"off", Level::Error, "x", false},
    };
    for (const auto& c : cases) {
        zlv::log::set_filter(c.spec);
        EXPECT_EQ(zlv::log::enabled(c.level, c.target), c.on) << c.spec << " " << c.target;
    }
    // The filter is global, so putting back "info" keeps later tests independent of this one.
    zlv::log::set_filter("info");
}

TEST(Log, SinkReceivesWholeRecords) {
    std::vector<std::string> got;
    zlv::log::set_filter("info");
    // The lambda holds got by reference, so the sink must be reset before got goes out of scope.
    zlv::log::set_sink([&](std::string_view r) { got.emplace_back(r); });
    zlv::log::info("mod::x", "value {}", 42);
    // The debug call is dropped by enabled before any formatting, so only one record arrives.
    zlv::log::debug("mod::x", "hidden");
    zlv::log::reset_sink();
    ASSERT_EQ(got.size(), 1u);
    // ends_with skips the timestamp, which depends on the clock.
    EXPECT_TRUE(got[0].ends_with(" INFO  mod::x] value 42\n")) << got[0];
}
