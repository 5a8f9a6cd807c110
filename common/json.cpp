/*
 * Parses JSON text in one pass straight into values, and builds JSON text from values. The Reader
 * keeps a cursor between `begin_` and `end_`, the nesting depth, one `first_` flag for the
 * container being read, the end of the last key, a scratch buffer for decoded strings and the
 * first error message. Callers read a container in a fixed order: `begin_array` or `begin_object`,
 * then `next_item` or `next_key` before each element, reading or skipping that element, until end
 * or error comes back. The Writer appends to `out_` and uses `depth_`, `first_` and `after_key_`
 * to place commas and indentation. It remembers invalid UTF-8 so that `finish` can refuse the
 * text.
 */
#include "common/json.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <unordered_map>

#include "common/utf8.hpp"

namespace zlv::json {
namespace {

// `open` refuses a bracket once 128 are already open, so a 129th nested level fails, and the
// recursion in `read_value` and `skip_value` stays bounded.
constexpr int max_depth = 128;

// The four JSON whitespace characters; `peek` skips only these.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string as it appears in error messages: quoted, with control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Shortest text that reads back as the same double, always with a fraction or an exponent so
// that it reads back as a floating-point number.
std::string float_text(double v) {
    // fmt's default double format is the shortest round-trip text: 1.0 gives "1" and -0.0 gives
    // "-0". These become "1.0" and "-0.0"; text with '.' or 'e' is left as it is.
    std::string s = fmt::format("{}", v);
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// ---- Reader --------------------------------------------------------------------------------

Reader::Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

// Blanks are consumed, not just looked past. A NUL byte inside the text also peeks as '\0', so
// callers that must tell it from the end compare `p_` with `end_`.
char Reader::peek() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
    return p_ == end_ ? '\0' : *p_;
}

bool Reader::finish() {
    peek();
    if (p_ != end_) return fail_peek("trailing characters");
    return true;
}

// Positions count lines from 1 and bytes within the line. An error at a character names the
// character's 1-based column; one at the end of what was read names the last byte read.
bool Reader::fail_at(const char* position, std::string_view message) {
    return fail_at(position, position, message);
}

// `lines_until` stops the line count before a character that is itself a line feed, so that
// an error at a raw line feed points at the end of its line rather than column 0 of the next.
bool Reader::fail_at(const char* position, const char* lines_until, std::string_view message) {
    if (!error_.empty()) return false;
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q != lines_until; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    error_ = fmt::format("{} at line {} column {}", message, line, position - line_start);
    return false;
}

bool Reader::fail(std::string_view message) { return fail_at(p_, message); }
// `key_end_` is set by `next_key` just after a key's closing quote; before any key is read the
// current position is used.
bool Reader::fail_at_key(std::string_view message) { return fail_at(key_end_ ? key_end_ : p_, message); }
// Inside the text it points just past the peeked character, so the message names that character's
// 1-based column.
bool Reader::fail_peek(std::string_view message) { return p_ == end_ ? fail_at(p_, message) : fail_at(p_ + 1, p_, message); }

bool Reader::fail_eof_or_peek(std::string_view eof_message, std::string_view message) {
    return p_ == end_ ? fail(eof_message) : fail_peek(message);
}

bool Reader::open(char bracket) {
    if (peek() != bracket) return false;
    // Callers have already peeked the bracket. The depth check comes before the bracket is
    // consumed, so the error names the bracket itself.
    if (depth_ >= max_depth) return fail_peek("recursion limit exceeded");
    ++depth_;
    ++p_;
    // One flag serves all levels: it is true only until the first element of the innermost open
    // container, and `close` clears it because the enclosing container then holds at least one
    // element.
    first_ = true;
    return true;
}

void Reader::close() {
    ++p_;
    --depth_;
    first_ = false;
}

// Called after the first letter has been consumed. Only the remaining letters are checked, so in
// "nullx" the 'x' is left for `finish` or `next_item` to report.
bool Reader::literal(std::string_view word) {
    for (const char c : word) {
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_++ != c) return fail("expected ident");
    }
    return true;
}

bool Reader::begin_array(std::string_view expected) {
    if (peek() != '[') return invalid_type(expected);
    return open('[');
}

Reader::Next Reader::next_item() {
    char c = peek();
    // Checked through `p_` rather than `c`, so a NUL byte is not taken for the end of the text.
    if (p_ == end_) {
        fail("EOF while parsing a list");
        return Next::error;
    }
    if (c == ']') {
        close();
        return Next::end;
    }
    if (first_) {
        first_ = false;
    } else if (c != ',') {
        fail_peek("expected `,` or `]`");
        return Next::error;
    } else {
        // The comma is consumed, and a ']' right after it is refused, as in "[1,]". An end of text
        // there is left for the element reader to report.
        ++p_;
        c = peek();
        if (c == ']') {
            fail_peek("trailing comma");
            return Next::error;
        }
    }
    return Next::item;
}

bool Reader::begin_object(std::string_view expected) {
    if (peek() != '{') return invalid_type(expected);
    return open('{');
}

Reader::Next Reader::next_key(std::string_view& key) {
    char c = peek();
    if (p_ == end_) {
        fail("EOF while parsing an object");
        return Next::error;
    }
    if (c == '}') {
        close();
        return Next::end;
    }
    if (first_) {
        first_ = false;
    } else if (c != ',') {
        fail_peek("expected `,` or `}`");
        return Next::error;
    } else {
        ++p_;
        c = peek();
        // Unlike arrays, EOF after a comma is reported here, because a key must follow.
        if (p_ == end_) {
            fail("EOF while parsing a value");
            return Next::error;
        }
        if (c == '}') {
            fail_peek("trailing comma");
            return Next::error;
        }
    }
    if (c != '"') {
        fail_peek("key must be a string");
        return Next::error;
    }
    // `key` views the input text or `scratch_`, so it is valid only until the next string is
    // scanned.
    if (!scan_string(key)) return Next::error;
    // Recorded before the blanks and the colon, so errors reported against this key point just
    // after its closing quote.
    key_end_ = p_;
    if (peek() != ':') {
        fail_eof_or_peek("EOF while parsing an object", "expected `:`");
        return Next::error;
    }
    // Only the colon is consumed; the caller reads or skips the value.
    ++p_;
    return Next::item;
}

bool Reader::read_null() {
    if (peek() != 'n') return invalid_type("unit");
    ++p_;
    return literal("ull");
}

bool Reader::read_bool(bool& out) {
    const char c = peek();
    if (c == 't' || c == 'f') {
        ++p_;
        out = c == 't';
        return literal(out ? "rue" : "alse");
    }
    return invalid_type("a boolean");
}

bool Reader::scan_integer(Number& n, std::string_view expected) {
    const char c = peek();
    // Anything that does not start a number is described by `invalid_type`, which consumes it.
    if (c != '-' && !is_digit(c)) return invalid_type(expected);
    if (!scan_number(n)) return false;
    if (!n.integer) {
        std::string what;
        if (!describe_number(n, what)) return false;
        // E.g. "1.5" read as a u8 gives "invalid type: floating point `1.5`, expected u8".
        return fail(fmt::format("invalid type: {}, expected {}", what, expected));
    }
    return true;
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    Number n;
    if (!scan_integer(n, expected)) return false;
    // "-0" is refused here because it sets `negative` even though its magnitude is 0. E.g. 300 for
    // a u8 (max 255) gives "invalid value: integer `300`, expected u8".
    if (n.negative || n.overflow || n.magnitude > max) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, expected));
    }
    out = n.magnitude;
    return true;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
    Number n;
    if (!scan_integer(n, expected)) return false;
    // The largest magnitude of a negative value is -(min + 1) + 1, computed without overflow.
    const auto max_negative = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (!n.overflow && !n.negative && n.magnitude <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.magnitude);
        return true;
    }
    if (!n.overflow && n.negative && n.magnitude <= max_negative) {
        // Negation is done in unsigned arithmetic and then converted, so a magnitude of 2^63
        // becomes INT64_MIN. "-0" lands here and gives 0.
        out = static_cast<std::int64_t>(std::uint64_t{0} - n.magnitude);
        return true;
    }
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, expected));
}

