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

// The value of one hexadecimal digit, or -1 for any other character.
int hex_value(char c);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t c);

// The reason a text file's bytes were refused: they are neither UTF-8 nor UTF-16/UTF-32 with a
// byte-order mark. Legacy encodings are not guessed, so the user is told what to do.
inline constexpr std::string_view kNotUtf8Text = "the file is not UTF-8 text; save it as UTF-8";
// The reason (Error::service.reason) of that failure, for the callers that decide on it.
inline constexpr std::string_view kNotUtf8Reason = "not_utf8";

// A text file's bytes as UTF-8. UTF-8 comes back unchanged (a byte-order mark included);
// UTF-16 and UTF-32 in either byte order, marked by their byte-order mark, are decoded and lose
// the mark. Anything else, also a marked file that does not decode, fails with kNotUtf8Text.
Result<std::string> decode_text_bytes(std::string_view bytes);

}  // namespace tarnwick::utils
