// Kill-and-resume soak of the pack synchronisation: a build of about 1 GiB (ZLV_SOAK_MB to
// change it) served by nginx on a loopback port is synchronised by a child process that is
// killed with SIGKILL at random moments and started again until it finishes. Prints the kills,
// the runs that resumed from a kept state, the bytes fetched against the bytes needed, and
// whether the rebuilt pack is byte-identical to the published one. Not part of `make test`.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/io.hpp"
#include "zlvpack-sync/dir.hpp"
#include "zlvpack-sync/fileio.hpp"
#include "zlvpack-sync/remote.hpp"
#include "zlvpack-sync/sync.hpp"
#include "zlvpack/format.hpp"
#include "zlvpack/manifest.hpp"

#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// Kept across program runs: the cached manifest, the served volumes under www, nginx's files and
// the install directory.
const fs::path WORK = "/tmp/zlv-bench-soak";
// 32 MiB volumes, so a 1 GiB pack spans about 32 of them with a shorter last one.
constexpr std::uint64_t VOLUME_SIZE = 32ULL << 20;

using bench::die;
using bench::must;
using bench::Rng;

// Writes the pack's volumes under WORK/www and returns the manifest (kept between runs).
zlvpack::Manifest make_build(std::uint64_t target_bytes) {
    // The name carries the byte target, so a new ZLV_SOAK_MB regenerates; 1024 MiB gives
    // soak-1073741824.json.
    const fs::path json = WORK / fmt::format("soak-{}.json", target_bytes);
    if (auto text = zlv::read_file(json)) {
        if (auto m = zlvpack::Manifest::from_json(*text)) return *m;
    }
    fmt::print(stderr, "bench_soak: generating a build of {} MiB\n", target_bytes >> 20);
    // Clears the volumes of any earlier build so that none of another size remain.
    fs::remove_all(WORK / "www");
    fs::create_directories(WORK / "www/builds/soak");
    const fs::path pack_path = WORK / "soak.zlvp";
    auto pack = must(zlv::File::open(pack_path, O_RDWR | O_CREAT | O_TRUNC, 0644), "create pack");
    std::vector<zlvpack::Entry> entries;
    std::uint64_t offset = zlvpack::HEADER_LEN;
    Rng rng{0x2545F4914F6CDD1DULL};
    // The loop stops once the data reaches the target, so it can overshoot by one entry of up to
    // 32 MiB.
    for (std::size_t i = 0; offset < target_bytes; ++i) {
        // r below 70 gives 1 byte to 64 KiB, 70 to 96 gives 256 KiB up to 4.25 MiB, and 97 to 99
        // gives 8 MiB up to 32 MiB.
        const auto r = rng.next() % 100;
        const std::uint64_t size = r < 70 ? 1 + rng.next() % (64 << 10) : r < 97 ? (256 << 10) + rng.next() % (4 << 20)
                                                                                  : (8 << 20) + rng.next() % (24 << 20);
        std::string bytes(size, '\0');
        // Each draw fills 8 bytes and the last chunk copies only what is left; a size of 13 takes
        // 8 bytes, then 5.
        for (std::size_t pos = 0; pos < size; pos += 8) {
            const std::uint64_t v = rng.next();
            std::memcpy(bytes.data() + pos, &v, std::min<std::size_t>(8, size - pos));
        }
        zlvpack::Entry e;
        // Every third index goes under assets, and the index in the name keeps paths unique.
        e.path = fmt::format("{}/{:05}.dat", i % 3 == 0 ? "assets" : "data", i);
        e.offset = offset;
        // Entries are stored uncompressed, so both lengths match and flags keep their default.
        e.stored_len = e.raw_len = size;
        e.blake3 = zlv::blake3(bytes);
        must(pack.write_all_at(bytes, offset), "write entry");
        offset += size;
        entries.push_back(std::move(e));
    }
    // Sorts the entries by path and writes the index and header; pack_len is the data end plus the
    // index size.
    const zlvpack::Header h = bench::finish_pack(pack, entries, offset);

    zlvpack::Manifest m;
    m.manifest_version = zlvpack::MANIFEST_VERSION;
    m.build = "soak";
    m.created_unix = 1700000000;
    m.formats = {1, 1, 1};
    m.pack.len = h.pack_len;
    // The whole-pack hash is read back from the file once the header and index are in place.
    m.pack.blake3 = zlv::to_hex(must(zlvpack_sync::hash_file(pack), "hash pack"));
    m.pack.volume_size = VOLUME_SIZE;
    // A pack of 1,073,800,000 bytes gives 32 full volumes, pack.000 to pack.031, and pack.032 of
    // 58,176 bytes.
    for (std::uint64_t off = 0, n = 0; off < h.pack_len; off += VOLUME_SIZE, ++n) {
        const std::uint64_t len = std::min(VOLUME_SIZE, h.pack_len - off);
        const std::string key = fmt::format("builds/soak/pack.{:03}", n);
        std::string slice(len, '\0');
        must(pack.read_exact_at(std::as_writable_bytes(std::span(slice)), off), "read slice");
        auto out = must(zlv::File::create(WORK / "www" / key), "create volume");
        must(out.write_all(slice), "write volume");
        m.pack.volumes.push_back({key, off, len, zlv::to_hex(zlv::blake3(slice))});
    }
    for (const auto& e : entries) {
        m.entries.push_back({e.path, e.offset, e.stored_len, e.raw_len, e.flags, zlv::to_hex(e.blake3)});
    }
    std::error_code ec;
    // Only the volumes stay, which is why the rebuilt pack is compared against them.
    fs::remove(pack_path, ec);
    // Written last and atomically, so a generation cut short leaves no manifest and is redone next
    // time.
    must(zlv::write_file_atomic(json, m.to_json()), "write manifest");
    return m;
}

}  // namespace

