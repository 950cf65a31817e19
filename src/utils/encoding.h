#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::utils {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: padding required, no whitespace, and the unused bits of the last
// character must be zero (canonical form). Errors name the offending position.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; an odd length or a non-hex character fails.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tarnwick::utils
