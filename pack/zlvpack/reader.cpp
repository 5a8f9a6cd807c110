#include "zlvpack/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <zstd.h>

#include "common/quoted.hpp"

namespace zlvpack {
namespace {

// A string of `len` bytes whose contents `fill` writes; the bytes are not zeroed first,
// so a large buffer costs nothing until it is written. A length that cannot be
// allocated is an out-of-memory I/O error instead of an exception.
template <class Fill>
PackResult<std::string> make_buffer(std::uint64_t len, Fill&& fill) {
    std::string out;
    try {
        if (len > out.max_size()) throw std::length_error("too long");
        std::optional<PackError> failed;
        const auto n = static_cast<std::size_t>(len);
        // GCC 12 hands the callback the allocated capacity rather than `n`; use `n` itself.
        out.resize_and_overwrite(n, [&](char* p, std::size_t) -> std::size_t {
            auto r = fill(p, n);
            if (!r) {
                failed = std::move(r.error());
                return 0;
            }
            return *r;
        });
        if (failed) return std::unexpected(std::move(*failed));
    } catch (const std::bad_alloc&) {
        return std::unexpected(PackError::from_io(zlv::IoError::from_errno(ENOMEM)));
    } catch (const std::length_error&) {
        return std::unexpected(PackError::from_io(zlv::IoError::from_errno(ENOMEM)));
    }
    return out;
}

PackResult<std::string> read_range(const zlv::File& file, std::uint64_t offset, std::uint64_t len) {
    return make_buffer(len, [&](char* p, std::size_t n) -> PackResult<std::size_t> {
        auto r = file.read_exact_at(std::span(reinterpret_cast<std::byte*>(p), n), offset);
        if (!r) return std::unexpected(PackError::from_io(r.error()));
        return n;
    });
}

// Whether `a + b` fits in 64 bits; the sum goes to `sum`.
bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// An upper bound of what `stored_len` bytes of zstd data can decode to: every block costs
// at least its 3-byte header and yields at most ZSTD_BLOCKSIZE_MAX bytes. Capping the
// output buffer there keeps a hostile raw_len from reserving memory the data could never
// fill, without changing any outcome: such data cannot reach raw_len anyway.
std::uint64_t zstd_output_bound(std::uint64_t stored_len) {
    std::uint64_t blocks = stored_len / 3 + 1, bound = 0;
    if (__builtin_mul_overflow(blocks, std::uint64_t{ZSTD_BLOCKSIZE_MAX}, &bound)) return UINT64_MAX;
    return bound;
}

}  // namespace

PackResult<PackReader> PackReader::open(const std::filesystem::path& path) {
    auto file = zlv::File::open_read(path);
    if (!file) return std::unexpected(PackError::from_io(file.error()));

    std::string head(HEADER_LEN, '\0');
    if (auto r = file->read_exact_at(std::as_writable_bytes(std::span(head.data(), head.size())), 0); !r)
        return std::unexpected(PackError::from_io(r.error()));
    auto header = Header::parse(head);
    if (!header) return std::unexpected(header.error());

    auto file_len = file->len();
    if (!file_len) return std::unexpected(PackError::from_io(file_len.error()));
    if (*file_len != header->pack_len)
        return std::unexpected(PackError::corrupt(fmt::format(
            "file is {} bytes, header says {} \u2014 truncated or overwritten", *file_len, header->pack_len)));

    std::uint64_t index_end = 0;
    if (!add_ok(header->index_offset, header->index_len, index_end) || index_end > header->pack_len ||
        header->index_len > MAX_INDEX_LEN)
        return std::unexpected(PackError::corrupt("index range outside the file"));

    auto index = read_range(*file, header->index_offset, header->index_len);
    if (!index) return std::unexpected(index.error());
    if (zlv::blake3(*index) != header->index_blake3)
        return std::unexpected(PackError::corrupt("index hash mismatch"));

    auto entries = decode_index(*index);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
        std::uint64_t end = 0;
        if (!add_ok(e.offset, e.stored_len, end) || e.offset < HEADER_LEN || end > header->pack_len)
            return std::unexpected(PackError::corrupt(fmt::format("entry {} outside the file", zlv::quoted(e.path))));
    }
    return PackReader(std::move(*file), *header, std::move(*entries));
}

PackResult<std::string> PackReader::read_stored(const Entry& entry) const {
    return read_range(file_, entry.offset, entry.stored_len);
}

PackResult<std::optional<std::string>> PackReader::read(std::string_view path) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                               [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
    if (it == entries_.end() || it->path != path) return std::optional<std::string>{};
    const Entry& e = *it;

    auto stored = read_stored(e);
    if (!stored) return std::unexpected(stored.error());

    switch (e.flags) {
        case FLAG_STORED:
            if (e.stored_len != e.raw_len)
                return std::unexpected(PackError::corrupt(fmt::format(
                    "{}: stored {} != raw {} on an uncompressed entry", zlv::quoted(e.path), e.stored_len, e.raw_len)));
            return std::optional<std::string>(std::move(*stored));
        case FLAG_ZSTD: {
            const std::uint64_t capacity = std::min(e.raw_len, zstd_output_bound(e.stored_len));
            auto content = make_buffer(capacity, [&](char* p, std::size_t n) -> PackResult<std::size_t> {
                std::size_t got = ZSTD_decompress(p, n, stored->data(), stored->size());
                if (ZSTD_isError(got))
                    return std::unexpected(PackError::corrupt(
                        fmt::format("{}: zstd: {}", zlv::quoted(e.path), ZSTD_getErrorName(got))));
                return got;
            });
            if (!content) return std::unexpected(content.error());
            if (content->size() != e.raw_len)
                return std::unexpected(PackError::corrupt(fmt::format(
                    "{}: decompressed to {} bytes, index says {}", zlv::quoted(e.path), content->size(), e.raw_len)));
            return std::optional<std::string>(std::move(*content));
        }
        default:
            return std::unexpected(PackError::unsupported(
                fmt::format("{} has unknown flags {}", zlv::quoted(e.path), static_cast<unsigned>(e.flags))));
    }
}

std::span<const Entry> PackReader::entries_under(std::string_view prefix) const {
    auto first = std::lower_bound(entries_.begin(), entries_.end(), prefix,
                                  [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
    // Within [first, end) the paths that begin with the prefix come first, then none do.
    auto last = std::partition_point(first, entries_.end(),
                                     [&](const Entry& e) { return std::string_view(e.path).starts_with(prefix); });
    return {first, last};
}

}  // namespace zlvpack
