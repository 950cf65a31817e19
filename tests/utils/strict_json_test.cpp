/*
 * Checks the strict counterpart of the lenient repair: text becomes a JsonNode tree, and a reader
 * function turns the tree into a record or into one exact failure text. The tree keeps repeated
 * keys and the kind of each number, because the readers above it have to refuse duplicates and
 * tell 1 from 1.0. Inner and Sample, with their readers, are the fixture for the record tests. A
 * last test reads the tag that selects a variant.
 */
#include "utils/strict_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::utils {
namespace TARNWICK_UNITY_ID {

using Kind = JsonNode::Kind;

// The tree has to keep both entries, or the record reader could not report a duplicate later on.
TEST(JsonNodeParse, KeepsDuplicateMembersInDocumentOrder) {
    auto node = parse_json_node(R"({"a":1,"b":true,"a":"two"})");
    ASSERT_TRUE(node) << node.error().text();
    const auto& members = node->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[0].second.as_unsigned(), 1u);
    EXPECT_EQ(members[2].first, "a");
    EXPECT_EQ(members[2].second.as_string(), "two");
    // find() and the nlohmann form take the first of two equal keys.
    EXPECT_EQ(node->find("a")->as_unsigned(), 1u);
    // The second "a" is dropped and does not overwrite the first, so this form agrees with find().
    EXPECT_EQ(node->to_ordered_json().dump(), R"({"a":1,"b":true})");
}

// The spelling decides, not the value: 1e3 is a whole number but has an exponent, so it is a
// Float. Integers split by sign, and -0 counts as Unsigned like 0.
TEST(JsonNodeParse, TellsIntegersFromFractions) {
    struct Case {
        const char* text;
        Kind kind;
    };
    for (const Case& c : {
             Case{"0", Kind::Unsigned},
             Case{"-0", Kind::Unsigned},
             Case{"7", Kind::Unsigned},
             Case{"-7", Kind::Integer},
             Case{"18446744073709551615", Kind::Unsigned},
             Case{"18446744073709551616", Kind::Float},  // beyond u64: no longer an integer
             Case{"-9223372036854775808", Kind::Integer},
             Case{"1.0", Kind::Float},
             Case{"1e3", Kind::Float},
             Case{"2.5", Kind::Float},
         }) {
        auto node = parse_json_node(c.text);
        // The kind can be read only from a node that exists, so a failed parse ends the test here.
        ASSERT_TRUE(node) << c.text;
        EXPECT_EQ(node->kind(), c.kind) << c.text;
    }
}

TEST(JsonNodeParse, RefusesAnythingButOneCompleteDocument) {
    // White space around the document is the one thing allowed outside it.
    EXPECT_TRUE(parse_json_node(" \n{\"a\":[1,2]}\t "));
    // Several of these are forms the lenient repair accepts: trailing commas, single quotes,
    // comments and 1e400. Here each must fail, as must a second document after the first, a raw
    // control byte and invalid UTF-8 inside a string.
    for (const char* text : {"", "   ", "{} x", "{}{}", "nul", "{\"a\":}", "[1,]", "'a'",
                             "{\"a\":1,}", "\"\x01\"", "\"\xff\"", "1e400", "// c\n{}"}) {
        auto node = parse_json_node(text);
        EXPECT_FALSE(node) << "accepted: " << text;
        if (!node) {
            EXPECT_FALSE(node.error().text().empty());
        }
    }
}

// The limit is inclusive: kMaxJsonDepth levels pass and one more fails.
TEST(JsonNodeParse, LimitsNesting) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_json_node(nested(kMaxJsonDepth)));
    auto too_deep = parse_json_node(nested(kMaxJsonDepth + 1));
    ASSERT_FALSE(too_deep);
    // Looks for a part of the message only, so the wording around it may change.
    EXPECT_NE(too_deep.error().text().find("recursion limit"), std::string::npos);
    // Far beyond the limit it fails the same way instead of exhausting the stack.
    EXPECT_FALSE(parse_json_node(std::string(200000, '[')));
}

TEST(JsonNodeFrom, InMemoryValuesKeepTheirJsonTypes) {
    // A positive number_integer is the same integer as a parsed one.
    EXPECT_EQ(JsonNode::from(Json(5)).kind(), Kind::Unsigned);
    // Negative integers are the only ones of kind Integer, as in parsed text.
    EXPECT_EQ(JsonNode::from(Json(-5)).kind(), Kind::Integer);
    // A whole value held as a double stays a Float; the C++ type counts here, as the spelling does
    // in text.
    EXPECT_EQ(JsonNode::from(Json(3.0)).kind(), Kind::Float);
    auto node = JsonNode::from(Json::parse(R"({"b":[1,"x",null],"a":{"c":false}})"));
    // The text has b first and the result has a first: taken from a Json, members come in key
    // order and not in the order written.
    EXPECT_EQ(node.to_ordered_json().dump(), R"({"a":{"c":false},"b":[1,"x",null]})");
}

