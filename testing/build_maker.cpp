/*
 * Builds test packs and whole published builds in memory. make_pack sorts the files, lays their
 * stored bytes one after another behind the header, and builds index and manifest entries;
 * assemble_pack then wraps data and index with a header. make_build optionally rewrites the index,
 * slices the pack into volumes, adds a compressed binary and a runtime pack, and emits manifest
 * and latest JSON. `objects` maps every storage key under builds/<build>/ to its bytes.
 */
#include "testing/build_maker.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <zstd.h>

#include "common/hash.hpp"

namespace zlv::testing {

std::string zstd_compress(std::string_view data, int level) {
    // Sizing the buffer to ZSTD_compressBound lets a single ZSTD_compress call always fit; the
    // string is then trimmed to the real length.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::string hex_blake3(std::string_view data) { return zlv::to_hex(zlv::blake3(data)); }

zlvpack::ManifestEntry manifest_entry(const zlvpack::Entry& e) {
    // The hash is stored as hex text, as the manifest holds it.
    return {e.path, e.offset, e.stored_len, e.raw_len, e.flags, zlv::to_hex(e.blake3)};
}

std::string assemble_pack(std::span<const zlvpack::Entry> entries, std::string_view data) {
    const std::string index = zlvpack::encode_index(entries);
    zlvpack::Header h;
    h.index_offset = zlvpack::HEADER_LEN + data.size();
    h.index_len = index.size();
    h.pack_len = h.index_offset + h.index_len;
    h.index_blake3 = zlv::blake3(index);
    std::string out = h.encode();
    out.append(data);
    out.append(index);
    return out;
}

MadePack make_pack(std::vector<PackFile> files) {
    // Sorts by std::string byte order because the reader rejects an unsorted index; duplicate
    // paths are kept.
    std::sort(files.begin(), files.end(), [](const PackFile& a, const PackFile& b) { return a.path < b.path; });
    MadePack pack;
    std::string data;
    for (const auto& f : files) {
        if (auto ok = zlvpack::check_path(f.path); !ok) throw std::invalid_argument(ok.error().display());
        const std::string stored = f.compressed ? zstd_compress(f.bytes) : f.bytes;
        zlvpack::Entry e;
        e.path = f.path;
        // Offsets run consecutively: the first file at HEADER_LEN, each next one right after the
        // previous stored bytes.
        e.offset = zlvpack::HEADER_LEN + data.size();
        e.stored_len = stored.size();
        e.raw_len = f.bytes.size();
        e.flags = f.compressed ? zlvpack::FLAG_ZSTD : zlvpack::FLAG_STORED;
        // The hash covers the stored bytes (compressed when `compressed` is set), while raw_len
        // keeps the uncompressed size.
        e.blake3 = zlv::blake3(stored);
        data += stored;
        pack.manifest_entries.push_back(manifest_entry(e));
        pack.entries.push_back(std::move(e));
    }
    pack.bytes = assemble_pack(pack.entries, data);
    return pack;
}

namespace {

// The pack reassembled around its own data with the index `edit` made of it.
void reindex(MadePack& pack, const std::function<void(std::vector<zlvpack::Entry>&)>& edit) {
    // An empty edit leaves the pack as make_pack built it.
    if (!edit) return;
    const auto header = zlvpack::Header::parse(pack.bytes);
    if (!header) throw std::logic_error(header.error().display());
    // The data span is everything between the header and the index, taken from the parsed header.
    const std::string data = pack.bytes.substr(zlvpack::HEADER_LEN, header->index_offset - zlvpack::HEADER_LEN);
    edit(pack.entries);
    // The data bytes stay as they were, so an edit that changes offsets or lengths makes entries
    // point at other bytes; the manifest is rebuilt to match the edited index.
    pack.bytes = assemble_pack(pack.entries, data);
    pack.manifest_entries.clear();
    for (const auto& e : pack.entries) pack.manifest_entries.push_back(manifest_entry(e));
}

}  // namespace

PublishedBuild make_build(const BuildSpec& spec) {
    // A zero size would leave `off` unchanged in the volume loop below, which would then never
    // end.
    if (spec.volume_size == 0) throw std::invalid_argument("volume_size must be positive");
    PublishedBuild out;
    const std::string base = "builds/" + spec.build + "/";
    MadePack pack = make_pack(spec.files);
    reindex(pack, spec.edit_index);

    zlvpack::Manifest& m = out.manifest;
    m.manifest_version = spec.manifest_version;
    m.build = spec.build;
    m.created_unix = spec.created_unix;
    m.formats = {zlvpack::PACK_FORMAT_VERSION, 1, 1};
    m.pack.len = pack.bytes.size();
    m.pack.blake3 = hex_blake3(pack.bytes);
    m.pack.volume_size = spec.volume_size;
    // For example, a 250-byte pack with volume_size 100 gives pack.000 at 0 (100 bytes), pack.001
    // at 100 (100 bytes) and pack.002 at 200 (50 bytes); substr shortens the last slice.
    for (std::uint64_t off = 0, i = 0; off < pack.bytes.size(); off += spec.volume_size, ++i) {
        std::string slice = pack.bytes.substr(off, spec.volume_size);
        std::string key = fmt::format("{}pack.{:03}", base, i);
        m.pack.volumes.push_back({key, off, slice.size(), hex_blake3(slice)});
        out.objects[key] = std::move(slice);
    }
    m.entries = std::move(pack.manifest_entries);

    if (spec.binary) {
        // The binary is stored zstd-compressed, and the manifest keeps hashes of both the stored
        // and the raw bytes.
        std::string stored = zstd_compress(*spec.binary);
        std::string key = fmt::format("{}{}/{}.zst", base, spec.platform, spec.exec);
        m.binaries[spec.platform] = {key,
                                     stored.size(),
                                     spec.binary->size(),
                                     hex_blake3(stored),
                                     hex_blake3(*spec.binary),
                                     spec.exec};
        out.objects[key] = std::move(stored);
    }
    if (spec.runtime) {
        // The runtime bundle is a separate pack with its own file list and optional index edit,
        // and it is also returned raw as runtime_pack.
        MadePack bundle = make_pack(*spec.runtime);
        reindex(bundle, spec.edit_runtime_index);
        std::string key = fmt::format("{}{}/cef.zlvp", base, spec.platform);
        m.cef[spec.platform] = {key, bundle.bytes.size(), hex_blake3(bundle.bytes),
                                std::move(bundle.manifest_entries)};
        out.runtime_pack = bundle.bytes;
        out.objects[key] = std::move(bundle.bytes);
    }

    // pack.bytes is moved only now, after the volumes and hash have been taken from it.
    out.pack = std::move(pack.bytes);
    out.manifest_key = base + "manifest.json";
    out.manifest_json = m.to_json();
    out.objects[out.manifest_key] = out.manifest_json;
    // latest.json names the build and the key of its manifest.
    zlv::json::Value latest = zlv::json::Value::object();
    latest["build"] = spec.build;
    latest["manifest"] = out.manifest_key;
    out.latest_json = latest.dump();
    return out;
}

}  // namespace zlv::testing
