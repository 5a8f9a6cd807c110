/*
 * Encodes and decodes the pack's 64-byte header and its index as little-endian byte strings, and
 * enforces the entry path rules. Header::parse and decode_index reject input that is too short,
 * has the wrong magic or version, breaks a path rule, is out of order or leaves trailing bytes.
 * The encoders write the same layout back and check nothing. decode_index runs check_path on every
 * path, so a decoded index holds only valid paths in strictly ascending order, which lets readers
 * binary-search it.
 */
#include "zlvpack/format.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/quoted.hpp"
#include "common/utf8.hpp"

namespace zlvpack {
namespace {

// The fixed part of an index entry after the path: offset, stored_len, raw_len, flags, blake3.
constexpr std::size_t ENTRY_FIXED_LEN = 8 + 8 + 8 + 1 + 32;
// The smallest possible entry: path length, a one-byte path and the fixed part.
constexpr std::size_t MIN_ENTRY_LEN = 2 + 1 + ENTRY_FIXED_LEN;

// Builds a T from sizeof(T) bytes, least significant first; the caller must make sure that many
// bytes are readable. For example, the bytes 01 02 read as uint16_t give 0x0201. Casting through
// unsigned char stops a byte of 0x80 or more from sign-extending into the high bits.
template <class T>
T load_le(const char* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i));
    return v;
}

