#pragma once
// The one JSON reader and writer of the launcher.
//
// A record is declared once, by a table next to its struct; the same table drives reading
// (strict: unknown keys skipped, duplicates refused, missing keys named, positional form
// accepted) and writing (members in declaration order):
//
//   struct Formats { std::uint16_t pack{}; std::uint16_t zelv{}; std::uint16_t index{}; };
//   ZLV_JSON_RECORD(Formats, ZLV_FIELD(pack), ZLV_FIELD(zelv), ZLV_FIELD(index));
//
//   auto formats = zlv::json::from_json<Formats>(text);       // std::expected<Formats, std::string>
//   std::string out = zlv::json::to_json(*formats, zlv::json::Style::Pretty);
//
// Field modifiers: ZLV_FIELD(max_bytes).key("maxBytes") reads and writes the key "maxBytes";
// ZLV_FIELD(cef).or_default() lets the key be absent (the member then keeps its default
// member initializer). std::optional members may always be absent.
//
// Supported member types: bool, every integer type (named u8..u64, i8..i64 in errors), double,
// std::string, std::optional<T>, std::vector<T>, std::map<std::string, T>, declared records and
// zlv::json::Value (any JSON, object members kept in order). Other types can be supported by
// specialising zlv::json::Codec<T> with `read(Reader&, T&)` and `write(Writer&, const T&)`;
// read returns false after reporting the problem through the Reader, e.g. for an enum:
//
//   template <> struct zlv::json::Codec<Channel> {
//       static bool read(Reader& r, Channel& out) {
//           std::string_view s;
//           if (!r.read_string(s)) return false;
//           if (s == "stable") return out = Channel::stable, true;
//           if (s == "beta") return out = Channel::beta, true;
//           return r.fail(fmt::format("unknown variant `{}`, expected `stable` or `beta`", s));
//       }
//       static void write(Writer& w, Channel c) { w.string(c == Channel::stable ? "stable" : "beta"); }
//   };

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zlv::json {

// Any JSON value, with object members in the order they were given or inserted.
using Value = nlohmann::ordered_json;

enum class Style {
    Pretty,   // two blanks per level, one member per line, no line feed after the last bracket
    Compact,  // no blanks at all
};

// How values of a type are read and written. Specialised below for the supported types and
// for every type declared with ZLV_JSON_RECORD.
template <class T>
struct Codec;

// A strict single-pass JSON tokenizer that values are bound from directly. Every reading
// operation returns false after recording the first error (with its position); nothing throws.
class Reader {
public:
    enum class Next { item, end, error };

    explicit Reader(std::string_view text);

    // The next character after blanks without consuming it, or '\0' at the end of the text.
    char peek();
    // After the top-level value: only blanks may follow.
    bool finish();
    // The error text of the first problem, with its " at line L column C" suffix.
    const std::string& error() const { return error_; }

    template <class T>
    bool read(T& value) {
        return Codec<T>::read(*this, value);
    }

    bool read_null();
    bool read_bool(bool& out);
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
    bool read_double(double& out);
    // The string's decoded text; it stays valid until the next string is read.
    bool read_string(std::string_view& out);
    bool read_value(Value& out);
    bool skip_value();

    // Arrays: begin_array, then next_item() before each element until it returns end (or error).
    bool begin_array(std::string_view expected);
    Next next_item();
    // Objects: begin_object, then next_key() before each value until it returns end (or error).
    bool begin_object(std::string_view expected);
    Next next_key(std::string_view& key);

    // Errors. fail: at the end of what was read; fail_at_key: just after the last key read.
    // invalid_type consumes the value at hand and describes it: "invalid type: X, expected Y".
    bool fail(std::string_view message);
    bool fail_at_key(std::string_view message);
    bool invalid_type(std::string_view expected);

private:
    struct Number {
        std::string_view text;
        std::uint64_t magnitude = 0;
        bool negative = false;
        bool integer = true;
        bool overflow = false;
    };

    bool fail_at(const char* position, std::string_view message);
    bool fail_at(const char* position, const char* lines_until, std::string_view message);
    bool fail_peek(std::string_view message);
    bool fail_eof_or_peek(std::string_view eof_message, std::string_view message);
    bool open(char bracket);
    void close();
    bool literal(std::string_view word);
    bool scan_string(std::string_view& out);
    bool scan_escape();
    bool scan_hex4(std::uint32_t& out);
    bool scan_number(Number& out);
    // A number that must be an integer: anything else is an invalid type.
    bool scan_integer(Number& out, std::string_view expected);
    bool number_as_double(const Number& number, double& out);
    bool describe_number(const Number& number, std::string& out);

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* key_end_ = nullptr;
    int depth_ = 0;
    bool first_ = false;
    std::string scratch_;
    std::string error_;
};

// Builds JSON text in one of the two styles.
class Writer {
public:
    explicit Writer(Style style) : style_(style) {}

    template <class T>
    void write(const T& value) {
        Codec<T>::write(*this, value);
    }

    void null();
    void boolean(bool value);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void number(double value);  // non-finite numbers are written as null
    void string(std::string_view text);
    void value(const Value& v);
    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    // The text, or "invalid UTF-8 in a string" when a string could not be written.
    std::expected<std::string, std::string> finish() &&;

private:
    void item();
    void separator();
    void quote(std::string_view text);

    std::string out_;
    Style style_;
    int depth_ = 0;
    bool first_ = false;
    bool after_key_ = false;
    bool bad_utf8_ = false;
};

// ---- Record tables -------------------------------------------------------------------------

template <class>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    bool has_default = is_optional_v<M>;

    // The JSON key, when it differs from the member's name.
    constexpr Field key(std::string_view json_key) const {
        Field f = *this;
        f.name = json_key;
        return f;
    }
    // The key may be absent; the member then keeps its default member initializer.
    constexpr Field or_default() const {
        Field f = *this;
        f.has_default = true;
        return f;
    }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{name, member};
}

