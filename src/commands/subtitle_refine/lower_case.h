#pragma once

// Lower-casing one code point at a time, for comparing texts by their characters.

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>

namespace tarnwick::commands::subtitle_refine {

// The full lower-case mapping of one code point on its own (no context, root locale); one
// code point may become several.
template <typename Emit>
void emit_lower(char32_t c, Emit& emit) {
    if (c < 0x80) {
        emit(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        return;
    }
    // Every code point whose mapping is not itself has this property; most text has none.
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
        emit(c);
        return;
    }
    UChar src[2];
    std::int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = u_strToLower(dst, 16, src, src_len, "", &status);
    if (U_FAILURE(status)) {
        emit(c);
        return;
    }
    for (std::int32_t i = 0; i < n;) {
        UChar32 out = 0;
        U16_NEXT(dst, i, n, out);
        emit(static_cast<char32_t>(out));
    }
}

}  // namespace tarnwick::commands::subtitle_refine
