#include "commands/ai_subtitles/model/json_write.h"

#include <charconv>

#include "utils/utf8.h"

namespace tarnwick::commands::ai_subtitles {

void append_json_string(std::string& out, std::string_view text) {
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
    if (!ascii && !utils::is_valid_utf8(text)) {
        out += utils::dump_json(utils::OrderedJson(std::string(text)));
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
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
}

void append_json_value(std::string& out, const utils::OrderedJson& value) {
    using Type = utils::OrderedJson::value_t;
    switch (value.type()) {
        case Type::string:
            append_json_string(out, value.get_ref<const std::string&>());
            return;
        case Type::number_integer:
            append_json_int(out, value.get<std::int64_t>());
            return;
        case Type::number_unsigned: {
            char buf[24];
            const auto end = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>()).ptr;
            out.append(buf, end);
            return;
        }
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::null:
            out += "null";
            return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const utils::OrderedJson& item : value) {
                if (!first)
                    out += ',';
                first = false;
                append_json_value(out, item);
            }
            out += ']';
            return;
        }
        case Type::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.get_ref<const utils::OrderedJson::object_t&>()) {
                if (!first)
                    out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_json_value(out, item);
            }
            out += '}';
            return;
        }
        default:  // fractions, large unsigned numbers, binary: the dumper's own forms
            out += utils::dump_json(value);
            return;
    }
}

}  // namespace tarnwick::commands::ai_subtitles
