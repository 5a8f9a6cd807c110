#pragma once
// Builds published game builds from small tables of files, with the project's own pack
// encoder: the pack as the synchronisation writes it, its volumes, the manifest, and the
// optional game executable and runtime bundle, as the object keys a content server serves.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zlvpack/format.hpp"
#include "zlvpack/manifest.hpp"

namespace zlv::testing {

// One file of a pack: its path, its content, and whether it is stored zstd-compressed.
struct PackFile {
    std::string path;
    std::string bytes;
    bool compressed = false;
};

struct MadePack {
    std::string bytes;                                     // the whole pack file
    std::vector<zlvpack::Entry> entries;                   // index order
    std::vector<zlvpack::ManifestEntry> manifest_entries;  // the same, as the manifest lists them
};

// The pack as the synchronisation writes it: entries sorted by path, their stored bytes
// contiguous from byte 64 in that order, the index right after the last one. The paths
// must obey the entry path rules and be distinct.
MadePack make_pack(std::vector<PackFile> files);

// A pack file around entries placed by hand (for damaged-pack tests): the header with its
// lengths and index hash computed, then `data` from byte 64 on, then the index of
// `entries` exactly as given.
std::string assemble_pack(std::span<const zlvpack::Entry> entries, std::string_view data);

// An index entry as a manifest lists it (hash as lowercase hex).
zlvpack::ManifestEntry manifest_entry(const zlvpack::Entry& e);

std::string zstd_compress(std::string_view data, int level = 3);
std::string hex_blake3(std::string_view data);

struct BuildSpec {
    std::string build = "b1";
    std::vector<PackFile> files;
    std::uint64_t volume_size = 1 << 20;
    // The game executable, published zstd-compressed for `platform` when given.
    std::optional<std::string> binary;
    std::string exec = "zelvane";
    // The runtime bundle's files, published as a pack for `platform` when given.
    std::optional<std::vector<PackFile>> runtime;
    std::string platform = "linux-x86_64";
    std::uint32_t manifest_version = zlvpack::MANIFEST_VERSION;
    std::uint64_t created_unix = 1700000000;
    // Changes the index of the pack (or of the runtime bundle) after the files were laid
    // out, for builds whose hashes are all right but whose index is not sound: the pack is
    // reassembled around the same data and the manifest lists the changed entries.
    std::function<void(std::vector<zlvpack::Entry>&)> edit_index;
    std::function<void(std::vector<zlvpack::Entry>&)> edit_runtime_index;
};

struct PublishedBuild {
    zlvpack::Manifest manifest;
    std::string manifest_key;   // "builds/<build>/manifest.json"
    std::string manifest_json;  // the manifest's text as published
    std::string latest_json;    // a "latest.json" naming this build
    std::string pack;           // the whole pack, as a sync must rebuild it
    std::string runtime_pack;   // the runtime bundle object; empty without one
    // Every object of the build by key: the volumes ("builds/<build>/pack.000", ...), the
    // compressed executable, the runtime bundle and the manifest; not "latest.json".
    std::map<std::string, std::string> objects;
};

PublishedBuild make_build(const BuildSpec& spec);

}  // namespace zlv::testing
