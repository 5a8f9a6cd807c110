#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/update.hpp"
#include "testing/build_maker.hpp"
#include "testing/content_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/noise.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack-sync/fileio.hpp"
#include "zlvpack/reader.hpp"

namespace zelv_launcher_core {
// Failures name the state and the value's fields.
void PrintTo(const Progress& p, std::ostream* os) {
    *os << p.state();
    std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (requires { v.build; }) *os << " " << v.build;
                if constexpr (requires { v.error; }) *os << " " << v.error;
                if constexpr (requires { v.done_bytes; }) *os << " " << v.done_bytes << "/" << v.total_bytes;
                (void)sizeof(V);
            },
            p.value);
}
}  // namespace zelv_launcher_core

// An install folder on a file system that drops execute bits, as some removable-drive and
// network mounts do: while one is in effect, every fchmod of this process loses them. The
// executable is always written with an exact mode, so it ends up without any.
namespace {
std::atomic<bool> g_drop_exec_bits{false};

class ExecBitsDropped {
public:
    explicit ExecBitsDropped(bool on) : on_(on) { g_drop_exec_bits = on_; }
    ~ExecBitsDropped() {
        if (on_) g_drop_exec_bits = false;
    }
    ExecBitsDropped(const ExecBitsDropped&) = delete;
    ExecBitsDropped& operator=(const ExecBitsDropped&) = delete;

private:
    bool on_;
};
}  // namespace

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    static const auto next = reinterpret_cast<int (*)(int, mode_t)>(::dlsym(RTLD_NEXT, "fchmod"));
    if (g_drop_exec_bits) mode &= ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
    return next(fd, mode);
}

using namespace zelv_launcher_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zlv::testing::BuildSpec;
using zlv::testing::ContentServer;
using zlv::testing::Fault;
using zlv::testing::LogCapture;
using zlv::testing::noise;
using zlv::testing::PackFile;
using zlv::testing::PublishedBuild;
using zlv::testing::TempDir;