bool Reader::read_double(double& out) {
    const char c = peek();
    // Integer text is accepted too, including integers too large for 64 bits.
    if (c != '-' && !is_digit(c)) return invalid_type("f64");
    Number n;
    return scan_number(n) && number_as_double(n, out);
}

bool Reader::read_string(std::string_view& out) {
    if (peek() != '"') return invalid_type("a string");
    return scan_string(out);
}

// Scalars are consumed first, so the message points at the end of the offending value. Arrays and
// objects are not consumed, and the message names their opening bracket.
bool Reader::invalid_type(std::string_view expected) {
    std::string what;
    const char c = peek();
    switch (c) {
        case 'n':
            ++p_;
            if (!literal("ull")) return false;
            what = "null";
            break;
        case 't':
            ++p_;
            if (!literal("rue")) return false;
            what = "boolean `true`";
            break;
        case 'f':
            ++p_;
            if (!literal("alse")) return false;
            what = "boolean `false`";
            break;
        case '"': {
            std::string_view s;
            if (!scan_string(s)) return false;
            // `quoted` copies the text, so a view into `scratch_` is safe to use here.
            what = "string " + quoted(s);
            break;
        }
        case '[':
            return fail_peek(fmt::format("invalid type: sequence, expected {}", expected));
        case '{':
            return fail_peek(fmt::format("invalid type: map, expected {}", expected));
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!scan_number(n) || !describe_number(n, what)) return false;
                break;
            }
            return fail_eof_or_peek("EOF while parsing a value", "expected value");
    }
    return fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