// A small record using every field form of the reader.
enum class Size { Small, Medium, Large };
// Must list the texts in the order of the enumerators, since a text's position is what becomes the
// enum value: "large" is at 2, the value of Size::Large. Matching is exact, so "Large" is refused.
constexpr std::string_view kSizeTexts[] = {"small", "medium", "large"};
// The first argument is the wording for a value of the wrong type, as in "expected enum Size".
constexpr EnumNames kSizeNames{"enum Size", kSizeTexts};

struct Inner {
    std::string x;
};

// Shows the pattern for a reader: name the record and its keys, read each field, then hand the
// record to finish(). The result of the single read is not looked at, so a failure such as a
// missing x reaches the caller only through finish().
Result<Inner> read_inner(const JsonNode& node) {
    RecordReader r(node, "struct Inner", {"x"});
    Inner out;
    r.required("x", out.x, json_value::text);
    return r.finish(std::move(out));
}

// The initial values matter: they are what a defaulted field keeps when its key is missing.
struct Sample {
    std::string name;                     // required
    // Not 0, so that a kept default can be told from a value that was merely zeroed.
    std::uint8_t small = 7;               // defaulted
    std::optional<std::uint32_t> medium;  // optional
    std::uint64_t big = 0;
    std::int32_t delta = 0;
    std::int64_t wide = 0;
    double seconds = 0;
    bool flag = false;
    // Not the first enumerator, for the same reason.
    Size size = Size::Medium;
    std::vector<std::string> tags;
    std::vector<std::uint64_t> indices;
    std::optional<Inner> inner;
    // The optional around the list can tell an absent list from an empty one, which `tags` can't.
    std::optional<std::vector<Inner>> inners;
};

// Each field form is used at least once, so this function also serves as the model for real
// readers. The local using directive brings in the value readers, such as u8 and text, which fix
// both the accepted range and the words after "expected".
Result<Sample> read_sample(const JsonNode& node) {
    using namespace json_value;
    // The list has to match the fields read below. Keys in it may appear once; keys outside it are
    // ignored, even when repeated.
    RecordReader r(node, "struct Sample",
                   {"name", "small", "medium", "big", "delta", "wide", "seconds", "flag", "size",
                    "tags", "indices", "inner", "inners"});
    Sample out;
    // Required is the only form here that fails on a missing key.
    r.required("name", out.name, text);
    r.defaulted("small", out.small, u8);
    // Takes a missing key and null alike as no value, where the defaulted form refuses null.
    r.optional("medium", out.medium, u32);
    r.defaulted("big", out.big, u64);
    r.defaulted("delta", out.delta, i32);
    r.defaulted("wide", out.wide, i64);
    r.defaulted("seconds", out.seconds, f64);
    r.defaulted("flag", out.flag, boolean);
    r.defaulted_enum("size", out.size, kSizeNames);
    r.defaulted_list("tags", out.tags, text);
    r.defaulted_list("indices", out.indices, u64);
    // The nested reader gets the member's node and reports its own failures. The text "struct
    // Inner" describes what was expected when the value is not an object at all.
    r.optional_record("inner", out.inner, "struct Inner", read_inner);
    r.optional_record_list("inners", out.inners, "struct Inner", read_inner);
    // Moves the record out only after all reads have been made, so a failure in any of them
    // replaces the whole record and no half-filled one gets through.
    return r.finish(std::move(out));
}

// Runs the whole path from text to record; a syntax error and a field error both come back in the
// same Result.
Result<Sample> read_sample_text(std::string_view text) {
    return read_json_text(text, read_sample);
}