namespace {

// ---- Fixtures ------------------------------------------------------------------------------

// Every value published, in order, from whichever thread.
class Recorder {
public:
    ProgressObserver observer() {
        return [this](const Progress& p) {
            std::lock_guard lock(mutex_);
            values_.push_back(p);
        };
    }
    std::vector<Progress> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    // The states with repeats collapsed: "checking downloading verifying ...".
    std::string states() const {
        std::string out;
        std::string_view last;
        for (const auto& p : values()) {
            if (p.state() == last) continue;
            last = p.state();
            if (!out.empty()) out += ' ';
            out += last;
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        values_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Progress> values_;
};

const std::string WORLD = noise(1 << 20, 7);  // large enough that verifying takes a moment

BuildSpec spec_a() {
    BuildSpec s;
    s.build = "A";
    s.volume_size = 512 << 10;
    s.files = {
        {"assets/ui/a.txt", "alpha from A"},
        {"assets/ui/stale.txt", "gone in B"},
        {"assets/keep.txt", "keep this content"},
        {"assets/trunc.txt", "truncated by the player, then repaired", true},
        {"data/world.bin", WORLD},
        {"scripts/init.lua", "print('A')", true},
    };
    s.binary = "#!/bin/sh\necho game A\n";
    s.runtime = std::vector<PackFile>{
        {"libcef.so", noise(5000, 1), true},
        {"locales/en-US.pak", "english strings"},
        {"swiftshader/libvk_swiftshader.so", "vulkan"},
    };
    return s;
}

BuildSpec spec_b() {
    BuildSpec s = spec_a();
    s.build = "B";
    s.files = {
        {"assets/keep.txt", "keep this content"},
        {"assets/new/n.txt", "new in B"},
        {"assets/trunc.txt", "truncated by the player, then repaired", true},
        {"assets/ui/a.txt", "alpha from B, longer"},
        {"data/world.bin", WORLD},
        {"scripts/init.lua", "print('B')", true},
    };
    s.binary = "#!/bin/sh\necho game B\n";
    s.runtime = std::vector<PackFile>{
        {"libcef.so", noise(5000, 2), true},
        {"locales/en-US.pak", "english strings"},
    };
    return s;
}

// Path → content of every file below the root, and the folders.
struct Snapshot {
    std::map<std::string, std::string> files;
    std::map<std::string, std::int64_t> mtimes;
    std::vector<std::string> folders;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& root) {
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            s.folders.push_back(rel);
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        s.files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        s.mtimes[rel] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    std::sort(s.folders.begin(), s.folders.end());
    return s;
}

void PrintTo(const Snapshot& s, std::ostream* os) {
    for (const auto& [path, bytes] : s.files) *os << path << " (" << bytes.size() << " bytes) ";
    for (const auto& f : s.folders) *os << f << "/ ";
}

// The install state as it must be written: the manifest as published, indented one level.
std::string install_json(const std::string& build, const std::optional<std::string>& previous,
                         const PublishedBuild& b) {
    std::string manifest;
    for (char c : b.manifest_json) {
        manifest += c;
        if (c == '\n') manifest += "  ";
    }
    return "{\n  \"build\": \"" + build + "\",\n  \"previous_build\": " +
           (previous ? "\"" + *previous + "\"" : std::string("null")) + ",\n  \"manifest\": " + manifest + "\n}";
}

class UpdateRun : public ::testing::Test {
protected:
    fs::path root() const { return tmp_ / "game"; }
    std::string read(std::string_view rel) const { return tmp_.read("game/" + std::string(rel)); }
    bool exists(std::string_view rel) const { return fs::exists(root() / rel); }

    zlvpack_sync::Remote remote() const {
        auto r = zlvpack_sync::Remote::with_client(server_.base_url(), zlvpack_sync::http_client(zlv::testing::client_options()));
        r.with_retry_delay(1ms);
        return r;
    }

    PublishedBuild publish(const BuildSpec& spec, bool latest = true) {
        auto b = zlv::testing::make_build(spec);
        for (const auto& [key, bytes] : b.objects) server_.put(key, bytes);
        if (latest) server_.put("latest.json", b.latest_json);
        return b;
    }

    Result<std::string> run(const std::optional<std::string>& build = std::nullopt) {
        recorder_.clear();
        server_.clear_log();
        auto [updater, progress] = Updater::create(remote(), InstallDir(root()), recorder_.observer());
        auto result = updater.apply(build);
        // The channel's last value is the final one.
        EXPECT_EQ(progress.borrow_and_update(), recorder_.values().back());
        return result;
    }

    std::size_t range_requests() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.range ? 1 : 0;
        return n;
    }

    TempDir tmp_;
    ContentServer server_;
    Recorder recorder_;
};

// ---- The update run ------------------------------------------------------------------------

TEST_F(UpdateRun, FreshInstallThenUpdateReplacesEverythingAndRecordsTheStateLast) {
    const auto a = publish(spec_a());
    ASSERT_EQ(run(), "A");
    EXPECT_EQ(recorder_.values().back(), Progress{Progress::Ready{"A"}});
    EXPECT_EQ(read("install.json"), install_json("A", std::nullopt, a));
    EXPECT_EQ(read("game.zlvp"), a.pack);
    EXPECT_EQ(read("zelvane"), "#!/bin/sh\necho game A\n");
    EXPECT_EQ(fs::status(root() / "zelvane").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(read("assets/ui/stale.txt"), "gone in B");
    EXPECT_EQ(read("assets/trunc.txt"), "truncated by the player, then repaired");
    EXPECT_FALSE(exists("data/world.bin"));  // only "assets/" is written out loose
    EXPECT_EQ(read("libcef.so"), noise(5000, 1));
    EXPECT_EQ(read("swiftshader/libvk_swiftshader.so"), "vulkan");
    for (const char* gone : {"bin.download", "cef.download", "game.zlvp.partial", "partial.json", "install.json.tmp",
                             "zelvane.new"}) {
        EXPECT_FALSE(exists(gone)) << gone;
    }

    // The player edits one asset in place (same size) and truncates another.
    tmp_.write("game/assets/keep.txt", "KEEP THIS CONTENT");
    tmp_.write("game/assets/trunc.txt", "trunc");
    const auto b = publish(spec_b());
    server_.set_answer_delay(30ms);  // the downloads take long enough to be seen
    ASSERT_EQ(run(), "B");
    EXPECT_EQ(recorder_.states(),
              "checking downloading verifying fetching_binary fetching_runtime installing ready");
    EXPECT_EQ(read("install.json"), install_json("B", "A", b));

    // The figures of the phases: ranges and bytes of what B changed, the objects' sizes.
    const auto values = recorder_.values();
    const auto last_of = [&](std::string_view state) {
        Progress found;
        for (const auto& v : values) {
            if (v.state() == state) found = v;
        }
        return found.value;
    };
    const auto delta = zlvpack::diff(&a.manifest, b.manifest);
    const auto ranges = zlvpack::coalesce(delta.fetch, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, b.manifest.pack.volume_size);
    std::uint64_t range_bytes = 0;
    for (const auto& r : ranges) range_bytes += r.len;
    const auto down = std::get<Progress::Downloading>(last_of("downloading"));
    EXPECT_EQ(down.ranges_total, ranges.size());
    EXPECT_EQ(down.total_bytes, range_bytes);
    const auto verify = std::get<Progress::Verifying>(last_of("verifying"));
    std::uint64_t stored = 0;
    for (const auto& e : b.manifest.entries) stored += e.stored_len;
    EXPECT_EQ(verify.total_bytes, b.pack.size() + stored);  // both passes: the entries and the whole file
    const auto bin = std::get<Progress::FetchingBinary>(last_of("fetching_binary"));
    EXPECT_EQ(bin.total_bytes, b.manifest.binaries.at("linux-x86_64").stored_len);
    const auto rt = std::get<Progress::FetchingRuntime>(last_of("fetching_runtime"));
    EXPECT_EQ(rt.total_bytes, b.runtime_pack.size());

    EXPECT_EQ(read("game.zlvp"), b.pack);
    EXPECT_EQ(read("zelvane"), "#!/bin/sh\necho game B\n");
    EXPECT_EQ(read("assets/ui/a.txt"), "alpha from B, longer");
    EXPECT_EQ(read("assets/new/n.txt"), "new in B");
    EXPECT_FALSE(exists("assets/ui/stale.txt"));
    EXPECT_EQ(read("assets/keep.txt"), "KEEP THIS CONTENT");  // right size, unchanged entry: left alone
    EXPECT_EQ(read("assets/trunc.txt"), "truncated by the player, then repaired");
    EXPECT_EQ(read("libcef.so"), noise(5000, 2));
    EXPECT_EQ(read("locales/en-US.pak"), "english strings");
    EXPECT_FALSE(exists("swiftshader"));  // its only file went, and so did the folder
    EXPECT_TRUE(exists("locales"));
    for (const char* gone : {"bin.download", "cef.download", "game.zlvp.partial", "partial.json"}) {
        EXPECT_FALSE(exists(gone)) << gone;
    }
    // The unchanged world data was copied from the installed pack, not downloaded.
    std::uint64_t asked = 0;
    for (const auto& r : server_.requests()) {
        if (!r.range) continue;
        const auto dash = r.range->find('-');
        asked += std::stoull(r.range->substr(dash + 1)) - std::stoull(r.range->substr(6, dash - 6)) + 1;
    }
    EXPECT_LT(asked, WORLD.size());
}

TEST_F(UpdateRun, UpToDateRunWritesNothingAndAShortPackRunsTheFullUpdate) {
    const auto a = publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto before = snapshot(root());
    std::this_thread::sleep_for(10ms);  // a rewrite would show in the times

    ASSERT_EQ(run(), "A");
    EXPECT_EQ(recorder_.states(), "checking up_to_date ready");
    EXPECT_EQ(snapshot(root()), before);
    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/latest.json", "/builds/A/manifest.json"}));

    // The same build asked for by name, with "game.zlvp" one byte short or missing: a full
    // update, and the build is its own previous build.
    const std::pair<const char*, std::function<void()>> damages[] = {
        {"one byte short", [&] { fs::resize_file(root() / "game.zlvp", fs::file_size(root() / "game.zlvp") - 1); }},
        {"missing", [&] { fs::remove(root() / "game.zlvp"); }},
    };
    for (const auto& [name, damage] : damages) {
        damage();
        ASSERT_EQ(run("A"), "A") << name;
        EXPECT_EQ(recorder_.values().back(), Progress{Progress::Ready{"A"}}) << name;
        EXPECT_NE(recorder_.states().find("downloading"), std::string::npos) << name;
        EXPECT_GT(range_requests(), 0u) << name;
        EXPECT_EQ(read("game.zlvp"), a.pack) << name;
        auto state = InstallDir(root()).state();
        ASSERT_TRUE(state) << name;
        EXPECT_EQ(state->previous_build, "A") << name;
    }
}

TEST_F(UpdateRun, RuntimeRepairWritesOnlyTheMissingFileAndReusesAValidBundle) {
    const auto a = publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto runtime_key = a.manifest.cef.at("linux-x86_64").key;
    const auto state_before = read("install.json");
    fs::remove(root() / "locales/en-US.pak");
    tmp_.write("game/libcef.so", noise(5000, 9));  // right size, other bytes: counts as sound
    tmp_.write("game/cef.download", a.runtime_pack);
    LogCapture log;

    ASSERT_EQ(run(), "A");
    EXPECT_EQ(recorder_.states(), "checking installing up_to_date ready");
    EXPECT_TRUE(server_.requests_for(runtime_key).empty());
    EXPECT_EQ(read("locales/en-US.pak"), "english strings");
    EXPECT_EQ(read("libcef.so"), noise(5000, 9));
    EXPECT_EQ(read("install.json"), state_before);
    EXPECT_FALSE(exists("cef.download"));
    EXPECT_EQ(log.matching("zelv_launcher_core::update").size(), 4u);
    EXPECT_EQ(log.matching("INFO zelv_launcher_core::update: 1 installed runtime files are missing or wrong").size(), 1u);
    EXPECT_EQ(log.matching("runtime repair: 1 files to write, 0 to remove").size(), 1u);
    EXPECT_EQ(log.matching("reusing the runtime bundle already downloaded").size(), 1u);
    EXPECT_EQ(log.matching("runtime installed: 1 files, 0 removed").size(), 1u);

    // Without a stored bundle (and with a truncated one) it is downloaded again.
    fs::remove(root() / "swiftshader/libvk_swiftshader.so");
    tmp_.write("game/cef.download", a.runtime_pack.substr(0, 100));
    ASSERT_EQ(run(), "A");
    EXPECT_EQ(recorder_.states(), "checking fetching_runtime installing up_to_date ready");
    EXPECT_EQ(server_.requests_for(runtime_key).size(), 1u);
    EXPECT_EQ(read("swiftshader/libvk_swiftshader.so"), "vulkan");
    EXPECT_EQ(read("install.json"), state_before);
}

TEST_F(UpdateRun, BadExecutableKeepsTheOldInstallAndTheVerifiedPackForTheNextRun) {
    const auto a = publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto state_a = read("install.json");
    auto spec = spec_b();
    const auto b = publish(spec);
    const auto& bin = b.manifest.binaries.at("linux-x86_64");

    // Each published fault in turn: the object's bytes, a frame larger than raw_len, a raw hash
    // that does not match.
    auto too_small = b.manifest;
    too_small.binaries["linux-x86_64"].raw_len -= 1;
    auto other_raw = b.manifest;
    other_raw.binaries["linux-x86_64"].blake3_raw = zlv::testing::hex_blake3("something else");
    struct Case {
        const char* name;
        std::optional<zlvpack::Manifest> manifest;
        bool garbage;
        std::string error;
    };
    const Case cases[] = {
        {"object hash", std::nullopt, true, bin.key + ": stored hash"},
        {"zstd", too_small, false, bin.key + ": zstd: Destination buffer is too small"},
        {"raw hash", other_raw, false, bin.key + ": raw hash"},
    };
    for (const auto& c : cases) {
        server_.put(b.manifest_key, c.manifest ? c.manifest->to_json() : b.manifest_json);
        if (c.garbage) server_.always(bin.key, Fault::garbage());
        auto r = run();
        server_.clear_faults(bin.key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::BadObject) << c.name;
        const auto text = "bad object on the CDN: " + c.error + " \u2014 the verified pack download was kept";
        EXPECT_EQ(recorder_.values().back(), Progress{Progress::Failed{text}}) << c.name;
        EXPECT_EQ(read("zelvane"), "#!/bin/sh\necho game A\n") << c.name;
        EXPECT_EQ(read("install.json"), state_a) << c.name;
        EXPECT_EQ(read("game.zlvp"), a.pack) << c.name;
        EXPECT_EQ(read("game.zlvp.partial"), b.pack) << c.name;
        EXPECT_TRUE(exists("partial.json")) << c.name;
        EXPECT_FALSE(exists("bin.download")) << c.name;
    }

    server_.put(b.manifest_key, b.manifest_json);
    ASSERT_EQ(run(), "B");
    EXPECT_EQ(range_requests(), 0u);  // every range was done already
    EXPECT_EQ(read("zelvane"), "#!/bin/sh\necho game B\n");
    EXPECT_EQ(read("install.json"), install_json("B", "A", b));
}

TEST_F(UpdateRun, FetchBinaryDecodesInOneShotAndTheRawHashDecides) {
    fs::create_directories(root());
    auto [updater, progress] = Updater::create(remote(), InstallDir(root()));
    const std::string frame = zlv::testing::zstd_compress("game");
    const std::string two = frame + zlv::testing::zstd_compress("!");
    server_.put("bin/one", frame);
    server_.put("bin/two", two);
    server_.put("bin/cut", frame.substr(0, frame.size() - 1));
    server_.put("bin/empty", "");
    const auto hex = zlv::testing::hex_blake3;
    struct Case {
        const char* name;
        zlvpack::BinaryInfo bin;
        std::optional<std::string> raw;  // none: fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {"one frame", {"bin/one", frame.size(), 4, hex(frame), hex("game"), "zelvane"}, "game", ""},
        {"frames follow each other", {"bin/two", two.size(), 5, hex(two), hex("game!"), "zelvane"}, "game!", ""},
        // The raw length only bounds the output; the raw hash decides.
        {"shorter than raw_len", {"bin/one", frame.size(), 100, hex(frame), hex("game"), "zelvane"}, "game", ""},
        {"empty object", {"bin/empty", 0, 0, hex(""), hex(""), "zelvane"}, "", ""},
        {"cut frame", {"bin/cut", frame.size() - 1, 4, hex(frame.substr(0, frame.size() - 1)), hex("game"), "zelvane"},
         std::nullopt, "bin/cut: zstd: Src size is incorrect"},
        {"larger than raw_len", {"bin/one", frame.size(), 3, hex(frame), hex("game"), "zelvane"}, std::nullopt,
         "bin/one: zstd: Destination buffer is too small"},
    };
    for (const auto& c : cases) {
        auto got = updater.fetch_binary(c.bin);
        EXPECT_FALSE(exists("bin.download")) << c.name;
        if (c.raw) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().display();
            EXPECT_EQ(got->bytes, *c.raw) << c.name;
            EXPECT_EQ(got->exec, "zelvane") << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind(), LauncherError::Kind::BadObject) << c.name;
            EXPECT_EQ(got.error().text(), c.error) << c.name;
        }
    }
}

TEST_F(UpdateRun, BadRuntimeBundleFailsAsABadObjectAndWhatItKeeps) {
    const auto a = publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto state_a = read("install.json");
    const auto b = publish(spec_b());
    const auto& cef = b.manifest.cef.at("linux-x86_64");
    const auto bad_object = [](const std::string& text) {
        return "bad object on the CDN: " + text + " \u2014 the verified pack download was kept";
    };

    // The bundle object does not match its hash: all downloads end before anything is
    // replaced, so the old install stays and the verified partial pack waits for the next run.
    server_.always(cef.key, Fault::garbage());
    auto r = run();
    server_.clear_faults(cef.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), bad_object(cef.key + ": hash"));
    EXPECT_EQ(recorder_.values().back(), Progress{Progress::Failed{r.error().display()}});
    EXPECT_FALSE(exists("cef.download"));
    EXPECT_EQ(read("game.zlvp.partial"), b.pack);
    EXPECT_TRUE(exists("partial.json"));
    EXPECT_EQ(read("zelvane"), "#!/bin/sh\necho game A\n");
    EXPECT_EQ(read("game.zlvp"), a.pack);
    EXPECT_EQ(read("install.json"), state_a);

