/*
 * Hashes a byte span by mixing it into four 64-bit words that start from the two key words. Each
 * 8-byte block goes through State::compress, then a last block that also carries the length, and
 * after the finalisation rounds the four words are xored into one.
 */
#include "utils/siphash.h"

#include <bit>

namespace tarnwick::utils {

namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t m, unsigned rounds) {
        v3 ^= m;
        for (unsigned i = 0; i < rounds; ++i)
            round();
        v0 ^= m;
    }
};

// Little-endian word of up to 8 bytes.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
        w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return w;
}

}  // namespace

std::uint64_t siphash(unsigned compression_rounds, unsigned finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::span<const std::uint8_t> message) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const std::size_t len = message.size();
    // For 19 bytes this is 16: two full blocks, with three bytes left over. A length divisible by
    // 8 leaves none, yet the last block is still compressed, holding just the length byte.
    const std::size_t whole = len - len % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        s.compress(load_le(message.data() + i, 8), compression_rounds);
    }
    // Last block: the remaining bytes, with the length's low byte on top.
    const std::uint64_t last =
        load_le(message.data() + whole, len - whole) | (static_cast<std::uint64_t>(len) << 56);
    s.compress(last, compression_rounds);
    s.v2 ^= 0xff;
    for (unsigned i = 0; i < finalization_rounds; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tarnwick::utils
