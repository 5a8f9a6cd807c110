/*
 * Computes 32-byte BLAKE3 digests through the C library's hasher. Blake3 holds one hasher state
 * that successive update calls extend in order, and the free blake3 functions hash a whole buffer
 * in a single chain of construct, update and finalize.
 */
#pragma once
// BLAKE3 digests (32 bytes), one-shot and incremental.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace zlv {

using Digest = std::array<std::uint8_t, 32>;

class Blake3 {
public:
    Blake3() { blake3_hasher_init(&state_); }
    Blake3& update(std::span<const std::uint8_t> data) {
        blake3_hasher_update(&state_, data.data(), data.size());
        return *this;
    }
    Blake3& update(std::string_view data) {
        blake3_hasher_update(&state_, data.data(), data.size());
        return *this;
    }
    // The library's finalize reads the state without changing it, so this can be called more than
    // once, and later updates keep extending the same input.
    [[nodiscard]] Digest finalize() const {
        Digest d;
        blake3_hasher_finalize(&state_, d.data(), d.size());
        return d;
    }

private:
    blake3_hasher state_;
};

inline Digest blake3(std::span<const std::uint8_t> data) { return Blake3().update(data).finalize(); }
inline Digest blake3(std::string_view data) { return Blake3().update(data).finalize(); }

// Lowercase hexadecimal digits of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zlv
