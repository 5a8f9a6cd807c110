// Pack synchronisation against a real nginx on a loopback port, over a build of about
// 1 GiB (entries of mixed sizes up to 64 MiB, a quarter of them zstd-compressed), beside
// the references that do the same work with standard tools:
//   plain   curl of the same volume bytes into one file, then b3sum of it;
//   fair    the same, with the file flushed to disk before b3sum (what any safe installer
//           must do, and what the sync does);
//   update  cp of the installed pack (the reused bytes), curl of the changed ranges, both
//           flushed, then b3sum of the new file.
// b3sum reads the file (--no-mmap, one thread), as the verification does. Prints one line
// per run with wall time, bytes and requests, peak resident memory and the ratios, then
// the verification against the whole-file hash alone, then the targets. Every run starts
// with no dirty pages left from the one before.
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "common/hash.hpp"
#include "common/io.hpp"
#include "zlvpack-sync/fileio.hpp"
#include "zlvpack-sync/sync.hpp"
#include "zlvpack/format.hpp"
#include "zlvpack/manifest.hpp"

#include "support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path WORK = "/tmp/zlv-bench-sync";
constexpr std::uint64_t VOLUME_SIZE = 64ULL << 20;
constexpr int LAYOUT_VERSION = 2;  // bump when the generated builds change

using bench::die;
using bench::must;
using bench::Nginx;
using bench::Rng;

// The size of the next entry: many small files, some medium, a few large ones.
std::uint64_t next_size(Rng& rng) {
    const auto r = rng.next() % 100;
    return r < 70 ? 1 + rng.next() % (64 << 10)              // up to 64 KiB
           : r < 95 ? (256 << 10) + rng.next() % (4 << 20)   // 256 KiB .. 4 MiB
                    : (16 << 20) + rng.next() % (48 << 20);  // 16 .. 64 MiB
}

// The content of entry i in its `version`: compressible text for the compressed entries,
// noise for the stored ones.
std::string content(std::size_t i, std::uint64_t size, bool compressed, unsigned version) {
    std::string out(size, '\0');
    Rng rng{(i + 1) * 0x9E3779B97F4A7C15ULL + version * 0xD1B54A32D192ED03ULL};
    if (compressed) {
        static constexpr std::string_view words[] = {"orvik ", "realm ", "zelvane ", "shader ", "texture ", "mesh ",
                                                     "sound ", "quest ", "\n", "{\"id\": ", "0.25, ", "true, "};
        std::size_t pos = 0;
        while (pos < size) {
            auto w = words[rng.next() % std::size(words)];
            auto n = std::min<std::size_t>(w.size(), size - pos);
            out.replace(pos, n, w.substr(0, n));
            pos += n;
        }
    } else {
        for (std::size_t pos = 0; pos < size; pos += 8) {
            const std::uint64_t v = rng.next();
            std::memcpy(out.data() + pos, &v, std::min<std::size_t>(8, size - pos));
        }
    }
    return out;
}

struct Build {
    zlvpack::Manifest manifest;
    std::string json;
};

