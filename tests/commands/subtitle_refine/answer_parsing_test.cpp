// Reading the model's word-indexed answers: fences, trailing commas, the three repairs of a
// cut-off array (the prefix search checked against a literal walk over every prefix), the
// failure texts and their log lines, and the rules that turn cues into timed cues.

#include "commands/subtitle_refine/answer_parsing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "language_utils/char_classes.h"
#include "support/log_capture.h"
#include "utils/strict_json.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using commands::subtitle_refine::ChunkParse;
using commands::subtitle_refine::cleanup_json_trailing_commas;
using commands::subtitle_refine::extract_json_from_response;
using commands::subtitle_refine::parse_chunk_response;
using commands::subtitle_refine::parse_word_indexed_segments;
using commands::subtitle_refine::read_chunk_cues;
using commands::subtitle_refine::SubtitleSegment;
using commands::subtitle_refine::SubtitleWord;
using commands::subtitle_refine::try_fix_truncated_json;
using commands::subtitle_refine::WordIndexedSegment;
using Level = logger::Level;

// Word i runs from i to i + 0.5 seconds.
std::vector<SubtitleWord> make_words(std::size_t n) {
    // The texts w0, w1 and so on matter as much as the times: tests below expect them back
    // wherever no cue covers a word. The half-second gap shows in a segment's end, so words 4 to 5
    // run from 4.0 to 5.5.
    std::vector<SubtitleWord> words;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        words.push_back({"w" + std::to_string(i), t, t + 0.5});
    }
    return words;
}

std::string cue(std::uint64_t start, std::uint64_t end, std::string_view text) {
    // The text is pasted in unescaped, so callers must pass it as JSON would hold it: a line break
    // is given as a backslash and an n.
    return "{\"word_start\":" + std::to_string(start) + ",\"word_end\":" + std::to_string(end) +
           ",\"text\":\"" + std::string(text) + "\"}";
}

bool logged(const LogCapture& logs, Level level, std::string_view message) {
    for (const auto& r : logs.records()) {
        // Level and whole message must both match, so this also pins the numbers inside the
        // message.
        if (r.level == level && r.message == message)
            return true;
    }
    return false;
}

bool logged_prefix(const LogCapture& logs, std::string_view prefix) {
    for (const auto& r : logs.records()) {
        // The level is ignored here. It serves messages whose tail varies, and checks that a
        // message is absent altogether.
        if (r.message.starts_with(prefix))
            return true;
    }
    return false;
}

// ---- extraction and comma cleanup ------------------------------------------------------------

TEST(RefineAnswerParsing, ExtractsFencedJson) {
    struct Case {
        std::string_view name;
        std::string answer;
        std::string expected;
    };
    // The tag is matched in lower case and as four letters only, so "JSON" and "js" stay in the
    // result and "jsonc" leaves its "c". A missing closing fence means the rest of the answer is
    // taken, which keeps a cut-off answer available for repair.
    const std::vector<Case> cases = {
        {"no fence, trimmed", "\u3000 [1]\n\u00a0", "[1]"},
        {"json block", "```json\n[1]\n```", "[1]"},
        {"sentence before", "Here are the cues:\n```json\n[1]\n```\nDone.", "[1]"},
        {"untagged block", "```\n[1]\n```", "[1]"},
        {"capital tag kept", "```JSON\n[1]\n```", "JSON\n[1]"},
        {"other tag kept", "```js\n[1]\n```", "js\n[1]"},
        {"only four letters go", "```jsonc\n[1]\n```", "c\n[1]"},
        {"opening fence only", "```json\n[{\"a\":1},{\"b\"", "[{\"a\":1},{\"b\""},
        {"second block dropped", "```json\n[1]\n```\nor\n```json\n[2]\n```", "[1]"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_json_from_response(c.answer), c.expected);
    }
}

