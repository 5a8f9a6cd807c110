// Update planning for a build of 500,000 entries (ZLV_PLAN_ENTRIES to change it) with
// 200-byte paths, its manifest in the indented layout served by nginx on a loopback port:
//   fetch   Remote::manifest alone (the body read and parsed), beside a plain curl of the
//           same bytes;
//   check   Updater::check, the dry run (latest.json, the manifest fetched, parsed and
//           checked, the install state read, diff, coalesce, plan_cef), for a fresh install
//           and for an update from a build that differs in 10 % of its entries;
//   plan    diff + coalesce + plan_cef alone, over manifests already in memory;
//   and as a reference, the time to touch as much fresh memory as the update's check needs.
// Every run of a measurement is a child process of its own, so that the peak resident
// memory printed (the largest ru_maxrss of those children) is what one run needs, without
// the heap that an earlier run left behind; times are the best of three runs. The manifests
// are made once by a child too and kept between runs.
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/io.hpp"
#include "common/log.hpp"
#include "core/install.hpp"
#include "core/update.hpp"
#include "zlvpack-sync/lib.hpp"
#include "zlvpack-sync/remote.hpp"
#include "zlvpack/format.hpp"
#include "zlvpack/manifest.hpp"

#include "support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path WORK = "/tmp/zlv-bench-plan";
constexpr std::size_t PATH_LEN = 200;
constexpr std::uint64_t VOLUME_SIZE = 64ULL << 20;
constexpr int LAYOUT_VERSION = 1;  // bump when the generated builds change
constexpr int RUNS = 3;

using bench::die;
using bench::must;
using bench::Rng;

std::size_t entry_count() {
    const char* env = std::getenv("ZLV_PLAN_ENTRIES");
    const std::size_t n = env ? std::strtoull(env, nullptr, 10) : 0;
    return n > 0 ? n : 500000;
}

std::string random_hex(Rng& rng) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", rng.next());
    return out;
}

// Entry i's path, exactly PATH_LEN bytes, in a tree some folders deep.
std::string entry_path(std::size_t i) {
    std::string head = fmt::format("{}/zone-{:03}/props/architecture/weathered-stone/", i % 7 == 0 ? "assets" : "data",
                                   i / 2000);
    const std::string tail = fmt::format("-lod0-{:07}.dds", i);
    head.append(PATH_LEN - head.size() - tail.size(), 'x');
    return head + tail;
}

// Build `name`: the same layout for both versions; in version 2 every tenth entry has new
// content (a new hash, same size), so an update fetches 10 % of the entries.
zlvpack::Manifest make_manifest(const std::string& name, unsigned version, std::size_t count) {
    zlvpack::Manifest m;
    m.manifest_version = zlvpack::MANIFEST_VERSION;
    m.build = name;
    m.created_unix = 1700000000;
    m.formats = {1, 1, 1};
    Rng sizes{0x2545F4914F6CDD1DULL};
    Rng hashes{0x9E3779B97F4A7C15ULL};
    Rng changed{0xD1B54A32D192ED03ULL};
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) paths.push_back(entry_path(i));
    std::sort(paths.begin(), paths.end());  // the index's order
    std::uint64_t offset = zlvpack::HEADER_LEN;
    m.entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Mostly small files, a few large ones.
        const auto r = sizes.next();
        const std::uint64_t stored = r % 100 < 90 ? 1 + r % (48 << 10) : (1 << 20) + r % (16 << 20);
        const bool compressed = i % 4 == 1;
        std::string hash = random_hex(hashes);
        if (version == 2 && i % 10 == 0) hash = random_hex(changed);
        m.entries.push_back({std::move(paths[i]), offset, stored, compressed ? stored * 3 : stored,
                             compressed ? zlvpack::FLAG_ZSTD : zlvpack::FLAG_STORED, std::move(hash)});
        offset += stored;
    }
    // The index after the data: a count, then per entry a length, the path and 57 fixed bytes.
    m.pack.len = offset + 4 + count * (2 + PATH_LEN + 57);
    m.pack.blake3 = random_hex(hashes);
    m.pack.volume_size = VOLUME_SIZE;
    for (std::uint64_t off = 0, n = 0; off < m.pack.len; off += VOLUME_SIZE, ++n) {
        m.pack.volumes.push_back({fmt::format("builds/{}/pack.{:04}", name, n), off,
                                  std::min(VOLUME_SIZE, m.pack.len - off), std::string(64, '0')});
    }
    m.binaries["linux-x86_64"] = {fmt::format("builds/{}/zelvane.zst", name), 40 << 20, 120 << 20,
                                  std::string(64, '1'), std::string(64, '2'), "zelvane"};
    zlvpack::CefInfo cef{fmt::format("builds/{}/cef.zlvp", name), 0, std::string(64, '3'), {}};
    std::uint64_t cef_offset = zlvpack::HEADER_LEN;
    for (int i = 0; i < 40; ++i) {
        cef.entries.push_back({fmt::format("cef/lib{:02}.so", i), cef_offset, 1 << 20, 1 << 20, zlvpack::FLAG_STORED,
                               std::string(64, 'a')});
        cef_offset += 1 << 20;
    }
    cef.len = cef_offset + 4096;
    m.cef["linux-x86_64"] = std::move(cef);
    return m;
}

