/*
 * Pins down repair_lenient_json by its results alone: exact repaired texts and failure texts from
 * a table, then whole classes of input. The nlohmann parser serves as the independent judge of
 * what strict JSON is and of whether two texts hold equal values. cue_answer() builds a long
 * answer together with its expected compact form; one test cuts it at each byte and another uses
 * its start as the seed for random edits. The tests share no mutable state, so they can run in any
 * order.
 */
#include "utils/lenient_json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::utils {
namespace TARNWICK_UNITY_ID {

using namespace std::string_view_literals;
using nlohmann::ordered_json;

// The broken answer, and what comes back: the repaired text, or the failure description.
struct Case {
    // Built from a literal by its length up to the first NUL, so a row can't hold a raw NUL byte;
    // the random test below covers those.
    std::string_view input;
    // Compared byte for byte, so it must be in the compact form the repair writes: no spaces
    // outside strings, and numbers as spelled in the input apart from the repairs to them.
    std::string_view output = {};
    // Picks the branch: empty means the repair must succeed. In a row that set both texts, only
    // this one would be checked.
    std::string_view failure = {};
};

// Byte positions in the failures count from 0 in the input: in `[1, foo]` the word starts at byte
// 4. At a cut, an item counts as whole only if nothing further could extend it: `[1,2,3` loses the
// 3, which might have been the start of 35, while the space in `[1,2,3 ` ends the number and keeps
// it. Only the outermost container is saved this way, so `{"a":1,"b":[1,2` drops all of b. A
// missing closer before another closer is different: `{"a":[1,2}` keeps the list and closes it.
const Case kCases[] = {
    // Around the value.
    {.input = "```json\n[{\"a\": 1}]\n```", .output = R"([{"a":1}])"},
    {.input = R"(Here you go: {"a": [1, 2]} Hope this helps! [3])", .output = R"({"a":[1,2]})"},
    {.input = R"(] stray [1])", .output = R"([1])"},
    // Cuts: the outermost container keeps its whole items.
    {.input = R"([{"start":1,"end":2,"text":"a"},{"start":3,"te)",
     .output = R"([{"start":1,"end":2,"text":"a"}])"},
    {.input = R"([{"start":1,"end":2,"text":"a"},{"start":3,"end":4,"text":"he said)",
     .output = R"([{"start":1,"end":2,"text":"a"}])"},
    {.input = R"([{"a":1},{"b":[1,{"c":"x\)", .output = R"([{"a":1}])"},
    {.input = R"([{"a":1},)", .output = R"([{"a":1}])"},
    {.input = R"([{"a":1} )", .output = R"([{"a":1}])"},
    {.input = R"([[1,2],[3)", .output = R"([[1,2]])"},
    {.input = R"([1,2,3)", .output = R"([1,2])"},
    {.input = R"([1,2,3 )", .output = R"([1,2,3])"},
    {.input = R"([true,fal)", .output = R"([true])"},
    {.input = "[{\"a\":1},/", .output = R"([{"a":1}])"},
    {.input = "[{\"a\":1} /* unfinished", .output = R"([{"a":1}])"},
    {.input = "[", .output = "[]"},
    {.input = R"({"a":1,"b":)", .output = R"({"a":1})"},
    {.input = R"({"a":1,"b")", .output = R"({"a":1})"},
    {.input = R"({"a":1,"b":[1,2)", .output = R"({"a":1})"},
    {.input = R"({"a":1,"b":"x)", .output = R"({"a":1})"},
    {.input = R"({"a":1,bare)", .output = R"({"a":1})"},
    // Commas.
    {.input = R"({"a":1 "b":2})", .output = R"({"a":1,"b":2})"},
    {.input = "{\"a\":\"x\"\n  \"b\":\"y\"}", .output = R"({"a":"x","b":"y"})"},
    {.input = R"([1 2])", .output = R"([1,2])"},
    {.input = R"([{"a":1}{"a":2}])", .output = R"([{"a":1},{"a":2}])"},
    {.input = R"(["a" "b"])", .output = R"(["a","b"])"},
    {.input = R"([1,2,])", .output = R"([1,2])"},
    {.input = R"([,1,,2])", .output = R"([1,2])"},
    {.input = R"({"a":1,})", .output = R"({"a":1})"},
    // Quotes and keys.
    {.input = R"({'a': 'it\'s', 'b': 'don't'})", .output = R"({"a":"it's","b":"don't"})"},
    {.input = R"({'text': 'say "hi"'})", .output = R"({"text":"say \"hi\""})"},
    {.input = R"({start: 1, end_time: 2, $x: 3, 说话人: "A", 1: "b"})",
     .output = R"({"start":1,"end_time":2,"$x":3,"说话人":"A","1":"b"})"},
    {.input = R"({"text": "he said "hi" to me"})", .output = R"({"text":"he said \"hi\" to me"})"},
    {.input = R"([{"text": "a "quoted" word", "speaker": "A"}])",
     .output = R"([{"text":"a \"quoted\" word","speaker":"A"}])"},
    {.input = R"({"a":1,"a":2})", .output = R"({"a":1,"a":2})"},
    // Inside strings.
    {.input = "[\"a\tb\nc\x01\"]", .output = R"(["a\tb\nc\u0001"])"},
    {.input = R"(["C:\Users\q", "\x41", "\u12G4", "\"\\\/\b\f\n\r\t"])",
     .output = R"(["C:\\Users\\q","\\x41","\\u12G4","\"\\/\b\f\n\r\t"])"},
    {.input = R"(["\u00e9\u4e2d\ud83d\ude00\u0000\u001F"])", .output = "[\"é中😀\\u0000\\u001f\"]"},
    {.input = R"(["\ud800x", "\udc00"])", .output = "[\"\xEF\xBF\xBDx\",\"\xEF\xBF\xBD\"]"},
    {.input = "[\"a\xFF"
              "b\", \"\xE4\xB8\"]",
     .output = "[\"a\xEF\xBF\xBD"
               "b\",\"\xEF\xBF\xBD\"]"},
    {.input = R"(["a // not a comment /* nor this */"])",
     .output = R"(["a // not a comment /* nor this */"])"},
    // Literals and numbers.
    {.input = R"([True, False, None, NaN, Infinity, -Infinity, +NaN, undefined, null])",
     .output = R"([true,false,null,null,null,null,null,null,null])"},
    {.input = R"([+1, .5, 05, 1., -.5, -05, 00, 00.5, 1.e3, +.5E-2])",
     .output = R"([1,0.5,5,1.0,-0.5,-5,0,0.5,1.0e3,0.5E-2])"},
    {.input = R"([-0, 1.5e3, 1E+2, 2e-5, 12345678901234567890123])",
     .output = R"([-0,1.5e3,1E+2,2e-5,12345678901234567890123])"},
    {.input = R"([1e999, -1e400, 1e-999, 0.001e312, 0.001e308])",
     .output = R"([null,null,1e-999,null,0.001e308])"},
    // Comments.
    {.input = "[1, // one\n 2 /* two */, 3]", .output = "[1,2,3]"},
    {.input = "{\"a\" /* key */ : // value\n 1}", .output = R"({"a":1})"},
    // Closers.
    {.input = R"([{"a":1}}])", .output = R"([{"a":1}])"},
    {.input = R"([{"a":1])", .output = R"([{"a":1}])"},
    {.input = R"({"a":[1,2})", .output = R"({"a":[1,2]})"},
    {.input = R"({"a":1]})", .output = R"({"a":1})"},
    {.input = R"([1]]])", .output = R"([1])"},
    // Failures.
    {.input = "", .failure = "no JSON value found"},
    {.input = "Sorry, I cannot help with that.", .failure = "no JSON value found"},
    {.input = R"([1, foo])", .failure = "unknown word 'foo' at byte 4"},
    {.input = R"({"a" "b"})", .failure = "missing ':' after key at byte 5"},
    {.input = R"({a 1})", .failure = "missing ':' after key at byte 3"},
    {.input = R"({"a":})", .failure = "missing value after key at byte 5"},
    {.input = R"({"a"})", .failure = "missing value after key at byte 4"},
    {.input = R"({"a", "b": 1})", .failure = "missing value after key at byte 4"},
    {.input = R"([{"a":]})", .failure = "missing value after key at byte 6"},
    {.input = R"([1:2])", .failure = "unexpected ':' at byte 2"},
    {.input = R"({[1]})", .failure = "unexpected '[' at byte 1"},
    {.input = "[\x01]", .failure = "unexpected byte 0x01 at byte 1"},
    {.input = R"([1.2.3])", .failure = "bad number '1.2.' at byte 1"},
    {.input = R"([0x1F])", .failure = "bad number '0x' at byte 1"},
    {.input = R"([- 1])", .failure = "bad number '-' at byte 1"},
    {.input = R"([1e+])", .failure = "bad number '1e+' at byte 1"},
    {.input = R"([-Inf])", .failure = "bad number '-Inf' at byte 1"},
    {.input = "[1, // one\n 2, 3 # three\n]", .failure = "unexpected '#' at byte 17"},
};

