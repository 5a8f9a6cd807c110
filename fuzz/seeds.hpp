#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zlv_fuzz {

// The seed inputs of the named target ("json", "pack", "manifest", "settings", "elf").
std::vector<std::string> seeds(std::string_view target);

}  // namespace zlv_fuzz