// Writes the build's pack and volumes under WORK/www and returns its manifest. Entries whose
// index is a multiple of ten get new content in version 2.
Build make_build(const std::string& name, unsigned version) {
    const fs::path pack_path = WORK / (name + ".zlvp");
    auto pack = must(zlv::File::create(pack_path), "create pack");
    std::vector<zlvpack::Entry> entries;
    std::uint64_t offset = zlvpack::HEADER_LEN;
    // Entries until the pack holds about 1 GiB. Both versions draw the same sizes, and the
    // changed entries are stored ones, so both packs have the same layout.
    Rng sizes{0x2545F4914F6CDD1DULL};
    for (std::size_t i = 0; offset < (1ULL << 30); ++i) {
        const bool compressed = i % 4 == 1;
        const unsigned v = version == 2 && i % 10 == 0 ? 2 : 1;
        std::string raw = content(i, next_size(sizes), compressed, v);
        std::string stored = raw;
        if (compressed) {
            stored.resize(ZSTD_compressBound(raw.size()));
            const auto n = ZSTD_compress(stored.data(), stored.size(), raw.data(), raw.size(), 1);
            if (ZSTD_isError(n)) die("zstd");
            stored.resize(n);
        }
        zlvpack::Entry e;
        e.path = fmt::format("{}/{:05}.dat", i % 3 == 0 ? "assets" : "data", i);
        e.offset = offset;
        e.stored_len = stored.size();
        e.raw_len = raw.size();
        e.flags = compressed ? zlvpack::FLAG_ZSTD : zlvpack::FLAG_STORED;
        e.blake3 = zlv::blake3(stored);
        must(pack.write_all_at(stored, offset), "write entry");
        offset += stored.size();
        entries.push_back(std::move(e));
    }
    const zlvpack::Header h = bench::finish_pack(pack, entries, offset);
    pack = must(zlv::File::open_read(pack_path), "reopen pack");

    Build b;
    auto& m = b.manifest;
    m.manifest_version = zlvpack::MANIFEST_VERSION;
    m.build = name;
    m.created_unix = 1700000000;
    m.formats = {1, 1, 1};
    m.pack.len = h.pack_len;
    m.pack.blake3 = zlv::to_hex(must(zlvpack_sync::hash_file(pack), "hash pack"));
    m.pack.volume_size = VOLUME_SIZE;
    fs::create_directories(WORK / "www" / "builds" / name);
    for (std::uint64_t off = 0, n = 0; off < h.pack_len; off += VOLUME_SIZE, ++n) {
        const std::uint64_t len = std::min(VOLUME_SIZE, h.pack_len - off);
        const std::string key = fmt::format("builds/{}/pack.{:03}", name, n);
        auto out = must(zlv::File::create(WORK / "www" / key), "create volume");
        loff_t in_off = static_cast<loff_t>(off);
        for (std::uint64_t left = len; left > 0;) {
            const auto copied = ::copy_file_range(pack.fd(), &in_off, out.fd(), nullptr, left, 0);
            if (copied <= 0) die("copy_file_range");
            left -= static_cast<std::uint64_t>(copied);
        }
        m.pack.volumes.push_back({key, off, len, std::string(64, '0')});
    }
    for (const auto& e : entries) {
        m.entries.push_back({e.path, e.offset, e.stored_len, e.raw_len, e.flags, zlv::to_hex(e.blake3)});
    }
    b.json = m.to_json();
    std::error_code ec;
    fs::remove(pack_path, ec);
    return b;
}

Build load_or_make(const std::string& name, unsigned version) {
    const fs::path json = WORK / (name + ".json");
    const fs::path stamp = WORK / (name + ".stamp");
    if (zlv::read_file(stamp).value_or("") == std::to_string(LAYOUT_VERSION)) {
        auto text = must(zlv::read_file(json), "read manifest");
        auto m = zlvpack::Manifest::from_json(text);
        if (m) return Build{std::move(*m), text};
    }
    fmt::print(stderr, "bench_sync: generating build {} (about 1 GiB)\n", name);
    auto b = make_build(name, version);
    must(zlv::write_file_atomic(json, b.json), "write manifest");
    must(zlv::write_file_atomic(stamp, std::to_string(LAYOUT_VERSION)), "write stamp");
    return b;
}

// Resets the peak resident size of this process, then reads it (Linux's VmHWM).
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
std::uint64_t peak_rss() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

struct NullSink : zlvpack_sync::ProgressSink {
    void report(const zlvpack_sync::SyncProgress&) override {}
};

// Notes when the downloaded bytes last grew and when verification began, to the 200 ms of
// the reports.
struct PhaseSink : zlvpack_sync::ProgressSink {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    Clock::time_point last_growth{};
    Clock::time_point verifying{};
    std::uint64_t done = UINT64_MAX;