// Each row goes through one call, and the row itself says which of the two outcomes is right. To
// cover a new broken form, add a row; nothing here needs to change.
TEST(LenientJsonRepair, RepairsEachBrokenFormOrSaysWhyNot) {
    for (const Case& c : kCases) {
        auto repaired = repair_lenient_json(c.input);
        if (c.failure.empty()) {
            // The assertion must come before the dereference below, since a failed result holds no
            // text. It ends the test at the first such row, while the EXPECT lines let the later
            // rows run.
            ASSERT_TRUE(repaired) << c.input << "\n  failed: " << repaired.error().text();
            EXPECT_EQ(*repaired, c.output) << c.input;
            // With false as the last argument the parser gives a discarded value instead of
            // throwing, so bad output shows up as a plain failure. This also catches a row whose
            // expected text is itself not JSON.
            EXPECT_FALSE(ordered_json::parse(*repaired, nullptr, false).is_discarded())
                << *repaired;
        } else {
            // The mirror of the branch above: error() is read only once the result is known to
            // hold one.
            ASSERT_FALSE(repaired) << c.input << "\n  gave: " << *repaired;
            EXPECT_EQ(repaired.error().text(), c.failure) << c.input;
        }
    }
}

TEST(LenientJsonRepair, GivesValidJsonBackAsAnEqualValue) {
    // The numbers sit at the edges: 18446744073709551615 is the largest unsigned 64-bit value and
    // -9223372036854775808 the smallest signed one. 7e-400 is too small for a double and parses as
    // 0, so turning it into null, as is right for 1e999, would fail here.
    for (std::string_view text : {
             R"([])"sv,
             R"({})"sv,
             " \n\t[ 1 , -2.5e-3 , 0 , 1E300, 7e-400 ]\r\n"sv,
             R"({"z": {"y": [true, false, null, {"x": ""}]}, "a": [[], {}]})"sv,
             R"(["\" \\ \/ \b \f \n \r \t \u0001 \u00e9 \ud83d\ude00", "中文 English", "a'b"])"sv,
             R"([{"start": 0.5, "end": 1.75, "text": "He said \"hi\"", "speaker": "A"}])"sv,
             R"({"k": 18446744073709551615, "n": -9223372036854775808, "f": 1.0})"sv,
         }) {
        auto repaired = repair_lenient_json(text);
        ASSERT_TRUE(repaired) << text << "\n  failed: " << repaired.error().text();
        // These parses may throw, which the test framework reports as a failure, so neither side
        // can pass by being unreadable.
        EXPECT_EQ(ordered_json::parse(*repaired), ordered_json::parse(text)) << *repaired;
    }
}

