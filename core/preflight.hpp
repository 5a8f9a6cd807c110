#pragma once
// Before a launch: which shared libraries that the game and its embedded-browser runtime
// need can neither be found in the install folder nor loaded by the system.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace zelv_launcher_core::preflight {

namespace elf {

// The needed-library names (DT_NEEDED) of a 64-bit little-endian ELF file, in the order of
// its dynamic section. Reads only the header, at most 128 program headers, at most 64 KiB of
// dynamic section and at most 4 MiB of string table, so a hostile file costs bounded work.
// Malformed files fail with an EINVAL error whose context says what is wrong.
zlv::IoResult<std::vector<std::string>> needed(const std::filesystem::path& path);

// Exactly `count` bytes at `offset`; the end of the file first is an error.
zlv::IoResult<std::vector<std::uint8_t>> read_at(const zlv::File& file, std::uint64_t offset, std::size_t count);

}  // namespace elf

// True when the system's dynamic loader can load the library named `name` (searched the
// loader's usual way). Loading runs the library's initialisers inside this process.
bool can_load(std::string_view name);

// The libraries needed by root/"zelvane" and root/"libcef.so" that are neither an entry in
// `root` nor loadable, sorted and without duplicates. Unreadable or malformed files count
// as needing nothing. A name that is not one plain file name is never handed to the loader
// (it could make this process load an arbitrary path) and is reported as missing.
std::vector<std::string> missing_libraries(const std::filesystem::path& root);

// The message for the player, or none when nothing is missing.
std::optional<std::string> describe_missing(std::span<const std::string> names);

}  // namespace zelv_launcher_core::preflight