TEST(RefineAnswerParsing, DropsCommasBeforeClosingBrackets) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Only the comma goes; white space between it and the bracket stays, the ideographic space
    // included. In ",,]" one comma survives, so a single pass does not promise valid JSON. The row
    // with \xE3\x80 holds the first two of the ideographic space's three bytes, which must not be
    // taken for the whole character.
    const std::vector<Case> cases = {
        {"[1,2,]", "[1,2]"},
        {"{\"a\":1,}", "{\"a\":1}"},
        {"[{\"a\":1},\n  \r\n]", "[{\"a\":1}\n  \r\n]"},
        {"[1,\u3000\u2003]", "[1\u3000\u2003]"},
        {"[1, 2]", "[1, 2]"},
        {"a, b ,x]", "a, b ,x]"},
        // A string's own commas stay, escaped quotes and all.
        {"[\"a, ]\"]", "[\"a, ]\"]"},
        {"[{\"text\":\"Il fut un temps,\"},]", "[{\"text\":\"Il fut un temps,\"}]"},
        {"[\"[sighs,]\", \"\\\"q,\\\" ,}\",]", "[\"[sighs,]\", \"\\\"q,\\\" ,}\"]"},
        {",,]", ",]"},                // only the comma right before the bracket
        {", ,]", ", ]"},
        {",],}", "]}"},                // scanning goes on after the bracket
        {",\xE3\x80]", ",\xE3\x80]"},  // a broken character is not white space
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(cleanup_json_trailing_commas(c.input), c.expected);
    }
}

// ---- repair ----------------------------------------------------------------------------------