// A 300-cue answer as the model writes it, and its compact form cue by cue.
struct Answer {
    // Written with line breaks and indentation, so that cuts also fall into white space between
    // tokens.
    std::string text;
    std::vector<std::size_t> cue_ends;  // offset in `text` just past each cue's "}"
    // Has no closing "]", so that its prefix up to the end of a cue plus one "]" is a complete
    // document.
    std::string compact;                // "[" and the compact cues joined by ","
    // Offsets in `compact` just past each cue's "}", before the comma. Entry i belongs to the same
    // cue as entry i of `cue_ends`.
    std::vector<std::size_t> compact_ends;
};

// Both forms are put together from the same number and string pieces in one loop, so they differ
// in layout alone and the offsets stay in step.
Answer cue_answer() {
    // Used in turn, these put multi-byte characters, quotes, backslashes and control characters
    // into the answer, so some cuts land inside a character and some inside an escape.
    const char* texts[] = {
        R"(这是第{}句，他说："你好")",
        R"(Line {} with a \backslash\ and "quotes")",
        R"(混合 mixed {} 中文 English — ok)",
        "tab\there {} and a new\nline",
    };
    Answer a;
    a.text = "[\n";
    a.compact = "[";
    for (int i = 0; i < 300; ++i) {
        // dump() adds the quotes and the escapes but leaves UTF-8 as it is. fmt::runtime is needed
        // because the format string is picked at run time and can't be checked during compilation.
        const std::string text = ordered_json(fmt::format(fmt::runtime(texts[i % 4]), i)).dump();
        // Cue 1 runs from 2.50 to 4.75. The trailing zero goes into the compact form as well,
        // since the repair must keep a number's spelling.
        const std::string start = fmt::format("{:.2f}", i * 2.5);
        const std::string end = fmt::format("{:.2f}", i * 2.5 + 2.25);
        // A cycle of three against the four texts gives twelve combinations before they repeat.
        const char* speaker = i % 3 == 0 ? "A" : "说话人B";
        a.text += fmt::format(R"(  {{"start": {}, "end": {}, "text": {}, "speaker": "{}"}})", start,
                              end, text, speaker);
        // Taken before the separator is added, so the offset points just past the brace and a cut
        // there already holds the whole cue.
        a.cue_ends.push_back(a.text.size());
        a.text += i + 1 < 300 ? ",\n" : "\n]";
        // The comma goes in front of a cue and not behind it, so the text never ends in one and
        // the offset stored below needs no correction.
        if (i > 0)
            a.compact += ',';
        a.compact += fmt::format(R"({{"start":{},"end":{},"text":{},"speaker":"{}"}})", start, end,
                                 text, speaker);
        a.compact_ends.push_back(a.compact.size());
    }
    return a;
}

