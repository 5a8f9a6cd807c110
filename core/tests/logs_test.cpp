/*
 * Checks the launcher's log folder through LogDir: listing, tailing, name checks, pruning and
 * clearing, the launcher log that is replaced past a size limit, per-session game logs, revealing
 * the folder with an opener, and Tee, which copies each record to a file and a descriptor. Each
 * test gives LogDir the path of a fresh TempDir, and LogDir works in a "logs" subfolder under it.
 * Files are written through TempDir, and their modification times are forced with set_mtime so
 * that ordering is fixed. Table cases run in loops, and SCOPED_TRACE or a streamed value names the
 * row that fails.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/logs.hpp"
#include "testing/tempdir.hpp"

using namespace zelv_launcher_core;
using zlv::testing::TempDir;

namespace {

// Sets both times to whole seconds. An ASSERT inside a void helper returns only from the helper,
// so a failed utimensat marks the test failed while the caller carries on.
void set_mtime(const std::filesystem::path& path, std::int64_t secs) {
    // Element 0 is the access time and element 1 the modification time. Zero nanoseconds make
    // list() see exactly secs, which may be negative (old.log uses -100).
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    // Stops when read returns 0 or -1. On a pipe, 0 comes only once every write end is closed, so
    // callers close their write end first or this blocks.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// 3661 seconds is 1 h 1 min 1 s, so 951782400 + 3661 yields the 01:01:01 stamp for that day.
// Negative input clamps to the epoch, and the year is not truncated past four digits.
TEST(Logs, SessionStamp) {
    struct Case { std::int64_t secs; const char* stamp; };
    const Case cases[] = {
        {0, "1970-01-01-000000"},
        {-5, "1970-01-01-000000"},  // a clock before 1970 counts as 1970
        {951782400 + 3661, "2000-02-29-010101"},
        {1767225599, "2025-12-31-235959"},
        {253402300800, "10000-01-01-000000"},  // at least four digits
    };
    for (const auto& c : cases) EXPECT_EQ(session_stamp(c.secs), c.stamp) << c.secs;
}

// In the expected result, list() returns the regular ".log" files, including one named just
// ".log". They are ordered newest first, with ties broken by name ascending. Lengths are byte
// counts, and a negative mtime is reported as 0.
TEST(Logs, ListOrderAndFilter) {
    TempDir tmp;
    LogDir logs(tmp.path());
    // The folder does not exist yet: list() gives an empty vector, and clear() and prune(0) must
    // return quietly.
    EXPECT_TRUE(logs.list().empty());  // no folder yet
    logs.clear();
    logs.prune(0);

    struct File { const char* name; const char* data; std::int64_t mtime; };
    const File files[] = {
        {"b.log", "bb", 2000}, {"a.log", "a", 2000}, {"launcher.log", "l", 1000},
        {".log", "", 3000},    {"notes.txt", "x", 5000}, {"old.log", "o", -100},
    };
    // TempDir::write creates the "logs/" subfolder as needed and returns the written path, which
    // set_mtime then stamps.
    for (const auto& f : files) set_mtime(tmp.write(std::string("logs/") + f.name, f.data), f.mtime);
    // A directory sits in the folder; it is absent from want.
    std::filesystem::create_directories(tmp / "logs" / "dir.log.d");

    // a.log and b.log share mtime 2000, so name order decides between them. notes.txt is newer
    // than all of them but absent because it does not end in ".log".
    const std::vector<LogEntry> want = {
        {".log", 0, 3000}, {"a.log", 1, 2000}, {"b.log", 2, 2000}, {"launcher.log", 1, 1000}, {"old.log", 1, 0},
    };
    EXPECT_EQ(logs.list(), want);
    // Fixes the JSON field names and order used for a LogEntry.
    EXPECT_EQ(zlv::json::to_json(want[1], zlv::json::Style::Compact), R"({"name":"a.log","len":1,"modified_unix":2000})");
    // Not listed, but readable.
    EXPECT_EQ(logs.tail("notes.txt", 100).value(), "x");
}

TEST(Logs, Tail) {
    TempDir tmp;
    LogDir logs(tmp.path());
    std::string with_lines;
    for (int i = 0; with_lines.size() < 1000; ++i) with_lines += fmt::format("line {:03}\n", i);
    with_lines.resize(1000);
    tmp.write("logs/lines.log", with_lines);
    tmp.write("logs/flat.log", std::string(1000, 'x'));
    tmp.write("logs/small.log", "one\ntwo\n");
    tmp.write("logs/bad.log", "ok \xff\n");

    // The last 100 bytes start mid-line. tail drops everything up to and including the first line
    // feed in that window, then prefixes a marker that counts the 900 bytes before the window, not
    // the dropped partial line.
    const std::string last100 = with_lines.substr(900);
    struct Case { const char* name; std::uint64_t max; std::string want; };
    const Case cases[] = {
        {"lines.log", 100,
         "[\u2026 900 earlier bytes not shown \u2026]\n" + last100.substr(last100.find('\n') + 1)},
        {"flat.log", 100, std::string(100, 'x')},  // no line feed: whole, no marker
        {"small.log", 100, "one\ntwo\n"},
        {"small.log", 8, "one\ntwo\n"},  // exactly the maximum
        {"small.log", 0, ""},
        {"lines.log", 0, ""},
        {"bad.log", 100, "ok \uFFFD\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.name, c.max));
        auto got = logs.tail(c.name, c.max);
        // ASSERT stops the loop at the first error, so *got is only read on success.
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, c.want);
    }
}

// Every rejected name fails as an Install error carrying the name, both from resolve and from
// tail. The ""s literals keep the embedded NUL in "a\0b.log"; a plain char pointer would end the
// name at "a".
TEST(Logs, ResolveRefusesAnythingButOnePlainName) {
    TempDir tmp;
    LogDir logs(tmp.path());
    using namespace std::string_literals;
    for (std::string name : {""s, "a/b"s, "/etc/passwd"s, "a\\b"s, "game..log"s, ".."s, "..log"s, "a\0b.log"s}) {
        SCOPED_TRACE(name);
        auto r = logs.resolve(name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Install);
        EXPECT_EQ(r.error().display(), "install: not a log name: " + name);
        auto t = logs.tail(name, 10);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().display(), "install: not a log name: " + name);
    }
    // resolve only checks the name and joins it onto the folder; the file need not exist.
    EXPECT_EQ(logs.resolve("game-1.log").value(), tmp.path() / "logs" / "game-1.log");
    // Names that pass but do not exist, or name the folder itself, fail as I/O errors.
    std::filesystem::create_directories(tmp / "logs");
    // "." passes the name check but names the folder itself, so opening it for tail fails as Io.
    for (const char* name : {"missing.log", "."}) {
        auto t = logs.tail(name, 10);
        ASSERT_FALSE(t) << name;
        EXPECT_EQ(t.error().kind(), LauncherError::Kind::Io) << name;
    }
}

// With 25 game logs at mtimes 1000–1024 and other.log at 1100, prune(20) keeps other.log plus
// game-24 down to game-06 (19 files). launcher.log is kept on top of those 20 despite mtime 1,
// giving 21 entries; game-05 and older are deleted.
TEST(Logs, ClearAndPruneKeepLauncherLog) {
    TempDir tmp;
    LogDir logs(tmp.path());
    set_mtime(tmp.write("logs/launcher.log", "l"), 1);
    for (int i = 0; i < 25; ++i) set_mtime(tmp.write(fmt::format("logs/game-{:02}.log", i), "g"), 1000 + i);
    set_mtime(tmp.write("logs/other.log", "o"), 1100);  // counts among the kept ones
    tmp.write("logs/keep.txt", "t");

    logs.prune(20);
    auto left = logs.list();
    ASSERT_EQ(left.size(), 21u);
    EXPECT_EQ(left.front().name, "other.log");
    EXPECT_EQ(left[19].name, "game-06.log");
    EXPECT_EQ(left.back().name, "launcher.log");
    EXPECT_FALSE(std::filesystem::exists(tmp / "logs" / "game-05.log"));

    // clear() removes every listed log except launcher.log, and leaves files without the ".log"
    // suffix alone.
    logs.clear();
    ASSERT_EQ(logs.list().size(), 1u);
    EXPECT_EQ(logs.list()[0].name, "launcher.log");
    EXPECT_TRUE(std::filesystem::exists(tmp / "logs" / "keep.txt"));
}

TEST(Logs, LauncherLogIsReplacedOnlyPastTwoMiB) {
    TempDir tmp;
    LogDir logs(tmp.path());
    const auto path = tmp.path() / "logs" / "launcher.log";
    // A missing folder is created.
    {
        // The inner scope drops the handle before the file is resized below.
        auto f = logs.open_launcher_log();
        ASSERT_TRUE(f) << f.error().display();
    }
    // At exactly kLauncherLogLimit the file is appended to (size + 4). One byte more and it is
    // truncated, so only the 4 bytes of "new\n" remain.
    for (std::uint64_t size : {kLauncherLogLimit, kLauncherLogLimit + 1}) {
        std::filesystem::resize_file(path, size);
        auto f = logs.open_launcher_log();
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all("new\n"));
        EXPECT_EQ(std::filesystem::file_size(path), size == kLauncherLogLimit ? size + 4 : 4u);
    }
    // A file in the folder's place is an I/O error.
    TempDir other;
    // A regular file named "logs" blocks creating the folder, which surfaces as an Io error.
    other.write("logs", "not a folder");
    auto bad = LogDir(other.path()).open_launcher_log();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), LauncherError::Kind::Io);
}

// The clock is injected as a callable. Two sessions in the same second share one file name and
// append to it, each starting with a header line. A missing build prints as "unknown".
TEST(Logs, SessionLogsShareASecond) {
    TempDir tmp;
    LogDir logs(tmp.path());
    const std::int64_t t = 1767225599;
    auto first = logs.create_session(std::nullopt, [&] { return t; });
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->name, "game-2025-12-31-235959.log");
    ASSERT_TRUE(first->file.write_all("game output\n"));
    auto second = logs.create_session("b42", [&] { return t; });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, first->name);
    EXPECT_EQ(tmp.read("logs/game-2025-12-31-235959.log"),
              "=== Orvik \u00b7 build unknown \u00b7 linux-x86_64 \u00b7 2025-12-31-235959 ===\n"
              "game output\n"
              "=== Orvik \u00b7 build b42 \u00b7 linux-x86_64 \u00b7 2025-12-31-235959 ===\n");
    // The real clock gives a name of the same shape.
    auto now = logs.create_session("b1");
    ASSERT_TRUE(now);
    // 26 = "game-" (5) + a 17-character stamp + ".log" (4), which holds while the year has four
    // digits.
    EXPECT_TRUE(now->name.starts_with("game-") && now->name.ends_with(".log") && now->name.size() == 26) << now->name;
}

TEST(Logs, RevealStartsTheOpenerWithTheFolderAsOneArgument) {
    TempDir tmp;
    TempDir bin;
    const auto out = bin.path() / "opened";
    // The fake opener writes "argc|first argument" to a temporary file and then moves it into
    // place, so the polling loop never reads a half-written result.
    bin.write("xdg-open", fmt::format("#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '{}.tmp' && /bin/mv '{}.tmp' '{}'\n",
                                      out.native(), out.native(), out.native()));
    // owner_all includes execute, so the script can be run when found through PATH.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // PATH is restored straight after each reveal() call and before any ASSERT, so a failing check
    // cannot leave the process with the fake PATH.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    // A folder name with blanks and shell characters stays one argument.
    LogDir logs(tmp.path() / "my games; $(x)");
    ::setenv("PATH", bin.path().c_str(), 1);
    // reveal() creates the folder first; is_directory below confirms that.
    auto ok = logs.reveal();
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_TRUE(std::filesystem::is_directory(logs.dir()));
    // The opener runs on its own; wait for what it writes (the limit only matters when it never does).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // "1|" shows the folder with "; $(x)" in its name arrived as a single argument, not split or
    // run by a shell.
    EXPECT_EQ(bin.read("opened"), "1|" + logs.dir().native());

    // No opener on the path: an install error naming it and the system's reason.
    TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    auto missing = logs.reveal();
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_FALSE(missing);
    // The message carries the system's error text and errno 2 for the opener that could not be
    // found.
    EXPECT_EQ(missing.error().display(), "install: xdg-open: No such file or directory (os error 2)");

    // A file in the folder's place: an I/O error, and no opener is started.
    TempDir blocked;
    blocked.write("logs", "x");
    // The folder cannot be created here, so reveal() fails as Io before any opener is started.
    auto io = LogDir(blocked.path()).reveal();
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind(), LauncherError::Kind::Io);
}

TEST(Logs, TeeWritesEveryByteToBoth) {
    TempDir tmp;
    int fds[2];
    // The pipe stands in for standard error: Tee writes to fds[1], and the test reads what arrived
    // from fds[0].
    ASSERT_EQ(::pipe(fds), 0);
    auto file = zlv::File::open_append(tmp / "launcher.log");
    ASSERT_TRUE(file);
    Tee tee(std::move(*file), fds[1]);
    const std::string record = "[2026-01-01T00:00:00Z INFO  t] hello\n";
    // write reports the full record length as written.
    EXPECT_EQ(tee.write(std::span(record.data(), record.size())).value(), record.size());
    EXPECT_TRUE(tee.flush());

    // Through the logging facade, as start-up installs it.
    zlv::log::set_sink(std::move(tee).into_sink());
    // The facade adds a timestamp, a level padded to "INFO ", and the target. A line feed inside
    // the message continues on a new line indented by four spaces, as checked below.
    zlv::log::info("zelv_launcher_core::logs", "two\nlines");
    zlv::log::reset_sink();
    ::close(fds[1]);
    // The write end is closed just above so that read_fd reaches end of file instead of blocking.
    const std::string err = read_fd(fds[0]);
    ::close(fds[0]);
    // The file and the descriptor must hold identical bytes.
    EXPECT_EQ(tmp.read("launcher.log"), err);
    EXPECT_TRUE(err.starts_with(record)) << err;
    EXPECT_NE(err.find(" INFO  zelv_launcher_core::logs] two\n    lines\n"), std::string::npos) << err;

    // A log file that refuses writes is ignored; a closed standard error accepts everything.
    tmp.write("ro.log", "");
    auto read_only = zlv::File::open_read(tmp / "ro.log");
    ASSERT_TRUE(read_only);
    int fds2[2];
    ASSERT_EQ(::pipe(fds2), 0);
    Tee broken(std::move(*read_only), fds2[1]);
    // The write to the read-only file fails, yet the full length is still reported and the pipe
    // still gets the record.
    EXPECT_EQ(broken.write(std::span(record.data(), record.size())).value(), record.size());
    ::close(fds2[1]);
    EXPECT_EQ(read_fd(fds2[0]), record);
    ::close(fds2[0]);
    auto f2 = zlv::File::open_append(tmp / "closed.log");
    ASSERT_TRUE(f2);
    Tee closed(std::move(*f2), -1);
    // With descriptor -1, the file still receives the record and the count is still the full
    // length.
    EXPECT_EQ(closed.write(std::span(record.data(), record.size())).value(), record.size());
    EXPECT_EQ(tmp.read("closed.log"), record);
}