TEST(RefineAnswerParsing, RepairsTruncatedJson) {
    struct Case {
        std::string_view name;
        std::string input;
        std::optional<std::string> expected;
    };
    const std::string a = cue(0, 1, "a");
    const std::string b = cue(2, 3, "b");
    // The stages run in order and the first that applies wins. Stage 1 removes a doubled last
    // bracket without parsing, which is why "]]" gives "]". Stage 2 cuts after the last "}" and
    // adds "]": with the second object cut after 12 bytes, the last brace is the first object's,
    // so one cue survives. Stage 3 looks for a readable prefix ending in "]" and needs that
    // bracket at index 10 or later: "[1,2,3,444]" just qualifies, "[1,2,3,44]" is one byte short.
    const std::vector<Case> cases = {
        // stage 1
        {"doubled bracket", "[" + a + "]]", "[" + a + "]"},
        {"doubled bracket with space", "[" + a + "] \n ]", "[" + a + "]"},
        {"doubled bracket, not JSON", "]]", "]"},
        {"single bracket first", "]", std::nullopt},
        // stage 2
        {"cut inside second object", "[" + a + "," + b.substr(0, 12), "[" + a + "]"},
        {"remark after the array", "[" + a + "," + b + "] That is all.", "[" + a + "," + b + "]"},
        {"last brace in a remark", "[" + a + "] see {x}", "[" + a + "]"},  // left to stage 3
        {"only the last brace tried", "[" + a + ",{\"text\":\"}", std::nullopt},
        // stage 3
        {"prefix before remark", "[1,2,3,4,5] and more", "[1,2,3,4,5]"},
        {"nested arrays", "[[0,\"a\"],[1,\"b\"]] x]", "[[0,\"a\"],[1,\"b\"]]"},
        {"brackets in strings", "[\"a]\",\"b]\"] x", "[\"a]\",\"b]\"]"},
        {"whole text, 11 bytes", "[1,2,3,444]", "[1,2,3,444]"},
        {"whole text, 10 bytes", "[1,2,3,44]", std::nullopt},
        {"bracket at 10", "[1,2,3,444] x", "[1,2,3,444]"},
        {"bracket at 9", "[1,2,3,44] xyz", std::nullopt},
        {"object is no array", "{\"a\":[1,2,3,4]} x", std::nullopt},
        // nothing
        {"cut-off word arrays", "[[0,\"a\",0,10],[1,\"b\",10,20],[2,\"c", std::nullopt},
        {"first object cut in Chinese", "[{\"word_start\":0,\"word_end\":3,\"text\":\"你好\xE4\xB8",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(try_fix_truncated_json(c.input), c.expected);
    }
}

// The repair as written: every prefix ending at "]" is tried, longest first.
bool reads_as_array(std::string_view text) {
    // A readable object or number is not enough: every parsed repair has to yield an array.
    auto node = utils::parse_json_node(text);
    return node && node->kind() == utils::JsonNode::Kind::Array;
}

std::optional<std::string> literal_prefix_search(std::string_view t) {
    // With fewer than 11 bytes no bracket can stand at index 10, the lowest place accepted below.
    if (t.size() < 11)
        return std::nullopt;
    std::string_view candidate = t;
    while (true) {
        // Trimming serves the test of the last character only; the candidate itself is parsed and
        // returned untrimmed.
        const std::string_view trimmed = language_utils::trim_unicode_whitespace(candidate);
        if (!trimmed.empty() && trimmed.back() == ']' && reads_as_array(candidate))
            return std::string(candidate);
        // Guards the subtraction below, and a single byte has no shorter prefix worth trying.
        if (candidate.size() < 2)
            return std::nullopt;
        // The last byte is left out of the search, otherwise the bracket just tried would be found
        // again and the loop would not end.
        const std::size_t next = candidate.substr(0, candidate.size() - 1).rfind(']');
        if (next == std::string_view::npos || next <= 9)
            return std::nullopt;
        // Cut from the full text up to and including the bracket found, so each round is strictly
        // shorter. In "[1,2,3,4,5]]x]" the brackets at 13, 11 and 10 are tried in turn, and the
        // one at 10 gives the array.
        candidate = t.substr(0, next + 1);
    }
}

// Names the repair that produced a text, so that the random test can count how often the prefix
// search was the one to succeed.
enum class Stage { None, Doubled, Closed, Prefix };

struct LiteralFix {
    std::optional<std::string> text;
    Stage stage = Stage::None;
};

// The slow reference that try_fix_truncated_json is measured against. A change to the repair rules
// has to be made here as well, or the comparison test fails.
LiteralFix literal_fix(std::string_view text) {
    const std::string_view t = language_utils::trim_unicode_whitespace(text);
    const std::size_t bracket = t.rfind(']');
    // A bracket at index 0 has nothing before it to be doubled with.
    if (bracket != std::string_view::npos && bracket > 0) {
        std::string_view before = t.substr(0, bracket);
        while (!before.empty()) {
            // White space is removed a whole character at a time, since an ideographic space takes
            // three bytes.
            const auto c = language_utils::decode_last_char(before);
            if (!language_utils::is_unicode_whitespace(c.value))
                break;
            before.remove_suffix(c.length);
        }
        // Returned without being parsed, so this stage can hand back text that is still no JSON,
        // and the later stages then do not run.
        if (!before.empty() && before.back() == ']')
            return {std::string(before), Stage::Doubled};
    }
    const std::size_t brace = t.rfind('}');
    if (brace != std::string_view::npos) {
        // The brace may sit inside a string or a remark; the parse that follows decides. Earlier
        // braces are not tried.
        std::string closed = std::string(t.substr(0, brace + 1)) + "]";
        if (reads_as_array(closed))
            return {closed, Stage::Closed};
    }
    auto prefix = literal_prefix_search(t);
    return {prefix, prefix ? Stage::Prefix : Stage::None};
}

// Random answers built from the shapes models send (cue objects, word arrays, nested arrays,
// strings holding brackets and escapes), then cut off, padded with garbage or both.
class AnswerGenerator {
  public:
    // The engine's sequence is fixed by the C++ standard, but the distribution's mapping is not,
    // so a seed repeats its texts within one standard library and may give others elsewhere.
    explicit AnswerGenerator(std::uint32_t seed) : rng_(seed) {}

    // Picks a shape, then damages it in up to three independent ways. Values 5 and 6 of the first
    // draw fall to the default branch, so word arrays and free values come up more often than the
    // other shapes.
    std::string next() {
        std::string text;
        switch (pick(7)) {
            case 0:
                text = word_arrays();
                break;
            case 1:
                text = cue_objects();
                break;
            case 2:
                text = value(0);
                break;
            case 3:
                // Gives 123 to 132 levels, on both sides of the 128 and 129 tried by hand in the
                // test below.
                text = deep(123 + pick(10));
                break;
            case 4:
                // A whole array, then a remark that may hold "]" but no "}": left to the
                // prefix search.
                return (pick(2) == 0 ? word_arrays() : value(0)) + remark();
            default:
                text = pick(2) == 0 ? word_arrays() : value(0);
                break;
        }
        // Two texts in three are cut. The new length runs from 0 to the full size, so an empty
        // text and an uncut one are both possible.
        if (pick(3) != 0 && !text.empty())
            text.resize(pick(text.size() + 1));  // cut off anywhere, even inside a character
        if (pick(2) == 0)
            text += garbage();
        // One text in eight also gets garbage in front, so the array does not have to start at the
        // first byte.
        if (pick(8) == 0)
            text = garbage() + text;
        return text;
    }

  private:
    std::size_t pick(std::size_t n) {
        // Returns 0 to n - 1. The argument must be at least 1, because n - 1 would wrap around at
        // zero.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    std::string string_literal() {
        // Each piece is already escaped for JSON, so any mix of them makes a valid literal. The
        // bare brackets and braces are there to mislead a search that does not know it is inside a
        // string.
        static const std::vector<std::string> parts = {
            "a", "]", "[", "}", "{", ",", " ", "\\\"", "\\\\", "\\u4e2d", "你好", "\\n", "x]]"};
        std::string s = "\"";
        for (std::size_t i = pick(4); i > 0; --i)
            s += parts[pick(parts.size())];
        return s + "\"";
    }

    std::string value(int depth) {
        // From depth 4 on only the three leaf kinds are drawn, which ends the recursion: at most
        // four containers are nested.
        switch (depth > 3 ? pick(3) : pick(6)) {
            case 0:
                return std::to_string(pick(1000));
            case 1:
                return string_literal();
            case 2: {
                static const std::vector<std::string> words = {"true", "null", "-1.5e3", "0"};
                return words[pick(words.size())];
            }
            // Two of the six draws give an array, so brackets to search for are common.
            case 3:
            case 4: {
                std::string s = "[";
                // The counter runs down, so i > 1 means another element follows and needs a comma.
                for (std::size_t i = pick(5); i > 0; --i)
                    s += value(depth + 1) + (i > 1 ? "," : "");
                // One array in ten ends in a comma, which standard JSON forbids; an empty one then
                // reads "[,]".
                return s + (pick(10) == 0 ? ",]" : "]");
            }
            default: {
                std::string s = "{";
                // Keys are random literals and can be empty or repeated within one object.
                for (std::size_t i = pick(4); i > 0; --i)
                    s += string_literal() + ":" + value(depth + 1) + (i > 1 ? "," : "");
                return s + "}";
            }
        }
    }

    std::string word_arrays() {
        std::string s = "[";
        const std::size_t n = 1 + pick(12);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0)
                s += pick(2) == 0 ? "," : ",\n";
            // An entry is index, text, start and end; the third one is [2,"...",20,25] with a
            // random text.
            s += "[" + std::to_string(i) + "," + string_literal() + "," + std::to_string(i * 10) +
                 "," + std::to_string(i * 10 + 5) + "]";
        }
        return s + "]";
    }

    std::string cue_objects() {
        std::string s = "[";
        const std::size_t n = 1 + pick(6);
        // A cue ends zero to two words after its start, so neighbours may overlap. The Chinese
        // text with a bracket gives the later cut a chance to fall inside a character or right
        // after a "]" that closes nothing.
        for (std::size_t i = 0; i < n; ++i)
            s += (i > 0 ? "," : "") + cue(i, i + pick(3), pick(2) == 0 ? "你好]" : "a b");
        return s + "]";
    }

    static std::string deep(std::size_t levels) {
        // As many closing brackets as opening ones, so only the depth can make the uncut text
        // unreadable.
        return std::string(levels, '[') + "1" + std::string(levels, ']');
    }

    std::string garbage() {
        // The closing bracket is listed twice to double its odds. The NUL is built by count, since
        // a "\0" literal would convert to an empty string. The last entry is a byte order mark.
        static const std::vector<std::string> parts = {
            "]", "]",  "}", "[",  "{",      " ",  "\n", std::string(1, '\0'),
            "x", "\"", ",", "\\", "\u3000", "中", "1",  "\xEF\xBB\xBF"};
        std::string s;
        for (std::size_t i = 1 + pick(6); i > 0; --i)
            s += parts[pick(parts.size())];
        return s;
    }

    std::string remark() {
        // No piece holds a "}", so the last brace, if there is one, lies in the array before the
        // remark. The bracketed pieces give the search false ends to step over.
        static const std::vector<std::string> parts = {
            " ", "see", "[1]", "]", "x]", "\"]\"", std::string(1, '\0'), "\n", "中", "]."};
        std::string s;
        for (std::size_t i = 1 + pick(5); i > 0; --i)
            s += parts[pick(parts.size())];
        return s;
    }

    // One engine feeds every draw, so adding or moving a single call to pick changes all texts
    // after it.
    std::mt19937 rng_;
};