// Stands for a model's answer that stops at an arbitrary point. After each cut, the result must be
// the cues completed so far and nothing of the one that was broken off.
TEST(LenientJsonRepair, AnAnswerCutAtEveryByteKeepsExactlyItsWholeCues) {
    const Answer answer = cue_answer();
    // Checks the fixture first: if the full answer were not valid, the failures below would say
    // nothing about the repair.
    ASSERT_FALSE(ordered_json::parse(answer.text, nullptr, false).is_discarded());
    // A cut at 0 leaves no "[" and so no value to repair. It is the one length that must fail,
    // which is why the loop starts at 1.
    ASSERT_FALSE(repair_lenient_json(answer.text.substr(0, 0)));
    std::size_t whole = 0;  // cues complete before the cut
    for (std::size_t cut = 1; cut <= answer.text.size(); ++cut) {
        // The ends are exclusive offsets, so a cut equal to one includes the cue's "}" and counts
        // the cue, even without the comma after it. The count only grows, as the cuts do.
        while (whole < answer.cue_ends.size() && answer.cue_ends[whole] <= cut)
            ++whole;
        auto repaired = repair_lenient_json(std::string_view(answer.text).substr(0, cut));
        ASSERT_TRUE(repaired) << "cut at " << cut << ": " << repaired.error().text();
        // With no whole cue the expected prefix is just "[", so the result must be "[]". With k
        // whole cues it is the compact text up to the end of cue k-1, without a comma.
        const std::size_t length = whole == 0 ? 1 : answer.compact_ends[whole - 1];
        const std::string_view expected = std::string_view(answer.compact).substr(0, length);
        // Size, prefix and last byte together mean equality with the prefix plus "]", without
        // building a new expected string for each of the many cuts.
        ASSERT_TRUE(repaired->size() == length + 1 && repaired->starts_with(expected) &&
                    repaired->back() == ']')
            << "cut at " << cut << ": " << *repaired;
    }
    // The expected texts are nlohmann's own, so they are strict JSON; check one whole.
    EXPECT_EQ(ordered_json::parse(answer.compact + "]"), ordered_json::parse(answer.text));
}

