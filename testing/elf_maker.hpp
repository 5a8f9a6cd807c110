#pragma once
// Small 64-bit little-endian ELF images for the shared-library preflight: a header, a program
// header table (a PT_PHDR, a PT_LOAD mapping the whole image at `base`, a PT_DYNAMIC), the
// dynamic section and its string table. Each part can be left out or overridden to make an
// image hostile; single fields can be patched afterwards with put_u16/put_u32/put_u64.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::testing {

struct ElfDyn {
    std::uint64_t tag;
    std::uint64_t value;
};

struct ElfMaker {
    std::vector<std::string> needed;         // DT_NEEDED names, in order (also put in the string table)
    std::vector<std::string> strings;        // further strings in the string table, after the needed names
    std::vector<ElfDyn> extra;               // entries after the needed ones, before DT_STRTAB/DT_STRSZ
    std::vector<ElfDyn> after_strtab;        // entries after DT_STRTAB/DT_STRSZ, before DT_NULL
    std::vector<ElfDyn> after_end;           // entries after DT_NULL
    bool dynamic = true;                     // a PT_DYNAMIC segment
    bool load = true;                        // the PT_LOAD segment mapping the image
    bool strtab = true;                      // a DT_STRTAB entry
    bool strsz = true;                       // a DT_STRSZ entry
    std::optional<std::uint64_t> strtab_addr;  // replaces DT_STRTAB's value
    std::uint64_t base = 0x400000;           // the load address of the image

    // Offset of a needed name or extra string in the string table.
    [[nodiscard]] std::uint64_t string_offset(std::string_view s) const;
    [[nodiscard]] std::string build() const;
};

// ELF header fields, for patching.
inline constexpr std::size_t elf_class_at = 4, elf_data_at = 5, elf_phoff_at = 32, elf_phentsize_at = 54, elf_phnum_at = 56;

void put_u16(std::string& image, std::size_t at, std::uint16_t v);
void put_u32(std::string& image, std::size_t at, std::uint32_t v);
void put_u64(std::string& image, std::size_t at, std::uint64_t v);

}  // namespace zlv::testing
