/*
 * Tests for the JSON layer: records declared with ZLV_JSON_RECORD, a hand-written Codec
 * specialisation, containers, optionals and the free-form Value. Reading goes through from_json,
 * which returns either the value or an error text ending in "at line L column C". Writing goes
 * through to_json in Pretty or Compact style, with try_to_json as the form that returns an error
 * instead of throwing. Most tests are tables whose rows pair an input text with the exact value or
 * error expected, so a changed message or position shows up as a single failing row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zlv::test_json {

using json::Style;
using json::Value;

// A small record family shaped like a build manifest: a nested record, a list of records,
// a required map and an optional map.
struct Formats {
    std::uint16_t pack{};
    std::uint16_t zelv{};
    std::uint16_t index{};
    bool operator==(const Formats&) const = default;
};
// The field list fixes both the key order written and the element order of the positional array
// form, so [1,2,3] reads as pack 1, zelv 2, index 3.
ZLV_JSON_RECORD(Formats, ZLV_FIELD(pack), ZLV_FIELD(zelv), ZLV_FIELD(index));

struct Entry {
    std::string path;
    std::uint64_t offset{};
    std::uint8_t flags{};
    bool operator==(const Entry&) const = default;
};
// The positional form of an Entry is ["path", offset, flags].
ZLV_JSON_RECORD(Entry, ZLV_FIELD(path), ZLV_FIELD(offset), ZLV_FIELD(flags));

struct Doc {
    std::uint32_t version{};
    std::string build;
    Formats formats;
    std::vector<Entry> entries;
    std::map<std::string, Entry> binaries;
    std::map<std::string, Entry> extras;
    bool operator==(const Doc&) const = default;
};
// Only extras is marked or_default. It may be missing from an object, or from the end of a
// positional array, and is then left empty. A missing required field is an error, and so is a
// declared key given twice.
ZLV_JSON_RECORD(Doc, ZLV_FIELD(version), ZLV_FIELD(build), ZLV_FIELD(formats), ZLV_FIELD(entries),
                ZLV_FIELD(binaries), ZLV_FIELD(extras).or_default());

// The other member kinds: a renamed key, std::optional, defaults kept from the struct,
// signed and floating-point numbers, and a free-form value.
struct Settings {
    std::uint64_t max_bytes{};
    std::optional<std::string> realm;
    bool fullscreen = true;
    std::int32_t offset = -5;
    double scale = 1.5;
    Value extra;
    bool operator==(const Settings&) const = default;
};
// key("maxBytes") renames the member, and the C++ name is then no longer accepted. realm, being a
// std::optional, may also be absent and is written as null. The or_default members keep the
// initialisers above when absent.
ZLV_JSON_RECORD(Settings, ZLV_FIELD(max_bytes).key("maxBytes"), ZLV_FIELD(realm),
                ZLV_FIELD(fullscreen).or_default(), ZLV_FIELD(offset).or_default(),
                ZLV_FIELD(scale).or_default(), ZLV_FIELD(extra).or_default());

// A type with its own codec, written the way the header describes.
enum class Channel { stable, beta };

}  // namespace zlv::test_json

template <>
struct zlv::json::Codec<zlv::test_json::Channel> {
    using Channel = zlv::test_json::Channel;
    // A Codec's read returns false on failure. fail supplies that value, and the library appends
    // the position to the message.
    static bool read(Reader& r, Channel& out) {
        std::string_view s;
        if (!r.read_string(s)) return false;
        // The comma expression stores the variant and then returns true.
        if (s == "stable") return out = Channel::stable, true;
        if (s == "beta") return out = Channel::beta, true;
        return r.fail(fmt::format("unknown variant `{}`, expected `stable` or `beta`", s));
    }
    // Writing needs no error path, since every Channel maps to a string.
    static void write(Writer& w, Channel c) { w.string(c == Channel::stable ? "stable" : "beta"); }
};

namespace zlv::test_json {

struct Profile {
    std::string name;
    Channel channel = Channel::stable;
    std::vector<Channel> seen;
    bool operator==(const Profile&) const = default;
};
// channel and seen may be absent. The hand-written codec serves both the member itself and each
// list element.
ZLV_JSON_RECORD(Profile, ZLV_FIELD(name), ZLV_FIELD(channel).or_default(), ZLV_FIELD(seen).or_default());

// Returns "(read)" on success, so a row that expects an error fails with a readable mismatch.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_json<T>(text);
    return r ? std::string("(read)") : r.error();
}

// kDoc has no extras key. doc_value builds the same record in C++, with extras left empty.
const std::string kDoc =
    R"({"version":3,"build":"b1","formats":{"pack":1,"zelv":2,"index":3},)"
    R"("entries":[{"path":"a","offset":0,"flags":0},{"path":"b/c","offset":64,"flags":1}],)"
    R"("binaries":{"linux":{"path":"game","offset":5,"flags":1}}})";

Doc doc_value() {
    Doc d;
    d.version = 3;
    d.build = "b1";
    d.formats = {1, 2, 3};
    d.entries = {{"a", 0, 0}, {"b/c", 64, 1}};
    d.binaries = {{"linux", {"game", 5, 1}}};
    return d;
}

TEST(JsonRead, AcceptedDocuments) {
    const Doc base = doc_value();
    Doc with_extras = base;
    with_extras.extras = {{"x", {"y", 1, 0}}};
    Doc last_key_wins = base;
    // The second "linux" entry in the text replaces the first.
    last_key_wins.binaries = {{"linux", {"second", 2, 0}}};

    struct Case {
        const char* name;
        std::string text;
        Doc expected;
    };
    // Every row must read to its expected record. The positional rows show that each record may be
    // written as an array in field order, whether nested or at top level. Such an array may stop
    // before the trailing or_default field.
    const std::vector<Case> cases = {
        {"plain, optional map absent", kDoc, base},
        {"blanks around", " \t\r\n" + kDoc + " \n\t\r", base},
        {"optional map given", kDoc.substr(0, kDoc.size() - 1) + R"(,"extras":{"x":{"path":"y","offset":1,"flags":0}}})",
         with_extras},
        {"keys in any order",
         R"({"binaries":{"linux":{"flags":1,"offset":5,"path":"game"}},"entries":[{"path":"a","offset":0,"flags":0},)"
         R"({"flags":1,"path":"b/c","offset":64}],"formats":{"index":3,"pack":1,"zelv":2},"build":"b1","version":3})",
         base},
        {"unknown keys skipped at every level, nested values included",
         R"({"note":{"a":[1,{"b":null,"c":[true,false]}],"d":"\u00e9"},"version":3,"build":"b1",)"
         R"("formats":{"pack":1,"zelv":2,"index":3,"extra":[[],{}]},"entries":[{"path":"a","offset":0,"flags":0,"x":-1.5e3},)"
         R"({"path":"b/c","offset":64,"flags":1}],"binaries":{"linux":{"path":"game","offset":5,"flags":1,"y":"z"}},"z":null})",
         base},
        {"positional records",
         R"({"version":3,"build":"b1","formats":[1,2,3],"entries":[["a",0,0],["b/c",64,1]],"binaries":{"linux":["game",5,1]}})",
         base},
        {"positional document ending before the optional map",
         R"([3,"b1",[1,2,3],[["a",0,0],["b/c",64,1]],{"linux":["game",5,1]}])", base},
        {"positional document with the optional map",
         R"([3,"b1",[1,2,3],[["a",0,0],["b/c",64,1]],{"linux":["game",5,1]},{"x":["y",1,0]}])", with_extras},
        {"map key given twice keeps the last value",
         kDoc.substr(0, kDoc.find(R"("linux")")) +
             R"("linux":{"path":"first","offset":1,"flags":1},"linux":{"path":"second","offset":2,"flags":0}}})",
         last_key_wins},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<Doc>(c.text);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

// Each row pairs a text with its exact error. In an array that is too long, the extra elements are
// skipped up to the closing bracket before the error is reported. So the text with
// "formats":[1,2,3,4] reports column 44, where that bracket sits, and an empty text reports column
// 0.
TEST(JsonRead, RefusedDocuments) {
    // head stops after a comma, so each row can append the remaining members.
    const std::string head = R"({"version":3,"build":"b1","formats":{"pack":1,"zelv":2,"index":3},"entries":[],)";
    struct Case {
        std::string text;
        std::string error;
    };
    // Positions point at the last byte consumed when the fault is found. Example: in
    // {"version":3,"formats":[1,2,3],"entries":[]} the closing brace is byte 44. That is where the
    // missing build is noticed, hence column 44.
    const std::vector<Case> cases = {
        // Records and their keys.
        {"3", "invalid type: integer `3`, expected struct Doc at line 1 column 1"},
        {R"("doc")", "invalid type: string \"doc\", expected struct Doc at line 1 column 5"},
        {"null", "invalid type: null, expected struct Doc at line 1 column 4"},
        {head + R"("binaries":{},"extras":null})", "invalid type: null, expected a map at line 1 column 106"},
        {head + R"("entries":[],"binaries":{}})", "duplicate field `entries` at line 1 column 88"},
        {R"({"version":3,"build":"b1","formats":{"pack":1,"zelv":2,"pack":1,"index":3}})",
         "duplicate field `pack` at line 1 column 61"},
        {head + R"("binaries":{"l":{"path":"p","offset":1,"flags":1,"offset":2}}})",
         "duplicate field `offset` at line 1 column 136"},
        {head.substr(0, head.size() - 1) + "}", "missing field `binaries` at line 1 column 79"},
        {R"({"version":3,"formats":[1,2,3],"entries":[]})", "missing field `build` at line 1 column 44"},
        {R"({"version":3,"build":"b","formats":{"pack":1,"index":3},"entries":[]})",
         "missing field `zelv` at line 1 column 55"},
        {head + R"("binaries":{"l":{"path":"p","offset":1,"flags":256}}})",
         "invalid value: integer `256`, expected u8 at line 1 column 129"},
        {head + R"("binaries":{"l":{"path":"p","offset":-1,"flags":1}}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 118"},
        {head + R"("binaries":{"l":{"path":"p","offset":1.5,"flags":1}}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 119"},
        {R"({"version":3,"build":"b","formats":{"pack":"abc"}})",
         "invalid type: string \"abc\", expected u16 at line 1 column 48"},
        {R"({"version":3,"build":"b","formats":3})", "invalid type: integer `3`, expected struct Formats at line 1 column 36"},
        {head + R"("binaries":[]})", "invalid type: sequence, expected a map at line 1 column 91"},
        {R"({"version":3,"build":"b","formats":{},"entries":{}})",
         "missing field `pack` at line 1 column 37"},
        {R"({"version":3,"build":"b","formats":[1,2,3],"entries":{}})",
         "invalid type: map, expected a sequence at line 1 column 54"},
        // Positional form.
        {R"({"version":3,"build":"b","formats":[1,2]})",
         "invalid length 2, expected struct Formats with 3 elements at line 1 column 40"},
        {R"({"version":3,"build":"b","formats":[]})",
         "invalid length 0, expected struct Formats with 3 elements at line 1 column 37"},
        {R"({"version":3,"build":"b","formats":[1,2,3,4]})",
         "invalid length 4, expected fewer elements in array at line 1 column 44"},
        {R"({"version":3,"build":"b","formats":[1,2,3,[4,{"a":5}],"x"]})",
         "invalid length 5, expected fewer elements in array at line 1 column 58"},
        {R"([3,"b1",[1,2,3]])", "invalid length 3, expected struct Doc with 6 elements at line 1 column 16"},
        {R"([3,"b1",[1,2,3],[],{},{},{}])", "invalid length 7, expected fewer elements in array at line 1 column 28"},
        {R"([3,"b1",[1,2,"x"]])", "invalid type: string \"x\", expected u16 at line 1 column 16"},
        // Whole text.
        {kDoc + "\n{}", "trailing characters at line 2 column 1"},
        {kDoc + " x", "trailing characters at line 1 column 209"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {kDoc.substr(0, 37), "EOF while parsing an object at line 1 column 37"},
        // Unknown keys are skipped but must still be well-formed.
        {R"({"note":[1,2,}],"version":3})", "expected value at line 1 column 14"},
        {R"({"note":{"a" 1},"version":3})", "expected `:` at line 1 column 14"},
        {R"({"note":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"note":tru})", "expected ident at line 1 column 12"},
        // Syntax.
        {R"({"version":3,})", "trailing comma at line 1 column 14"},
        {R"({"version":3 "build":"b"})", "expected `,` or `}` at line 1 column 14"},
        {R"({version:3})", "key must be a string at line 1 column 2"},
        {R"({"version":3,"build":"b","formats":[1 2]})", "expected `,` or `]` at line 1 column 39"},
        {R"({"version":3,"build":"b","formats":[1,2,]})", "trailing comma at line 1 column 41"},
        {R"({"version":3,"build":"b","formats":[1,2)", "EOF while parsing a list at line 1 column 39"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<Doc>(c.text), c.error) << c.text;
    }
}

TEST(JsonRead, PositionCountsLinesAndBytes) {
    const std::string text =
        "{\n"
        "  \"version\": 3,\n"
        "  \"build\": 7\n"
        "}";
    EXPECT_EQ(error_of<Doc>(text), "invalid type: integer `7`, expected a string at line 3 column 12");
    EXPECT_EQ(error_of<Doc>("{\n  \"version\": 3,\n  \"build\": \"b\"\n}"), "missing field `formats` at line 4 column 1");
    EXPECT_EQ(error_of<Doc>("{\r\n\t\"version\": 3,\r\n\t\"version\": 3}"),
                            "duplicate field `version` at line 3 column 10");
    EXPECT_EQ(error_of<Formats>("[1,\n2,3]\n\n  x"), "trailing characters at line 4 column 3");
    // Columns count bytes, a two-byte character included.
    EXPECT_EQ(error_of<Formats>("\n{\"\xC3\xA9\":1,\"pack\":x}"), "expected value at line 2 column 16");
}

TEST(JsonRead, ScalarsAndIntegerWidths) {
    struct Case {
        std::string (*read)(std::string_view);
        std::string text;
        std::string result;  // the value read, or the error
    };
    // One plain reading function per type keeps the table readable.
    static const auto as = [](auto tag) {
        using T = typename decltype(tag)::type;
        // The unary plus turns the capture-less lambda into a plain function pointer, so rows for
        // different types share the Case type.
        return +[](std::string_view text) -> std::string {
            auto r = json::from_json<T>(text);
            if (!r) return r.error();
            if constexpr (std::is_same_v<T, std::string>) {
                return *r;
            } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
                // Eight-bit values are widened so that fmt prints a number, not a character.
                return fmt::format("{}", static_cast<int>(*r));
            } else {
                return fmt::format("{}", *r);
            }
        };
    };
    const auto U8 = as(std::type_identity<std::uint8_t>{});
    const auto U16 = as(std::type_identity<std::uint16_t>{});
    const auto U32 = as(std::type_identity<std::uint32_t>{});
    const auto U64 = as(std::type_identity<std::uint64_t>{});
    const auto I32 = as(std::type_identity<std::int32_t>{});
    const auto I64 = as(std::type_identity<std::int64_t>{});
    const auto F64 = as(std::type_identity<double>{});
    const auto Bool = as(std::type_identity<bool>{});
    const auto Str = as(std::type_identity<std::string>{});

    // Exponent forms count as floating point even when integral, so 1e2 is refused for u64 and
    // echoed as 100.0. -0 is refused for u64 but reads as 0 for i32. 1e400 fails as out of range
    // before its target type is checked, while 1e-400 reads as 0. Leading zeros, a plus sign and a
    // dot without digits are syntax errors. Integers beyond the u64 range are still echoed digit
    // for digit.
    const std::vector<Case> cases = {
        {U8, "255", "255"},
        {U8, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {U16, "65535", "65535"},
        {U16, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {U32, "4294967295", "4294967295"},
        {U32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {U64, "18446744073709551615", "18446744073709551615"},
        {U64, "18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
        {U64, "99999999999999999999999", "invalid value: integer `99999999999999999999999`, expected u64 at line 1 column 23"},
        {U64, "0", "0"},
        {U64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {U64, "-0", "invalid value: integer `-0`, expected u64 at line 1 column 2"},
        {U64, "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {U64, "1e2", "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
        {U64, "1E+2", "invalid type: floating point `100.0`, expected u64 at line 1 column 4"},
        {U64, "\"7\"", "invalid type: string \"7\", expected u64 at line 1 column 3"},
        {U64, "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {U64, "null", "invalid type: null, expected u64 at line 1 column 4"},
        {U64, "[]", "invalid type: sequence, expected u64 at line 1 column 1"},
        {U64, "{}", "invalid type: map, expected u64 at line 1 column 1"},
        {U64, "01", "invalid number at line 1 column 2"},
        {U64, "+1", "expected value at line 1 column 1"},
        {U64, "-", "EOF while parsing a value at line 1 column 1"},
        {U64, "1.", "EOF while parsing a value at line 1 column 2"},
        {U64, "1.e5", "invalid number at line 1 column 3"},
        {U64, "1e", "EOF while parsing a value at line 1 column 2"},
        {U64, "  ", "EOF while parsing a value at line 1 column 2"},
        {U64, "1 2", "trailing characters at line 1 column 3"},
        {I32, "-2147483648", "-2147483648"},
        {I32, "2147483647", "2147483647"},
        {I32, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {I32, "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {I32, "-0", "0"},
        {I64, "-9223372036854775808", "-9223372036854775808"},
        {I64, "9223372036854775807", "9223372036854775807"},
        {I64, "-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
        {I64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {I64, "0.5", "invalid type: floating point `0.5`, expected i64 at line 1 column 3"},
        {F64, "1", "1"},
        {F64, "-0.25", "-0.25"},
        {F64, "1e2", "100"},
        {F64, "1e-400", "0"},
        {F64, "1e400", "number out of range at line 1 column 5"},
        {U64, "1e400", "number out of range at line 1 column 5"},
        {F64, "\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3"},
        {Bool, "false", "false"},
        {Bool, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {Bool, "fals", "EOF while parsing a value at line 1 column 4"},
        {Bool, "tree", "expected ident at line 1 column 3"},
        {Str, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.text), c.result) << c.text;
    }
}

TEST(JsonRead, StringsEscapesAndUtf8) {
    struct Case {
        std::string text;
        std::string result;  // the decoded text, or the error
    };
    // Surrogate-pair escapes combine into one four-byte UTF-8 scalar. A lone or reversed surrogate
    // is refused, reported at the last byte of the escape that cannot pair. Raw tab and line feed
    // are refused inside strings, although their escapes are accepted, and raw DEL is allowed. Raw
    // bytes that are not well-formed UTF-8 are refused at their first byte.
    const std::vector<Case> cases = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u4E2D\u0041")", "\xC3\xA9\xE4\xB8\xAD" "A"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD800\uDC00\uDBFF\uDFFF")", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        {"\"\x7F\"", "\x7F"},
        {R"("\ud83d")", "lone surrogate in hex escape at line 1 column 7"},
        {R"("\ud83dx")", "lone surrogate in hex escape at line 1 column 7"},
        {R"("\ud83d\u0041")", "lone surrogate in hex escape at line 1 column 13"},
        {R"("\ude00\ud83d")", "lone surrogate in hex escape at line 1 column 7"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {"\"a\x01b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\n\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"ab\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xE4\xB8\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\n\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
    };
    for (const auto& c : cases) {
        // A successful read is compared as the decoded text and a failure as the message, so both
        // fit one result column.
        auto r = json::from_json<std::string>(c.text);
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.text;
    }
    // Unknown keys are checked as strictly as declared ones.
    EXPECT_EQ(error_of<Formats>("{\"note\":\"\xFF\"}"), "invalid unicode code point at line 1 column 10");
    EXPECT_EQ(error_of<Formats>("{\"no\\qte\":1}"), "invalid escape at line 1 column 6");
    // A type error quotes the string with its control characters escaped.
    EXPECT_EQ(error_of<std::uint8_t>(R"("a\"\n\u0001")"), "invalid type: string \"a\\\"\\n\\u{1}\", expected u8 at line 1 column 13");
}

TEST(JsonRead, DepthLimit) {
    const auto nested = [](int depth, const std::string& inner = "") {
        return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
    };
    // 128 nested arrays is the deepest text accepted. With 129, the error points at the 129th
    // opening bracket.
    EXPECT_TRUE(json::from_json<Value>(nested(128)).has_value());
    EXPECT_EQ(error_of<Value>(nested(129)), "recursion limit exceeded at line 1 column 129");
    // Skipped values count too: the record itself is the first level.
    EXPECT_TRUE(json::from_json<Doc>(R"({"x":)" + nested(127) + "}").error().starts_with("missing field `version`"));
    EXPECT_EQ(error_of<Doc>(R"({"x":)" + nested(128) + "}"), "recursion limit exceeded at line 1 column 133");
    // A deep text must fail cleanly, not exhaust the stack.
    EXPECT_EQ(error_of<Value>(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
    // The second brace sits where a key is expected, so the key error comes first, at column 7,
    // long before the depth limit.
    EXPECT_EQ(error_of<Doc>(R"({"x":)" + std::string(100000, '{')), "key must be a string at line 1 column 7");
    EXPECT_EQ(error_of<Doc>(R"({"x":)" + std::string(100000, '[')), "recursion limit exceeded at line 1 column 133");
}

TEST(JsonRead, OptionalsDefaultsAndRenamedKeys) {
    struct Case {
        const char* text;
        std::string result;  // the record written back compactly, or the error
    };
    // Each record is written back compactly, so absent members show their defaults: realm as null,
    // the rest as initialised in Settings. The positional form may stop after maxBytes or any
    // later member, but an empty array fails because maxBytes is required. or_default allows a
    // member to be absent but not null. A member given twice is a duplicate even when its first
    // value was null.
    const std::vector<Case> cases = {
        {R"({"maxBytes":7})", R"({"maxBytes":7,"realm":null,"fullscreen":true,"offset":-5,"scale":1.5,"extra":null})"},
        {R"({"maxBytes":7,"realm":null,"fullscreen":false,"offset":-9,"scale":2,"extra":{"b":[1,-2,2.5e0],"a":"x"}})",
         R"({"maxBytes":7,"realm":null,"fullscreen":false,"offset":-9,"scale":2.0,"extra":{"b":[1,-2,2.5],"a":"x"}})"},
        {R"({"maxBytes":7,"realm":"eu"})", R"({"maxBytes":7,"realm":"eu","fullscreen":true,"offset":-5,"scale":1.5,"extra":null})"},
        {R"([7])", R"({"maxBytes":7,"realm":null,"fullscreen":true,"offset":-5,"scale":1.5,"extra":null})"},
        {R"([7,"eu",false])", R"({"maxBytes":7,"realm":"eu","fullscreen":false,"offset":-5,"scale":1.5,"extra":null})"},
        {R"({"max_bytes":7})", "missing field `maxBytes` at line 1 column 15"},
        {R"([])", "invalid length 0, expected struct Settings with 6 elements at line 1 column 2"},
        {R"({"maxBytes":7,"fullscreen":null})", "invalid type: null, expected a boolean at line 1 column 31"},
        {R"({"maxBytes":7,"realm":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
        {R"({"maxBytes":7,"realm":null,"realm":"x"})", "duplicate field `realm` at line 1 column 34"},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<Settings>(c.text);
        // Comparing the written text checks both what was read and the defaults filled in, all in
        // one string.
        EXPECT_EQ(r ? json::to_json(*r, Style::Compact) : r.error(), c.result) << c.text;
    }
}

TEST(JsonRead, CustomCodec) {
    auto p = json::from_json<Profile>(R"({"name":"n","seen":["beta","stable"],"channel":"beta"})");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, (Profile{"n", Channel::beta, {Channel::beta, Channel::stable}}));
    // Output keys follow the declaration order, not the order of the input.
    EXPECT_EQ(json::to_json(*p, Style::Compact), R"({"name":"n","channel":"beta","seen":["beta","stable"]})");
    EXPECT_EQ(error_of<Profile>(R"({"name":"n","channel":"alpha"})"),
              "unknown variant `alpha`, expected `stable` or `beta` at line 1 column 29");
    // When read_string refuses the input, the library's own type message is used.
    EXPECT_EQ(error_of<Profile>(R"({"name":"n","channel":1})"), "invalid type: integer `1`, expected a string at line 1 column 23");
}

TEST(JsonRead, TopLevelContainersAndFreeValues) {
    // A list of records accepts object elements and positional elements side by side.
    auto list = json::from_json<std::vector<Formats>>(R"([{"pack":1,"zelv":2,"index":3},[4,5,6]])");
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ(*list, (std::vector<Formats>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(error_of<std::vector<Formats>>("{}"), "invalid type: map, expected a sequence at line 1 column 1");
    // null reads as an empty optional rather than as an error.
    auto opt = json::from_json<std::optional<std::uint16_t>>("null");
    ASSERT_TRUE(opt.has_value());
    EXPECT_FALSE(opt->has_value());

    // Free-form values keep member order; a repeated key keeps its first place and last value,
    // also in objects large enough to be indexed.
    auto v = json::from_json<Value>(R"({"z":1,"a":{"k":[true,null]},"z":-2,"n":18446744073709551615,"f":-1.5,"big":1e300})");
    ASSERT_TRUE(v.has_value()) << v.error();
    // The repeated "z" keeps its first place with the value -2, and 1e300 is written back as
    // 1e+300.
    EXPECT_EQ(json::to_json(*v, Style::Compact),
              R"({"z":-2,"a":{"k":[true,null]},"n":18446744073709551615,"f":-1.5,"big":1e+300})");
    std::string many = "{";
    // i runs from 0 to 39 with key k(i mod 20), so each key is set twice and keeps its second
    // value: k0 gets 20 and k19 gets 39. "k3" is then set a third time, to "last". Each key keeps
    // its first position, so k0 stays first.
    for (int i = 0; i < 40; ++i) many += fmt::format("\"k{}\":{},", i % 20, i);
    many += "\"k3\":\"last\"}";
    auto large = json::from_json<Value>(many);
    ASSERT_TRUE(large.has_value()) << large.error();
    ASSERT_EQ(large->size(), 20U);
    EXPECT_EQ(large->begin().key(), "k0");
    EXPECT_EQ((*large)["k0"], 20);
    EXPECT_EQ((*large)["k3"], "last");
    EXPECT_EQ((*large)["k19"], 39);
}

TEST(JsonWrite, GoldenTexts) {
    Doc d;
    d.version = 3;
    d.build = "q\"b\\s/\b\f\n\r\t\x01\x1F\x7F \xC3\xA9\xF0\x9F\x98\x80";
    d.formats = {1, 65535, 0};
    d.binaries = {{"linux", {"game", 18446744073709551615ULL, 1}}};
    const std::string build_text = R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7F \xC3\xA9\xF0\x9F\x98\x80\"";

    // Pretty indents by two blanks per level and puts a blank after each colon. Empty containers
    // stay "[]" and "{}", and the u64 maximum is written exactly.
    EXPECT_EQ(json::to_json(d, Style::Pretty),
              "{\n"
              "  \"version\": 3,\n"
              "  \"build\": " + build_text + ",\n"
              "  \"formats\": {\n"
              "    \"pack\": 1,\n"
              "    \"zelv\": 65535,\n"
              "    \"index\": 0\n"
              "  },\n"
              "  \"entries\": [],\n"
              "  \"binaries\": {\n"
              "    \"linux\": {\n"
              "      \"path\": \"game\",\n"
              "      \"offset\": 18446744073709551615,\n"
              "      \"flags\": 1\n"
              "    }\n"
              "  },\n"
              "  \"extras\": {}\n"
              "}");
    EXPECT_EQ(json::to_json(d, Style::Compact),
              R"({"version":3,"build":)" + build_text +
                  R"(,"formats":{"pack":1,"zelv":65535,"index":0},"entries":[],)"
                  R"("binaries":{"linux":{"path":"game","offset":18446744073709551615,"flags":1}},"extras":{}})");

    const std::vector<std::vector<int>> lists{{1, -2}, {}};
    // Nested lists follow the same layout, and the empty inner list stays on one line.
    EXPECT_EQ(json::to_json(lists, Style::Pretty), "[\n  [\n    1,\n    -2\n  ],\n  []\n]");
    EXPECT_EQ(json::to_json(lists, Style::Compact), "[[1,-2],[]]");
    EXPECT_EQ(json::to_json(std::vector<int>{}, Style::Pretty), "[]");
    EXPECT_EQ(json::to_json(std::string("x"), Style::Pretty), "\"x\"");

    // Map keys in ascending byte order, whatever order they were given in.
    const std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"\xC3\xA9", 3}, {"B", 4}, {"a0", 5}};
    // Byte order puts "B" before "a", "a" before "a0", and the multi-byte key after all ASCII
    // keys.
    EXPECT_EQ(json::to_json(m, Style::Compact), "{\"B\":4,\"a\":2,\"a0\":5,\"b\":1,\"\xC3\xA9\":3}");

    // A Value built from a brace list keeps the given member order, unlike std::map. 0.1 is
    // written in its shortest form.
    const Value v = {{"z", Value::array()}, {"a", Value::object()}, {"n", nullptr}, {"d", 0.1}};
    EXPECT_EQ(json::to_json(v, Style::Pretty), "{\n  \"z\": [],\n  \"a\": {},\n  \"n\": null,\n  \"d\": 0.1\n}");
}

TEST(JsonWrite, RoundTrip) {
    Doc d = doc_value();
    d.build = "line\nbreak \"quoted\" \xE2\x82\xAC \x01";
    d.extras = {{"win", {"w\\x", 7, 0}}, {"mac", {"", 0, 255}}};
    d.binaries["a"] = {"\xF0\x9F\x98\x80", 1, 1};
    // Writing the record that was read back must reproduce the text exactly in both styles, so the
    // output is stable across a round trip.
    for (const Style style : {Style::Pretty, Style::Compact}) {
        const std::string text = json::to_json(d, style);
        auto back = json::from_json<Doc>(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, d);
        EXPECT_EQ(json::to_json(*back, style), text);
    }
    Settings s;
    s.max_bytes = 1;
    s.realm = "eu";
    s.scale = 0.1;
    s.extra = Value::parse(R"({"b":[1,{"c":null}],"a":-3})");
    // Settings also round-trips through Pretty, with a nested free-form value and a fractional
    // scale.
    auto back = json::from_json<Settings>(json::to_json(s, Style::Pretty));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
}

TEST(JsonWrite, InvalidUtf8IsRefused) {
    Doc d = doc_value();
    d.build = "bad \xFF";
    // try_to_json reports invalid UTF-8 as an error value, while to_json throws std::logic_error
    // for the same record.
    EXPECT_EQ(json::try_to_json(d, Style::Compact).error(), "invalid UTF-8 in a string");
    EXPECT_THROW((void)json::to_json(d, Style::Pretty), std::logic_error);
    d = doc_value();
    // Map keys are checked for UTF-8 as well as string values.
    d.binaries["\xC0\x80"] = {};
    EXPECT_FALSE(json::try_to_json(d, Style::Pretty).has_value());
}

TEST(JsonWrite, ComposedObjects) {
    // A tagged event: the tag first, then the record's members.
    Value event = {{"state", "downloading"}};
    // update appends the other object's members after those already present, so "state" stays
    // first.
    event.update(json::to_value(Formats{1, 2, 3}));
    // Assigning through a new key adds that member at the end.
    event["list"] = json::to_value(std::vector<Entry>{{"a", 1, 0}});
    EXPECT_EQ(json::to_json(event, Style::Compact),
              R"({"state":"downloading","pack":1,"zelv":2,"index":3,"list":[{"path":"a","offset":1,"flags":0}]})");
    Value wrapper;
    wrapper["formats"] = json::to_value(Formats{});
    // An empty optional tests false, so note becomes an explicit null member.
    wrapper["note"] = std::optional<int>{} ? Value(1) : Value(nullptr);
    EXPECT_EQ(json::to_json(wrapper, Style::Pretty),
              "{\n  \"formats\": {\n    \"pack\": 0,\n    \"zelv\": 0,\n    \"index\": 0\n  },\n  \"note\": null\n}");
}

}  // namespace zlv::test_json