// Tests both sides of the limit, for arrays and for objects, so that neither kind of container
// escapes the count.
TEST(LenientJsonRepair, NestsUpTo128Levels) {
    // Two levels of "[" and "]" give [[1]]; two of the object form give {"a":{"a":1}}. The 1 in
    // the middle is a scalar and adds no level.
    const auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i)
            text += open;
        text += "1";
        for (std::size_t i = 0; i < levels; ++i)
            text += close;
        return text;
    };
    for (const auto& [open, close] : {std::pair{"["sv, "]"sv}, std::pair{R"({"a":)"sv, "}"sv}}) {
        const std::string deepest = nested(128, open, close);
        auto repaired = repair_lenient_json(deepest);
        ASSERT_TRUE(repaired) << repaired.error().text();
        EXPECT_EQ(ordered_json::parse(*repaired), ordered_json::parse(deepest));
        // The second text keeps only the 129 openers: for the 5-byte object opener that is 645
        // bytes. Cut input must hit the limit as well, and not come back as some shallower
        // repaired value.
        for (const std::string& text :
             {nested(129, open, close), nested(129, open, close).substr(0, 129 * open.size())}) {
            auto too_deep = repair_lenient_json(text);
            ASSERT_FALSE(too_deep);
            EXPECT_EQ(too_deep.error().text(), "nesting deeper than 128 levels");
        }
    }
}

// Random input has no expected text, so the test checks rules that hold for each result: no
// exception, strict JSON on success, a description on failure, and a second repair that changes
// nothing.
TEST(LenientJsonRepair, NeverThrowsAndReturnsOnlyStrictJson) {
    // The fixed seed repeats the same inputs on each run with the same standard library, so a
    // failing text can be reproduced. An added or removed draw shifts all the later ones.
    std::mt19937 rng(20240611);
    // Brackets, quotes and commas appear more than once to be drawn more often. The bytes above
    // 0x7F are drawn one at a time, so they mostly form broken UTF-8.
    const std::string_view alphabet =
        "[]{}[]{}\"\"''::,,,  \n\t\\/*.-+eE0123456789abtrufnlsTFNI\x01\xE4\xB8\xAD\xFF";
    const auto pick = [&](std::string_view from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    // Gives 0 to n-1. The bound n must be at least 1, since n - 1 would wrap around at 0.
    const auto below = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    // The cut at 600 bytes may fall inside a cue, so even before the edits the seed need not be
    // valid JSON.
    const std::string seed = cue_answer().text.substr(0, 600) + "\n]";
    std::size_t repaired_count = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        if (round % 2 == 0) {
            // From 0 to 79 bytes, so the empty text can turn up too.
            const std::size_t length = below(80);
            for (std::size_t i = 0; i < length; ++i)
                text += below(8) == 0 ? static_cast<char>(below(256)) : pick(alphabet);
        } else {
            text = seed;
            // At most 6 edits remove at most 4 bytes each, 24 of the 602 in the seed, so the text
            // never gets empty and below(text.size()) keeps its precondition.
            for (std::size_t edits = 1 + below(6); edits > 0; --edits) {
                const std::size_t at = below(text.size());
                switch (below(3)) {
                    case 0:
                        text.erase(at, 1 + below(4));
                        break;
                    case 1:
                        text.insert(at, 1, pick(alphabet));
                        break;
                    default:
                        text[at] = static_cast<char>(below(256));
                }
            }
            // Keeps between one byte and the whole text, so a cut is combined with the edits.
            text.resize(below(text.size()) + 1);
        }
        auto repaired = repair_lenient_json(text);
        if (repaired) {
            ++repaired_count;
            ASSERT_FALSE(ordered_json::parse(*repaired, nullptr, false).is_discarded())
                << "input: " << text << "\noutput: " << *repaired;
            // Strict compact JSON is already repaired: it comes back as it is.
            auto again = repair_lenient_json(*repaired);
            ASSERT_TRUE(again && *again == *repaired) << "output: " << *repaired;
        } else {
            EXPECT_FALSE(repaired.error().text().empty());
        }
    }
    // Both paths ran.
    EXPECT_GT(repaired_count, 100u);
    // At least one round has to end in a failure, or the error branch was never tested.
    EXPECT_LT(repaired_count, 4000u);
}

}  // namespace
}  // namespace tarnwick::utils