    void report(const zlvpack_sync::SyncProgress& p) override {
        std::lock_guard lock(mutex);
        if (const auto* d = std::get_if<zlvpack_sync::SyncProgress::Downloading>(&p.value)) {
            if (d->done_bytes != done) last_growth = Clock::now();
            done = d->done_bytes;
        } else if (verifying == Clock::time_point{}) {
            verifying = Clock::now();
        }
    }
};

struct Figures {
    double secs = 0;
    double downloading = 0;  // syncs: until the downloaded bytes stopped growing
    double verifying = 0;    // syncs: from the start of verification
    std::uint64_t bytes = 0;
    std::uint64_t requests = 0;
    std::uint64_t rss = 0;
};

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

void print(const char* name, const Figures& f, std::uint64_t pack_len, const std::string& ratios) {
    const std::string phases =
        f.verifying > 0 ? fmt::format(" (downloads end ~{:.1f} s, copies and flush until {:.1f} s, verifying {:.2f} s)",
                                      f.downloading, f.secs - f.verifying, f.verifying)
                        : std::string();
    fmt::print("bench_sync {}: {:.2f} s{}, {:.0f} MB/s of pack, downloaded {:.1f} MB in {} requests, peak RSS {:.0f} MB{}\n",
               name, f.secs, phases, mb(pack_len) / f.secs, mb(f.bytes), f.requests, mb(f.rss), ratios);
}

// Flushes every dirty page of the system, so that no run pays for its predecessor's writes.
void settle() {
    ::sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

double one_minute_load() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

Figures run_sync(const Nginx& nginx, const zlvpack::Manifest* installed, const zlvpack::Manifest& target) {
    auto client = zlvpack_sync::http_client();
    auto remote = std::make_shared<const zlvpack_sync::Remote>(zlvpack_sync::Remote::with_client(nginx.base(), client));
    auto dir = std::make_shared<const zlvpack_sync::PackDir>(WORK / "install");
    settle();
    auto before = nginx.totals();
    reset_peak_rss();
    auto sink = std::make_shared<PhaseSink>();
    const auto start = std::chrono::steady_clock::now();
    auto r = zlvpack_sync::sync_pack(remote, dir, installed, target, sink);
    const auto end = std::chrono::steady_clock::now();
    Figures f;
    f.secs = std::chrono::duration<double>(end - start).count();
    f.downloading = std::chrono::duration<double>(sink->last_growth - start).count();
    f.verifying = std::chrono::duration<double>(end - sink->verifying).count();
    f.rss = peak_rss();
    if (!r) die("sync: " + r.error().display());
    must(dir->commit_pack(), "commit");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last log lines
    auto after = nginx.totals();
    f.requests = after.first - before.first;
    f.bytes = after.second - before.second;
    return f;
}

// Runs the shell command and measures it; the children's peak resident memory is the
// largest of any child so far, so the references run in an order of growing appetite.
Figures run_command(const Nginx& nginx, const std::string& cmd) {
    settle();
    auto before = nginx.totals();
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) die("reference failed (are curl, b3sum and coreutils installed?): " + cmd);
    Figures f;
    f.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    f.rss = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto after = nginx.totals();
    f.requests = after.first - before.first;
    f.bytes = after.second - before.second;
    return f;
}

// curl of every volume into one file, optionally flushed, then b3sum of it; checks the
// digest against the published one.
Figures run_reference(const Nginx& nginx, const zlvpack::Manifest& m, bool flush) {
    std::string urls;
    for (const auto& v : m.pack.volumes) urls += fmt::format(" {}/{}", nginx.base(), v.key);
    const fs::path out = WORK / "reference.bin";
    const fs::path digest = WORK / "reference.b3";
    const std::string cmd = fmt::format("curl -sSf{} > {} && {}b3sum --num-threads 1 --no-mmap --no-names {} > {}",
                                        urls, out.string(), flush ? fmt::format("sync {} && ", out.string()) : "",
                                        out.string(), digest.string());
    Figures f = run_command(nginx, cmd);
    if (zlv::read_file(digest).value_or("").substr(0, 64) != m.pack.blake3) {
        die("the reference download does not match the pack");
    }
    std::error_code ec;
    fs::remove(out, ec);
    return f;
}

