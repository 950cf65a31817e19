#pragma once

// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with the number of compression
// and finalisation rounds as parameters (SipHash-c-d).

#include <cstdint>
#include <span>

namespace tarnwick::utils {

std::uint64_t siphash(unsigned compression_rounds, unsigned finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::span<const std::uint8_t> message);

inline std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1,
                                 std::span<const std::uint8_t> message) {
    return siphash(1, 3, k0, k1, message);
}

inline std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1,
                                 std::span<const std::uint8_t> message) {
    return siphash(2, 4, k0, k1, message);
}

}  // namespace tarnwick::utils
