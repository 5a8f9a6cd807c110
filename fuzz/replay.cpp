// Runs one fuzz target over its seeds and every input kept in its corpus folder, so a past
// finding stays a regression test:   fuzz_replay_<target> <target> <corpus folder>...
// With --write-seeds <folder> it only writes the seeds there (the coverage-guided run starts
// from them).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/seeds.hpp"

namespace fs = std::filesystem;

namespace {

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <target> [--write-seeds <folder>] [<corpus folder>...]\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const auto seeds = zlv_fuzz::seeds(target);
    if (argc == 4 && std::string(argv[2]) == "--write-seeds") {
        fs::create_directories(argv[3]);
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream(fs::path(argv[3]) / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
        }
        return 0;
    }
    std::size_t count = 0;
    for (const auto& s : seeds) {
        run(s);
        ++count;
    }
    for (int a = 2; a < argc; ++a) {
        if (!fs::is_directory(argv[a])) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(argv[a])) {
            if (e.is_regular_file() && e.path().filename() != ".keep") files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::fprintf(stderr, "%s\n", f.c_str());
            run(std::string(std::istreambuf_iterator<char>(in), {}));
            ++count;
        }
    }
    std::printf("%s: %zu inputs replayed\n", target.c_str(), count);
    return 0;
}
