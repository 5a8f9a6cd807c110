/*
 * Builds a 64-bit little-endian shared-object image in memory for tests. build() lays out the ELF
 * header, then the program header table, then the dynamic entries, then the string table,
 * computing each offset from the one before. string_offset() walks the string table in the same
 * order build() writes it, so the two must stay in step. The put_u* wrappers expose the same
 * little-endian writer for patching fields after build().
 */
#include "testing/elf_maker.hpp"

#include <stdexcept>

namespace zlv::testing {

namespace {
// Writes `v` at `at` as sizeof(T) bytes, low byte first, whatever the host's byte order.
template <class T>
void put(std::string& image, std::size_t at, T v) {
    // Growing the image lets a patch write past the end of a built image instead of indexing out
    // of range.
    if (at + sizeof(T) > image.size()) image.resize(at + sizeof(T), '\0');
    for (std::size_t i = 0; i < sizeof(T); ++i) image[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Sizes of the 64-bit ELF header, of one program header entry and of one dynamic entry.
constexpr std::size_t header_len = 64, phent = 56, dynent = 16;
}  // namespace

void put_u16(std::string& image, std::size_t at, std::uint16_t v) { put(image, at, v); }
void put_u32(std::string& image, std::size_t at, std::uint32_t v) { put(image, at, v); }
void put_u64(std::string& image, std::size_t at, std::uint64_t v) { put(image, at, v); }

std::uint64_t ElfMaker::string_offset(std::string_view s) const {
    // Offsets follow build()'s layout: a leading NUL, then each needed name and then each further
    // string, each followed by a NUL. For example, with needed {"a.so"} and strings {"x"}, "a.so"
    // is at 1 and "x" is at 6. A name listed twice gets the offset of its first copy.
    std::uint64_t at = 1;  // the table starts with an empty string
    for (const auto* list : {&needed, &strings}) {
        for (const auto& n : *list) {
            if (n == s) return at;
            at += n.size() + 1;
        }
    }
    throw std::invalid_argument("no such string in the table");
}

std::string ElfMaker::build() const {
    std::string table(1, '\0');
    for (const auto* list : {&needed, &strings})
        for (const auto& n : *list) table += n + '\0';

    std::vector<ElfDyn> dyn;
    // Each needed name becomes a DT_NEEDED entry that points at its offset in the table.
    for (const auto& n : needed) dyn.push_back({1, string_offset(n)});
    dyn.insert(dyn.end(), extra.begin(), extra.end());
    // The DT_STRTAB slot's position is kept because its address depends on offsets that are only
    // known once every entry is counted.
    const std::size_t strtab_index = dyn.size();
    if (strtab) dyn.push_back({5, 0});  // filled below
    if (strsz) dyn.push_back({10, table.size()});
    dyn.insert(dyn.end(), after_strtab.begin(), after_strtab.end());
    // The terminating DT_NULL; anything in after_end is written after it.
    dyn.push_back({0, 0});
    dyn.insert(dyn.end(), after_end.begin(), after_end.end());

    // The PT_PHDR entry is always present; the PT_LOAD and PT_DYNAMIC entries are optional.
    const std::size_t phnum = 1 + (load ? 1 : 0) + (dynamic ? 1 : 0);
    const std::size_t dyn_off = header_len + phnum * phent;
    const std::size_t str_off = dyn_off + dyn.size() * dynent;
    const std::size_t total = str_off + table.size();
    // With the defaults (no strings), the table is 1 byte and there are 3 dynamic entries. That
    // gives dyn_off 64 + 3*56 = 232 and str_off 232 + 48 = 280, so DT_STRTAB is 0x400000 + 280 =
    // 0x400118. This matches what the PT_LOAD mapping (file offset 0 at `base`) places there.
    if (strtab) dyn[strtab_index].value = strtab_addr ? *strtab_addr : base + str_off;

    std::string image(total, '\0');
    image[0] = 0x7F;
    image[1] = 'E';
    image[2] = 'L';
    image[3] = 'F';
    // Class 2 and data 1 make the image 64-bit and little-endian; byte 6 is the identification
    // version.
    image[elf_class_at] = 2;
    image[elf_data_at] = 1;
    image[6] = 1;
    put<std::uint16_t>(image, 16, 3);   // shared object
    put<std::uint16_t>(image, 18, 62);  // x86-64
    put<std::uint32_t>(image, 20, 1);
    put<std::uint64_t>(image, elf_phoff_at, header_len);
    put<std::uint16_t>(image, 52, header_len);
    put<std::uint16_t>(image, elf_phentsize_at, phent);
    put<std::uint16_t>(image, elf_phnum_at, static_cast<std::uint16_t>(phnum));

    std::size_t ph = header_len;
    // Writes one program header at `ph` and advances to the next. The flags are fixed at 4 and the
    // alignment at 8. The virtual and physical addresses are the same, and so are the file and
    // memory sizes.
    const auto segment = [&](std::uint32_t type, std::uint64_t off, std::uint64_t addr, std::uint64_t size) {
        put<std::uint32_t>(image, ph, type);
        put<std::uint32_t>(image, ph + 4, 4);
        put<std::uint64_t>(image, ph + 8, off);
        put<std::uint64_t>(image, ph + 16, addr);
        put<std::uint64_t>(image, ph + 24, addr);
        put<std::uint64_t>(image, ph + 32, size);
        put<std::uint64_t>(image, ph + 40, size);
        put<std::uint64_t>(image, ph + 48, 8);
        ph += phent;
    };
    segment(6, header_len, base + header_len, phnum * phent);  // PT_PHDR: skipped by readers
    if (load) segment(1, 0, base, total);
    if (dynamic) segment(2, dyn_off, base + dyn_off, dyn.size() * dynent);

    for (std::size_t i = 0; i < dyn.size(); ++i) {
        put<std::uint64_t>(image, dyn_off + i * dynent, dyn[i].tag);
        put<std::uint64_t>(image, dyn_off + i * dynent + 8, dyn[i].value);
    }
    // The image is sized to end exactly where the table does, so this copy fills its tail and
    // never grows it.
    image.replace(str_off, table.size(), table);
    return image;
}

}  // namespace zlv::testing