// The update done with standard tools: cp of the installed pack (every reused byte comes
// from it), curl of the planned ranges of the changed entries, both files flushed, and
// b3sum of the copy. The changed bytes land in a file of their own rather than in place,
// which only spares the reference work.
Figures run_update_reference(const Nginx& nginx, const zlvpack::Manifest& target,
                             const std::vector<zlvpack::Range>& plan) {
    const fs::path copy = WORK / "reference-update.bin";
    const fs::path changed = WORK / "reference-changed.bin";
    const fs::path config = WORK / "reference-ranges.curl";
    std::string cfg;
    for (const auto& r : plan) {
        const auto* v = zlvpack::volume_of(target.pack.volumes, r.offset);
        if (!v) die("no volume for a planned range");
        const std::uint64_t first = r.offset - v->offset;
        if (!cfg.empty()) cfg += "next\n";
        cfg += fmt::format("url = \"{}/{}\"\nrange = \"{}-{}\"\n", nginx.base(), v->key, first, first + r.len - 1);
    }
    must(zlv::write_file_atomic(config, cfg), "write curl config");
    const std::string cmd = fmt::format(
        "cp --reflink=never {0} {1} && curl -sSf -K {2} > {3} && sync {1} {3} && "
        "b3sum --num-threads 1 --no-mmap --no-names {1} > /dev/null",
        (WORK / "install" / "game.zlvp").string(), copy.string(), config.string(), changed.string());
    Figures f = run_command(nginx, cmd);
    std::error_code ec;
    fs::remove(copy, ec);
    fs::remove(changed, ec);
    return f;
}

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

