#pragma once
// Opens a pack file, proves its header and index sound, keeps the index in memory and
// hands out entries. It checks the file's structure, never an entry's digest: callers
// that need that compare it over read_stored themselves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "zlvpack/format.hpp"

namespace zlvpack {

// The longest index a reader accepts (2 GiB).
inline constexpr std::uint64_t MAX_INDEX_LEN = 2147483648ULL;

class PackReader {
public:
    static PackResult<PackReader> open(const std::filesystem::path& path);

    // The content of the entry with exactly this path (decompressed when stored with
    // zstd); std::nullopt when there is none.
    PackResult<std::optional<std::string>> read(std::string_view path) const;
    // The entry's stored bytes as they lie in the file; errors are PackError::Io.
    PackResult<std::string> read_stored(const Entry& entry) const;
    // The run of entries whose paths begin with the prefix, in index order.
    [[nodiscard]] std::span<const Entry> entries_under(std::string_view prefix) const;

    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
    [[nodiscard]] const Header& header() const { return header_; }

private:
    PackReader(zlv::File file, Header header, std::vector<Entry> entries)
        : file_(std::move(file)), header_(header), entries_(std::move(entries)) {}

    zlv::File file_;
    Header header_;
    std::vector<Entry> entries_;
};

}  // namespace zlvpack