    // A bundle object that matches its record but is no pack: it fails before anything is
    // replaced; the downloaded bundle and the verified partial pack stay.
    const std::string not_a_pack(cef.len, 'x');  // the record's size, so its entries still fit
    auto unreadable = b.manifest;
    unreadable.cef["linux-x86_64"].key = "runtime/not-a-pack";
    unreadable.cef["linux-x86_64"].blake3 = zlv::testing::hex_blake3(not_a_pack);
    server_.put("runtime/not-a-pack", not_a_pack);
    server_.put(b.manifest_key, unreadable.to_json());
    r = run();
    ASSERT_FALSE(r);
    ASSERT_EQ(read("cef.download"), not_a_pack) << r.error().display();
    const auto pack_error = zlvpack::PackReader::open(root() / "cef.download").error().display();
    EXPECT_EQ(r.error().display(), bad_object("runtime/not-a-pack: " + pack_error));
    EXPECT_EQ(read("zelvane"), "#!/bin/sh\necho game A\n");
    EXPECT_EQ(read("game.zlvp"), a.pack);
    EXPECT_EQ(read("game.zlvp.partial"), b.pack);
    EXPECT_FALSE(exists("assets/new/n.txt"));
    EXPECT_EQ(read("install.json"), state_a);

    // A runtime file the bundle does not hold.
    auto missing = b.manifest;
    auto& listed = missing.cef["linux-x86_64"].entries;
    listed.insert(listed.begin() + 1, {"libextra.so", 64, 1, 1, 0, zlv::testing::hex_blake3("x")});
    server_.put(b.manifest_key, missing.to_json());
    r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), bad_object("libextra.so: not in the bundle"));
    EXPECT_EQ(read("cef.download"), b.runtime_pack);
    EXPECT_EQ(read("install.json"), state_a);

    // The genuine build completes from the bundle kept by the failed run.
    server_.put(b.manifest_key, b.manifest_json);
    ASSERT_EQ(run(), "B");
    EXPECT_TRUE(server_.requests_for(cef.key).empty());
    EXPECT_EQ(read("libcef.so"), noise(5000, 2));
    EXPECT_FALSE(exists("cef.download"));
    EXPECT_EQ(read("install.json"), install_json("B", "A", b));
}

TEST_F(UpdateRun, OnlyAFailedPackVerificationDiscardsThePartialPack) {
    publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto b = publish(spec_b());

    // A malformed hash text of the executable fails before any download and keeps what an
    // earlier run left.
    tmp_.write("game/game.zlvp.partial", "earlier");
    tmp_.write("game/partial.json", "{}");
    auto bad_hash = b.manifest;
    bad_hash.binaries["linux-x86_64"].blake3_raw = "not hex";
    server_.put(b.manifest_key, bad_hash.to_json());
    auto r = run();
    ASSERT_FALSE(r);
    // The text claims nothing was discarded: nothing was.
    EXPECT_EQ(r.error().display(), "install: " + bad_hash.binaries["linux-x86_64"].key + ": bad hash in manifest");
    EXPECT_EQ(range_requests(), 0u);
    EXPECT_EQ(read("game.zlvp.partial"), "earlier");
    EXPECT_TRUE(exists("partial.json"));

    // A volume served with one byte changed fails the rebuilt pack's verification: it goes.
    server_.put(b.manifest_key, b.manifest_json);
    // The first byte of an entry that is downloaded (not copied from the installed pack).
    const auto& fetched = *std::find_if(b.manifest.entries.begin(), b.manifest.entries.end(),
                                        [](const auto& e) { return e.path == "assets/new/n.txt"; });
    ASSERT_LT(fetched.offset, b.manifest.pack.volume_size);  // inside the first volume
    server_.always(b.manifest.pack.volumes.front().key, Fault::corrupt_at(fetched.offset));
    r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Verify);
    EXPECT_EQ(recorder_.values().back(), Progress{Progress::Failed{r.error().display()}});
    EXPECT_NE(r.error().display().find("hash mismatch"), std::string::npos) << r.error().display();
    EXPECT_FALSE(exists("game.zlvp.partial"));
    EXPECT_FALSE(exists("partial.json"));
    EXPECT_EQ(InstallDir(root()).state()->build, "A");
}

