/*
 * Tests reading and writing the Manifest JSON. BASE is a full manifest, and replaced() patches it
 * to probe what the reader tolerates (unknown keys, any key order, positional arrays, escapes,
 * trailing blanks) and what it refuses (wrong types, out-of-range integers, duplicate fields,
 * missing fields, trailing text, deep nesting). Refusals are compared by their exact error text
 * with the position removed. Also covers the indented written form, round trips, and the
 * structural checks of check_entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zlvpack/manifest.hpp"

using namespace zlvpack;

namespace {

// Two different 64-character hash texts, so that fields holding one or the other can be told apart
// after a parse.
const std::string H1 = std::string(64, 'a');
const std::string H2 = std::string(64, 'b');

// A published manifest with every record in it; {EXTRA} marks where tests put more keys.
const std::string BASE = R"({
  "manifest_version": 3,
  "build": "2024.1.7",
  "created_unix": 1700000000,
  "formats": {"pack": 1, "zelv": 2, "index": 3},
  "pack": {
    "len": 10,
    "blake3": ")" + H1 + R"(",
    "volume_size": 8,
    "volumes": [
      {"key": "builds/2024.1.7/pack.000", "offset": 0, "len": 8, "blake3": ")" + H2 + R"("},
      {"key": "builds/2024.1.7/pack.001", "offset": 8, "len": 2, "blake3": ")" + H2 + R"("}
    ]
  },
  "entries": [
    {"path": "assets/a.txt", "offset": 64, "stored_len": 3, "raw_len": 9, "flags": 1, "blake3": ")" + H1 + R"("}
  ],
  "binaries": {
    "linux-x86_64": {"key": "bin/zelvane.zst", "stored_len": 5, "raw_len": 7,
                     "blake3_stored": ")" + H1 + R"(", "blake3_raw": ")" + H2 + R"(", "exec": "zelvane"}
  },
  "cef": {
    "linux-x86_64": {"key": "cef/bundle.zlvp", "len": 200, "blake3": ")" + H2 + R"(",
                     "entries": [{"path": "libcef.so", "offset": 64, "stored_len": 1, "raw_len": 1, "flags": 0,
                                  "blake3": ")" + H1 + R"("}]}
  }
})";

// Replaces only the first match. A pattern that is not found fails the test and leaves the text
// unchanged, so a stale pattern cannot pass silently.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The error text without its position suffix, which must be there.
std::string error_of(const std::string& text) {
    // Success maps to "<ok>". The cut is at the last " at line ", so a message that contains that
    // phrase earlier keeps it.
    auto m = Manifest::from_json(text);
    if (m) return "<ok>";
    const std::string& e = m.error();
    auto at = e.rfind(" at line ");
    EXPECT_NE(at, std::string::npos) << e;
    return e.substr(0, at);
}

Manifest sample() {
    auto m = Manifest::from_json(BASE);
    EXPECT_TRUE(m) << m.error();
    return *m;
}

}  // namespace

TEST(ManifestRead, AllRecords) {
    const Manifest m = sample();
    EXPECT_EQ(m.manifest_version, 3u);
    EXPECT_EQ(m.build, "2024.1.7");
    EXPECT_EQ(m.created_unix, 1700000000u);
    EXPECT_EQ(m.formats, (Formats{1, 2, 3}));
    EXPECT_EQ(m.pack.len, 10u);
    ASSERT_EQ(m.pack.volumes.size(), 2u);
    EXPECT_EQ(m.pack.volumes[1], (VolumeInfo{"builds/2024.1.7/pack.001", 8, 2, H2}));
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0], (ManifestEntry{"assets/a.txt", 64, 3, 9, 1, H1}));
    EXPECT_EQ(m.binaries.at("linux-x86_64"), (BinaryInfo{"bin/zelvane.zst", 5, 7, H1, H2, "zelvane"}));
    EXPECT_EQ(m.cef.at("linux-x86_64").entries.at(0).path, "libcef.so");
    // validate passes because the two volumes of 8 and 2 bytes cover the 10-byte pack with
    // volume_size 8.
    EXPECT_TRUE(m.pack.validate());
}

TEST(ManifestRead, Leniency) {
    const Manifest m = sample();
    Manifest no_cef = m;
    no_cef.cef.clear();
    struct Case {
        const char* name;
        std::string text;
        Manifest expected;
    };
    // Runs from the comma before "cef" up to the final closing brace (not included), so removing
    // it leaves valid JSON without cef.
    const std::string cef_member = BASE.substr(BASE.find(",\n  \"cef\""), BASE.rfind('}') - BASE.find(",\n  \"cef\""));
    const Case cases[] = {
        {"no cef", replaced(BASE, cef_member, ""), no_cef},
        {"unknown key beside build", replaced(BASE, R"("build")", R"("note": {"x": [1, null, "y"]}, "build")"), m},
        {"unknown key in pack", replaced(BASE, R"("volume_size")", R"("mirror": "x", "volume_size")"), m},
        {"unknown key in an entry", replaced(BASE, R"("stored_len": 3)", R"("stored_len": 3, "mode": 420)"), m},
        {"unknown key in a binary", replaced(BASE, R"("exec")", R"("signed": true, "exec")"), m},
        {"line feed after", BASE + "\n", m},
        {"blanks after", BASE + " \t\r\n ", m},
        {"keys in another order", replaced(BASE, R"("pack": 1, "zelv": 2, "index": 3)", R"("index": 3, "pack": 1, "zelv": 2)"), m},
        {"positional formats", replaced(BASE, R"({"pack": 1, "zelv": 2, "index": 3})", "[1, 2, 3]"), m},
        {"escapes decoded", replaced(BASE, R"("exec": "zelvane")", R"("exec": "zel\u0076ane")"), m},
    };
    for (const auto& c : cases) {
        auto r = Manifest::from_json(c.text);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.name;
    }

    // A platform key given twice keeps its last value.
    auto twice = Manifest::from_json(replaced(BASE, R"("binaries": {)",
                                              R"("binaries": {"linux-x86_64": {"key": "old", "stored_len": 0, "raw_len": 0,
                                                 "blake3_stored": "", "blake3_raw": "", "exec": "old"},)"));
    ASSERT_TRUE(twice) << twice.error();
    // The earlier "old" binary, empty hashes included, is replaced whole by the later value rather
    // than merged with it.
    EXPECT_EQ(twice->binaries, m.binaries);
}

TEST(ManifestRead, Refusals) {
    const std::string cef_member = BASE.substr(BASE.find(",\n  \"cef\""), BASE.rfind('}') - BASE.find(",\n  \"cef\""));
    // Runs from the comma before "binaries" up to the comma before "cef".
    const std::string binaries_member =
        BASE.substr(BASE.find(",\n  \"binaries\""), BASE.find(",\n  \"cef\"") - BASE.find(",\n  \"binaries\""));
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // without the position
    };
    // cef may be missing but not null. A repeated struct field is refused even though a repeated
    // map key is accepted. When build and binaries are both missing, only build is named. Integers
    // are checked against their exact width, and floats, negatives and quoted numbers are not
    // converted. Moving the pack object under "unused" keeps the braces balanced, so only the type
    // of pack fails. Nesting 200 deep under an unknown key still hits the recursion limit.
    const Case cases[] = {
        {"cef null", replaced(BASE, cef_member, R"(, "cef": null)"), "invalid type: null, expected a map"},
        {"entries twice", replaced(BASE, R"("binaries")", R"("entries": [], "binaries")"), "duplicate field `entries`"},
        {"no binaries", replaced(BASE, binaries_member, ""), "missing field `binaries`"},
        {"no build and no binaries", replaced(replaced(BASE, binaries_member, ""), R"("build": "2024.1.7",)", ""),
         "missing field `build`"},
        {"flags 256", replaced(BASE, R"("flags": 1)", R"("flags": 256)"), "invalid value: integer `256`, expected u8"},
        {"len -1", replaced(BASE, R"("len": 10)", R"("len": -1)"), "invalid value: integer `-1`, expected u64"},
        {"volume_size 1.5", replaced(BASE, R"("volume_size": 8)", R"("volume_size": 1.5)"),
         "invalid type: floating point `1.5`, expected u64"},
        {"u16 format 65536", replaced(BASE, R"("zelv": 2)", R"("zelv": 65536)"),
         "invalid value: integer `65536`, expected u16"},
        {"u32 version too large", replaced(BASE, R"("manifest_version": 3)", R"("manifest_version": 4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"number as a string", replaced(BASE, R"("created_unix": 1700000000)", R"("created_unix": "1700000000")"),
         "invalid type: string \"1700000000\", expected u64"},
        {"build as a number", replaced(BASE, R"("build": "2024.1.7")", R"("build": 2024)"),
         "invalid type: integer `2024`, expected a string"},
        {"formats as a number", replaced(BASE, R"({"pack": 1, "zelv": 2, "index": 3})", "5"),
         "invalid type: integer `5`, expected struct Formats"},
        {"pack as a string", replaced(BASE, R"("pack": {)", R"("pack": "x", "unused": {)"),
         "invalid type: string \"x\", expected struct PackInfo"},
        {"short positional formats", replaced(BASE, R"({"pack": 1, "zelv": 2, "index": 3})", "[1, 2]"),
         "invalid length 2, expected struct Formats with 3 elements"},
        {"long positional formats", replaced(BASE, R"({"pack": 1, "zelv": 2, "index": 3})", "[1, 2, 3, 4]"),
         "invalid length 4, expected fewer elements in array"},
        {"entries not a list", replaced(BASE, R"("entries": [)", R"("entries": {"x": [)"),
         "invalid type: map, expected a sequence"},
        {"a second object after", BASE + "\n{}", "trailing characters"},
        {"deep nesting in an unknown key", replaced(BASE, R"("build")", R"("deep": )" + std::string(200, '[') +
                                                                        std::string(200, ']') + R"(, "build")"),
         "recursion limit exceeded"},
        {"not a manifest", "[]", "invalid length 0, expected struct Manifest with 8 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.name;

    // The position points into the text: the "x" after the closing brace on the last line.
    const auto lines = std::count(BASE.begin(), BASE.end(), '\n') + 1;
    EXPECT_EQ(Manifest::from_json(BASE + " x").error(), fmt::format("trailing characters at line {} column 3", lines));
}

// The error texts of one record type for the number 5 and for an empty array, without
// their positions.
template <class T>
std::pair<std::string, std::string> record_errors() {
    // Parses the text as T and strips the position suffix; success becomes "<ok>".
    auto text = [](std::string_view json) {
        auto r = zlv::json::from_json<T>(json);
        return r ? std::string("<ok>") : r.error().substr(0, r.error().rfind(" at line "));
    };
    return {text("5"), text("[]")};
}

// Manifest's count of 8 includes cef, even though cef may be left out of a positional array.
TEST(ManifestRead, RecordExpectationTexts) {
    // Every record names itself in type errors, and its element count when a positional
    // array is short: a field added to or dropped from a declaration shows up here.
    struct Case {
        std::string name;
        int elements;
        std::pair<std::string, std::string> errors;
    };
    const Case cases[] = {
        {"Manifest", 8, record_errors<Manifest>()},
        {"Formats", 3, record_errors<Formats>()},
        {"PackInfo", 4, record_errors<PackInfo>()},
        {"VolumeInfo", 4, record_errors<VolumeInfo>()},
        {"ManifestEntry", 6, record_errors<ManifestEntry>()},
        {"BinaryInfo", 6, record_errors<BinaryInfo>()},
        {"CefInfo", 4, record_errors<CefInfo>()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.errors.first, fmt::format("invalid type: integer `5`, expected struct {}", c.name));
        EXPECT_EQ(c.errors.second, fmt::format("invalid length 0, expected struct {} with {} elements", c.name,
                                               c.elements));
    }
}

TEST(ManifestRead, PositionalManifest) {
    const Manifest m = sample();
    Manifest no_cef = m;
    no_cef.cef.clear();
    // The positional form of the whole manifest, written from the object form's members.
    const std::string formats = R"([1, 2, 3])";
    const std::string pack = zlv::json::to_json(m.pack, zlv::json::Style::Compact);
    const std::string entries = zlv::json::to_json(m.entries, zlv::json::Style::Compact);
    const std::string binaries = zlv::json::to_json(m.binaries, zlv::json::Style::Compact);
    const std::string cef = zlv::json::to_json(m.cef, zlv::json::Style::Compact);
    // The head holds the first seven positional members, build through binaries; adding cef makes
    // the full eight.
    const std::string head = R"([3, "2024.1.7", 1700000000, )" + formats + ", " + pack + ", " + entries + ", " + binaries;

    auto full = Manifest::from_json(head + ", " + cef + "]");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, m);
    auto without_cef = Manifest::from_json(head + "]");
    ASSERT_TRUE(without_cef) << without_cef.error();
    EXPECT_EQ(*without_cef, no_cef);
    // A ninth element is refused, and the message counts what was given.
    EXPECT_EQ(error_of(head + ", " + cef + ", 1]"), "invalid length 9, expected fewer elements in array");
    // Four elements fall short of the seven required members, and the message states the full
    // count of 8.
    EXPECT_EQ(error_of(R"([3, "b", 1, [1, 2, 3]])"), "invalid length 4, expected struct Manifest with 8 elements");
}

// The expected text shows the writer's form: two-space indents, fields in declaration order, the
// quote in the build escaped, created_unix defaulted to 0, empty entries as [] and cef as {}.
// Binary platforms come out sorted by key, with a-platform first although b-platform was inserted
// first.
TEST(ManifestWrite, IndentedForm) {
    Manifest m;
    m.manifest_version = 3;
    m.build = "b\"1";
    m.formats = {1, 1, 1};
    // The fields in order are len, blake3, volume_size and the volume list.
    m.pack = {68, H1, 1024, {{"builds/b/pack.000", 0, 68, H2}}};
    m.binaries["b-platform"] = {"k2", 1, 2, "s", "r", "x"};
    m.binaries["a-platform"] = {"k1", 1, 2, "s", "r", "x"};
    const std::string expected = R"({
  "manifest_version": 3,
  "build": "b\"1",
  "created_unix": 0,
  "formats": {
    "pack": 1,
    "zelv": 1,
    "index": 1
  },
  "pack": {
    "len": 68,
    "blake3": ")" + H1 + R"(",
    "volume_size": 1024,
    "volumes": [
      {
        "key": "builds/b/pack.000",
        "offset": 0,
        "len": 68,
        "blake3": ")" + H2 + R"("
      }
    ]
  },
  "entries": [],
  "binaries": {
    "a-platform": {
      "key": "k1",
      "stored_len": 1,
      "raw_len": 2,
      "blake3_stored": "s",
      "blake3_raw": "r",
      "exec": "x"
    },
    "b-platform": {
      "key": "k2",
      "stored_len": 1,
      "raw_len": 2,
      "blake3_stored": "s",
      "blake3_raw": "r",
      "exec": "x"
    }
  },
  "cef": {}
})";
    EXPECT_EQ(m.to_json(), expected);
    auto back = Manifest::from_json(m.to_json());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

TEST(ManifestWrite, RoundTrip) {
    Manifest m = sample();
    m.binaries["windows-x86_64"] = {"w.zst", 1, 2, H1, H2, "zelvane.exe"};
    m.cef["linux-aarch64"] = {"arm.zlvp", 3, H1, {}};
    // The extreme values (UINT64_MAX, flags 255, a tab and non-ASCII bytes in the path, an
    // upper-case hash) must all be written and read back unchanged.
    m.entries.push_back({"caf\xc3\xa9/\ttab", UINT64_MAX, 0, UINT64_MAX, 255, "ABCDEF"});
    auto back = Manifest::from_json(m.to_json());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

TEST(CheckEntries, StructuralFaultsAHashCannotCatch) {
    const std::string h(64, 'a');
    // The UINT64_MAX default for raw means "same as len", which makes every entry
    // uncompressed-consistent unless raw is given.
    const auto e = [&](std::string path, std::uint64_t offset, std::uint64_t len, std::uint8_t flags = 0,
                       std::uint64_t raw = UINT64_MAX) {
        return ManifestEntry{std::move(path), offset, len, raw == UINT64_MAX ? len : raw, flags, h};
    };
    const std::string long_name(256, 'n');
    struct Case {
        const char* name;
        std::vector<ManifestEntry> entries;
        std::string error;  // empty: sound
    };
    // Entries must lie within [64, 100] of the 100-byte pack: 64 + 37 = 101 is refused, and an
    // offset near UINT64_MAX is refused instead of wrapping. A zero-length entry may share its
    // offset with the next entry ("a.b" at 74). Only flags 0 and 1 are known, and an entry with
    // flags 0 needs stored equal to raw. Components may be at most 255 bytes. A repeated path is
    // reported as listed twice, not as unsorted. "lib/x" clashes with "lib" even though "lib-2"
    // sits between them, because '-' sorts before '/'.
    const Case cases[] = {
        {"sound", {e("a", 64, 10), e("a.b", 74, 0), e("b/c", 74, 5, 1, 100)}, ""},
        {"none", {}, ""},
        {"longest component", {e("d/" + std::string(255, 'n'), 64, 1)}, ""},
        {"bad path", {e("a/../b", 64, 1)}, R"(entry path "a/../b" has a dot or empty component)"},
        {"component too long", {e("d/" + long_name + "/x", 64, 1)},
         "entry path \"d/" + long_name + "/x\" has a component longer than 255 bytes"},
        {"unknown flags", {e("a", 64, 1, 2)}, R"(entry "a" has unknown flags 2)"},
        {"stored lies about its length", {e("a", 64, 1, 0, 2)}, R"(entry "a": stored 1 != raw 2 on an uncompressed entry)"},
        {"before the header end", {e("a", 63, 1)}, R"(entry "a" lies outside the 100-byte pack)"},
        {"past the end", {e("a", 64, 37)}, R"(entry "a" lies outside the 100-byte pack)"},
        {"offset overflow", {e("a", UINT64_MAX, 2)}, R"(entry "a" lies outside the 100-byte pack)"},
        {"twice", {e("a", 64, 1), e("a", 65, 1)}, R"(entry "a" is listed twice)"},
        {"unsorted", {e("b", 64, 1), e("a", 65, 1)}, R"(entries not sorted: "b" then "a")"},
        {"file and folder", {e("lib", 64, 1), e("lib-2", 65, 1), e("lib/x", 66, 1)}, R"(entry "lib" is both a file and a folder)"},
        {"file and deeper folder", {e("a/b", 64, 1), e("a/b/c/d", 65, 1)}, R"(entry "a/b" is both a file and a folder)"},
    };
    for (const auto& c : cases) {
        // The label "pack" and the size 100 appear in the out-of-range message; an empty string
        // stands for a sound list.
        auto r = check_entries(c.entries, 100, "pack");
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
    }
}