fs::path stamp_path() { return WORK / "stamp"; }
std::string stamp_text(std::size_t count) { return fmt::format("{} {}", LAYOUT_VERSION, count); }

// Serves b2 as the latest build, and leaves b1 installed in WORK/installed.
void generate(std::size_t count) {
    fmt::print(stderr, "bench_plan: generating two builds of {} entries\n", count);
    std::error_code ec;
    fs::remove_all(WORK / "www", ec);
    fs::remove_all(WORK / "installed", ec);
    fs::create_directories(WORK / "www/builds/b2");
    {
        const auto b1 = make_manifest("b1", 1, count);
        const zelv_launcher_core::InstallDir installed(WORK / "installed");
        if (auto w = installed.write_state({"b1", std::nullopt, b1}); !w) {
            die("write install.json: " + w.error().display());
        }
    }
    must(zlv::write_file_atomic(WORK / "www/builds/b2/manifest.json", make_manifest("b2", 2, count).to_json()),
         "write manifest");
    must(zlv::write_file_atomic(WORK / "www/latest.json", R"({"build":"b2","manifest":"builds/b2/manifest.json"})"),
         "write latest.json");
    must(zlv::write_file_atomic(stamp_path(), stamp_text(count)), "write stamp");
}

// What a child measured: best times in seconds and whatever counts it reports.
struct Figures {
    double secs[4] = {};
    std::uint64_t counts[4] = {};
    std::uint64_t rss = 0;  // filled in by the parent
};

// Runs `measure` once in a child and returns its figures with the child's peak resident memory.
Figures in_child(const std::function<Figures()>& measure) {
    auto [f, rss] = bench::in_child<Figures>(measure, "a measurement failed (see above)");
    f.rss = rss;
    return f;
}

// RUNS children: the best time of each figure, the largest peak resident memory.
Figures best_child(const std::function<Figures()>& measure) {
    Figures best = in_child(measure);
    for (int i = 1; i < RUNS; ++i) {
        const Figures f = in_child(measure);
        for (int j = 0; j < 4; ++j) best.secs[j] = std::min(best.secs[j], f.secs[j]);
        best.rss = std::max(best.rss, f.rss);
    }
    return best;
}

template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double best_of(F&& f) {
    double best = 1e9;
    for (int i = 0; i < RUNS; ++i) best = std::min(best, seconds(f));
    return best;
}

zelv_launcher_core::Updater updater(const std::string& base, const fs::path& install) {
    auto remote = zlvpack_sync::Remote::with_client(base, zlvpack_sync::http_client());
    return zelv_launcher_core::Updater::create(std::move(remote), zelv_launcher_core::InstallDir(install)).first;
}

// Updater::check against the install folder; the counts: entries to fetch, ranges planned.
Figures check(const std::string& base, const fs::path& install) {
    const auto u = updater(base, install);
    Figures f;
    f.secs[0] = seconds([&] {
        const auto c = must(u.check(std::nullopt), "check");
        f.counts[0] = c.delta.fetch.size();
        f.counts[1] = c.ranges.size();
    });
    return f;
}

