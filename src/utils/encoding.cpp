/*
 * Converts bytes to and from Base64 and hex, and brings UTF-8, UTF-16 or UTF-32 text to UTF-8. The
 * decoders check the length, then work group by group and stop at the first bad one, so a caller
 * gets no partial result. decode_text_bytes picks a decoder by the byte order mark; the UTF-16 and
 * UTF-32 decoders read through code_unit and write through append_utf8.
 */
#include "utils/encoding.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "utils/utf8.h"

namespace tarnwick::utils {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding sign '=' gives -1 like any foreign character; base64_decode deals with it before
// asking here.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

// Takes both letter cases; -1 marks a character that is no hex digit, so callers must test before
// shifting.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, which gives 19,
        // 22, 5, 46 and so "TWFu".
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills 8 of the 12 bits in two symbols and the rest stay zero: "M" gives "TQ==".
        const std::uint32_t n = bytes[i] << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        // Two bytes fill 16 of 18 bits: "Ma" gives "TWE=".
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Unpadded text is refused here unless its length happens to be a multiple of four. Empty text
    // passes and gives no bytes.
    if (text.size() % 4 != 0) {
        return fail(fmt::format("Invalid Base64 length {}", text.size()));
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group; anywhere else '='
            // falls through to the symbol check and fails.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // The padding test comes first, so a symbol after '=' is refused, as in "TQ=x".
            if (pad > 0 || (v[k] = base64_value(c)) < 0) {
                return fail(fmt::format("Invalid Base64 symbol at offset {}", i + k));
            }
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // The bits left over beside the padding must be zero, so that each byte string has one
        // spelling: "TQ==" is taken, while "TR==" would give the same byte and is refused. The
        // offset points at the last symbol before the padding.
        if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) {
            return fail(fmt::format("Invalid Base64 last symbol at offset {}", i + 3 - pad));
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // A group gives three bytes without padding, two with one sign and one with two.
        if (pad < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return fail("Odd number of hex digits");
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // When both digits are bad, the first one is named.
            return fail(fmt::format("Invalid hex character at offset {}", hi < 0 ? i : i + 1));
        }
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

// Picks the length by the size of the value, so U+20AC gives E2 82 AC. It checks nothing: the
// caller must keep out surrogates and values above 0x10FFFF, as the decoders below do.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

// One code unit of `width` bytes at `at`, in the given byte order.
char32_t code_unit(std::string_view bytes, std::size_t at, std::size_t width, bool big_endian) {
    char32_t unit = 0;
    for (std::size_t k = 0; k < width; ++k) {
        // The most significant byte is taken first, from the front or the back of the unit: 3D D8
        // in little-endian order gives 0xD83D.
        const auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? k : width - 1 - k)]);
        unit = (unit << 8) | byte;
    }
    return unit;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    // Only a starting size, as a two-byte unit can need three bytes in UTF-8.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = code_unit(bytes, i, 2, big_endian);
        // A low surrogate is valid only after a high one, and that pair is consumed together
        // below.
        if (c >= 0xDC00 && c <= 0xDFFF)
            return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 4 > bytes.size())
                return std::nullopt;
            const char32_t low = code_unit(bytes, i + 2, 2, big_endian);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each half brings ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Steps over the low half; the loop itself steps over the high one.
            i += 2;
        }
        append_utf8(out, c);
    }
    return out;
}

std::optional<std::string> decode_utf32(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const char32_t c = code_unit(bytes, i, 4, big_endian);
        // Surrogates are no characters of their own in UTF-32, and 0x10FFFF is the last code
        // point.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

Result<std::string> decode_text_bytes(std::string_view bytes) {
    // Stays empty when a decoder fails or when unmarked bytes are not UTF-8; both end in the same
    // error. UTF-16 without a mark is not guessed at.
    std::optional<std::string> decoded;
    // The UTF-32 little-endian mark begins with the UTF-16 one, so it is asked first.
    if (bytes.starts_with(std::string_view("\xFF\xFE\x00\x00", 4)))
        decoded = decode_utf32(bytes.substr(4), false);
    else if (bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)))
        decoded = decode_utf32(bytes.substr(4), true);
    else if (bytes.starts_with("\xFF\xFE"))
        decoded = decode_utf16(bytes.substr(2), false);
    else if (bytes.starts_with("\xFE\xFF"))
        decoded = decode_utf16(bytes.substr(2), true);
    else if (is_valid_utf8(bytes))
        decoded = std::string(bytes);
    if (!decoded) {
        Error error{std::string(kNotUtf8Text)};
        error.service.reason = std::string(kNotUtf8Reason);
        return std::unexpected(std::move(error));
    }
    return std::move(*decoded);
}

}  // namespace tarnwick::utils