TEST(RefineAnswerParsing, RepairEqualsLiteralPrefixWalk) {
    // Hand-picked texts where a shortcut would go wrong: the reader stops at a NUL byte (so
    // longer prefixes read too), a BOM, nesting at the reader's depth limit.
    const std::vector<std::string> hard = {
        std::string("[1,2]\0 junk ] more ]", 20),
        std::string("[1]\0xxxxxxxx]", 13),
        std::string("[1]\0xxxx]", 9),
        std::string("[1,2,3] \0x]x", 13),
        "\xEF\xBB\xBF[1,2,3,4] x",
        std::string(128, '[') + "1" + std::string(128, ']') + " x",
        std::string(129, '[') + "1" + std::string(129, ']') + " x",
        "[\"\\\"]\",1] ]",
        "[1,2,3,4,5]]x]",
    };
    for (const std::string& text : hard) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(try_fix_truncated_json(text), literal_fix(text).text);
    }

    AnswerGenerator gen(20240611);
    std::size_t prefix_repairs = 0;
    // The loop stops at the first mismatch, and the text is printed escaped so that NUL bytes and
    // broken characters stay visible.
    for (int i = 0; i < 6000; ++i) {
        const std::string text = gen.next();
        const LiteralFix expected = literal_fix(text);
        if (expected.stage == Stage::Prefix)
            ++prefix_repairs;
        ASSERT_EQ(try_fix_truncated_json(text), expected.text) << ::testing::PrintToString(text);
    }
    // Keeps the generator honest: the prefix search must actually be exercised.
    EXPECT_GT(prefix_repairs, 300u);
}