TEST_F(UpdateRun, ServerNamesThatWouldLandOnLauncherFilesAreRefusedBeforeAnyDownload) {
    publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto state_a = read("install.json");
    const auto b = publish(spec_b());
    struct Case {
        const char* name;
        std::function<void(zlvpack::Manifest&)> edit;
        std::string error;
    };
    const Case cases[] = {
        {"executable up a folder", [](zlvpack::Manifest& m) { m.binaries["linux-x86_64"].exec = "../zelvane"; },
         R"(install: the game executable name "../zelvane" is not a plain file name)"},
        {"executable in a subfolder", [](zlvpack::Manifest& m) { m.binaries["linux-x86_64"].exec = "bin/zelvane"; },
         R"(install: the game executable name "bin/zelvane" is not a plain file name)"},
        {"executable named two dots", [](zlvpack::Manifest& m) { m.binaries["linux-x86_64"].exec = ".."; },
         R"(install: the game executable name ".." is not a plain file name)"},
        {"executable over the install state", [](zlvpack::Manifest& m) { m.binaries["linux-x86_64"].exec = "install.json"; },
         R"(install: the game executable name "install.json" is one of the launcher's own files)"},
        {"runtime file over the settings",
         [](zlvpack::Manifest& m) { m.cef["linux-x86_64"].entries.back().path = "settings.cfg"; },
         R"(install: the runtime file "settings.cfg" would replace one of the launcher's own files)"},
        {"runtime file in the logs",
         [](zlvpack::Manifest& m) { m.cef["linux-x86_64"].entries.back().path = "logs/launcher.log"; },
         R"(install: the runtime file "logs/launcher.log" would replace one of the launcher's own files)"},
    };
    for (const auto& c : cases) {
        auto m = b.manifest;
        c.edit(m);
        server_.put(b.manifest_key, m.to_json());
        auto r = run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
        EXPECT_EQ(range_requests(), 0u) << c.name;
        EXPECT_EQ(read("install.json"), state_a) << c.name;
        EXPECT_EQ(read("zelvane"), "#!/bin/sh\necho game A\n") << c.name;
    }
    EXPECT_FALSE(fs::exists(tmp_ / "zelvane"));
    EXPECT_FALSE(exists("bin"));
}

TEST_F(UpdateRun, RemovePathsFromATamperedInstallStateAreNeverDeleted) {
    publish(spec_a());
    ASSERT_EQ(run(), "A");
    // Paths no build could publish, smuggled into the stored manifest: they are what the next
    // update would find missing from the target and remove.
    auto state = *InstallDir(root()).state();
    const auto hash = zlv::testing::hex_blake3("x");
    state.manifest.entries.push_back({"assets/../../victim", 64, 1, 1, 0, hash});
    auto& cef = state.manifest.cef.at("linux-x86_64").entries;
    cef.push_back({"../victim", 64, 1, 1, 0, hash});
    cef.push_back({"settings.cfg", 64, 1, 1, 0, hash});
    cef.push_back({"logs/launcher.log", 64, 1, 1, 0, hash});
    ASSERT_TRUE(InstallDir(root()).write_state(state));
    tmp_.write("victim", "keep");
    tmp_.write("game/settings.cfg", "keep");
    tmp_.write("game/logs/launcher.log", "keep");
    LogCapture log;

    publish(spec_b());
    ASSERT_EQ(run(), "B") << recorder_.values().back().state();
    EXPECT_EQ(tmp_.read("victim"), "keep");
    EXPECT_EQ(read("settings.cfg"), "keep");
    EXPECT_EQ(read("logs/launcher.log"), "keep");
    EXPECT_EQ(log.matching("WARN zelv_launcher_core::update: not removing").size(), 4u);
    EXPECT_FALSE(exists("swiftshader/libvk_swiftshader.so"));  // the genuine stale file still goes
}

TEST_F(UpdateRun, AFolderThatBecameAFileGivesWayAndStaleFilesLeaveTheirFolders) {
    auto spec = spec_a();
    spec.files.push_back({"assets/maps/old/tile.bin", "tile"});
    publish(spec);
    ASSERT_EQ(run(), "A");
    auto next = spec_b();
    next.files.push_back({"assets/maps/old", "a file now"});
    next.runtime->push_back({"swiftshader", "a file now"});
    publish(next);
    ASSERT_EQ(run(), "B");
    EXPECT_EQ(read("assets/maps/old"), "a file now");
    EXPECT_EQ(read("swiftshader"), "a file now");
}

TEST_F(UpdateRun, TargetWithoutExecutableOrRuntimeInstallsThePackOnly) {
    auto spec = spec_a();
    spec.binary.reset();
    spec.runtime.reset();
    spec.platform = "linux-aarch64";
    LogCapture log;
    publish(spec);
    server_.set_answer_delay(30ms);
    ASSERT_EQ(run(), "A");
    EXPECT_EQ(recorder_.states(), "checking downloading verifying installing ready");
    EXPECT_FALSE(exists("zelvane"));
    EXPECT_FALSE(exists("bin.download"));
    EXPECT_EQ(log.matching("WARN zelv_launcher_core::update: build A ships no linux-x86_64 binary; pack only").size(), 1u);
    EXPECT_EQ(log.matching("WARN zelv_launcher_core::update: build A carries no linux-x86_64 CEF runtime (manifest v3); "
                           "the game will run without its GUI layer")
                      .size(),
              1u);
}