// Skipping still validates everything: literals, escapes, UTF-8, number syntax, commas and the
// depth limit. Object keys are scanned and dropped.
bool Reader::skip_value() {
    std::string_view s;
    Next next;
    switch (const char c = peek()) {
        case 'n':
            ++p_;
            return literal("ull");
        case 't':
            ++p_;
            return literal("rue");
        case 'f':
            ++p_;
            return literal("alse");
        case '"':
            return scan_string(s);
        case '[':
            if (!open('[')) return false;
            while ((next = next_item()) == Next::item) {
                if (!skip_value()) return false;
            }
            return next == Next::end;
        case '{':
            if (!open('{')) return false;
            while ((next = next_key(s)) == Next::item) {
                if (!skip_value()) return false;
            }
            return next == Next::end;
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                return scan_number(n);
            }
            return fail_eof_or_peek("EOF while parsing a value", "expected value");
    }
}

bool Reader::read_value(Value& out) {
    std::string_view s;
    Next next;
    switch (const char c = peek()) {
        case 'n':
            ++p_;
            // `out` is assigned before the literal is checked, so after a failure it may hold a
            // value.
            out = nullptr;
            return literal("ull");
        case 't':
            ++p_;
            out = true;
            return literal("rue");
        case 'f':
            ++p_;
            out = false;
            return literal("alse");
        case '"':
            if (!scan_string(s)) return false;
            out = std::string(s);
            return true;
        case '[':
            if (!open('[')) return false;
            out = Value::array();
            while ((next = next_item()) == Next::item) {
                // A null slot is appended first and the element is read in place, so nested values
                // are not copied.
                out.push_back(nullptr);
                if (!read_value(out.back())) return false;
            }
            return next == Next::end;
        case '{': {
            if (!open('{')) return false;
            out = Value::object();
            // Members go straight into the ordered map's storage: its own insertion searches
            // linearly, which a large object would turn quadratic. A key given twice keeps its
            // first place and its last value; large objects find earlier keys through an index.
            auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
            // Built lazily the first time an object reaches 16 members. After that, `try_emplace`
            // keeps it in step with `members`.
            std::unordered_map<std::string, std::size_t> index;
            constexpr std::size_t indexed_from = 16;
            while ((next = next_key(s)) == Next::item) {
                std::string key(s);
                Value item;
                if (!read_value(item)) return false;
                // `at == members.size()` means the key is new and gets appended.
                std::size_t at = members.size();
                if (members.size() < indexed_from) {
                    for (std::size_t i = 0; i < members.size(); ++i) {
                        if (members[i].first == key) at = i;
                    }
                } else {
                    if (index.empty()) {
                        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
                    }
                    // A new key is entered with `members.size()`, its coming position; e.g. with
                    // 20 members it maps to 20 and `emplace_back` puts it there. A repeated key
                    // returns its existing position, and the value there is replaced.
                    at = index.try_emplace(key, members.size()).first->second;
                }
                if (at < members.size()) {
                    members[at].second = std::move(item);
                } else {
                    members.emplace_back(std::move(key), std::move(item));
                }
            }
            return next == Next::end;
        }
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!scan_number(n)) return false;
                // Non-negative integers up to 2^64-1 become unsigned, negative ones down to -2^63
                // become signed, and anything else becomes a double. E.g. -9223372036854775809 and
                // 18446744073709551616 are both read as doubles.
                if (n.integer && !n.overflow && !n.negative) {
                    out = n.magnitude;
                } else if (n.integer && !n.overflow && n.magnitude <= std::uint64_t{1} << 63) {
                    out = static_cast<std::int64_t>(std::uint64_t{0} - n.magnitude);
                } else {
                    double d = 0;
                    if (!number_as_double(n, d)) return false;
                    out = d;
                }
                return true;
            }
            return fail_eof_or_peek("EOF while parsing a value", "expected value");
    }
}

