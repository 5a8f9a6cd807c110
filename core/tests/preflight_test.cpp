/*
 * Checks the preflight code that reads DT_NEEDED library names from 64-bit little-endian ELF
 * images, its exact-length read helper, the loader probe can_load, the check of a game folder for
 * missing libraries, and the message built from that list. Test images come from ElfMaker, either
 * built with changed options (with) or built with defaults and then byte-patched (patched) for
 * header fields the maker has no option for. Each table row gives either the names expected or the
 * error expected, where "eof" means the error's eof flag rather than a context string.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/preflight.hpp"
#include "testing/elf_maker.hpp"
#include "testing/tempdir.hpp"

using namespace zelv_launcher_core;
using zlv::testing::ElfDyn;
using zlv::testing::ElfMaker;
using zlv::testing::TempDir;

namespace {

// image is a callable, so each row builds its bytes only when the loop reaches it. names is
// checked only when error is empty.
struct ElfCase {
    const char* what;
    std::function<std::string()> image;
    std::vector<std::string> names;  // when `error` is empty
    std::string error;               // the error's context, or "eof" for the end of the file
};

// Starts from a default maker that needs two libraries, applies the row's change, and builds the
// image.
std::string with(std::function<void(ElfMaker&)> change) {
    ElfMaker m;
    m.needed = {"libgtk-3.so.0", "libnss3.so"};
    change(m);
    return m.build();
}

// Builds the default image and then edits raw bytes, reaching offsets ElfMaker does not expose.
std::string patched(std::function<void(std::string&)> change) {
    auto image = with([](ElfMaker&) {});
    change(image);
    return image;
}

// The program header of the PT_DYNAMIC segment in a default image (after PT_PHDR and PT_LOAD).
constexpr std::size_t dynamic_phdr = 64 + 2 * 56;

}  // namespace

// Seen together, the rows establish these rules. Duplicate names are kept in order. A missing
// dynamic segment means no names. A header count of 0, more than 128, or entries under 56 bytes is
// implausible. Tables or segments that reach past the file give eof. The string table must fall
// inside a PT_LOAD segment. Bad offsets, empty names and names that are not UTF-8 are skipped.
TEST(ElfNeeded, TableOfOrdinaryAndHostileImages) {
    const std::vector<std::string> both = {"libgtk-3.so.0", "libnss3.so"};
    const ElfCase cases[] = {
        {"ordinary", [] { return with([](ElfMaker&) {}); }, both, ""},
        {"duplicates stay", [] { return with([](ElfMaker& m) { m.needed = {"liba.so", "liba.so"}; }); }, {"liba.so", "liba.so"}, ""},
        {"no dynamic segment", [] { return with([](ElfMaker& m) { m.dynamic = false; }); }, {}, ""},
        {"no needed entries need no string table",
         [] { return with([](ElfMaker& m) { m.needed.clear(); m.strtab = false; }); }, {}, ""},
        {"shorter than the header", [] { return std::string("\x7f" "ELF\x02\x01", 6); }, {}, "eof"},
        {"not ELF", [] { return patched([](std::string& i) { i[1] = 'X'; }); }, {}, "not an ELF file"},
        {"32-bit", [] { return patched([](std::string& i) { i[zlv::testing::elf_class_at] = 1; }); }, {}, "not ELF64 little-endian"},
        {"big-endian", [] { return patched([](std::string& i) { i[zlv::testing::elf_data_at] = 2; }); }, {}, "not ELF64 little-endian"},
        {"no program headers", [] { return patched([](std::string& i) { zlv::testing::put_u16(i, zlv::testing::elf_phnum_at, 0); }); },
         {}, "implausible program header table"},
        {"129 program headers", [] { return patched([](std::string& i) { zlv::testing::put_u16(i, zlv::testing::elf_phnum_at, 129); }); },
         {}, "implausible program header table"},
        {"program header entries below 56 bytes",
         [] { return patched([](std::string& i) { zlv::testing::put_u16(i, zlv::testing::elf_phentsize_at, 55); }); },
         {}, "implausible program header table"},
        {"128 program headers past the end of the file",
         [] { return patched([](std::string& i) { zlv::testing::put_u16(i, zlv::testing::elf_phnum_at, 128); }); }, {}, "eof"},
        {"program header table far beyond the file",
         [] { return patched([](std::string& i) { zlv::testing::put_u64(i, zlv::testing::elf_phoff_at, 1ull << 40); }); }, {}, "eof"},
        {"dynamic segment claims a terabyte: capped, then runs past the end",
         [] { return patched([](std::string& i) { zlv::testing::put_u64(i, dynamic_phdr + 32, 1ull << 40); }); }, {}, "eof"},
        {"no string-table size: every name is beyond the bytes read",
         [] { return with([](ElfMaker& m) { m.strsz = false; }); }, {}, ""},
        {"string-table size beyond the file", [] { return with([](ElfMaker& m) {
             m.strsz = false;
             // Tag 10 is DT_STRSZ in the ELF standard. A 1 GiB size is capped at 4 MiB, which
             // still exceeds this small file, so the read hits its end.
             m.extra = {{10, 1u << 30}};
         }); }, {}, "eof"},
        {"string table that no loadable segment covers", [] { return with([](ElfMaker& m) { m.strtab_addr = 0x10; }); },
         {}, "DT_NEEDED without a mappable DT_STRTAB"},
        {"no loadable segment", [] { return with([](ElfMaker& m) { m.load = false; }); }, {}, "DT_NEEDED without a mappable DT_STRTAB"},
        {"no string table", [] { return with([](ElfMaker& m) { m.strtab = false; }); }, {}, "DT_NEEDED without a mappable DT_STRTAB"},
        {"an unmapped string table mapped again by a later entry",
         [] { return with([](ElfMaker& m) { m.extra = {{5, 0x10}}; }); }, both, ""},
        {"a mapped string table unmapped again by a later entry",
         [] { return with([](ElfMaker& m) { m.after_strtab = {{5, 0x10}}; }); }, {}, "DT_NEEDED without a mappable DT_STRTAB"},
        // The PT_PHDR entry turned into a PT_DYNAMIC over the program header table, which holds no
        // needed entries: the real PT_DYNAMIC after it replaces it.
        {"a later dynamic segment replaces an earlier one",
         [] { return patched([](std::string& i) { zlv::testing::put_u32(i, 64, 2); }); }, both, ""},
        // The PT_PHDR entry turned into a PT_LOAD that also covers the string table but one byte
        // off, so every needed offset lands on a zero byte: the first covering segment is used.
        {"the first loadable segment that covers the string table maps it", [] { return patched([](std::string& i) {
             // Type 1 is PT_LOAD. The patched header covers the whole file from offset 0, with its
             // address one above 0x400000, so every string address maps one byte earlier: onto the
             // previous string's zero. The empty list shows that this first covering segment won.
             zlv::testing::put_u32(i, 64, 1);
             zlv::testing::put_u64(i, 64 + 8, 0);
             zlv::testing::put_u64(i, 64 + 16, 0x400000 + 1);
             zlv::testing::put_u64(i, 64 + 32, i.size());
         }); }, {}, ""},
        {"a string-table size above 4 MiB reads only 4 MiB", [] { return with([](ElfMaker& m) {
             // Here the file does hold more than 4 MiB of strings, so the capped 4 MiB read
             // succeeds and both needed names still resolve.
             m.strings = {std::string(4u << 20, 'x')};
             m.strsz = false;
             m.extra = {{10, 1u << 30}};
         }); }, both, ""},
        {"needed entry after the end of the section is not read", [] { return with([](ElfMaker& m) {
             m.strings = {"libhidden.so"};
             // after_end places a DT_NEEDED that points at a real string after the terminating
             // entry; it must not appear.
             m.after_end = {{1, m.string_offset("libhidden.so")}};
         }); }, both, ""},
        {"offsets beyond the table and empty names are skipped",
         [] { return with([](ElfMaker& m) { m.extra = {{1, 1u << 20}, {1, 0}}; }); }, both, ""},
        {"a name that is not UTF-8 is skipped",
         [] { return with([](ElfMaker& m) { m.needed.insert(m.needed.begin(), "lib\xff.so"); }); }, both, ""},
        {"a name without its terminating zero runs to the end of the table", [] { return with([](ElfMaker& m) {
             m.strsz = false;
             m.needed = {"libcut.so.6"};
             // Offset 0 of the table is a zero byte, so the name starts at 1, and a size of 1 + 6
             // stops right after "libcut".
             m.extra = {{10, 1 + 6}};  // cuts "libcut.so.6" after "libcut"
         }); }, {"libcut"}, ""},
    };
    // One TempDir is shared; each row overwrites image.so.
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = preflight::elf::needed(tmp.write("image.so", c.image()));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, c.names);
        } else {
            // The streamed message is evaluated only when the assertion fails, that is when got
            // holds a value, so got-> is valid there.
            ASSERT_FALSE(got) << "got " << got->size() << " names";
            if (c.error == "eof") EXPECT_TRUE(got.error().eof) << got.error().display();
            else EXPECT_EQ(got.error().context, c.error);
        }
    }
}

// Depends on the host: /bin/true must be a dynamically linked ELF that needs libc.so.6.
TEST(ElfNeeded, SystemBinaryAndMissingFile) {
    auto names = preflight::elf::needed("/bin/true");
    ASSERT_TRUE(names) << names.error().display();
    EXPECT_NE(std::find(names->begin(), names->end(), "libc.so.6"), names->end());

    TempDir tmp;
    auto missing = preflight::elf::needed(tmp / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
}

// read_at returns exactly the requested bytes or an eof error. A zero-length read at offset 10 of
// a 10-byte file succeeds, but 8 + 3 = 11 runs past the end.
TEST(ElfReadAt, ExactOrEndOfFile) {
    TempDir tmp;
    auto file = zlv::File::open_read(tmp.write("f", "0123456789"));
    ASSERT_TRUE(file);
    auto mid = preflight::elf::read_at(*file, 3, 4);
    ASSERT_TRUE(mid);
    EXPECT_EQ(std::string(mid->begin(), mid->end()), "3456");
    EXPECT_TRUE(preflight::elf::read_at(*file, 10, 0));
    auto past = preflight::elf::read_at(*file, 8, 3);
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().eof);
}

// Relies on the host loader finding libc.so.6 and not finding the made-up name.
TEST(Preflight, CanLoad) {
    EXPECT_TRUE(preflight::can_load("libc.so.6"));
    EXPECT_FALSE(preflight::can_load("libzlv-surely-not-installed.so.9"));
}

// Names from zelvane and libcef.so are merged, deduplicated and sorted bytewise ("../" before "/"
// before "l"). A name counts as present when an entry of that name exists in the folder, following
// symlinks; a directory counts, a dangling link does not. Otherwise it counts as present when
// can_load finds it.
TEST(Preflight, MissingLibrariesOfBothFiles) {
    TempDir tmp;
    ElfMaker game;
    game.needed = {"libzlv-missing-b.so.1", "libc.so.6", "libprovided.so", "libdir.so", "liblink.so",
                   "libdangling.so", "libzlv-missing-a.so"};
    tmp.write("zelvane", game.build());
    ElfMaker cef;
    // A name with a slash is never handed to the loader, even when that path would load.
    cef.needed = {"libzlv-missing-a.so", "/lib/x86_64-linux-gnu/libc.so.6", "../libprovided.so"};
    tmp.write("libcef.so", cef.build());
    // This file's contents are never parsed; its existence alone satisfies libprovided.so.
    tmp.write("libprovided.so", "not even ELF: provided is provided");
    std::filesystem::create_directory(tmp / "libdir.so");
    std::filesystem::create_symlink(tmp / "libprovided.so", tmp / "liblink.so");
    std::filesystem::create_symlink(tmp / "gone.so", tmp / "libdangling.so");

    const std::vector<std::string> expected = {"../libprovided.so", "/lib/x86_64-linux-gnu/libc.so.6", "libdangling.so",
                                               "libzlv-missing-a.so", "libzlv-missing-b.so.1"};
    EXPECT_EQ(preflight::missing_libraries(tmp.path()), expected);
}

TEST(Preflight, OnlyTheFixedFileNamesAreExamined) {
    TempDir tmp;
    // An empty folder, with neither fixed file present, reports nothing.
    EXPECT_TRUE(preflight::missing_libraries(tmp.path()).empty());
    ElfMaker game;
    game.needed = {"libzlv-missing.so"};
    tmp.write("orvik-game", game.build());  // an executable under another name
    // A file that is not ELF is ignored rather than reported as an error.
    tmp.write("zelvane", "#!/bin/sh\n");     // not ELF: contributes nothing
    EXPECT_TRUE(preflight::missing_libraries(tmp.path()).empty());
    tmp.write("libcef.so", game.build());
    EXPECT_EQ(preflight::missing_libraries(tmp.path()), std::vector<std::string>{"libzlv-missing.so"});
}

TEST(Preflight, DescribeMissing) {
    // The wording switches between singular and plural, and names are joined by ", " in the order
    // given.
    EXPECT_EQ(preflight::describe_missing({}), std::nullopt);
    const std::vector<std::string> one = {"libXss.so.1"};
    EXPECT_EQ(preflight::describe_missing(one),
              "this system is missing a library the game needs: libXss.so.1. They belong to your distribution's desktop "
              "packages \u2014 the embedded browser (CEF) links them. Install the packages that provide them and launch again.");
    const std::vector<std::string> two = {"libXss.so.1", "libnss3.so"};
    EXPECT_EQ(preflight::describe_missing(two),
              "this system is missing libraries the game needs: libXss.so.1, libnss3.so. They belong to your distribution's "
              "desktop packages \u2014 the embedded browser (CEF) links them. Install the packages that provide them and "
              "launch again.");
}