template <class... Fields>
struct Record {
    std::string_view expected;  // "struct Name"
    std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr Record<Fields...> record(std::string_view expected, Fields... fields) {
    return Record<Fields...>{expected, std::tuple<Fields...>{fields...}};
}

// Declares the JSON form of a struct; use it at namespace scope, in the struct's namespace.
#define ZLV_JSON_RECORD(Type, ...)                                              \
    [[maybe_unused]] constexpr auto zlv_json_record(const Type*) {              \
        using Self [[maybe_unused]] = Type;                                     \
        return ::zlv::json::record("struct " #Type __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                           \
    static_assert(true)
#define ZLV_FIELD(member) ::zlv::json::field(#member, &Self::member)

template <class T>
concept Described = requires { zlv_json_record(static_cast<const T*>(nullptr)); };

// Calls f(field, index) for each field in order until f returns true; returns whether one did.
template <class Fields, class F>
constexpr bool any_field(const Fields& fields, F&& f) {
    return std::apply(
            [&](const auto&... each) {
                std::size_t index = 0;
                return (f(each, index++) || ...);
            },
            fields);
}

// ---- Codecs --------------------------------------------------------------------------------

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& out) { return r.read_bool(out); }
    static void write(Writer& w, bool value) { w.boolean(value); }
};

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
    static constexpr std::string_view expected() {
        constexpr std::array<std::string_view, 4> u{"u8", "u16", "u32", "u64"};
        constexpr std::array<std::string_view, 4> i{"i8", "i16", "i32", "i64"};
        constexpr std::size_t n = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
        return std::is_signed_v<I> ? i[n] : u[n];
    }
    static bool read(Reader& r, I& out) {
        if constexpr (std::is_signed_v<I>) {
            std::int64_t v = 0;
            if (!r.read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), expected()))
                return false;
            out = static_cast<I>(v);
        } else {
            std::uint64_t v = 0;
            if (!r.read_unsigned(v, std::numeric_limits<I>::max(), expected())) return false;
            out = static_cast<I>(v);
        }
        return true;
    }
    static void write(Writer& w, I value) {
        if constexpr (std::is_signed_v<I>) {
            w.signed_integer(value);
        } else {
            w.unsigned_integer(value);
        }
    }
};

template <>
struct Codec<double> {
    static bool read(Reader& r, double& out) { return r.read_double(out); }
    static void write(Writer& w, double value) { w.number(value); }
};

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& out) {
        std::string_view s;
        if (!r.read_string(s)) return false;
        out.assign(s);
        return true;
    }
    static void write(Writer& w, const std::string& value) { w.string(value); }
};

template <>
struct Codec<Value> {
    static bool read(Reader& r, Value& out) { return r.read_value(out); }
    static void write(Writer& w, const Value& value) { w.value(value); }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        if (r.peek() == 'n') {
            out.reset();
            return r.read_null();
        }
        return Codec<T>::read(r, out.emplace());
    }
    static void write(Writer& w, const std::optional<T>& value) {
        if (value) {
            Codec<T>::write(w, *value);
        } else {
            w.null();
        }
    }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static bool read(Reader& r, std::vector<T, A>& out) {
        out.clear();
        if (!r.begin_array("a sequence")) return false;
        Reader::Next next;
        while ((next = r.next_item()) == Reader::Next::item) {
            T item{};
            if (!Codec<T>::read(r, item)) return false;
            out.push_back(std::move(item));
        }
        return next == Reader::Next::end;
    }
    static void write(Writer& w, const std::vector<T, A>& value) {
        w.begin_array();
        for (const auto& item : value) Codec<T>::write(w, item);
        w.end_array();
    }
};

