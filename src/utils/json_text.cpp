/*
 * Turns values into compact JSON text. dump_json leaves the work to the nlohmann dumper, while the
 * append functions write straight onto a caller's string, so earlier content stays and no tree is
 * built; only text that is not valid UTF-8 goes back through dump_json.
 */
#include "utils/json_text.h"

#include <charconv>

#include "utils/utf8.h"

namespace tarnwick::utils {

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
    // One look at the bytes chooses the path: plain text is copied whole, and UTF-8 is checked
    // only when some byte is 0x80 or above.
    bool plain = true;
    bool ascii = true;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || c == '"' || c == '\\')
            plain = false;
        else if (b >= 0x80)
            ascii = false;
    }
    // Invalid UTF-8 is rare and its replacement rules are the dumper's: it writes that text.
    if (!ascii && !is_valid_utf8(text)) {
        out += dump_json(OrderedJson(std::string(text)));
        return;
    }
    out.push_back('"');
    if (plain) {
        out.append(text);
    } else {
        for (const char c : text) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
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
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        constexpr char kHex[] = "0123456789abcdef";
                        out += "\\u00";
                        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
                        out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
                    } else {
                        out.push_back(c);
                    }
            }
        }
    }
    out.push_back('"');
}

void append_json_int(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars always has room.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
}

}  // namespace tarnwick::utils
