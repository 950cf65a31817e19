/*
 * Writes an ordered JSON tree as compact text straight onto the end of a caller's string, keeping
 * what is already there. Scalars are appended directly, arrays and objects call the same function
 * for their items, and the remaining kinds go through the general dumper. Recursion goes as deep
 * as the value is nested.
 */
#include "commands/ai_subtitles/model/json_write.h"

#include <charconv>

#include "utils/utf8.h"

namespace tarnwick::commands::ai_subtitles {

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
            // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 bytes suffice
            // and the conversion cannot fail. No terminating zero is written, hence the append by
            // range.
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
            // Commas go before later items: [1,2] becomes "1" and then ",2", while an empty array
            // gives "[]".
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
