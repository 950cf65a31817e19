/*
 * Checks a quick JSON scanner against nlohmann's parser. For plain texts the scanner must build
 * the same tree; for everything else it must return nothing, and parse_json_node then gives the
 * tree or the error. The comparison is strict about number kinds and member order, so a scanner
 * result can stand in for a full parse without a visible difference.
 */
#include "utils/json_node_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "utils/strict_json.h"

namespace tarnwick::utils {
namespace TARNWICK_UNITY_ID {

// Same kinds, values and member order all the way down.
bool same(const JsonNode& a, const JsonNode& b) {
    // Comparing kinds first lets each accessor below be used on both nodes, and makes an integer 1
    // differ from a float 1.0.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
        case JsonNode::Kind::Null:
            return true;
        case JsonNode::Kind::Boolean:
            return a.as_bool() == b.as_bool();
        case JsonNode::Kind::Integer:
            return a.as_integer() == b.as_integer();
        case JsonNode::Kind::Unsigned:
            return a.as_unsigned() == b.as_unsigned();
        case JsonNode::Kind::Float:
            // -0.0 == 0.0 is true, so the sign bit is compared too; otherwise a lost minus sign
            // would go unnoticed.
            return a.as_float() == b.as_float() &&
                   std::signbit(a.as_float()) == std::signbit(b.as_float());
        case JsonNode::Kind::String:
            return a.as_string() == b.as_string();
        case JsonNode::Kind::Array: {
            const auto& x = a.as_array();
            const auto& y = b.as_array();
            if (x.size() != y.size())
                return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same(x[i], y[i]))
                    return false;
            }
            return true;
        }
        case JsonNode::Kind::Object: {
            const auto& x = a.as_object();
            const auto& y = b.as_object();
            // Equal sizes make indexing y safe. Members are compared by position, so the same keys
            // in another order count as different.
            if (x.size() != y.size())
                return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (x[i].first != y[i].first || !same(x[i].second, y[i].second))
                    return false;
            }
            return true;
        }
    }
    return false;
}

// What nlohmann's own parser builds (none of these texts repeats a key).
JsonNode full_parse(const std::string& text) {
    // parse throws on malformed text, so this is called only with texts that are valid JSON.
    return JsonNode::from(OrderedJson::parse(text));
}

// A depth of 2 gives "[[1]]".
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(PlainJsonScan, ReadsPlainTextsAsTheFullParserDoes) {
    // These stay inside the scanner's limits: integers of 18 digits, simple escapes, raw UTF-8 and
    // 30 nested arrays. The numbers include the largest finite double and the smallest positive
    // one, and both -0 and -0.0.
    const std::vector<std::string> texts = {
        "{}",
        " [ ] ",
        "\n{\"a\" : [1, -2, 3.5, -0, -0.0, 0.1, 1e-7, 2E+3, 7e0],\r\n\t\"b\": {}}",
        R"({"c":null,"d":true,"e":false,"":""})",
        "123456789012345678",
        "-123456789012345678",
        "1.7976931348623157e308",
        "5e-324",
        R"("q\"\\\/\b\f\n\r\t end")",
        "\"「引号」 Bó \x7f\"",
        R"({"type":"transcribe_with_refine","output_formats":["srt","vtt"],"enable_speakers":false})",
        nested(30),
    };
    for (const std::string& text : texts) {
        auto scanned = scan_plain_json(text);
        // Needed before the dereference below; an empty result ends the case.
        ASSERT_TRUE(scanned.has_value()) << text;
        EXPECT_TRUE(same(*scanned, full_parse(text))) << text;
    }
}

TEST(PlainJsonScan, LeavesEverythingElseToTheFullParser) {
    // Read by the full parser: the result is its own.
    for (const std::string& text : {
             std::string(R"("\u00e9 \ud83d\ude00")"),
             std::string("12345678901234567890"),
             std::string("-1234567890123456789"),
             std::string("\xEF\xBB\xBF{}"),
             nested(40),
         }) {
        EXPECT_FALSE(scan_plain_json(text).has_value()) << text;
        auto node = parse_json_node(text);
        ASSERT_TRUE(node) << text;
        EXPECT_TRUE(same(*node, full_parse(text))) << text;
    }
    // Refused, with the full parser's words.
    for (const char* text :
         {"", "01", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "1.", ".5", "+1", "-", "tru", "{} x",
          "\"abc", "\"\x01\"", "\"\xff\"", "\"\xc3\\n\xa9\"", "\"\\x\"", "1e400"}) {
        // The scanner reports malformed text just as it does text beyond its limits, with an empty
        // result, so the error wording comes from one place. One row puts an escape between the
        // two bytes of a UTF-8 character, which must not be accepted as a whole character.
        EXPECT_FALSE(scan_plain_json(text).has_value()) << text;
        auto node = parse_json_node(text);
        EXPECT_FALSE(node) << text;
        if (!node) {
            // Two prefixes are allowed because 1e400 is well-formed but too large for a double,
            // which nlohmann reports as an overflow and not as a syntax error.
            EXPECT_TRUE(node.error().text().starts_with("parse error") ||
                        node.error().text().starts_with("number overflow"))
                << text << " -> " << node.error().text();
        }
    }
}

}  // namespace
}  // namespace tarnwick::utils
