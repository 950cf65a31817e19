#pragma once

// Fixed Ed25519 keys for the signature targets: made from constant seeds, so that a signature
// in the corpus stays valid from run to run. They sign nothing outside these targets.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/encoding.h"

namespace tarnwick::fuzz {

struct TestKey {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

    explicit TestKey(std::uint8_t seed_byte) {
        if (sodium_init() < 0)
            __builtin_trap();
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    }

    std::string public_hex() const { return utils::hex_encode(public_key); }

    // The Base64 text of a minisign public-key file with key id 0102030405060708.
    std::string minisign_public_key() const {
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(kKeyId.data()), kKeyId.size());
        raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
        return utils::base64_encode("untrusted comment: minisign public key 0807060504030201\n" +
                                    utils::base64_encode(raw) + "\n");
    }

    static constexpr std::array<std::uint8_t, 8> kKeyId = {1, 2, 3, 4, 5, 6, 7, 8};
};

}  // namespace tarnwick::fuzz