std::string target(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(WORK);
    const int cores = ::get_nprocs();
    double load = one_minute_load();
    const Build b1 = load_or_make("b1", 1);
    const Build b2 = load_or_make("b2", 2);
    std::error_code ec;
    fs::remove_all(WORK / "install", ec);

    const auto fresh_plan = zlvpack::coalesce(b1.manifest.entries, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, VOLUME_SIZE);
    const auto delta = zlvpack::diff(&b1.manifest, b2.manifest);
    const auto update_plan = zlvpack::coalesce(delta.fetch, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, VOLUME_SIZE);
    auto plan_bytes = [](const std::vector<zlvpack::Range>& plan) {
        std::uint64_t n = 0;
        for (const auto& r : plan) n += r.len;
        return n;
    };

    Nginx nginx(WORK);
    const Figures plain = run_reference(nginx, b1.manifest, false);
    load = std::max(load, one_minute_load());
    const Figures fair = run_reference(nginx, b1.manifest, true);
    load = std::max(load, one_minute_load());
    const Figures fresh = run_sync(nginx, nullptr, b1.manifest);
    load = std::max(load, one_minute_load());
    const Figures update_ref = run_update_reference(nginx, b2.manifest, update_plan);
    load = std::max(load, one_minute_load());
    const Figures update = run_sync(nginx, &b1.manifest, b2.manifest);
    load = std::max(load, one_minute_load());

    // The verification of the installed pack against the whole-file hash alone, both over
    // the page cache, best of three.
    const fs::path pack = WORK / "install" / "game.zlvp";
    std::vector<zlvpack::Entry> entries;
    for (const auto& e : b2.manifest.entries) entries.push_back(must(zlvpack_sync::to_entry(e), "entry"));
    const auto expected = must(zlvpack_sync::unhex32(b2.manifest.pack.blake3, "pack"), "pack hash");
    const auto file = must(zlv::File::open_read(pack), "open pack");
    must(zlvpack_sync::hash_file(file), "warm the cache");
    const double hash_alone = best_of(3, [&] { must(zlvpack_sync::hash_file(file), "hash"); });
    const double verify = best_of(3, [&] {
        must(zlvpack_sync::verify_pack(pack, entries, expected, b2.manifest.pack.len, std::make_shared<NullSink>()),
             "verify");
    });
    load = std::max(load, one_minute_load());
    fs::remove_all(WORK / "install", ec);

    const std::uint64_t len = b1.manifest.pack.len;
    fmt::print("bench_sync: build of {} entries, pack {:.1f} MB in {} volumes; update changes {} entries ({:.1f} MB) "
               "in {} planned ranges ({:.1f} MB with merge gaps)\n",
               b1.manifest.entries.size(), mb(len), b1.manifest.pack.volumes.size(), delta.fetch.size(),
               mb(delta.fetch_bytes()), update_plan.size(), mb(plan_bytes(update_plan)));
    print("fresh sync", fresh, len,
          fmt::format(", {:.2f}x the fair reference, {:.2f}x the plain one", fresh.secs / fair.secs, fresh.secs / plain.secs));
    print("update sync (10 % changed)", update, b2.manifest.pack.len,
          fmt::format(", {:.2f}x the update reference, {:.2f}x the fresh sync", update.secs / update_ref.secs,
                      update.secs / fresh.secs));
    print("reference curl + b3sum (plain)", plain, len, "");
    print("reference curl + fsync + b3sum (fair)", fair, len, "");
    print("reference cp + curl of the changed ranges + fsync + b3sum (update)", update_ref, b2.manifest.pack.len, "");
    fmt::print("bench_sync verification: {:.2f} s for the entries and the whole file, whole-file hash alone {:.2f} s "
               "({:.2f} GB/s), {:.2f}x\n",
               verify, hash_alone, mb(len) / 1e3 / hash_alone, verify / hash_alone);

    const std::uint64_t peak = std::max(fresh.rss, update.rss);
    fmt::print("bench_sync targets: fresh {:.2f}x fair <= 1.15: {}; update {:.2f}x its reference <= 1.25: {}; "
               "update {:.2f}x fresh < 1: {}; verification {:.2f}x hash alone <= 1.1: {}; peak RSS {:.0f} MB <= 64 MiB: {}\n",
               fresh.secs / fair.secs, target(fresh.secs <= 1.15 * fair.secs), update.secs / update_ref.secs,
               target(update.secs <= 1.25 * update_ref.secs), update.secs / fresh.secs, target(update.secs < fresh.secs),
               verify / hash_alone, target(verify <= 1.1 * hash_alone), mb(peak), target(peak <= (64ULL << 20)));
    fmt::print("bench_sync unchanged: fresh downloaded {:.1f} MB in {} requests for a plan of {:.1f} MB in {} ranges: {}; "
               "update downloaded {:.1f} MB in {} requests for a plan of {:.1f} MB in {} ranges: {}\n",
               mb(fresh.bytes), fresh.requests, mb(plan_bytes(fresh_plan)), fresh_plan.size(),
               target(fresh.bytes == plan_bytes(fresh_plan) && fresh.requests == fresh_plan.size()), mb(update.bytes),
               update.requests, mb(plan_bytes(update_plan)), update_plan.size(),
               target(update.bytes == plan_bytes(update_plan) && update.requests == update_plan.size()));
    if (load > cores) {
        fmt::print("bench_sync WARNING: the machine was busy (load average up to {:.1f} on {} cores); the figures and "
                   "ratios above are not those of a quiet machine\n",
                   load, cores);
    } else {
        fmt::print("bench_sync: load average at most {:.1f} on {} cores\n", load, cores);
    }
    return 0;
}
