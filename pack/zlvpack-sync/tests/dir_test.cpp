// The pack directory: "partial.json" in its exact compact form and its lenient and strict
// reading rules, commit and clear, and the free space of a folder not yet created.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack-sync/dir.hpp"

using zlv::testing::TempDir;
using zlvpack_sync::PackDir;
using zlvpack_sync::PartialState;
using zlvpack_sync::PlanKey;

namespace {
const PlanKey kPlan{131072, 8388608, 1048576, 3, "ab12", "cd34"};

// What reaches the disk, and in which order, cannot be seen from the files themselves: this
// binary's own fsync, fdatasync and rename record each call (by file name) while a trace is
// on, then do what the C library does.
std::mutex g_trace_mutex;
std::vector<std::string>* g_trace = nullptr;

void record(std::string event) {
    std::lock_guard lock(g_trace_mutex);
    if (g_trace) g_trace->push_back(std::move(event));
}

std::string name_of_fd(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string("?") : target.filename().string();
}

template <class Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

class DiskTrace {
public:
    DiskTrace() {
        std::lock_guard lock(g_trace_mutex);
        g_trace = &events_;
    }
    ~DiskTrace() {
        std::lock_guard lock(g_trace_mutex);
        g_trace = nullptr;
    }
    DiskTrace(const DiskTrace&) = delete;
    DiskTrace& operator=(const DiskTrace&) = delete;
    std::vector<std::string> events() const {
        std::lock_guard lock(g_trace_mutex);
        return events_;
    }

private:
    std::vector<std::string> events_;
};

}  // namespace

extern "C" int fsync(int fd) {
    static const auto next = real<int (*)(int)>("fsync");
    record("flush " + name_of_fd(fd));
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto next = real<int (*)(int)>("fdatasync");
    record("flush " + name_of_fd(fd));
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    record("rename " + std::filesystem::path(from).filename().string() + " " +
           std::filesystem::path(to).filename().string());
    return next(from, to);
}

TEST(PartialState, WrittenCompactlyAndReadBack) {
    TempDir tmp;
    PackDir dir(tmp / "a" / "b");  // folders created on write
    PartialState state{"b1", {0, 2, 1}, kPlan};
    ASSERT_TRUE(dir.write_partial_state(state));
    EXPECT_EQ(tmp.read("a/b/partial.json"),
              R"({"build":"b1","done_ranges":[0,2,1],"plan":{"max_gap":131072,"max_range":8388608,)"
              R"("volume_size":1048576,"ranges":3,"ranges_blake3":"ab12","pack_blake3":"cd34"}})");
    auto back = dir.partial_state();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, state);
    EXPECT_TRUE(back->matches("b1", kPlan));
    // Letter case counts, and so does every member of the plan.
    EXPECT_FALSE(back->matches("B1", kPlan));
    PlanKey other = kPlan;
    other.ranges_blake3 = "ab13";
    EXPECT_FALSE(back->matches("b1", other));
    other = kPlan;
    other.pack_blake3 = "cd35";  // the build republished with other bytes
    EXPECT_FALSE(back->matches("b1", other));
}

TEST(PartialState, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<PartialState> want;
    };
    const Case cases[] = {
        // Without "plan" (or with members missing) the plan is all zeros and matches nothing real.
        {"no plan", R"({"build":"b1","done_ranges":[]})", PartialState{"b1", {}, {}}},
        {"partial plan", R"({"build":"b1","done_ranges":[4],"plan":{"ranges":2}})",
         PartialState{"b1", {4}, PlanKey{0, 0, 0, 2, "", ""}}},
        // A state from before the plan digest existed reads, and then does not match.
        {"older plan", R"({"build":"b1","done_ranges":[1],"plan":{"max_gap":131072,"max_range":8388608,"volume_size":1048576,"ranges":3}})",
         PartialState{"b1", {1}, PlanKey{131072, 8388608, 1048576, 3, "", ""}}},
        {"unknown member", R"({"build":"b1","done_ranges":[0],"note":{"x":[1]},"plan":{}})", PartialState{"b1", {0}, {}}},
        {"positional", R"(["b1",[2,0]])", PartialState{"b1", {2, 0}, {}}},
        {"trailing blanks", "{\"build\":\"b1\",\"done_ranges\":[]}\n  ", PartialState{"b1", {}, {}}},
        {"build twice", R"({"build":"b1","build":"b2","done_ranges":[]})", std::nullopt},
        {"no done_ranges", R"({"build":"b1"})", std::nullopt},
        {"wrong type", R"({"build":"b1","done_ranges":["0"]})", std::nullopt},
        {"negative index", R"({"build":"b1","done_ranges":[-1]})", std::nullopt},
        {"torn", R"({"build":"b1","done_ranges":[0,)", std::nullopt},
        {"trailing junk", R"({"build":"b1","done_ranges":[]}x)", std::nullopt},
        {"not utf-8", "{\"build\":\"b\xff\",\"done_ranges\":[]}", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        tmp.write("partial.json", c.text);
        auto got = PackDir(tmp.path()).partial_state();
        EXPECT_EQ(got, c.want) << c.name;
        if (got) {
            EXPECT_FALSE(got->matches("b1", kPlan)) << c.name;
        }
    }
    TempDir none;
    EXPECT_FALSE(PackDir(none.path()).partial_state());
}