TEST(RecordReader, ReadsEveryFieldFormAndIgnoresUnknownKeys) {
    // The numbers are the last ones that fit: 255 for u8, 4294967295 for u32, and the lowest i32
    // and i64. "Name" is not "name", so its wrong type does no harm, and the repeated "unknown"
    // and "dup" keys pass because no reader asks for them.
    auto s = read_sample_text(
        R"({"unknown":{"dup":1,"dup":2},"name":" Ann ","small":255,"medium":4294967295,)"
        R"("big":18446744073709551615,"delta":-2147483648,"wide":-9223372036854775808,)"
        R"("seconds":12,"flag":true,"size":"large","tags":[],"indices":[0,3],)"
        R"("inner":{"x":"i"},"Name":5,"unknown":[1,2]})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->name, " Ann ");  // texts are never trimmed
    EXPECT_EQ(s->small, 255);
    EXPECT_EQ(s->medium, 4294967295u);
    EXPECT_EQ(s->big, 18446744073709551615u);
    EXPECT_EQ(s->delta, -2147483648);
    EXPECT_EQ(s->wide, INT64_MIN);
    // An integer is accepted where a double is wanted; the reverse, 1.0 for an integer field, is
    // refused.
    EXPECT_EQ(s->seconds, 12.0);
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->size, Size::Large);
    EXPECT_TRUE(s->tags.empty());
    EXPECT_EQ(s->indices, (std::vector<std::uint64_t>{0, 3}));
    ASSERT_TRUE(s->inner);
    EXPECT_EQ(s->inner->x, "i");
}

