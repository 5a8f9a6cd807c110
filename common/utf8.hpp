#pragma once
// UTF-8 checks, lossy decoding and Unicode white-space trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace zlv::utf8 {

// True when the whole text is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view text);

// The text with every maximal ill-formed subsequence replaced by one U+FFFD, the rule of
// the Unicode standard ("maximal subpart") that browsers and most decoders use.
std::string lossy(std::string_view text);

// The text without leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view text);

// Length (1 to 4) of the well-formed sequence at the start of the text, or 0 when the text is
// empty or does not start with one. When cp is given it receives the decoded code point.
std::size_t sequence_length(std::string_view text, char32_t* cp = nullptr);

// Appends the UTF-8 encoding of a code point (which must not be a surrogate or above U+10FFFF).
void append(std::string& out, char32_t cp);

// Unicode's White_Space property.
bool is_white_space(char32_t cp);

}  // namespace zlv::utf8
