#pragma once
// The two fixed shapes in which error texts show a path or a byte list.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zlv {

// The text in double quotes, with a backslash before every double quote and backslash,
// \t \r \n \0 escaped, other control and non-printable characters as \u{hex}, and bytes
// that are not UTF-8 as \xHH.
std::string quoted(std::string_view text);

// Decimal numbers separated by ", " in square brackets: "[90, 76, 86, 80]".
std::string byte_list(std::span<const std::uint8_t> bytes);

}  // namespace zlv