// Appends the value low byte first, the inverse of load_le; uint16_t 0x0201 appends 01 and then
// 02.
template <class T>
void store_le(std::string& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// The message fallback after the switch covers a kind value outside the three enumerators.
std::string PackError::display() const {
    switch (kind) {
        case Kind::Io: return fmt::format("pack i/o: {}", io.display());
        case Kind::Corrupt: return fmt::format("pack corrupt: {}", message);
        case Kind::Unsupported: return fmt::format("pack unsupported: {}", message);
    }
    return message;
}

// Fixed offsets: magic at 0, version at 4, reserved at 6, index_offset at 8, index_len at 16,
// pack_len at 24 and the digest at 32 to 63. Bytes past HEADER_LEN are ignored.
PackResult<Header> Header::parse(std::string_view bytes) {
    if (bytes.size() < HEADER_LEN)
        return std::unexpected(PackError::corrupt(fmt::format("{} bytes is shorter than the header", bytes.size())));
    const char* p = bytes.data();
    std::array<std::uint8_t, 4> magic{};
    std::memcpy(magic.data(), p, 4);
    if (magic != PACK_MAGIC)
        return std::unexpected(PackError::corrupt(
            fmt::format("bad magic {}, expected {}", zlv::byte_list(magic), zlv::byte_list(PACK_MAGIC))));
    Header h;
    h.version = load_le<std::uint16_t>(p + 4);
    // The version is checked before any later field is read, and a mismatch is Unsupported rather
    // than Corrupt, so a caller can tell a different format apart from damaged bytes.
    if (h.version != PACK_FORMAT_VERSION)
        return std::unexpected(PackError::unsupported(
            fmt::format("pack format {}, this build reads {}", h.version, PACK_FORMAT_VERSION)));
    h.reserved = load_le<std::uint16_t>(p + 6);
    h.index_offset = load_le<std::uint64_t>(p + 8);
    h.index_len = load_le<std::uint64_t>(p + 16);
    h.pack_len = load_le<std::uint64_t>(p + 24);
    std::memcpy(h.index_blake3.data(), p + 32, 32);
    return h;
}

// Writes the fields in the order parse reads them, so parse(encode()) returns an equal header when
// version is PACK_FORMAT_VERSION.
std::string Header::encode() const {
    std::string out;
    out.reserve(HEADER_LEN);
    out.append(reinterpret_cast<const char*>(PACK_MAGIC.data()), PACK_MAGIC.size());
    store_le(out, version);
    store_le(out, reserved);
    store_le(out, index_offset);
    store_le(out, index_len);
    store_le(out, pack_len);
    out.append(reinterpret_cast<const char*>(index_blake3.data()), index_blake3.size());
    return out;
}

PackResult<void> check_path(std::string_view path) {
    if (path.empty() || path.size() > MAX_PATH_LEN)
        return std::unexpected(PackError::corrupt(fmt::format("entry path length {} out of range", path.size())));
    // A NUL would cut the path short in every file call that takes a C string.
    if (path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return std::unexpected(
            PackError::corrupt(fmt::format("entry path {} is not relative-with-slashes", zlv::quoted(path))));
    // Splits on '/' and tests each component. Leading and trailing slashes were refused above, so
    // an empty part can only come from a doubled slash: "a//b" fails on the empty middle part, and
    // "a/./b" fails on ".".
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return std::unexpected(
                PackError::corrupt(fmt::format("entry path {} has a dot or empty component", zlv::quoted(path))));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

// The layout is a u32 count, then for each entry a u16 path length, the path bytes and the 57
// fixed bytes. pos never exceeds bytes.size(), so each "size - pos" check cannot underflow.
PackResult<std::vector<Entry>> decode_index(std::string_view bytes) {
    auto truncated = [] { return std::unexpected(PackError::corrupt("index truncated")); };
    if (bytes.size() < 4) return truncated();
    const std::uint32_t count = load_le<std::uint32_t>(bytes.data());
    std::size_t pos = 4;
    std::vector<Entry> entries;
    // The count is untrusted: never reserve more than the remaining bytes could hold.
    entries.reserve(std::min<std::size_t>(count, (bytes.size() - pos) / MIN_ENTRY_LEN));
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - pos < 2) return truncated();
        const std::size_t path_len = load_le<std::uint16_t>(bytes.data() + pos);
        pos += 2;
        if (bytes.size() - pos < path_len) return truncated();
        std::string_view path = bytes.substr(pos, path_len);
        pos += path_len;
        if (!zlv::utf8::valid(path)) return std::unexpected(PackError::corrupt("entry path is not UTF-8"));
        if (auto ok = check_path(path); !ok) return std::unexpected(ok.error());
        if (bytes.size() - pos < ENTRY_FIXED_LEN) return truncated();
        Entry e;
        e.path = std::string(path);
        const char* p = bytes.data() + pos;
        e.offset = load_le<std::uint64_t>(p);
        e.stored_len = load_le<std::uint64_t>(p + 8);
        e.raw_len = load_le<std::uint64_t>(p + 16);
        e.flags = static_cast<std::uint8_t>(p[24]);
        std::memcpy(e.blake3.data(), p + 25, 32);
        pos += ENTRY_FIXED_LEN;
        // The comparison is strict, so an equal path is refused as well as a descending one, and
        // the result holds no duplicates.
        if (!entries.empty() && !(entries.back().path < e.path))
            return std::unexpected(PackError::corrupt(fmt::format(
                "index not sorted: {} then {}", zlv::quoted(entries.back().path), zlv::quoted(e.path))));
        entries.push_back(std::move(e));
    }
    // The index has to be consumed exactly: a count that is too small leaves bytes behind and
    // fails here.
    if (pos != bytes.size())
        return std::unexpected(PackError::corrupt(fmt::format("{} trailing bytes after the index", bytes.size() - pos)));
    return entries;
}

// Writes the same layout decode_index reads. Here, as on disk, flags comes before the digest.
std::string encode_index(std::span<const Entry> entries) {
    std::string out;
    // 96 bytes per entry is only a sizing guess; longer paths just grow the string.
    out.reserve(4 + entries.size() * 96);
    store_le(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        store_le(out, static_cast<std::uint16_t>(e.path.size()));
        out.append(e.path);
        store_le(out, e.offset);
        store_le(out, e.stored_len);
        store_le(out, e.raw_len);
        out.push_back(static_cast<char>(e.flags));
        out.append(reinterpret_cast<const char*>(e.blake3.data()), e.blake3.size());
    }
    return out;
}

}  // namespace zlvpack
