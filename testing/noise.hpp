#pragma once
// Test content that does not compress.
#include <cstddef>
#include <string>

namespace zlv::testing {

// `n` reproducible pseudo-random bytes; other seeds give other bytes.
std::string noise(std::size_t n, unsigned seed = 1);

}  // namespace zlv::testing