// The planning alone, over manifests read beforehand: fresh install, then the update.
Figures plan(const std::string& base) {
    const auto target = must(zlvpack::Manifest::from_json(must(zlv::read_file(WORK / "www/builds/b2/manifest.json"),
                                                               "read manifest")),
                             "parse manifest");
    const auto state = zelv_launcher_core::InstallDir(WORK / "installed").state();
    if (!state) die("install.json does not read");
    const auto u = updater(base, WORK / "empty");
    Figures f;
    const zlvpack::Manifest* installed[] = {nullptr, &state->manifest};
    for (int i = 0; i < 2; ++i) {
        f.secs[i] = best_of([&] {
            const auto delta = zlvpack::diff(installed[i], target);
            const auto ranges =
                zlvpack::coalesce(delta.fetch, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, target.pack.volume_size);
            const auto cef = u.plan_cef(target, installed[i]);
            if (!cef) die("no runtime plan");
            f.counts[i] = ranges.size();
        });
    }
    return f;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

double one_minute_load() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    zlv::log::set_filter("warn");  // not the runtime plan's note of missing files on every run
    const std::size_t count = entry_count();
    const int cores = ::get_nprocs();
    fs::create_directories(WORK);
    if (zlv::read_file(stamp_path()).value_or("") != stamp_text(count)) {
        in_child([&] {
            generate(count);
            return Figures{};
        });
    }
    std::error_code ec;
    fs::remove_all(WORK / "empty", ec);
    fs::create_directories(WORK / "empty");
    const std::uint64_t manifest_len = fs::file_size(WORK / "www/builds/b2/manifest.json");
    const std::uint64_t state_len = fs::file_size(WORK / "installed/install.json");
    double load = one_minute_load();

    bench::Nginx nginx(WORK);
    const std::string base = nginx.base();
    const std::string key = "builds/b2/manifest.json";
    const double curl = best_of([&] {
        const std::string cmd = fmt::format("curl -sSf -o /dev/null {}/{}", base, key);
        if (std::system(cmd.c_str()) != 0) die("reference failed (is curl installed?): " + cmd);
    });
    const Figures fetch = best_child([&] {
        const auto remote = zlvpack_sync::Remote::with_client(base, zlvpack_sync::http_client());
        Figures f;
        f.secs[0] = seconds([&] { f.counts[0] = must(remote.manifest(key), "manifest").entries.size(); });
        return f;
    });
    load = std::max(load, one_minute_load());
    const Figures fresh = best_child([&] { return check(base, WORK / "empty"); });
    load = std::max(load, one_minute_load());
    const Figures update = best_child([&] { return check(base, WORK / "installed"); });
    load = std::max(load, one_minute_load());
    const Figures planned = in_child([&] { return plan(base); });
    load = std::max(load, one_minute_load());
    // Fresh memory costs a page fault per 4 KiB, which some machines (virtual ones above all)
    // make expensive: the time to touch the update's peak alone puts the figures in proportion.
    const Figures touch = best_child([&] {
        Figures f;
        const std::size_t n = update.rss;
        f.secs[0] = seconds([&] {
            auto* p = static_cast<volatile char*>(std::malloc(n));
            if (!p) die("malloc");
            for (std::size_t i = 0; i < n; i += 4096) p[i] = 1;
            std::free(const_cast<char*>(p));
        });
        return f;
    });
    load = std::max(load, one_minute_load());

    fmt::print("bench_plan: build of {} entries with {}-byte paths; manifest {:.1f} MB in the indented layout "
               "(the cap is {:.1f} MB, {:.1f}x), install.json {:.1f} MB; best of {} runs each\n",
               fetch.counts[0], PATH_LEN, mb(manifest_len), mb(zlvpack_sync::MAX_MANIFEST_LEN),
               static_cast<double>(zlvpack_sync::MAX_MANIFEST_LEN) / static_cast<double>(manifest_len), mb(state_len),
               RUNS);
    fmt::print("bench_plan manifest fetch + parse: {:.2f} s ({:.0f} MB/s), {:.2f}x a plain curl of it to /dev/null "
               "({:.2f} s), peak RSS {:.0f} MB\n",
               fetch.secs[0], mb(manifest_len) / fetch.secs[0], fetch.secs[0] / curl, curl, mb(fetch.rss));
    fmt::print("bench_plan Updater::check, fresh install: {:.2f} s, {} entries to fetch in {} ranges, "
               "peak RSS {:.0f} MB\n",
               fresh.secs[0], fresh.counts[0], fresh.counts[1], mb(fresh.rss));
    fmt::print("bench_plan Updater::check, update of 10 %: {:.2f} s (install.json read too), {} entries to fetch in "
               "{} ranges, peak RSS {:.0f} MB\n",
               update.secs[0], update.counts[0], update.counts[1], mb(update.rss));
    fmt::print("bench_plan plan (diff + coalesce + plan_cef), fresh install: {:.0f} ms\n", planned.secs[0] * 1e3);
    fmt::print("bench_plan plan (diff + coalesce + plan_cef), update of 10 %: {:.0f} ms\n", planned.secs[1] * 1e3);
    fmt::print("bench_plan reference: touching {:.0f} MB of fresh memory, a page at a time, takes {:.2f} s here\n",
               mb(update.rss), touch.secs[0]);
    if (load > cores) {
        fmt::print("bench_plan WARNING: the machine was busy (load average up to {:.1f} on {} cores); the figures "
                   "above are not those of a quiet machine\n",
                   load, cores);
    } else {
        fmt::print("bench_plan: load average at most {:.1f} on {} cores\n", load, cores);
    }
    return 0;
}