TEST_F(UpdateRun, UnpublishedBuildFailsAsAnInstallError) {
    publish(spec_a());
    auto r = run("nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "install: no build nope at " + server_.base_url() + ": nothing is published under builds/nope/manifest.json");
    EXPECT_EQ(recorder_.states(), "checking failed");
    EXPECT_FALSE(exists(""));  // nothing was created
}

// ---- The dry run -----------------------------------------------------------------------------

TEST_F(UpdateRun, CheckPlansWhatTheRunWouldDoAndWritesNothing) {
    const auto a = publish(spec_a());
    auto [updater, progress] = Updater::create(remote(), InstallDir(root()));
    auto fresh = updater.check(std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(progress.borrow_and_update(), Progress{Progress::Checking{}});
    EXPECT_EQ(fresh->installed, std::nullopt);
    EXPECT_EQ(fresh->target, "A");
    EXPECT_EQ(fresh->delta.fetch, a.manifest.entries);
    ASSERT_TRUE(fresh->plan);
    EXPECT_EQ(fresh->plan->extract, a.manifest.cef.at("linux-x86_64").entries);
    EXPECT_FALSE(exists(""));

    ASSERT_EQ(run(), "A");
    publish(spec_b());
    auto next = updater.check(std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->installed, "A");
    EXPECT_EQ(next->target, "B");
    EXPECT_EQ(next->delta.removed, (std::vector<std::string>{"assets/ui/stale.txt"}));
    EXPECT_EQ(next->delta.reuse.size(), 3u);
    EXPECT_EQ(next->ranges, zlvpack::coalesce(next->delta.fetch, 131072, 8388608, 512 << 10));
    EXPECT_EQ(next->plan->remove, (std::vector<std::string>{"swiftshader/libvk_swiftshader.so"}));
    EXPECT_EQ(next->plan->extract.size(), 1u);  // libcef.so changed

    // A manifest newer than this launcher reads.
    auto spec = spec_b();
    spec.build = "C";
    spec.manifest_version = 4;
    publish(spec);
    auto newer = updater.check(std::nullopt);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().display(),
              "install: build C needs a newer launcher: its manifest is version 4, this launcher reads version 3");
}

// ---- Planning pieces -------------------------------------------------------------------------

class UpdatePieces : public ::testing::Test {
protected:
    UpdatePieces() : pair_(Updater::create(zlvpack_sync::Remote::with_client("http://127.0.0.1:9", zlvpack_sync::http_client()),
                                           InstallDir(tmp_ / "game"))) {}
    const Updater& updater() const { return pair_.first; }

    TempDir tmp_;
    std::pair<Updater, ProgressReceiver> pair_;
};

TEST_F(UpdatePieces, PlanCefRepairsMissingOrWrongFilesOnly) {
    const auto a = zlv::testing::make_build(spec_a());
    const auto& cef = a.manifest.cef.at("linux-x86_64");
    // Nothing installed: every bundle file.
    auto plan = updater().plan_cef(a.manifest, nullptr);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->key, cef.key);
    EXPECT_EQ(plan->blake3, cef.blake3);
    EXPECT_EQ(plan->len, cef.len);
    EXPECT_EQ(plan->extract, cef.entries);

    // Same record installed and every file of its raw size present: nothing to do.
    for (const auto& e : cef.entries) tmp_.write("game/" + e.path, std::string(e.raw_len, 'x'));
    plan = updater().plan_cef(a.manifest, &a.manifest);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->empty());

    // One deleted, one of another size, one a folder: each is repaired, in the target's order.
    LogCapture log;
    fs::remove(tmp_ / "game/libcef.so");
    tmp_.write("game/locales/en-US.pak", "short");
    fs::remove(tmp_ / "game/swiftshader/libvk_swiftshader.so");
    fs::create_directory(tmp_ / "game/swiftshader/libvk_swiftshader.so");
    plan = updater().plan_cef(a.manifest, &a.manifest);
    EXPECT_EQ(plan->extract, cef.entries);
    EXPECT_TRUE(plan->remove.empty());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO zelv_launcher_core::update: 3 installed runtime files are missing or wrong"}));

    // A target without a runtime for this platform plans nothing, even over an installed one.
    log.clear();
    auto bare = a.manifest;
    bare.cef.clear();
    EXPECT_EQ(updater().plan_cef(bare, &a.manifest), std::nullopt);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN zelv_launcher_core::update: build A carries no linux-x86_64 CEF runtime "
                                        "(manifest v3); the game will run without its GUI layer"}));
}

TEST_F(UpdatePieces, ApplyCefRemovesStaleFilesAndOnlyTheirEmptyImmediateFolder) {
    // A stale file directly in the install folder never takes the folder with it.
    tmp_.write("game/old.so", "old");
    ASSERT_TRUE(updater().apply_cef(CefPlan{"k", "", 0, {}, {"old.so"}}, std::nullopt));
    EXPECT_TRUE(fs::is_directory(tmp_ / "game"));
    EXPECT_TRUE(fs::is_empty(tmp_ / "game"));

    tmp_.write("game/a/b/stale.so", "s");
    tmp_.write("game/keep/x.so", "x");
    tmp_.write("game/keep/other", "o");
    tmp_.write("game/busy/inside", "i");  // a folder where a file was: cannot be removed
    LogCapture log;
    const CefPlan plan{"k", "", 0, {}, {"a/b/stale.so", "busy", "gone.so", "keep/x.so"}};
    ASSERT_TRUE(updater().apply_cef(plan, std::nullopt));
    EXPECT_FALSE(fs::exists(tmp_ / "game/a/b"));  // emptied: goes
    EXPECT_TRUE(fs::is_directory(tmp_ / "game/a"));  // only the immediate parent is tried
    EXPECT_FALSE(fs::exists(tmp_ / "game/keep/x.so"));
    EXPECT_EQ(tmp_.read("game/keep/other"), "o");
    EXPECT_EQ(tmp_.read("game/busy/inside"), "i");
    const std::string update = "zelv_launcher_core::update";
    EXPECT_EQ(log.messages("INFO", update),
              (std::vector<std::string>{"removed stale runtime file a/b/stale.so", "removed stale runtime file keep/x.so"}));
    EXPECT_EQ(log.messages("WARN", update),
              (std::vector<std::string>{"could not remove stale busy: " + zlv::os_error_text(EISDIR)}));
}

TEST_F(UpdatePieces, ApplyCefAndAssetsReportUnreadablePacks) {
    // Each keeps the file it could not read.
    tmp_.write("game/cef.download", "not a pack");
    const auto bundle = tmp_ / "game/cef.download";
    const auto pack_error = zlvpack::PackReader::open(bundle).error().display();
    const CefPlan plan{"runtime/r1", "", 10, {{"libcef.so", 64, 1, 1, 0, ""}}, {}};
    auto r = updater().apply_cef(plan, bundle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::BadObject);
    EXPECT_EQ(r.error().text(), "runtime/r1: " + pack_error);
    EXPECT_EQ(tmp_.read("game/cef.download"), "not a pack");

    // The committed pack is missing when the loose assets are to be written: the text says
    // what is in place, never that a download was discarded.
    auto assets = updater().materialize_assets({});
    ASSERT_FALSE(assets);
    EXPECT_EQ(assets.error().kind(), LauncherError::Kind::Install);
    EXPECT_EQ(assets.error().text(), "the new game.zlvp is in place but does not open: " +
                                             zlvpack::PackReader::open(tmp_ / "game/game.zlvp").error().display());
}

TEST_F(UpdatePieces, HashIfPresentNeedsARegularFileOfTheExactLength) {
    tmp_.write("f", "twelve bytes");
    EXPECT_EQ(hash_if_present(tmp_ / "f", 12), zlv::blake3("twelve bytes"));
    EXPECT_EQ(hash_if_present(tmp_ / "f", 13), std::nullopt);
    EXPECT_EQ(hash_if_present(tmp_ / "f", 11), std::nullopt);
    EXPECT_EQ(hash_if_present(tmp_ / "missing", 0), std::nullopt);
    fs::create_directory(tmp_ / "d");
    EXPECT_EQ(hash_if_present(tmp_ / "d", fs::file_size(tmp_ / "f")), std::nullopt);
}

