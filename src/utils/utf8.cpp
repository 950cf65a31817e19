/*
 * Checks, repairs and measures UTF-8 held in string views. One byte-level classifier decides
 * whether a well-formed sequence starts at an offset, and both the validity check and the lossy
 * conversion step through their input with it. The counting and cutting functions look just for
 * continuation bytes (10xxxxxx), so their answers hold for text that is already valid.
 */
#include "utils/utf8.h"

namespace tarnwick::utils {

namespace {

// Length of the valid sequence starting at `i`, or 0 when none starts there; `bad_len`
// gets the length of the maximal invalid prefix to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad_len = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // The second byte has a narrower range after four lead bytes: E0 and F0 raise the lower bound
    // to shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 stops at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char d = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        // Grows after a byte has fitted, so E2 82 41 leaves 2: those two bytes become one
        // replacement and 41 is read afresh.
        bad_len = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(bytes, i, bad);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Tested at the next lead byte, so the continuation bytes of the last kept code point
            // stay in the prefix.
            if (seen == max_chars) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
    return index;
}

}  // namespace tarnwick::utils