// A JSON object; a key given twice keeps its last value. Written in ascending byte order of
// the keys (std::less<std::string> compares bytes as unsigned char).
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
    static bool read(Reader& r, std::map<std::string, T, C, A>& out) {
        out.clear();
        if (!r.begin_object("a map")) return false;
        std::string_view key_view;
        Reader::Next next;
        while ((next = r.next_key(key_view)) == Reader::Next::item) {
            std::string key(key_view);
            T item{};
            if (!Codec<T>::read(r, item)) return false;
            out.insert_or_assign(std::move(key), std::move(item));
        }
        return next == Reader::Next::end;
    }
    static void write(Writer& w, const std::map<std::string, T, C, A>& value) {
        w.begin_object();
        for (const auto& [key, item] : value) {
            w.key(key);
            Codec<T>::write(w, item);
        }
        w.end_object();
    }
};

template <class T>
    requires Described<T>
struct Codec<T> {
    static constexpr auto table = zlv_json_record(static_cast<const T*>(nullptr));
    static constexpr std::size_t count = std::tuple_size_v<decltype(table.fields)>;

    static bool read(Reader& r, T& out) {
        const char c = r.peek();
        if (c == '{') return read_object(r, out);
        if (c == '[') return read_positional(r, out);
        return r.invalid_type(table.expected);
    }

    static void write(Writer& w, const T& value) {
        w.begin_object();
        any_field(table.fields, [&](const auto& f, std::size_t) {
            w.key(f.name);
            w.write(value.*f.member);
            return false;
        });
        w.end_object();
    }

private:
    static bool read_object(Reader& r, T& out) {
        if (!r.begin_object(table.expected)) return false;
        std::array<bool, count> seen{};
        std::string_view key;
        Reader::Next next;
        while ((next = r.next_key(key)) == Reader::Next::item) {
            bool ok = true;
            const bool declared = any_field(table.fields, [&](const auto& f, std::size_t i) {
                if (f.name != key) return false;
                if (seen[i]) {
                    ok = r.fail_at_key(fmt::format("duplicate field `{}`", f.name));
                } else {
                    seen[i] = true;
                    ok = r.read(out.*f.member);
                }
                return true;
            });
            if (!ok || (!declared && !r.skip_value())) return false;
        }
        if (next == Reader::Next::error) return false;
        std::string_view missing;
        any_field(table.fields, [&](const auto& f, std::size_t i) {
            if (seen[i] || f.has_default) return false;
            missing = f.name;
            return true;
        });
        if (!missing.empty()) return r.fail(fmt::format("missing field `{}`", missing));
        return true;
    }

    // The members' values in declaration order. A short array is accepted only when every
    // member it leaves out may be absent.
    static bool read_positional(Reader& r, T& out) {
        if (!r.begin_array(table.expected)) return false;
        std::size_t given = 0;
        Reader::Next next = Reader::Next::item;
        any_field(table.fields, [&](const auto& f, std::size_t) {
            next = r.next_item();
            if (next != Reader::Next::item) return true;
            if (!r.read(out.*f.member)) {
                next = Reader::Next::error;
                return true;
            }
            ++given;
            return false;
        });
        if (next == Reader::Next::error) return false;
        if (given < count) {
            const bool required_left_out = any_field(
                    table.fields, [&](const auto& f, std::size_t i) { return i >= given && !f.has_default; });
            if (required_left_out) {
                return r.fail(fmt::format("invalid length {}, expected {} with {} elements", given, table.expected, count));
            }
            return true;
        }
        std::size_t total = count;
        while ((next = r.next_item()) == Reader::Next::item) {
            ++total;
            if (!r.skip_value()) return false;
        }
        if (next == Reader::Next::error) return false;
        if (total == count) return true;
        return r.fail(fmt::format("invalid length {}, expected fewer elements in array", total));
    }
};

// ---- Entry points --------------------------------------------------------------------------

// Reads one whole JSON text as a T; fails as a whole on the first problem.
template <class T>
std::expected<T, std::string> from_json(std::string_view text) {
    Reader reader(text);
    T value{};
    if (!reader.read(value) || !reader.finish()) return std::unexpected(reader.error());
    return value;
}

// Writes a value; fails only with "invalid UTF-8 in a string".
template <class T>
std::expected<std::string, std::string> try_to_json(const T& value, Style style) {
    Writer writer(style);
    writer.write(value);
    return std::move(writer).finish();
}

// Writes a value whose strings are known to be valid UTF-8 (otherwise throws std::logic_error).
template <class T>
std::string to_json(const T& value, Style style) {
    auto text = try_to_json(value, style);
    if (!text) throw std::logic_error(text.error());
    return std::move(*text);
}

// The value as a free-form JSON value, for composing ad-hoc objects (throws std::logic_error
// on invalid UTF-8, like to_json).
template <class T>
Value to_value(const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
        return value;
    } else {
        auto parsed = from_json<Value>(to_json(value, Style::Compact));
        if (!parsed) throw std::logic_error(parsed.error());
        return std::move(*parsed);
    }
}

}  // namespace zlv::json