// ---- failures --------------------------------------------------------------------------------

TEST(RefineAnswerParsing, FailsWhenNoRepairIsPossibleWithoutQuotingTheAnswer) {
    const auto words = make_words(10);
    struct Case {
        std::string_view name;
        std::string answer;
        std::string error;
    };
    // The expected errors tell how far reading got. Prose without any bracket holds no array; a
    // first object cut short leaves an array with no whole cue; "[1,2,3]]" is repaired to a valid
    // array, but its numbers are no cues. The texts are compared whole, so none of the answer's
    // words can slip into them.
    const std::vector<Case> cases = {
        {"empty answer", "",
         "Failed to parse and fix JSON: the answer holds no readable cue array"},
        {"a refusal in prose", "I'm sorry, I can't help with request 500 at column 401.",
         "Failed to parse and fix JSON: the answer holds no readable cue array"},
        {"first object cut in Chinese", "[{\"word_start\":0,\"word_end\":3,\"text\":\"你好世",
         "Empty segments array"},
        {"no cue list", "```json\n[1,2,3]]\n```",
         "Failed to parse even after fix: the answer's cues could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto result = parse_chunk_response(c.answer, words, 9);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.error);
        // The kind is what lets callers tell a bad answer from other failures without comparing
        // texts.
        EXPECT_TRUE(result.error().is(ErrorKind::bad_answer));
        EXPECT_TRUE(logged_prefix(logs, "JSON parse error: "));
    }
}

TEST(RefineAnswerParsing, ReadsTheFirstArrayOfAnAnswerInProse) {
    const std::string a = cue(0, 1, "a");
    const std::string b = cue(2, 3, "b");
    // Each answer puts something before the array: prose, a capital tag that is not stripped, or a
    // remark in braces that must not be taken for a cue. The third is also cut inside its last
    // cue, which is dropped while the two whole ones stay.
    for (const std::string& answer : {
             "Here you go: [" + a + "," + b + "] Let me know if you need more.",
             "```JSON\n[" + a + "," + b + "]\n```",
             "Sure! The cues {as asked}:\n[" + a + ",\n" + b + ",\n{\"word_start\": 4",
         }) {
        SCOPED_TRACE(answer);
        LogCapture logs;
        auto result = read_chunk_cues(answer, 0, 9);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, (std::vector<WordIndexedSegment>{{0, 1, "a"}, {2, 3, "b"}}));
    }
}

