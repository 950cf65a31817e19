// The signed checksum manifest of the bundled programs: the manifest, and its signature
// checked over it. Input: manifest bytes, a NUL byte, the signature text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "security/checksum_manifest.h"
#include "test_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key_hex = tarnwick::fuzz::TestKey(7).public_hex();
    const auto [manifest, signature] =
        tarnwick::fuzz::split_once(tarnwick::fuzz::as_text(data, size), std::string_view("\0", 1));
    tarnwick::security::parse_unique_checksum_manifest(manifest);
    tarnwick::security::verify_manifest_signature_with_key(manifest, signature, key_hex);
    tarnwick::security::verify_manifest_signature_with_key(manifest, signature, signature);
    return 0;
}