// At the opening quote. A string without escapes is returned as a view into the text, so
// keys and most values cost no copy; one with escapes is decoded into the scratch buffer.
bool Reader::scan_string(std::string_view& out) {
    // Skips the opening quote; `start` marks the first content byte.
    ++p_;
    const char* start = p_;
    bool escaped = false;
    while (true) {
        if (p_ == end_) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') break;
        if (c == '\\') {
            // At the first escape, the plain prefix is copied into `scratch_`; every later segment
            // is appended to it. `scratch_` is reused by every string, which is why views into it
            // last only until the next string.
            if (!escaped) scratch_.assign(start, p_);
            escaped = true;
            if (!scan_escape()) return false;
            continue;
        }
        const char* from = p_;
        if (c >= 0x80) {
            // A byte from 0x80 up must begin a complete sequence that `utf8::sequence_length`
            // accepts; 0 means it was refused, and the whole sequence is consumed at once.
            const std::size_t n = utf8::sequence_length({p_, static_cast<std::size_t>(end_ - p_)});
            if (n == 0) return fail_peek("invalid unicode code point");
            p_ += n;
        } else if (c < 0x20) {
            // Raw bytes below 0x20 must be escaped; DEL (0x7F) is allowed unescaped.
            return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            ++p_;
        }
        if (escaped) scratch_.append(from, p_);
    }
    out = escaped ? std::string_view(scratch_) : std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
}

// At a backslash; appends the decoded character to the scratch buffer.
bool Reader::scan_escape() {
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    switch (*p_++) {
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': break;
        default: return fail("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!scan_hex4(cp)) return false;
    // A trailing surrogate with no leading one before it is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed at once by an escaped trailing one.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate in hex escape");
        p_ += 2;
        std::uint32_t low = 0;
        if (!scan_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(scratch_, cp);
    return true;
}

// Exactly four hex digits in either case, so the result is at most 0xFFFF.
bool Reader::scan_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (p_ == end_) return fail("EOF while parsing a string");
        const char c = *p_;
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return fail_peek("invalid escape");
        }
        out = out * 16 + digit;
        ++p_;
    }
    return true;
}

