#pragma once
// The pack file format: a 64-byte header, the entries' stored bytes, and an index that
// lists every entry. All integers are little-endian; fields follow one another without
// gaps or alignment. Everything here is a pure function over byte buffers.
//
// Byte buffers are std::string (input as std::string_view): they can be grown without
// zero-filling (resize_and_overwrite), which matters for large entries, and they hand
// straight to the file and HTTP layers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.hpp"
#include "common/io.hpp"

namespace zlvpack {

inline constexpr std::array<std::uint8_t, 4> PACK_MAGIC{0x5A, 0x4C, 0x56, 0x50};  // "ZLVP"
inline constexpr std::size_t HEADER_LEN = 64;
inline constexpr std::uint16_t PACK_FORMAT_VERSION = 1;
inline constexpr std::size_t MAX_PATH_LEN = 1024;

// The error of the pack format and the pack reader.
struct PackError {
    enum class Kind : std::uint8_t { Io, Corrupt, Unsupported };

    Kind kind = Kind::Corrupt;
    zlv::IoError io;      // Kind::Io only
    std::string message;  // Kind::Corrupt and Kind::Unsupported

    static PackError from_io(zlv::IoError e) { return PackError{Kind::Io, std::move(e), {}}; }
    static PackError corrupt(std::string m) { return PackError{Kind::Corrupt, {}, std::move(m)}; }
    static PackError unsupported(std::string m) { return PackError{Kind::Unsupported, {}, std::move(m)}; }

    // "pack i/o: {}", "pack corrupt: {}" or "pack unsupported: {}".
    [[nodiscard]] std::string display() const;
};

template <class T>
using PackResult = std::expected<T, PackError>;

struct Header {
    std::uint16_t version = PACK_FORMAT_VERSION;
    std::uint16_t reserved = 0;
    std::uint64_t index_offset = 0;
    std::uint64_t index_len = 0;
    std::uint64_t pack_len = 0;
    zlv::Digest index_blake3{};

    // Checks the length, the magic and the version, nothing more: the fields' consistency
    // with the file is the reader's business.
    static PackResult<Header> parse(std::string_view bytes);
    // The 64 header bytes; checks nothing.
    [[nodiscard]] std::string encode() const;

    bool operator==(const Header&) const = default;
};

// Storage methods of an entry.
inline constexpr std::uint8_t FLAG_STORED = 0;
inline constexpr std::uint8_t FLAG_ZSTD = 1;

struct Entry {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t stored_len = 0;
    std::uint64_t raw_len = 0;
    zlv::Digest blake3{};  // of the stored bytes, before any decompression
    std::uint8_t flags = FLAG_STORED;

    bool operator==(const Entry&) const = default;
};

// An entry path is 1 to MAX_PATH_LEN bytes, relative, with "/" separators and no
// backslash, NUL, empty, "." or ".." component.
PackResult<void> check_path(std::string_view path);

// The index entries in index order; every fault is PackError::Corrupt.
PackResult<std::vector<Entry>> decode_index(std::string_view bytes);

// The index bytes. Checks nothing: the caller passes valid paths in ascending order.
std::string encode_index(std::span<const Entry> entries);

}  // namespace zlvpack
