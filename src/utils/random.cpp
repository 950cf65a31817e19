/*
 * Fills buffers from OpenSSL's RAND_bytes; the vector overload sizes its storage first and then
 * goes through the pointer one.
 */
#include "utils/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tarnwick::utils {

void secure_random_bytes(std::uint8_t* out, std::size_t len) {
    while (len > 0) {
        // RAND_bytes takes an int count, so a longer request is split into steps of at most
        // INT_MAX.
        const std::size_t step = std::min<std::size_t>(len, std::numeric_limits<int>::max());
        if (RAND_bytes(out, static_cast<int>(step)) != 1) {
            std::fputs("secure random source failed\n", stderr);
            std::abort();
        }
        out += step;
        len -= step;
    }
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t len) {
    std::vector<std::uint8_t> bytes(len);
    secure_random_bytes(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace tarnwick::utils
