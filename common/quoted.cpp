/*
 * Renders arbitrary bytes as a double-quoted, escaped string for error texts, and byte spans as
 * bracketed decimal lists. quoted walks the text one UTF-8 scalar at a time with decode and
 * escapes the usual special characters. Every other scalar goes through printable, which decides
 * whether it is kept as is or shown as its code point.
 */
#include "common/quoted.hpp"

#include <fmt/format.h>

namespace zlv {
namespace {

// Decodes one UTF-8 scalar at `s[i]`; returns its length, or 0 when the bytes there are not UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t len;
    char32_t min;
    if (c < 0x80) { cp = c; return 1; }
    // The lead bytes C0 and C1 are refused here because they could only start overlong two-byte
    // forms.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is treated as invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. For example, E0 80 80 builds 0,
    // which is below the 0x800 minimum.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Characters shown escaped although they are valid: controls, format characters and
// separators that would make a message misleading on screen.
bool printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    if (cp == 0xAD || cp == 0x061C || cp == 0x180E || cp == 0xFEFF) return false;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF0 && cp <= 0xFFFB))
        return false;
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE/U+xxFFFF
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    // Code points from U+F0000 on are the supplementary private-use planes.
    if (cp >= 0xF0000) return false;
    return true;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = decode(text, i, cp);
        // An invalid byte is shown alone and the scan moves one byte on, so decoding starts again
        // at the next byte. For example, "bad" followed by the byte FF gives "bad\xFF" inside the
        // quotes.
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (printable(cp)) out.append(text.substr(i, n));
                else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
    // fmt::join prints each uint8_t as a number, and an empty span gives "[]".
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace zlv
