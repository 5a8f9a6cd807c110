#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        // Boundaries of the valid ranges.
        {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // Lone continuation bytes: one replacement each.
        {"a\x80" "b", "a" R "b"},
        {"\x80\xBF", R R},
        // Truncated sequences: the started prefix is one subpart.
        {"\xC2", R},
        {"\xE2\x82", R},
        {"\xE2\x82" "A", R "A"},
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98" "x\xF0\x9F", R "x" R},
        {"\xE2\x82\xE2\x82\xAC", R "\xE2\x82\xAC"},
        // Overlong forms: the lead byte cannot start any valid sequence with that second byte.
        {"\xC0\xAF", R R},
        {"\xC1\xBF", R R},
        {"\xE0\x80\xAF", R R R},
        {"\xE0\x9F\xBF", R R R},
        {"\xF0\x80\x80\xAF", R R R R},
        {"\xF0\x8F\xBF\xBF", R R R R},
        // Surrogates encoded in UTF-8.
        {"\xED\xA0\x80", R R R},
        {"\xED\xBF\xBF", R R R},
        {"\xED\xA0\x80\xED\xB0\x80", R R R R R R},
        // Above U+10FFFF, and bytes that never occur.
        {"\xF4\x90\x80\x80", R R R R},
        {"\xF5\x80", R R},
        {"\xF8\x88\x80\x80\x80", R R R R R},
        {"\xFE\xFF", R R},
        // The standard's worked example.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zlv::utf8::lossy(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(zlv::utf8::valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, SequenceLength) {
    char32_t cp = 0;
    EXPECT_EQ(zlv::utf8::sequence_length("\xF0\x9F\x98\x80rest", &cp), 4U);
    EXPECT_EQ(cp, U'\U0001F600');
    EXPECT_EQ(zlv::utf8::sequence_length("\xE2\x82\xAC", &cp), 3U);
    EXPECT_EQ(cp, U'\u20AC');
    EXPECT_EQ(zlv::utf8::sequence_length(""), 0U);
    EXPECT_EQ(zlv::utf8::sequence_length("\xE2\x82"), 0U);
    for (const char32_t c : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string s;
        zlv::utf8::append(s, c);
        EXPECT_EQ(zlv::utf8::sequence_length(s, &cp), s.size());
        EXPECT_EQ(cp, c);
    }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},                                    // U+00A0, U+3000
        {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},                        // U+0085, U+2028, U+2029
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+1680, U+2000, U+200A; U+202F, U+205F
        {" x\xC3\xA9 ", "x\xC3\xA9"},
        // Not White_Space: zero-width space, BOM, Mongolian vowel separator, NUL.
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
        // Ill-formed bytes are not white space, even when they look like the tail of one.
        {" x \xFF", "x \xFF"},
        {"\xA0x\x80", "\xA0x\x80"},
        {" x\xC2", "x\xC2"},
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zlv::utf8::trim(c.in), c.out) << testing::PrintToString(c.in);
    }

    // Exactly the 25 code points of the property.
    std::vector<char32_t> spaces;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (zlv::utf8::is_white_space(c)) spaces.push_back(c);
    }
    const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    EXPECT_EQ(spaces, expected);
    for (const char32_t c : expected) {
        std::string ws;
        zlv::utf8::append(ws, c);
        EXPECT_EQ(zlv::utf8::trim(ws + "a" + ws + ws), "a") << static_cast<unsigned>(c);
    }
}

}  // namespace
