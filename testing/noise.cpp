/*
 * A linear congruential generator whose scrambled seed starts the state; each byte is the state's
 * top 8 bits.
 */
#include "testing/noise.hpp"

#include <cstdint>

namespace zlv::testing {

std::string noise(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace zlv::testing