TEST(PackDir, CommitAndClear) {
    TempDir tmp;
    PackDir dir(tmp.path());
    tmp.write("partial.json", "{}");
    // Nothing to commit: an I/O error, and the state stays.
    auto none = dir.commit_pack();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "io: No such file or directory (os error 2)");
    EXPECT_TRUE(std::filesystem::exists(tmp / "partial.json"));

    tmp.write("game.zlvp", "old");
    tmp.write("game.zlvp.partial", "new");
    ASSERT_TRUE(dir.commit_pack());
    EXPECT_EQ(tmp.read("game.zlvp"), "new");
    EXPECT_FALSE(std::filesystem::exists(tmp / "game.zlvp.partial"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "partial.json"));

    tmp.write("game.zlvp.partial", "again");
    tmp.write("partial.json", "{}");
    dir.clear_partial();
    dir.clear_partial();  // nothing left: silent
    EXPECT_FALSE(std::filesystem::exists(tmp / "game.zlvp.partial"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "partial.json"));
    EXPECT_EQ(tmp.read("game.zlvp"), "new");
}

TEST(PackDir, WriteStateFailsWhenTheFolderCannotBeMade) {
    TempDir tmp;
    tmp.write("file", "x");
    auto r = PackDir(tmp / "file" / "sub").write_partial_state(PartialState{"b1", {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), zlvpack_sync::SyncError::Kind::Io);
}

TEST(PackDir, AvailableSpaceOfTheNearestExistingFolder) {
    TempDir tmp;
    tmp.write("x/file", "");
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tmp.path().c_str(), &vfs), 0);
    const auto direct = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Roots that do not exist (yet): the nearest existing folder above answers. "x\0y" is no
    // folder even though "x" is one.
    for (const auto& root : {tmp / "not" / "yet", tmp / std::string("x\0y", 3)}) {
        auto free = PackDir(root).available_space();
        ASSERT_TRUE(free) << root;
        // Other processes may write in between; the two figures come from the same file system.
        const auto diff = *free > direct ? *free - direct : direct - *free;
        EXPECT_LT(diff, std::uint64_t{256} << 20) << root;
    }
}

TEST(PartialState, ReplacedWholeSoAKillMidWriteLeavesTheOldOrTheNewState) {
    TempDir tmp;
    PackDir dir(tmp.path());
    const PartialState old_state{"b1", {0, 1}, kPlan};
    ASSERT_TRUE(dir.write_partial_state(old_state));
    const std::string old_text = tmp.read("partial.json");
    // A reader that opened the file before the write (as a run killed part-way would have
    // left it) still sees the old state whole: the new one arrives by rename.
    auto before = zlv::File::open_read(dir.state_path());
    ASSERT_TRUE(before);
    const PartialState new_state{"b1", {0, 1, 2}, kPlan};
    ASSERT_TRUE(dir.write_partial_state(new_state));
    std::string seen(old_text.size() + 10, '\0');
    auto n = before->read_at(std::as_writable_bytes(std::span(seen)), 0);
    ASSERT_TRUE(n);
    seen.resize(*n);
    EXPECT_EQ(seen, old_text);
    EXPECT_EQ(dir.partial_state(), new_state);
    EXPECT_FALSE(std::filesystem::exists(tmp / "partial.json.tmp"));

    // A failed write (its sibling cannot be made) keeps the old state.
    std::filesystem::create_directories(tmp / "partial.json.tmp" / "x");
    EXPECT_FALSE(dir.write_partial_state(PartialState{"b2", {}, kPlan}));
    EXPECT_EQ(dir.partial_state(), new_state);
}

TEST(PartialState, OnDiskBeforeItReplacesTheOldState) {
    // A power cut after the rename must find the new state's bytes under the name, not an
    // empty file: the sibling is flushed before it is renamed over.
    TempDir tmp;
    PackDir dir(tmp.path());
    std::vector<std::string> events;
    {
        DiskTrace trace;
        ASSERT_TRUE(dir.write_partial_state(PartialState{"b1", {}, kPlan}));
        ASSERT_TRUE(dir.write_partial_state(PartialState{"b1", {0}, kPlan}));
        events = trace.events();
    }
    const std::vector<std::string> want = {
        "flush partial.json.tmp", "rename partial.json.tmp partial.json",
        "flush partial.json.tmp", "rename partial.json.tmp partial.json",
    };
    EXPECT_EQ(events, want);
    EXPECT_EQ(dir.partial_state(), (PartialState{"b1", {0}, kPlan}));
}
