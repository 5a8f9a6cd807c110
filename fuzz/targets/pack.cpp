// The pack index decoder and the pack reader. An input whose first byte is even is a whole
// pack file; one whose first byte is odd is a data region (its length in the next two bytes)
// and an index, around which a pack with a correct header is built, so the reader's entry
// checks and reads are reached without the fuzzer having to forge a BLAKE3 digest.
// Properties: a decoded index re-encodes to the same bytes; the reader opens the built pack
// exactly when the index decodes and every entry lies inside the file; it lists the entries
// decoded; what it reads of a stored entry is its stored bytes, of a compressed one raw_len
// bytes; a run under a prefix holds only paths with that prefix.
#include <string>

#include "common/hash.hpp"
#include "fuzz/check.hpp"
#include "fuzz/memfile.hpp"
#include "zlvpack/format.hpp"
#include "zlvpack/reader.hpp"

namespace {

void check_reader(const zlvpack::PackReader& reader) {
    const auto& entries = reader.entries();
    for (std::size_t i = 0; i < entries.size() && i < 32; ++i) {
        const auto& e = entries[i];
        auto content = reader.read(e.path);
        if (!content) continue;
        FUZZ_CHECK(content->has_value());
        FUZZ_CHECK((*content)->size() == e.raw_len);
        if (e.flags == zlvpack::FLAG_STORED) {
            auto stored = reader.read_stored(e);
            FUZZ_CHECK(stored && *stored == **content);
        }
    }
    if (!entries.empty()) {
        const std::string prefix = entries.front().path.substr(0, 1);
        for (const auto& e : reader.entries_under(prefix)) FUZZ_CHECK(e.path.starts_with(prefix));
        auto absent = reader.read(entries.back().path + "/");
        FUZZ_CHECK(!absent || !absent->has_value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input = zlv_fuzz::as_text(data, size);
    if ((data[0] & 1) == 0) {
        zlv_fuzz::MemFile file(input.substr(1));
        if (!file.ok()) return 0;
        if (auto reader = zlvpack::PackReader::open(file.path())) check_reader(*reader);
        if (auto header = zlvpack::Header::parse(input.substr(1))) FUZZ_CHECK(header->encode() == input.substr(1, 64));
        return 0;
    }
    if (size < 3) return 0;
    std::size_t data_len = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
    std::string_view rest = input.substr(3);
    data_len = std::min(data_len, rest.size());
    const std::string_view region = rest.substr(0, data_len);
    const std::string_view index = rest.substr(data_len);

    auto decoded = zlvpack::decode_index(index);
    if (decoded) FUZZ_CHECK(zlvpack::encode_index(*decoded) == index);

    zlvpack::Header h;
    h.index_offset = zlvpack::HEADER_LEN + region.size();
    h.index_len = index.size();
    h.pack_len = h.index_offset + h.index_len;
    h.index_blake3 = zlv::blake3(index);
    std::string pack = h.encode();
    pack.append(region);
    pack.append(index);
    zlv_fuzz::MemFile file(pack);
    if (!file.ok()) return 0;
    auto reader = zlvpack::PackReader::open(file.path());
    bool inside = decoded.has_value();
    if (decoded) {
        for (const auto& e : *decoded) {
            inside = inside && e.offset >= zlvpack::HEADER_LEN && e.offset <= h.pack_len &&
                     e.stored_len <= h.pack_len - e.offset;
        }
    }
    FUZZ_CHECK(reader.has_value() == inside);
    if (!reader) return 0;
    FUZZ_CHECK(reader->entries() == *decoded);
    check_reader(*reader);
    return 0;
}
