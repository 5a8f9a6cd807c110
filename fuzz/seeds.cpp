// Seed inputs for each target, made by the project's own fixtures (the build maker, the ELF
// maker, the settings renderer), so a replay starts from realistic documents and files.
#include "fuzz/seeds.hpp"

#include "core/settings.hpp"
#include "testing/build_maker.hpp"
#include "testing/elf_maker.hpp"
#include "zlvpack/format.hpp"

namespace zlv_fuzz {
namespace {

using zlv::testing::BuildSpec;
using zlv::testing::PackFile;

// Two builds. The full one has a volume size of 256, which is smaller than its 300-byte and
// 700-byte files. Two of its files and one runtime file set the third field. The other build keeps
// only its name.
std::vector<zlv::testing::PublishedBuild> builds() {
    BuildSpec full;
    full.build = "2024.05.1";
    full.volume_size = 256;
    full.files = {{"assets/ui/a.txt", "alpha"},
                  {"assets/ui/b.txt", std::string(300, 'b'), true},
                  {"data/world.bin", std::string(700, 'w')},
                  {"scripts/init.lua", "print('hi')", true}};
    full.binary = "#!/bin/sh\necho game\n";
    full.runtime = std::vector<PackFile>{{"libcef.so", std::string(200, 'c'), true}, {"locales/en-US.pak", "english"}};
    BuildSpec empty;
    empty.build = "empty";
    return {zlv::testing::make_build(full), zlv::testing::make_build(empty)};
}

// A pack as the structured input of the pack target: an odd first byte, the data region's
// length, the region, the index.
std::string structured(const std::string& pack) {
    // The header's index_offset marks where the data region ends and the index begins.
    const auto header = zlvpack::Header::parse(pack);
    // The region's length goes out in two little-endian bytes, so a 936-byte region is written as
    // 0xA8 and then 0x03.
    const std::size_t region = header->index_offset - zlvpack::HEADER_LEN;
    // An odd first byte makes the pack target rebuild the header itself.
    std::string out(1, '\x01');
    out.push_back(static_cast<char>(region & 0xff));
    out.push_back(static_cast<char>((region >> 8) & 0xff));
    // This appends everything after the header, which is the data region followed by the index.
    out.append(pack.substr(zlvpack::HEADER_LEN));
    return out;
}

}  // namespace

// An unknown target name gives an empty list, so a replay then runs only the corpus files.
std::vector<std::string> seeds(std::string_view target) {
    std::vector<std::string> out;
    if (target == "json" || target == "manifest") {
        for (const auto& b : builds()) {
            out.push_back(b.manifest_json);
            // latest_json is offered only to the JSON reader, because the manifest target parses
            // every input as a manifest.
            if (target == "json") out.push_back(b.latest_json);
        }
        if (target == "json") {
            // This covers every JSON value kind, including a negative number, an exponent, escapes
            // and a surrogate pair.
            out.push_back(R"({"a":[1,-2,3.5e10,true,false,null],"b":{"c":"\u00e9\ud83d\ude00\n"}})");
            out.push_back(R"(["positional",[0,2,1],{"max_gap":131072}])");
        }
    } else if (target == "pack") {
        for (const auto& b : builds()) {
            // A leading NUL is an even first byte, which selects whole-pack mode; the target
            // strips that byte before opening.
            out.push_back(std::string(1, '\0') + b.pack);
            out.push_back(structured(b.pack));
            // A build whose runtime pack is empty adds no third seed.
            if (!b.runtime_pack.empty()) out.push_back(structured(b.runtime_pack));
        }
    } else if (target == "settings") {
        using zelv_launcher_core::Profile;
        out.push_back(zelv_launcher_core::settings::render(
                Profile{"High", {{"r_quality", "high"}, {"name", "two words"}}, {{"F1", "toggle console"}}, {"exec autoexec"}}));
        // This exercises a profile comment line, a "//" comment, a quoted bind, unbind, and runs
        // of spaces around a set.
        out.push_back("# profile: Low\n// a comment\nset fov 90\nbind mouse1 \"+attack\"\nunbind x\n  set   spaced   value  \n");
    } else if (target == "elf") {
        zlv::testing::ElfMaker plain;
        plain.needed = {"libc.so.6", "libcef.so"};
        out.push_back(plain.build());
        zlv::testing::ElfMaker no_dynamic;
        no_dynamic.dynamic = false;
        out.push_back(no_dynamic.build());
        zlv::testing::ElfMaker odd;
        odd.needed = {"libm.so.6"};
        // A third ELF that sets one needed library and an explicit string table address.
        odd.strtab_addr = 0x1000;
        out.push_back(odd.build());
    }
    return out;
}

}  // namespace zlv_fuzz