// Uses the smallest valid record, then the same one with explicit nulls, to separate a missing key
// from a null one.
TEST(RecordReader, MissingAndNullFollowTheFieldForm) {
    auto minimal = read_sample_text(R"({"name":"a"})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    EXPECT_EQ(minimal->small, 7);  // defaulted: the value set before reading
    EXPECT_EQ(minimal->size, Size::Medium);
    EXPECT_FALSE(minimal->medium);
    EXPECT_FALSE(minimal->inner);

    // Only optional fields are null here; null for `small` or `tags` is an error, shown in the
    // failure table.
    auto nulls = read_sample_text(R"({"name":"a","medium":null,"inner":null})");
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_FALSE(nulls->medium);
    EXPECT_FALSE(nulls->inner);
}

// The texts are compared whole, so any change of wording breaks a row. They follow one pattern:
// the problem, then the field, then the record. A value that is not an object has no field to
// name.
TEST(RecordReader, FailuresNameTheProblemTheFieldAndTheRecord) {
    struct Case {
        const char* json;
        const char* error;
    };
    // "Invalid value" means the right kind but out of range, as 256 or -1 for u8; "invalid type"
    // means the wrong kind, as 1.0 or "3". Floats are printed from their value, so 1e2 shows as
    // 100.0. Limits are tested one step outside: 2147483648 is the first integer too large for
    // i32. List items carry their index from 0, so the 1 in ["x",1] is at `tags[1]`.
    for (const Case& c : {
             Case{R"([])", "invalid type: sequence, expected struct Sample"},
             Case{R"("name")", "invalid type: string \"name\", expected struct Sample"},
             Case{R"(null)", "invalid type: null, expected struct Sample"},
             Case{R"({})", "missing field `name` in struct Sample"},
             Case{R"({"Name":"a"})", "missing field `name` in struct Sample"},
             Case{R"({"name":"a","small":1,"small":2})",
                  "duplicate field `small` in struct Sample"},
             Case{R"({"name":null})",
                  "invalid type: null, expected a string at `name` in struct Sample"},
             Case{R"({"name":"a","small":null})",
                  "invalid type: null, expected u8 at `small` in struct Sample"},
             Case{R"({"name":"a","small":256})",
                  "invalid value: integer `256`, expected u8 at `small` in struct Sample"},
             Case{R"({"name":"a","small":-1})",
                  "invalid value: integer `-1`, expected u8 at `small` in struct Sample"},
             Case{R"({"name":"a","small":1.0})",
                  "invalid type: floating point `1.0`, expected u8 at `small` in struct Sample"},
             Case{R"({"name":"a","small":1e2})",
                  "invalid type: floating point `100.0`, expected u8 at `small` in struct Sample"},
             Case{R"({"name":"a","small":"3"})",
                  "invalid type: string \"3\", expected u8 at `small` in struct Sample"},
             Case{R"({"name":"a","medium":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at `medium` in struct Sample"},
             Case{R"({"name":"a","big":-1})",
                  "invalid value: integer `-1`, expected u64 at `big` in struct Sample"},
             Case{R"({"name":"a","big":2.5})",
                  "invalid type: floating point `2.5`, expected u64 at `big` in struct Sample"},
             Case{R"({"name":"a","delta":2147483648})",
                  "invalid value: integer `2147483648`, expected i32 at `delta` in struct Sample"},
             Case{R"({"name":"a","delta":-2147483649})",
                  "invalid value: integer `-2147483649`, expected i32 at `delta` in struct Sample"},
             Case{R"({"name":"a","wide":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64 at `wide` in struct "
                  "Sample"},
             Case{R"({"name":"a","seconds":"1"})",
                  "invalid type: string \"1\", expected f64 at `seconds` in struct Sample"},
             Case{R"({"name":"a","flag":"true"})",
                  "invalid type: string \"true\", expected a boolean at `flag` in struct Sample"},
             Case{R"({"name":"a","flag":1})",
                  "invalid type: integer `1`, expected a boolean at `flag` in struct Sample"},
             Case{R"({"name":"a","size":"Large"})",
                  "unknown variant `Large`, expected one of `small`, `medium`, `large` at `size` "
                  "in struct Sample"},
             Case{R"({"name":"a","size":2})",
                  "invalid type: integer `2`, expected enum Size at `size` in struct Sample"},
             Case{R"({"name":"a","tags":null})",
                  "invalid type: null, expected a sequence at `tags` in struct Sample"},
             Case{R"({"name":"a","tags":"x"})",
                  "invalid type: string \"x\", expected a sequence at `tags` in struct Sample"},
             Case{R"({"name":"a","tags":["x",1]})",
                  "invalid type: integer `1`, expected a string at `tags[1]` in struct Sample"},
             Case{R"({"name":"a","indices":[0,-1]})",
                  "invalid value: integer `-1`, expected u64 at `indices[1]` in struct Sample"},
             Case{R"({"name":"a","indices":[1.5]})",
                  "invalid type: floating point `1.5`, expected u64 at `indices[0]` in struct "
                  "Sample"},
             Case{R"({"name":"a","inner":"x"})",
                  "invalid type: string \"x\", expected struct Inner at `inner` in struct Sample"},
             // A nested record's own failure is passed on as it is.
             Case{R"({"name":"a","inner":{}})", "missing field `x` in struct Inner"},
             Case{R"({"name":"a","inner":{"x":"1","x":"2"}})",
                  "duplicate field `x` in struct Inner"},
             Case{R"({"name":"a","inners":[{"x":"1"},{"y":"2"}]})",
                  "missing field `x` in struct Inner"},
             Case{R"({"name":"a","inners":[7]})",
                  "invalid type: integer `7`, expected struct Inner"},
         }) {
        auto s = read_sample_text(c.json);
        // Has to stop here on success, since there would be no error to read in the next line.
        ASSERT_FALSE(s) << "accepted: " << c.json;
        EXPECT_EQ(s.error().text(), c.error) << c.json;
    }
}

// The tag is found by key and not by position, and only among the record's own members.
TEST(VariantTag, ReadsTheTagWhereverItStands) {
    // The result is a position in this list, so its order is part of what is tested.
    constexpr std::string_view tags[] = {"media", "subtitle", "subtitle_burn"};
    const std::string_view record = "internally tagged enum SubTaskInput";
    struct Case {
        const char* json;
        // Empty for a row that must fail; then `error` holds the text.
        std::optional<std::size_t> index;
        const char* error;
    };
    for (const Case& c : {
             // The second row has a "type" inside x that names another variant. It must be passed
             // over, and the outer "subtitle_burn" gives 2.
             Case{R"({"type":"subtitle"})", 1, ""},
             Case{R"({"path":"p","x":{"type":"media"},"type":"subtitle_burn"})", 2, ""},
             Case{R"({"path":"p"})",
                  {},
                  "missing field `type` in internally tagged enum SubTaskInput"},
             Case{R"({"type":"media","type":"media"})",
                  {},
                  "duplicate field `type` in internally tagged enum SubTaskInput"},
             Case{
                 R"({"type":"Media"})",
                 {},
                 "unknown variant `Media`, expected one of `media`, `subtitle`, `subtitle_burn` at "
                 "`type` in internally tagged enum SubTaskInput"},
             Case{R"({"type":0})",
                  {},
                  "invalid type: integer `0`, expected variant identifier at `type` in internally "
                  "tagged enum SubTaskInput"},
             Case{R"("media")",
                  {},
                  "invalid type: string \"media\", expected internally tagged enum SubTaskInput"},
         }) {
        auto node = parse_json_node(c.json);
        // Each row is valid JSON, even the one with two tags, so a failure below comes from the
        // tag reader and not from the parser.
        ASSERT_TRUE(node) << c.json;
        auto tag = read_variant_tag(*node, record, "type", tags);
        // Tests whether an index is present, not its value, so a row expecting index 0 would also
        // count as a success.
        if (c.index) {
            ASSERT_TRUE(tag) << c.json << ": " << tag.error().text();
            EXPECT_EQ(*tag, *c.index) << c.json;
        } else {
            ASSERT_FALSE(tag) << c.json;
            EXPECT_EQ(tag.error().text(), c.error) << c.json;
        }
    }
}

}  // namespace
}  // namespace tarnwick::utils