TEST_F(UpdatePieces, CheckSpaceAddsThePiecesAndPassesAtExactlyEnough) {
    zlvpack::BinaryInfo bin{"k", 1000, 3000, "", "", "zelvane"};
    CefPlan plan{"c", "", 500, {{"a", 0, 0, 70, 0, ""}, {"b", 0, 0, 30, 0, ""}}, {}};
    CefPlan nothing{"c", "", 500, {}, {"old"}};
    EXPECT_EQ(updater().space_needed(10'000, nullptr, nullptr), 10'000u);
    EXPECT_EQ(updater().space_needed(10'000, &nothing, nullptr), 10'000u);
    EXPECT_EQ(updater().space_needed(10'000, &plan, &bin), 10'000u + 1000 + 3000 + 500 + 70 + 30);
    EXPECT_EQ(updater().space_needed(0, &plan, nullptr), 600u);  // a runtime repair
    // What an existing partial pack already holds on disk is not needed again.
    tmp_.write("game/game.zlvp.partial", std::string(8192, 'p'));
    EXPECT_EQ(updater().space_needed(1'000'000, nullptr, nullptr), 1'000'000u - 8192);
    EXPECT_EQ(updater().space_needed(4096, nullptr, nullptr), 0u);
    fs::remove(tmp_ / "game/game.zlvp.partial");

    const std::uint64_t need = 10'000 + 4000 + 600 + zlvpack_sync::SPACE_HEADROOM;
    EXPECT_TRUE(updater().check_space(10'000, &plan, &bin, need));
    auto short_by_one = updater().check_space(10'000, &plan, &bin, need - 1);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().kind(), LauncherError::Kind::DiskSpace);
    EXPECT_EQ(short_by_one.error().display(),
              "not enough disk space: this needs about 0.3 GB free on " + (tmp_ / "game").string() +
                      ", and there is 0.3 GB. It briefly holds the old pack and the new one at once, which is most of that.");
    // Unknown free space lets the update go on.
    EXPECT_TRUE(updater().check_space(10'000, &plan, &bin, std::nullopt));
    // Measured on the real file system, a small update fits.
    EXPECT_TRUE(updater().check_space(10'000, &plan, &bin));
}

TEST(RateMeter, Table) {
    using Clock = RateMeter::Clock;
    const Clock::time_point t0{};
    struct Sample {
        std::chrono::milliseconds at;
        std::uint64_t done, total;
        RateMeter::Rate want;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"first sample", {{0ms, 500, 1000, {0, {}}}}},
        {"0.4 s after the oldest", {{0ms, 0, 1000, {}}, {400ms, 300, 1000, {0, {}}}}},
        {"300 of 1000 after 1 s", {{0ms, 0, 1000, {}}, {1000ms, 300, 1000, {300, 2}}}},
        {"600 of 1000: quotient 0 raised to 1", {{0ms, 0, 1000, {}}, {1000ms, 600, 1000, {600, 1}}}},
        {"all done: no estimate", {{0ms, 0, 1000, {}}, {1000ms, 1000, 1000, {1000, {}}}}},
        {"exactly 3 s old stays", {{0ms, 0, 0, {}}, {1000ms, 100, 0, {}}, {3000ms, 400, 0, {133, {}}}}},
        {"older than 3 s goes", {{0ms, 0, 0, {}}, {1000ms, 100, 0, {}}, {3000ms, 400, 0, {}}, {3500ms, 500, 0, {160, {}}}}},
        {"counter went down", {{0ms, 100, 1000, {}}, {1000ms, 50, 1000, {0, {}}}, {2000ms, 100, 1000, {0, {}}}}},
        {"saturates", {{0ms, 0, max, {}}, {500ms, max, max, {max, {}}}}},
    };
    for (const auto& c : cases) {
        Clock::time_point now = t0;
        RateMeter meter([&] { return now; });
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            const auto& s = c.samples[i];
            now = t0 + s.at;
            const auto got = meter.sample(s.done, s.total);
            // Only the last sample's result is checked where earlier ones are set-up.
            if (i + 1 == c.samples.size() || s.want != RateMeter::Rate{}) {
                EXPECT_EQ(got.bytes_per_sec, s.want.bytes_per_sec) << c.name << " #" << i;
                EXPECT_EQ(got.eta_secs, s.want.eta_secs) << c.name << " #" << i;
            }
        }
    }
}

TEST(PackProgress, DownloadingGetsRateAndEstimateVerifyingPassesThrough) {
    auto [tx, rx] = zlv::watch_channel<Progress>(Progress{Progress::Idle{}});
    RateMeter::Clock::time_point now{};
    PackProgress sink(ProgressOut{tx, {}}, [&] { return now; });
    using zlvpack_sync::SyncProgress;
    sink.report(SyncProgress{SyncProgress::Downloading{0, 1000, 0, 4}});
    EXPECT_EQ(rx.borrow_and_update(), (Progress{Progress::Downloading{0, 1000, 0, std::nullopt, 0, 4}}));
    now += 1s;
    sink.report(SyncProgress{SyncProgress::Downloading{250, 1000, 1, 4}});
    EXPECT_EQ(rx.borrow_and_update(), (Progress{Progress::Downloading{250, 1000, 250, 3, 1, 4}}));
    sink.report(SyncProgress{SyncProgress::Verifying{10, 20}});
    EXPECT_EQ(rx.borrow_and_update(), (Progress{Progress::Verifying{10, 20}}));
}

TEST_F(UpdatePieces, TickerPublishesAtOnceAndNothingAfterStop) {
    Recorder recorder;
    auto [updater, rx] = Updater::create(zlvpack_sync::Remote::with_client("http://127.0.0.1:9", zlvpack_sync::http_client()),
                                         InstallDir(tmp_ / "game"), recorder.observer());
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(42);
    auto ticker = updater.spawn_runtime_ticker(counter, 100);
    EXPECT_EQ(recorder.values().front(), (Progress{Progress::FetchingRuntime{42, 100, 0}}));
    zlvpack_sync::stop(ticker);
    const auto count = recorder.values().size();
    std::this_thread::sleep_for(TICK + 50ms);
    EXPECT_EQ(recorder.values().size(), count);
    EXPECT_EQ(rx.borrow(), recorder.values().back());

    // With the last receiver gone a value is dropped without error.
    { auto gone = std::move(rx); }
    updater.emit(Progress{Progress::Checking{}});
    EXPECT_EQ(recorder.values().back(), Progress{Progress::Checking{}});
}

TEST(Progress, StateNames) {
    const std::pair<Progress, const char*> table[] = {
        {{Progress::Idle{}}, "idle"},
        {{Progress::Checking{}}, "checking"},
        {{Progress::Downloading{}}, "downloading"},
        {{Progress::FetchingBinary{}}, "fetching_binary"},
        {{Progress::FetchingRuntime{}}, "fetching_runtime"},
        {{Progress::Verifying{}}, "verifying"},
        {{Progress::Installing{}}, "installing"},
        {{Progress::Ready{"b"}}, "ready"},
        {{Progress::UpToDate{"b"}}, "up_to_date"},
        {{Progress::Failed{"e"}}, "failed"},
    };
    for (const auto& [p, name] : table) EXPECT_EQ(p.state(), name);
}

}  // namespace

// ---- Builds that pass every hash check but cannot be installed ----------------------------

namespace {

// The install as the player has it, without the launcher's download leftovers.
Snapshot installed_files(const fs::path& root) {
    Snapshot s = snapshot(root);
    for (const char* scratch : {"game.zlvp.partial", "partial.json", "cef.download", "bin.download"}) {
        s.files.erase(scratch);
        s.mtimes.erase(scratch);
    }
    return s;
}

// Where an entry of an index lies, by path.
zlvpack::Entry& entry_at(std::vector<zlvpack::Entry>& entries, std::string_view path) {
    for (auto& e : entries) {
        if (e.path == path) return e;
    }
    throw std::logic_error("no such entry");
}

}  // namespace

TEST_F(UpdateRun, UnsoundBuildsAreRefusedAndTheInstalledGameStaysAsItWas) {
    publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto before = installed_files(root());
    const std::string long_name(300, 'n');
    struct Case {
        const char* name;
        std::function<void(BuildSpec&)> edit;
        std::string error;     // a part of the text
        bool before_download;  // refused from the manifest alone
    };
    const Case cases[] = {
        {"pack entry twice", [](BuildSpec& s) { s.edit_index = [](auto& es) { es.insert(es.begin() + 1, es[1]); }; },
         "\"assets/new/n.txt\" is listed twice", true},
        {"pack not sorted", [](BuildSpec& s) { s.edit_index = [](auto& es) { std::swap(es[0], es[1]); }; },
         "not sorted", true},
        {"pack name too long for a file system",
         [&](BuildSpec& s) { s.files.push_back({"assets/" + long_name + "/x", "x"}); }, "longer than 255 bytes", true},
        {"pack file and folder at one path",
         [](BuildSpec& s) { s.files.push_back({"assets/new", "a file where a folder is"}); },
         "\"assets/new\" is both a file and a folder", true},
        {"pack entry of unknown flags",
         [](BuildSpec& s) { s.edit_index = [](auto& es) { entry_at(es, "assets/keep.txt").flags = 2; }; },
         "\"assets/keep.txt\" has unknown flags 2", true},
        {"stored pack entry lying about its length",
         [](BuildSpec& s) { s.edit_index = [](auto& es) { entry_at(es, "assets/keep.txt").raw_len += 1; }; },
         "\"assets/keep.txt\": stored 17 != raw 18", true},
        {"compressed pack entry lying about its length",
         [](BuildSpec& s) { s.edit_index = [](auto& es) { entry_at(es, "assets/trunc.txt").raw_len += 1; }; },
         "\"assets/trunc.txt\": decompressed to 38 bytes, index says 39", false},
        {"runtime entry twice",
         [](BuildSpec& s) { s.edit_runtime_index = [](auto& es) { es.insert(es.begin(), es[0]); }; },
         "\"libcef.so\" is listed twice", true},
        {"runtime not sorted", [](BuildSpec& s) { s.edit_runtime_index = [](auto& es) { std::swap(es[0], es[1]); }; },
         "not sorted", true},
        {"runtime name too long", [&](BuildSpec& s) { s.runtime->push_back({long_name, "x"}); },
         "longer than 255 bytes", true},
        {"runtime file and folder at one path", [](BuildSpec& s) { s.runtime->push_back({"locales", "x"}); },
         "\"locales\" is both a file and a folder", true},
        {"runtime entry of unknown flags",
         [](BuildSpec& s) { s.edit_runtime_index = [](auto& es) { entry_at(es, "locales/en-US.pak").flags = 7; }; },
         "\"locales/en-US.pak\" has unknown flags 7", true},
        {"compressed runtime entry lying about its length",
         [](BuildSpec& s) { s.edit_runtime_index = [](auto& es) { entry_at(es, "libcef.so").raw_len -= 1; }; },
         "\"libcef.so\": zstd:", false},
        // The runtime bundle as published lists another file than the manifest says.
        {"runtime bundle without a listed file", [](BuildSpec&) {}, "locales/extra.pak: not in the bundle", false},
    };
    for (const auto& c : cases) {
        auto spec = spec_b();
        c.edit(spec);
        auto b = zlv::testing::make_build(spec);
        if (std::string_view(c.name) == "runtime bundle without a listed file") {
            auto& cef = b.manifest.cef.at("linux-x86_64");
            cef.entries.push_back(cef.entries.back());
            cef.entries.back().path = "locales/extra.pak";
            b.objects[b.manifest_key] = b.manifest.to_json();
        }
        for (const auto& [key, bytes] : b.objects) server_.put(key, bytes);
        server_.put("latest.json", b.latest_json);
        auto r = run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
        if (c.before_download) {
            EXPECT_EQ(server_.requests().size(), 2u) << c.name;  // "latest.json" and the manifest
        }
        EXPECT_EQ(installed_files(root()), before) << c.name;
        EXPECT_TRUE(zlvpack::PackReader::open(root() / "game.zlvp")) << c.name;
        // A rebuilt pack that cannot be used is not kept for the next run.
        if (std::string_view(c.name) == "compressed pack entry lying about its length") {
            EXPECT_FALSE(exists("game.zlvp.partial")) << c.name;
        }
    }
    // Once the server publishes a sound build, the update goes through.
    publish(spec_b());
    ASSERT_EQ(run(), "B");
}

TEST_F(UpdateRun, TheExecutableAndTheRuntimeFilesNeverShareAPath) {
    publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto before = installed_files(root());
    struct Case {
        const char* name;
        std::function<void(BuildSpec&)> edit;
        std::string error;
    };
    const Case cases[] = {
        {"runtime file named like the executable", [](BuildSpec& s) { s.runtime->push_back({"zelvane", "not a game"}); },
         R"(install: the game executable "zelvane" is also a runtime file)"},
        {"executable named like a runtime file", [](BuildSpec& s) { s.exec = "libcef.so"; },
         R"(install: the game executable "libcef.so" is also a runtime file)"},
        {"executable named like a runtime folder", [](BuildSpec& s) { s.exec = "locales"; },
         R"(install: the game executable "locales" is also a runtime file)"},
    };
    for (const auto& c : cases) {
        auto spec = spec_b();
        c.edit(spec);
        publish(spec);
        auto r = run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
        EXPECT_EQ(server_.requests().size(), 2u) << c.name;
        EXPECT_EQ(installed_files(root()), before) << c.name;
    }
}

TEST_F(UpdateRun, LinksPlantedInTheInstallFolderAreNeverFollowed) {
    publish(spec_a());
    ASSERT_EQ(run(), "A");
    // Files and a folder outside the install folder that links inside it point at.
    tmp_.write("victim/file", "the player's own file");
    tmp_.write("victim/dir/stale.txt", "gone in B");
    tmp_.write("victim/dir/a.txt", "12345678901234567890");
    fs::remove_all(root() / "assets/ui");
    fs::create_directory_symlink(tmp_ / "victim/dir", root() / "assets/ui");
    fs::remove_all(root() / "locales");
    fs::create_directory_symlink(tmp_ / "victim/dir", root() / "locales");
    for (const char* name : {"bin.download", "cef.download", "partial.json", "partial.json.tmp", "install.json.tmp",
                             "zelvane.new", "game.zlvp.partial"}) {
        fs::create_symlink(tmp_ / "victim/file", root() / name);
    }
    const auto outside = snapshot(tmp_ / "victim");

    const auto b = publish(spec_b());
    const auto r = run();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "B");
    EXPECT_EQ(snapshot(tmp_ / "victim"), outside);
    EXPECT_EQ(fs::status(tmp_ / "victim/file").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The links that stood where folders belong gave way to real folders.
    EXPECT_FALSE(fs::is_symlink(root() / "assets/ui"));
    EXPECT_EQ(read("assets/ui/a.txt"), "alpha from B, longer");
    EXPECT_FALSE(fs::is_symlink(root() / "locales"));
    EXPECT_EQ(read("locales/en-US.pak"), "english strings");
    EXPECT_EQ(read("game.zlvp"), b.pack);
    EXPECT_EQ(read("zelvane"), "#!/bin/sh\necho game B\n");
}

TEST_F(UpdateRun, FailuresAfterTheCommitNameTheFile) {
    publish(spec_a());
    ASSERT_EQ(run(), "A");
    // A file of the player's where the new build needs a folder.
    tmp_.write("game/assets/new", "mine");
    publish(spec_b());
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: assets/new/n.txt: Not a directory (os error 20)");
    EXPECT_EQ(InstallDir(root()).state()->build, "A");
}

TEST_F(UpdateRun, ARuntimeRepairWithAnUnusableBundleWritesNoRuntimeFile) {
    const auto a = publish(spec_a());
    ASSERT_EQ(run(), "A");
    // The same build name, its runtime record listing a changed file and one the bundle
    // does not hold: the repair fails before the first runtime file is written.
    auto m = a.manifest;
    auto& entries = m.cef.at("linux-x86_64").entries;
    for (auto& c : entries[1].blake3) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    entries.push_back(entries.back());
    entries.back().path = "zz.so";
    server_.put(a.manifest_key, m.to_json());
    const auto before = installed_files(root());
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "bad object on the CDN: zz.so: not in the bundle \u2014 the verified pack download was kept");
    EXPECT_EQ(installed_files(root()), before);
}

// The executable or a loose asset of the installed build gone or unusable: the dry run shows
// the repair (one stat per file), and the update puts back exactly the damaged files — the
// executable from the content server, the assets from the installed pack — leaving the pack
// and the install state as they are.
TEST_F(UpdateRun, DamagedExecutableOrLooseAssetsOfTheInstalledBuildAreRepaired) {
    const auto a = publish(spec_a());
    ASSERT_EQ(run(), "A");
    const auto& bin = a.manifest.binaries.at("linux-x86_64");
    const auto state_before = read("install.json");
    const auto exe = root() / "zelvane";
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool executable;                  // the executable is fetched again
        std::vector<std::string> assets;  // the loose assets written again, in the manifest's order
    };
    const Case cases[] = {
        {"executable deleted", [&] { fs::remove(exe); }, true, {}},
        {"executable without execute bits", [&] { fs::permissions(exe, static_cast<fs::perms>(0644)); }, true, {}},
        {"executable replaced by a folder", [&] { fs::remove(exe); fs::create_directory(exe); }, true, {}},
        // Cut short by a crash or a full disk: the mode stays, the game cannot start.
        {"executable emptied with its mode kept", [&] { fs::resize_file(exe, 0); }, true, {}},
        {"loose asset deleted", [&] { fs::remove(root() / "assets/keep.txt"); }, false, {"assets/keep.txt"}},
        // A compressed entry, truncated; and one whose folder went with it.
        {"loose assets truncated or gone with their folder",
         [&] {
             tmp_.write("game/assets/trunc.txt", "trunc");
             fs::remove_all(root() / "assets/ui");
         },
         false,
         {"assets/trunc.txt", "assets/ui/a.txt", "assets/ui/stale.txt"}},
        {"executable and an asset deleted", [&] { fs::remove(exe); fs::remove(root() / "assets/keep.txt"); }, true,
         {"assets/keep.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = installed_files(root());
        c.damage();
        const auto damaged = installed_files(root());

        auto [updater, progress] = Updater::create(remote(), InstallDir(root()));
        auto check = updater.check(std::nullopt);
        ASSERT_TRUE(check) << check.error().display();
        EXPECT_EQ(check->installed, "A");
        EXPECT_TRUE(check->delta.fetch.empty());
        EXPECT_EQ(check->repair.binary, c.executable ? std::optional(bin) : std::nullopt);
        std::vector<std::string> assets;
        for (const auto& e : check->repair.assets) assets.push_back(e.path);
        EXPECT_EQ(assets, c.assets);
        EXPECT_EQ(check->repair.files(), c.assets.size() + (c.executable ? 1 : 0));
        EXPECT_EQ(check->repair.download_bytes(), c.executable ? bin.stored_len : 0);
        EXPECT_EQ(installed_files(root()), damaged);  // the dry run writes nothing

        std::this_thread::sleep_for(10ms);  // a rewrite of an undamaged file would show in its time
        ASSERT_EQ(run(), "A");
        EXPECT_EQ(recorder_.states(), c.executable ? "checking fetching_binary installing up_to_date ready"
                                                   : "checking installing up_to_date ready");
        EXPECT_EQ(server_.requests_for(bin.key).size(), c.executable ? 1u : 0u);
        EXPECT_EQ(range_requests(), 0u);
        EXPECT_EQ(read("install.json"), state_before);
        EXPECT_EQ(fs::status(exe).permissions(), static_cast<fs::perms>(0755));
        // Every file is back with its content; only the damaged ones were written.
        const auto after = snapshot(root());
        EXPECT_EQ(after.files, whole.files);
        EXPECT_EQ(after.folders, whole.folders);
        for (const auto& [path, mtime] : whole.mtimes) {
            const bool repaired = (c.executable && path == "zelvane") ||
                                  std::find(c.assets.begin(), c.assets.end(), path) != c.assets.end();
            if (!repaired) {
                EXPECT_EQ(after.mtimes.at(path), mtime) << path << " was written";
            }
        }

        // Mended for good: the next run has nothing to do.
        ASSERT_EQ(run(), "A");
        EXPECT_EQ(recorder_.states(), "checking up_to_date ready");
    }

    // An update to another build writes the executable and the assets anyway: no repair is
    // planned for the old one.
    fs::remove(exe);
    publish(spec_b());
    auto [updater, progress] = Updater::create(remote(), InstallDir(root()));
    auto other = updater.check(std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->target, "B");
    EXPECT_TRUE(other->repair.empty());
}

// An executable that is still not what the record lists once it is written fails the run
// with a text that names it: reporting success would leave the game unable to start and have
// every later check plan the same repair. A failed update leaves the install state and the
// installed pack as they were and keeps the verified rebuilt pack.
TEST_F(UpdateRun, AnExecutableStillUnusableOnceWrittenFailsTheRunAndNamesIt) {
    const std::string no_exec = "it has no permission to run (does the install folder's drive keep execute permissions?)";
    struct Case {
        const char* name;
        bool repair;          // the installed build A repaired, else an update from A to B
        bool drops_exec_bits;  // written on a file system that drops them; a sound one heals
        bool record_one_long;  // B's record lists one byte more than its executable holds
        std::string error;
    };
    const Case cases[] = {
        {"emptied executable repaired on a drive that drops execute bits", true, true, false,
         R"(install: the game executable "zelvane" is still not usable after the repair: )" + no_exec},
        {"update written on a drive that drops execute bits", false, true, false,
         R"(install: the game executable "zelvane" is not usable after the update: )" + no_exec},
        {"update whose record lists another length than its executable", false, false, true,
         R"(install: the game executable "zelvane" cannot be installed: it holds 22 bytes where the build lists 23)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        const auto a = publish(spec_a());
        ASSERT_EQ(run(), "A");
        if (c.repair) {
            fs::resize_file(root() / "zelvane", 0);
        } else {
            auto b = zlv::testing::make_build(spec_b());
            if (c.record_one_long) {
                b.manifest.binaries.at("linux-x86_64").raw_len += 1;
                b.objects[b.manifest_key] = b.manifest.to_json();
            }
            for (const auto& [key, bytes] : b.objects) server_.put(key, bytes);
            server_.put("latest.json", b.latest_json);
        }
        const auto state_before = read("install.json");
        const auto exec_before = read("zelvane");

        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto r = [&] {
                ExecBitsDropped dropped(c.drops_exec_bits);
                return run();
            }();
            ASSERT_FALSE(r) << "attempt " << attempt;
            EXPECT_EQ(r.error().display(), c.error);
            EXPECT_EQ(recorder_.values().back(), Progress{Progress::Failed{c.error}});
            EXPECT_EQ(recorder_.states().find("ready"), std::string::npos) << recorder_.states();
            EXPECT_EQ(recorder_.states().find("up_to_date"), std::string::npos) << recorder_.states();
            EXPECT_EQ(read("install.json"), state_before);
            EXPECT_EQ(read("game.zlvp"), a.pack);
            // The installed build's executable is replaced only by one of the length its record lists.
            if (c.record_one_long) {
                EXPECT_EQ(read("zelvane"), exec_before);
            }
            if (c.repair) {
                // Nothing claims the install is sound: the dry run still shows the repair.
                auto [updater, progress] = Updater::create(remote(), InstallDir(root()));
                auto check = updater.check(std::nullopt);
                ASSERT_TRUE(check) << check.error().display();
                EXPECT_TRUE(check->repair.binary);
            } else {
                EXPECT_TRUE(exists("game.zlvp.partial"));
            }
        }

        if (c.drops_exec_bits) {
            // On a file system that keeps them, the next run mends the install for good.
            ASSERT_EQ(run(), c.repair ? "A" : "B");
            EXPECT_EQ(fs::status(root() / "zelvane").permissions(), static_cast<fs::perms>(0755));
            if (!c.repair) {
                EXPECT_EQ(range_requests(), 0u);  // the rebuilt pack was kept
            }
            ASSERT_EQ(run(), c.repair ? "A" : "B");
            EXPECT_EQ(recorder_.states(), "checking up_to_date ready");
        }
    }
}

TEST_F(UpdateRun, ARepairCountsTheExecutableInTheSpaceCheck) {
    publish(spec_a());
    ASSERT_EQ(run(), "A");
    // The installed record says the executable is larger than any disk: fetching it again
    // cannot fit, and nothing is downloaded or written.
    auto state = InstallDir(root()).state().value();
    state.manifest.binaries.at("linux-x86_64").raw_len = std::uint64_t{1} << 60;
    ASSERT_TRUE(InstallDir(root()).write_state(state));
    fs::remove(root() / "zelvane");
    const auto before = installed_files(root());
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::DiskSpace) << r.error().display();
    EXPECT_TRUE(server_.requests_for(state.manifest.binaries.at("linux-x86_64").key).empty());
    EXPECT_EQ(installed_files(root()), before);
}

TEST_F(UpdateRun, AnInstalledPackThatCannotGiveBackTheAssetsIsRebuiltInFull) {
    const auto a = publish(spec_a());
    ASSERT_EQ(run(), "A");
    fs::remove(root() / "assets/keep.txt");
    // Same length, but its header is gone: the assets cannot come from it.
    {
        std::fstream f(root() / "game.zlvp", std::ios::in | std::ios::out | std::ios::binary);
        f.write(std::string(8, '\0').data(), 8);
    }
    LogCapture log;
    ASSERT_EQ(run(), "A");
    EXPECT_NE(recorder_.states().find("downloading"), std::string::npos) << recorder_.states();
    EXPECT_EQ(log.matching("cannot restore the loose assets").size(), 1u);
    EXPECT_EQ(read("game.zlvp"), a.pack);
    EXPECT_EQ(read("assets/keep.txt"), "keep this content");
    EXPECT_EQ(read("install.json"), install_json("A", "A", a));
}
