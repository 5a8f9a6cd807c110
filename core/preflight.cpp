/*
 * Decides before a launch which shared libraries the game lacks. elf::needed parses just enough of
 * an ELF64 little-endian file to list its DT_NEEDED names: the header, the program headers, the
 * dynamic section and the string table. Each part is read through read_at with a size cap.
 * missing_libraries gathers those names from two fixed files in the install root and drops the
 * ones present in the root or loadable by dlopen. describe_missing then turns what remains into
 * the player's message.
 */
#include "core/preflight.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8.hpp"
#include "core/install.hpp"

namespace zelv_launcher_core::preflight {

namespace elf {

namespace {

constexpr std::size_t header_len = 64;
// Every entry must be at least this long, since the fields read from an entry reach byte 40.
constexpr std::uint16_t min_phentsize = 56;
constexpr std::uint16_t max_phnum = 128;
constexpr std::uint64_t max_dynamic = 65536;
constexpr std::uint64_t max_strtab = 4194304;
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pt_dynamic = 2;
constexpr std::uint64_t dt_null = 0;
constexpr std::uint64_t dt_needed = 1;
constexpr std::uint64_t dt_strtab = 5;
constexpr std::uint64_t dt_strsz = 10;

zlv::IoError invalid_data(const char* what) { return zlv::IoError{EINVAL, false, what}; }

// Builds the value byte by byte, so the result does not depend on host byte order. Each caller
// keeps at + sizeof(T) inside bytes: the header is 64 bytes, entries are at least 56, and the
// dynamic loop checks its bound.
template <class T>
T le(std::span<const std::uint8_t> bytes, std::size_t at) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
    return v;
}

struct Load {
    std::uint64_t addr, size, offset;
};

}  // namespace

zlv::IoResult<std::vector<std::uint8_t>> read_at(const zlv::File& file, std::uint64_t offset, std::size_t count) {
    // The buffer is allocated at the full requested size before any read, which is why callers cap
    // count.
    std::vector<std::uint8_t> buf(count);
    if (auto ok = file.read_exact_at(std::span(buf), offset); !ok) return std::unexpected(ok.error());
    return buf;
}

zlv::IoResult<std::vector<std::string>> needed(const std::filesystem::path& path) {
    auto file = zlv::File::open_read(path);
    if (!file) return std::unexpected(file.error());

    auto header = read_at(*file, 0, header_len);
    if (!header) return std::unexpected(header.error());
    const std::span<const std::uint8_t> h(*header);
    // In the ELF standard, class 2 and data 1 mean 64-bit and little-endian.
    if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::unexpected(invalid_data("not an ELF file"));
    if (h[4] != 2 || h[5] != 1) return std::unexpected(invalid_data("not ELF64 little-endian"));
    // In the ELF64 header, offsets 54, 56 and 32 hold the entry size, the entry count and the file
    // offset of the program header table.
    const auto phentsize = le<std::uint16_t>(h, 54);
    const auto phnum = le<std::uint16_t>(h, 56);
    if (phentsize < min_phentsize || phnum < 1 || phnum > max_phnum)
        return std::unexpected(invalid_data("implausible program header table"));

    auto table = read_at(*file, le<std::uint64_t>(h, 32), std::size_t{phnum} * phentsize);
    if (!table) return std::unexpected(table.error());

    std::vector<Load> loads;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> dynamic;  // offset, size
    for (std::size_t i = 0; i < phnum; ++i) {
        const auto e = std::span<const std::uint8_t>(*table).subspan(i * phentsize, phentsize);
        const auto type = le<std::uint32_t>(e, 0);
        const auto offset = le<std::uint64_t>(e, 8);
        const auto addr = le<std::uint64_t>(e, 16);
        const auto size = le<std::uint64_t>(e, 32);
        // When several PT_DYNAMIC entries occur, the last one wins.
        if (type == pt_load) loads.push_back({addr, size, offset});
        else if (type == pt_dynamic) dynamic = {offset, std::min(size, max_dynamic)};
    }
    // A file without a dynamic section, such as a static executable, needs nothing.
    if (!dynamic) return std::vector<std::string>{};

    auto dyn = read_at(*file, dynamic->first, static_cast<std::size_t>(dynamic->second));
    if (!dyn) return std::unexpected(dyn.error());

    std::vector<std::uint64_t> needed_offsets;
    std::optional<std::uint64_t> strtab;  // file offset
    std::uint64_t strsz = 0;
    // Each entry is an 8-byte tag followed by an 8-byte value. A trailing partial entry is
    // ignored, and DT_NULL ends the scan early.
    for (std::size_t at = 0; at + 16 <= dyn->size(); at += 16) {
        const auto tag = le<std::uint64_t>(*dyn, at);
        const auto value = le<std::uint64_t>(*dyn, at + 8);
        if (tag == dt_null) break;
        if (tag == dt_needed) {
            needed_offsets.push_back(value);
        } else if (tag == dt_strtab) {
            // Addresses are translated through the first loadable segment that covers them.
            strtab.reset();
            for (const auto& l : loads) {
                // Example: a segment at address 0x400000 with file offset 0 and size 0x1000 maps a
                // DT_STRTAB of 0x400300 to file offset 0x300. Writing the test as value - l.addr
                // avoids overflow in addr + size.
                if (l.addr <= value && value - l.addr < l.size) {
                    strtab = value - l.addr + l.offset;
                    break;
                }
            }
        } else if (tag == dt_strsz) {
            // Only the last DT_STRSZ counts. Without one, strsz stays 0 and no offset below is in
            // range.
            strsz = value;
        }
    }
    if (needed_offsets.empty()) return std::vector<std::string>{};
    if (!strtab) return std::unexpected(invalid_data("DT_NEEDED without a mappable DT_STRTAB"));

    auto strings = read_at(*file, *strtab, static_cast<std::size_t>(std::min(strsz, max_strtab)));
    if (!strings) return std::unexpected(strings.error());

    std::vector<std::string> names;
    for (const auto off : needed_offsets) {
        // A name without a terminating NUL runs to the end of the bytes read.
        if (off >= strings->size()) continue;
        const auto begin = strings->begin() + static_cast<std::ptrdiff_t>(off);
        const auto end = std::find(begin, strings->end(), std::uint8_t{0});
        std::string name(begin, end);
        // Empty or non-UTF-8 names are dropped, and the rest of the file is still used.
        if (name.empty() || !zlv::utf8::valid(name)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace elf

bool can_load(std::string_view name) {
    const std::string owned(name);
    // RTLD_LAZY defers symbol binding. The handle is closed at once because only whether the
    // library loads matters.
    void* handle = ::dlopen(owned.c_str(), RTLD_LAZY);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

std::vector<std::string> missing_libraries(const std::filesystem::path& root) {
    std::vector<std::string> names;
    for (const char* file : {"zelvane", "libcef.so"}) {
        // A file that fails to open or parse contributes no names, and its error is discarded.
        if (auto found = elf::needed(root / file)) names.insert(names.end(), found->begin(), found->end());
    }
    // Sorting first lets unique remove names that both files need.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    std::vector<std::string> missing;
    for (auto& name : names) {
        if (!is_plain_file_name(name)) {
            missing.push_back(std::move(name));
            continue;
        }
        struct stat st {};
        // stat follows symbolic links, so a link in the root counts as provided only when its
        // target exists.
        if (::stat((root / name).c_str(), &st) == 0) continue;  // provided by the install, whatever it is
        if (!can_load(name)) missing.push_back(std::move(name));
    }
    return missing;
}

std::optional<std::string> describe_missing(std::span<const std::string> names) {
    // One name gives "a library" and several give "libraries", joined by a comma and a space.
    if (names.empty()) return std::nullopt;
    return fmt::format(
        "this system is missing {} the game needs: {}. They belong to your distribution's desktop packages \u2014 "
        "the embedded browser (CEF) links them. Install the packages that provide them and launch again.",
        names.size() == 1 ? "a library" : "libraries", fmt::join(names, ", "));
}

}  // namespace zelv_launcher_core::preflight