TEST(RefineAnswerParsing, CuesOutsideTheChunksWordRangeAreDropped) {
    struct Case {
        std::string name;
        std::string answer;
        std::vector<WordIndexedSegment> kept;
    };
    // The range 1500 to 2999 includes both ends. A cue reaching past it is dropped whole, not
    // clipped: 2999 to 3004 goes although its first word belongs to the chunk.
    const std::vector<Case> cases = {
        {"the previous chunk's last words restated",
         "[" + cue(1490, 1499, "old") + "," + cue(1500, 1501, "new") + "]",
         {{1500, 1501, "new"}}},
        {"counted from 0", "[" + cue(0, 3, "a") + "," + cue(4, 9, "b") + "]", {}},
        {"running into the next chunk",
         "[" + cue(2990, 2999, "end") + "," + cue(2999, 3004, "over") + "]",
         {{2990, 2999, "end"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto result = read_chunk_cues(c.answer, 1500, 2999);
        // Losing every cue, as in the row counted from 0, is still a success with an empty list.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.kept);
        // Either count is accepted because the rows share this check: the middle one drops two
        // cues, the others one.
        EXPECT_TRUE(
            logged_prefix(logs, "[Sub:Refine] Dropped 1 cues outside word range 1500..2999") ||
            logged_prefix(logs, "[Sub:Refine] Dropped 2 cues outside word range 1500..2999"));
    }
}

TEST(RefineAnswerParsing, CountedFromOneIsShiftedBackOnlyWhenBothEndsSaySo) {
    struct Case {
        std::string name;
        std::string answer;
        std::vector<WordIndexedSegment> read;
    };
    // For words 10 to 19, a first start of 11 and a last end of 20 are both one too high, so every
    // cue moves back by one. This has to be settled before the range check, which would drop the
    // cue ending at 20. With a last end of 19 nothing moves, as the model may simply have skipped
    // word 10.
    const std::vector<Case> cases = {
        {"first + 1 to last + 1",
         "[" + cue(11, 15, "a") + "," + cue(16, 20, "b") + "]",
         {{10, 14, "a"}, {15, 19, "b"}}},
        {"only the start one late",
         "[" + cue(11, 15, "a") + "," + cue(16, 19, "b") + "]",
         {{11, 15, "a"}, {16, 19, "b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_chunk_cues(c.answer, 10, 19);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.read);
    }
}

TEST(RefineAnswerParsing, EmptyArrayFailsReadDirectlyOrRepaired) {
    // The third answer becomes "[]" by losing its doubled bracket, and must then fail with the
    // same text as an array that was empty from the start.
    for (const std::string answer : {"[]", " [ ] ", "[]]"}) {
        SCOPED_TRACE(answer);
        auto result = parse_chunk_response(answer, make_words(10), 9);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Empty segments array");
    }
}

// ---- cues ------------------------------------------------------------------------------------

TEST(RefineAnswerParsing, EachWordIsWrittenOnceFromTheCuesThatHoldIt) {
    LogCapture logs;
    // Out of order on purpose, with one cue running backwards and one ending at 12, past the last
    // word, 11. The last cue's text is blank once decoded: an ideographic space, a space and a
    // line break.
    const std::string answer = "[" + cue(0, 1, " W0, w1  ") + "," + cue(5, 4, "backwards") + "," +
                               cue(3, 3, "w3") + "," + cue(10, 12, "past the end") + "," +
                               cue(6, 9, "w6 w7 w8 w9") + "," + cue(2, 2, "w2") + "," +
                               cue(11, 11, "\u3000 \\n") + "]";
    auto result = parse_chunk_response(answer, make_words(12), 11);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // In word order; the words no cue claims (4, 5, 10) and the blank cue's come back.
    const std::vector<SubtitleSegment> expected = {
        {0.0, 1.5, "W0, w1"},      {2.0, 2.5, "w2"},    {3.0, 3.5, "w3"},   {4.0, 5.5, "w4 w5"},
        {6.0, 9.5, "w6 w7 w8 w9"}, {10.0, 10.5, "w10"}, {11.0, 11.5, "w11"}};
    EXPECT_EQ(result->segments, expected);
    // The blank cue still counts as the model's last word, although its text is replaced by the
    // word itself.
    EXPECT_EQ(result->last_word_end, 11u);
    // Word 11, whose cue was blank, is counted apart from words 4, 5 and 10, which no valid cue
    // held.
    EXPECT_EQ(result->restored_words, 1u);
    EXPECT_EQ(result->filled_words, 3u);
}

TEST(RefineAnswerParsing, AllCuesDroppedIsSuccessWithoutLastWord) {
    // One cue passes the last word, 9, and the other runs backwards. With no cue left the words
    // are not filled in either, so callers have to check for empty segments and not just for an
    // error.
    auto result =
        parse_chunk_response("[" + cue(3, 12, "x") + "," + cue(4, 2, "y") + "]", make_words(10), 9);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->segments.empty());
    EXPECT_EQ(result->last_word_end, std::nullopt);
}

TEST(RefineAnswerParsing, WarnsWhenTheChunkEndsEarly) {
    LogCapture logs;
    const auto words = make_words(12);
    const std::string answer =
        "[" + cue(0, 3, "w0 w1 w2 w3") + "," + cue(4, 8, "w4 w5 w6 w7 w8") + "]";
    auto result = parse_chunk_response(answer, words, 11);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result->segments.size(), 3u);
    EXPECT_EQ(result->segments[2], (SubtitleSegment{9.0, 11.5, "w9 w10 w11"}));
    // Stays at the end of the model's last cue, though the filled segment reaches word 11; the
    // warning depends on that difference.
    EXPECT_EQ(result->last_word_end, 8u);
    EXPECT_TRUE(logged(logs, Level::Warn, "Chunk truncated: expected word_end=11, actual=8"));

    // The records are cleared so that the first warning cannot be found again. The same answer is
    // complete when the chunk's last word is 8.
    logs.clear();
    ASSERT_TRUE(parse_chunk_response(answer, words, 8).has_value());
    EXPECT_FALSE(logged_prefix(logs, "Chunk truncated"));
}

TEST(RefineAnswerParsing, ReadsRepairedAnswers) {
    const auto words = make_words(10);
    const std::string a = cue(0, 1, "w0 w1");
    const std::string b = cue(2, 3, "w2 w3");
    struct Case {
        std::string_view name;
        std::string answer;
    };
    // The last row needs two fixes: the comma before the bracket has to go as well as the doubled
    // bracket, as either one left in place makes the array invalid.
    const std::vector<Case> cases = {
        {"remark after array", "[" + a + "," + b + "]\nI merged the short lines."},
        {"cut off in third cue", "```json\n[" + a + ",\n" + b + ",\n{\"word_start\":4,\"wo"},
        {"trailing comma and doubled bracket", "```json\n[" + a + "," + b + ",]]\n```"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured at debug level because the line reporting a successful fix is logged there.
        LogCapture logs("debug");
        auto result = parse_chunk_response(c.answer, words, 9);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // Two cues from the model and at least one segment for words 4 to 9, which no cue covers.
        ASSERT_GE(result->segments.size(), 3u);
        EXPECT_EQ(result->segments[0], (SubtitleSegment{0.0, 1.5, "w0 w1"}));
        EXPECT_EQ(result->segments[1], (SubtitleSegment{2.0, 3.5, "w2 w3"}));
        EXPECT_EQ(result->last_word_end, 3u);
        EXPECT_TRUE(logged_prefix(logs, "JSON parse error: "));
        // The 2 counts the model's cues, before any segment is added for uncovered words.
        EXPECT_TRUE(logged(logs, Level::Debug,
                           "[Sub:Refine] JSON fix succeeded, continuing with 2 segments"));
        EXPECT_TRUE(logged(logs, Level::Warn, "Chunk truncated: expected word_end=9, actual=3"));
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