// At a '-' or a digit: the number's text, and for integers their magnitude (exact up to
// 2^64 - 1; beyond that `overflow` is set).
bool Reader::scan_number(Number& out) {
    const char* start = p_;
    // Callers have peeked a '-' or a digit, so `p_` is not at the end here.
    if (*p_ == '-') {
        out.negative = true;
        ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '0') {
        ++p_;
        // A leading zero may not be followed by a digit: "01" is refused, while "0", "0.5" and
        // "0e1" are accepted.
        if (p_ != end_ && is_digit(*p_)) return fail_peek("invalid number");
    } else if (is_digit(*p_)) {
        for (; p_ != end_ && is_digit(*p_); ++p_) {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            // E.g. with magnitude 1844674407370955161, the digit 5 still fits (2^64-1 ends in
            // ...615) but the digit 6 sets `overflow`. Once set, `overflow` stays set and
            // `magnitude` no longer means anything; every user checks `overflow` first.
            if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                out.overflow = true;
            } else {
                out.magnitude = out.magnitude * 10 + digit;
            }
        }
    } else {
        return fail_peek("invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
        out.integer = false;
        ++p_;
        // A fraction needs at least one digit: "1." is refused.
        if (p_ == end_ || !is_digit(*p_)) return fail_eof_or_peek("EOF while parsing a value", "invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        out.integer = false;
        ++p_;
        // The exponent sign is optional, but at least one digit must follow it.
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return fail_eof_or_peek("EOF while parsing a value", "invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // A view into the input from the sign through the exponent; it is also used as the text in
    // error messages.
    out.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
}

bool Reader::number_as_double(const Number& number, double& out) {
    const char* first = number.text.data();
    const char* last = first + number.text.size();
    // `from_chars` does not depend on the locale; it fails on overflow and on underflow alike.
    if (std::from_chars(first, last, out).ec == std::errc()) return true;
    // Out of range: a number too small for a double reads as zero, a number too large is
    // refused. strtod tells the two apart; it is given the "C" locale so that a process-wide
    // locale with another decimal separator cannot change the result.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // `strtod_l` needs NUL-terminated text, and the view into the input is not terminated.
    const std::string copy(number.text);
    const double v = strtod_l(copy.c_str(), nullptr, c_locale);
    // E.g. "1e400" gives infinity and is refused; "1e-400" gives a tiny or zero value and is
    // accepted.
    if (!std::isfinite(v)) return fail("number out of range");
    out = v;
    return true;
}

bool Reader::describe_number(const Number& number, std::string& out) {
    if (number.integer) {
        out = fmt::format("integer `{}`", number.text);
        return true;
    }
    double v = 0;
    if (!number_as_double(number, v)) return false;
    // The double is printed back through `float_text`, so the message shows the value as read,
    // e.g. "floating point `1.0`" for "1.00".
    out = fmt::format("floating point `{}`", float_text(v));
    return true;
}

// ---- Writer --------------------------------------------------------------------------------

void Writer::separator() {
    // Every element but the first of a container is preceded by a comma. In Pretty style it then
    // gets a line feed and two blanks per level, e.g. four blanks at depth 2.
    if (first_) {
        first_ = false;
    } else {
        out_ += ',';
    }
    if (style_ == Style::Pretty) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(2 * depth_), ' ');
    }
}

// Before every value: inside an array the value needs its separator; after a key it has one.
void Writer::item() {
    // `key` already wrote the separator, so the value after it writes none.
    if (after_key_) {
        after_key_ = false;
    } else if (depth_ > 0) {
        separator();
    }
}

void Writer::null() {
    item();
    out_ += "null";
}

void Writer::boolean(bool value) {
    item();
    out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
    item();
    // 24 bytes fit the longest 64-bit integers: 20 digits unsigned, or 19 digits plus a sign.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Writer::signed_integer(std::int64_t value) {
    item();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Writer::number(double value) {
    // NaN and infinities have no JSON form and are written as null.
    if (!std::isfinite(value)) return null();
    item();
    out_ += float_text(value);
}

// Escapes only what JSON requires; everything else, non-ASCII text included, is copied as is.
void Writer::string(std::string_view text) {
    item();
    quote(text);
}

void Writer::quote(std::string_view text) {
    out_ += '"';
    std::size_t copied = 0;
    std::size_t i = 0;
    // Runs of bytes that need no escape are copied with one append, when an escape comes up or at
    // the end.
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8::sequence_length(text.substr(i));
            // An invalid byte is flagged and stepped over by one, then copied as it is. `finish`
            // later refuses the whole text.
            if (n == 0) bad_utf8_ = true;
            i += n == 0 ? 1 : n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out_.append(text.substr(copied, i - copied));
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: out_ += fmt::format("\\u{:04x}", c);
        }
        // `copied` moves past the escaped byte, so the next plain run starts after it.
        copied = ++i;
    }
    out_.append(text.substr(copied));
    out_ += '"';
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean:
            return boolean(v.get<bool>());
        case Value::value_t::number_integer:
            return signed_integer(v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return unsigned_integer(v.get<std::uint64_t>());
        case Value::value_t::number_float:
            return number(v.get<double>());
        case Value::value_t::string:
            return string(v.get_ref<const std::string&>());
        case Value::value_t::array:
            begin_array();
            for (const auto& item : v) value(item);
            return end_array();
        case Value::value_t::object:
            begin_object();
            // Object members are written in their stored order, which for `Value` is the order
            // they were given or inserted.
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            return end_object();
        case Value::value_t::binary:
            begin_array();
            // Binary data has no JSON form and is written as an array of byte values.
            for (const std::uint8_t byte : v.get_binary()) unsigned_integer(byte);
            return end_array();
        case Value::value_t::null:
        case Value::value_t::discarded:
            return null();
    }
}

void Writer::begin_object() {
    item();
    out_ += '{';
    ++depth_;
    first_ = true;
}

void Writer::key(std::string_view name) {
    // Each key gets its own separator; `after_key_` then stops the value from adding another.
    separator();
    quote(name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    --depth_;
    // An empty container still has `first_` set, so it stays "{}" even in Pretty style.
    if (!first_ && style_ == Style::Pretty) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(2 * depth_), ' ');
    }
    out_ += '}';
    // The closed container counts as an element of its parent, so the parent's next element gets a
    // comma.
    first_ = false;
}

void Writer::begin_array() {
    item();
    out_ += '[';
    ++depth_;
    first_ = true;
}

void Writer::end_array() {
    --depth_;
    if (!first_ && style_ == Style::Pretty) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(2 * depth_), ' ');
    }
    out_ += ']';
    first_ = false;
}

std::expected<std::string, std::string> Writer::finish() && {
    // Called on an rvalue, so the built text is moved out rather than copied.
    if (bad_utf8_) return std::unexpected("invalid UTF-8 in a string");
    return std::move(out_);
}

}  // namespace zlv::json