int main() {
    const char* mb = std::getenv("ZLV_SOAK_MB");
    // A value in MiB shifted to bytes; unset means 1024, and 256 gives 268,435,456.
    const std::uint64_t target = (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
    fs::create_directories(WORK);
    const zlvpack::Manifest m = make_build(target);
    // nginx serves WORK/www and logs the body bytes of every request.
    auto nginx = std::make_unique<bench::Nginx>(WORK, false);
    const int port = nginx->port();
    const fs::path install = WORK / "install";
    // The first run starts empty; later runs resume from whatever the killed ones left in install.
    fs::remove_all(install);
    const auto dir = std::make_shared<const zlvpack_sync::PackDir>(install);
    // needed sums the ranges coalesced from all entries, merge gaps included; the report compares
    // it with the bytes nginx logged.
    const auto ranges = zlvpack::coalesce(m.entries, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, m.pack.volume_size);
    std::uint64_t needed = 0;
    for (const auto& r : ranges) needed += r.len;

    // Seeded from the clock so kill moments differ between runs; the 1 bit keeps the seed
    // non-zero, since xorshift stays at zero forever.
    Rng rng{static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1};
    int kills = 0, resumes = 0, runs = 0;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    while (!done) {
        // Checked before each fork, so a run that finds a kept state from an earlier one counts as
        // a resume.
        if (dir->partial_state()) ++resumes;
        ++runs;
        const pid_t child = ::fork();
        if (child < 0) die("fork");
        // The child builds its own client after the fork and leaves with _exit, so main never
        // unwinds there and its copy of the nginx handle never stops the server.
        if (child == 0) {
            auto remote = std::make_shared<const zlvpack_sync::Remote>(
                    zlvpack_sync::Remote::with_client(fmt::format("http://127.0.0.1:{}", port), zlvpack_sync::http_client()));
            // No installed manifest, so every run syncs fresh, resuming only through the kept
            // state in dir.
            auto r = zlvpack_sync::sync_pack(remote, dir, nullptr, m, nullptr);
            if (!r) fmt::print(stderr, "bench_soak: sync failed: {}\n", r.error().display());
            ::_exit(r ? 0 : 1);
        }
        // A kill somewhere in the next 0.4 s (a whole sync over loopback takes a few);
        // after 40 kills the run is let finish.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + rng.next() % 400);
        int status = 0;
        bool exited = false;
        // Polls every 2 ms until the deadline; after 40 kills the loop is skipped and the run is
        // simply waited for.
        while (kills < 40 && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Only a child still running at the deadline is killed and counted.
        if (!exited && kills < 40) {
            ::kill(child, SIGKILL);
            ++kills;
        }
        // A killed child reports WIFSIGNALED, so neither branch below fires and the loop starts
        // another run.
        if (!exited) ::waitpid(child, &status, 0);
        // Exit 0 ends the soak; exit 1, a sync error, stops the bench.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) done = true;
        else if (WIFEXITED(status)) die(fmt::format("the sync failed in run {}", runs));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nginx logs killed requests late
    // The body bytes over the whole log, including partial bodies of killed requests.
    const std::uint64_t fetched = nginx->totals().second;
    // Stops nginx before the comparison, which needs only files.
    nginx.reset();

    // Byte for byte against the published volumes.
    auto partial = must(zlv::File::open_read(dir->partial_path()), "open the rebuilt pack");
    // A length mismatch skips the volume loop and reports NO.
    bool identical = must(partial.len(), "length") == m.pack.len;
    std::string want, got;
    // Holds one volume and its rebuilt slice at once, up to twice 32 MiB.
    for (const auto& v : m.pack.volumes) {
        if (!identical) break;
        want = must(zlv::read_file(WORK / "www" / v.key), "read volume");
        got.assign(v.len, '\0');
        must(partial.read_exact_at(std::as_writable_bytes(std::span(got)), v.offset), "read rebuilt pack");
        identical = want == got;
    }
    // A ratio above 1 counts bytes fetched again after kills, plus any bytes already fetched by a
    // killed run that the resume did not keep.
    fmt::print("bench_soak: {:.0f} MiB pack, {} ranges: {} kills, {} resumes in {} runs, {:.1f} s; fetched {:.1f} MiB of "
               "{:.1f} MiB needed ({:.2f}x); byte-identical: {}\n",
               static_cast<double>(m.pack.len) / 1048576.0, ranges.size(), kills, resumes, runs, secs,
               static_cast<double>(fetched) / 1048576.0, static_cast<double>(needed) / 1048576.0,
               static_cast<double>(fetched) / static_cast<double>(needed), identical ? "yes" : "NO");
    // Only byte identity decides the exit status; the counts are informational.
    return identical ? 0 : 1;
}
