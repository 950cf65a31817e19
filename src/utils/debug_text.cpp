/*
 * Escapes a text for diagnostics in one pass, taking ASCII byte by byte and longer UTF-8 sequences
 * as a whole.
 */
#include "utils/debug_text.h"

#include <fmt/format.h>

#include "utils/utf8.h"

namespace tarnwick::utils {

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            switch (byte) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                default:
                    if (byte < 0x20 || byte == 0x7f) {
                        out += fmt::format("\\u{{{:x}}}", byte);
                    } else {
                        out.push_back(static_cast<char>(byte));
                    }
            }
            ++i;
            continue;
        }
        // The first byte only suggests a length; a stray continuation byte (0x80 to 0xBF) gets 1
        // and is escaped.
        const std::size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        const std::string_view seq = s.substr(i, len);
        // substr stops at the end of the text, so a sequence cut off there is shorter than len.
        if (len > 1 && seq.size() == len && is_valid_utf8(seq)) {
            out += seq;
            i += len;
        } else {
            out += fmt::format("\\x{:02X}", byte);
            // Only one byte is skipped, so the next is judged afresh: C3 41 gives \xC3 and then A.
            ++i;
        }
    }
    out += "\"";
    return out;
}

}  // namespace tarnwick::utils
