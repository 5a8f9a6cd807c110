// BLAKE3 throughput of the launcher's whole-file hash (zlvpack_sync::hash_file, what the
// verification and the update planning use) against `b3sum --num-threads 1` over the same
// 1 GiB file, already in the page cache. Prints one line with both figures and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/io.hpp"
#include "zlvpack-sync/fileio.hpp"

namespace {

constexpr std::uint64_t FILE_LEN = 1ULL << 30;
constexpr std::size_t CHUNK = 1 << 20;
constexpr int RUNS = 3;
const std::filesystem::path FILE_PATH = "/tmp/zlv-bench-hash-1g.bin";

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "bench_hash: {}\n", what);
    std::exit(1);
}

// Pseudo-random bytes, so no layer below can shortcut runs of equal bytes.
void create_file() {
    auto tmp = FILE_PATH;
    tmp += ".tmp";
    auto file = zlv::File::create(tmp);
    if (!file) die("create " + tmp.string() + ": " + file.error().display());
    std::vector<std::uint64_t> buf(CHUNK / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t off = 0; off < FILE_LEN; off += CHUNK) {
        for (auto& w : buf) {  // xorshift64
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        auto bytes = std::as_bytes(std::span(buf));
        if (auto w = file->write_all_at(bytes, off); !w) die("write: " + w.error().display());
    }
    std::filesystem::rename(tmp, FILE_PATH);
}

zlv::Digest hash_file(const zlv::File& file) {
    auto d = zlvpack_sync::hash_file(file);
    if (!d) die("hash: " + d.error().display());
    return *d;
}

std::string run_b3sum(const char* options) {
    std::string cmd = fmt::format("b3sum {} --no-names {}", options, FILE_PATH.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) die("cannot start b3sum");
    char line[128] = {};
    std::string out = std::fgets(line, sizeof line, p) ? std::string(line) : std::string();
    if (::pclose(p) != 0) die("b3sum failed (is it installed?)");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

template <class F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    std::error_code ec;
    if (std::filesystem::file_size(FILE_PATH, ec) != FILE_LEN) create_file();
    auto file = zlv::File::open_read(FILE_PATH);
    if (!file) die("open: " + file.error().display());
    hash_file(*file);  // brings the file into the page cache

    // b3sum maps the file by default; its read path is shown too, because on some machines
    // the page faults of the mapping cost more than the hashing.
    double ours = 1e9, theirs = 1e9, theirs_read = 1e9;
    zlv::Digest digest{};
    std::string reference, reference_read;
    for (int i = 0; i < RUNS; ++i) {
        ours = std::min(ours, seconds([&] { digest = hash_file(*file); }));
        theirs = std::min(theirs, seconds([&] { reference = run_b3sum("--num-threads 1"); }));
        theirs_read = std::min(theirs_read, seconds([&] { reference_read = run_b3sum("--num-threads 1 --no-mmap"); }));
    }
    if (zlv::to_hex(digest) != reference || reference != reference_read)
        die("digests differ: ours " + zlv::to_hex(digest) + ", b3sum " + reference + " / " + reference_read);

    const double gib = static_cast<double>(FILE_LEN) / (1ULL << 30);
    fmt::print("bench_hash: blake3 over 1 GiB in the page cache, best of {}: zlv {:.2f} GiB/s, "
               "b3sum --num-threads 1 {:.2f} GiB/s, ratio {:.2f} (b3sum --no-mmap {:.2f} GiB/s, ratio {:.2f})\n",
               RUNS, gib / ours, gib / theirs, theirs / ours, gib / theirs_read, theirs_read / ours);
    return 0;
}
