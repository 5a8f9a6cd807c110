// zlv_demo_content: writes the demo world's content-server folder: two published builds of the
// demo game (an older and a newer one, which share most of their pack entries and their runtime
// bundle) and "latest.json" naming the newer one. Any static HTTP server with byte ranges can
// serve the folder; the demo scripts use nginx.
//
//   zlv_demo_content --out DIR --game PATH [--old-build NAME] [--new-build NAME] [--scale N]
//
// --scale multiplies the sizes of the large entries (1 gives a pack of about 6 MiB).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/io.hpp"
#include "testing/build_maker.hpp"

namespace fs = std::filesystem;
using zlv::testing::PackFile;

namespace {

// Reproducible incompressible bytes: a different seed gives different bytes.
std::string noise(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i < n; i += 8) {
        x += 0x9E3779B97F4A7C15ULL;  // splitmix64
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        for (std::size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<char>(z >> (8 * b));
    }
    return out;
}

std::string read_all(const fs::path& path) {
    auto bytes = zlv::read_file(path);
    if (!bytes) throw std::runtime_error("cannot read " + path.string() + ": " + bytes.error().display());
    return std::move(*bytes);
}

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    if (auto ok = zlv::write_file_atomic(path, bytes); !ok)
        throw std::runtime_error("cannot write " + path.string() + ": " + ok.error().display());
}

std::string lines(std::string_view title, int count) {
    std::string out = fmt::format("-- {}\n", title);
    for (int i = 0; i < count; ++i) out += fmt::format("line {:05} of {}: the wind over the vale\n", i, title);
    return out;
}

struct Builds {
    std::vector<PackFile> old_files, new_files;
};

// The newer build changes two small entries, adds one large one and drops one; every other
// entry (the large textures and sounds above all) is byte for byte the same, so an update
// downloads only what changed.
Builds files(std::size_t scale) {
    const std::size_t mib = 1 << 20;
    std::vector<PackFile> common = {
        {"assets/textures/terrain.tex", noise(2 * mib * scale, 1), false},
        {"assets/textures/sky.tex", noise(mib * scale, 2), false},
        {"assets/sounds/wind.ogg", noise(mib * scale, 3), false},
        {"assets/ui/fonts.txt", lines("fonts", 400), true},
        {"data/maps/ember-vale.map", noise(mib * scale / 2, 4), false},
        {"data/maps/frostmark.map", noise(mib * scale / 2, 5), false},
    };
    Builds b;
    b.old_files = common;
    b.old_files.push_back({"assets/ui/readme.txt", "Orvik demo content, build one.\n", false});
    b.old_files.push_back({"data/scripts/main.lua", lines("main.lua (old)", 2000), true});
    b.old_files.push_back({"data/old/retired.dat", noise(64 * 1024, 6), false});
    b.new_files = common;
    b.new_files.push_back({"assets/ui/readme.txt", "Orvik demo content, build two: now with frost.\n", false});
    b.new_files.push_back({"data/scripts/main.lua", lines("main.lua (new)", 2400), true});
    b.new_files.push_back({"assets/textures/frost.tex", noise(mib * scale, 7), false});
    return b;
}

std::vector<PackFile> runtime() {
    return {
        {"runtime/resources.pak", noise(512 * 1024, 20), false},
        {"runtime/locales/en-US.pak", lines("en-US", 300), true},
        {"runtime/LICENSE.runtime.txt", "The demo runtime bundle: placeholder files, no code.\n", false},
    };
}

void publish(const fs::path& out, const zlv::testing::PublishedBuild& build) {
    for (const auto& [key, bytes] : build.objects) write(out / key, bytes);
}

int usage() {
    std::fputs("usage: zlv_demo_content --out DIR --game PATH [--old-build NAME] [--new-build NAME] [--scale N]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path out, game;
    std::string old_build = "1.0.0", new_build = "1.1.0";
    std::size_t scale = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--out") out = value;
        else if (arg == "--game") game = value;
        else if (arg == "--old-build") old_build = value;
        else if (arg == "--new-build") new_build = value;
        else if (arg == "--scale") scale = std::strtoul(value.c_str(), nullptr, 10);
        else return usage();
    }
    if (out.empty() || game.empty() || scale == 0 || scale > 64) return usage();

    try {
        const std::string binary = read_all(game);
        const Builds b = files(scale);
        auto spec = [&](const std::string& name, const std::vector<PackFile>& f, std::uint64_t created) {
            zlv::testing::BuildSpec s;
            s.build = name;
            s.files = f;
            s.volume_size = 1 << 20;
            s.binary = binary;
            s.runtime = runtime();
            s.created_unix = created;
            return s;
        };
        const auto older = zlv::testing::make_build(spec(old_build, b.old_files, 1764547200));
        const auto newer = zlv::testing::make_build(spec(new_build, b.new_files, 1765843200));
        publish(out, older);
        publish(out, newer);
        write(out / "latest.json", newer.latest_json);
        std::printf("demo content: builds %s (%zu bytes) and %s (%zu bytes) in %s\n", old_build.c_str(),
                    older.pack.size(), new_build.c_str(), newer.pack.size(), out.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zlv_demo_content: %s\n", e.what());
        return 1;
    }
    return 0;
}
