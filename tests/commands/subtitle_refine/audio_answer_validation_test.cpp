// Reading and judging the audio path's answer: strict reading after the comma cleanup, the
// repair and the partial extraction with their log lines and errors, elements that are not
// cues, content recall, and every validation reason with the first pass, split, in its place.

#include "commands/subtitle_refine/audio_answer_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/long_cue_split.h"
#include "support/log_capture.h"
#include "utils/lenient_json.h"
#include "utils/strict_json.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using commands::subtitle_refine::content_recall;
using commands::subtitle_refine::CueChecks;
using commands::subtitle_refine::extract_complete_objects;
using commands::subtitle_refine::parse_refinement_response;
using commands::subtitle_refine::split_long_segments;
using commands::subtitle_refine::SubtitleSegment;
using Level = logger::Level;
using Cues = std::vector<SubtitleSegment>;

// An 8 s cue (which splitting cuts in two) and a short one.
const Cues kFirstPass{
    {0.0, 8.0, "Hello world, this is the first line"},
    {8.0, 10.0, "and a second"},
};

// The cues use the same words as kFirstPass, with the 8 s cue already cut at a space. White space
// does not count in recall, so this answer scores 100.0% against kFirstPass.
constexpr std::string_view kGoodAnswer =
    R"([{"start": 0.0, "end": 4.0, "text": "Hello world, this is"},)"
    R"( {"start": 4.0, "end": 8.0, "text": "the first line"},)"
    R"( {"start": 8.0, "end": 10.0, "text": "and a second"}])";
// What kGoodAnswer must read into, compared member by member. Each cue lasts 4 s or less and comes
// through splitting unchanged, so these values also hold for the final result.
const Cues kGoodCues{
    {0.0, 4.0, "Hello world, this is"},
    {4.0, 8.0, "the first line"},
    {8.0, 10.0, "and a second"},
};

// Keeps the order of logging and drops lines without the feature's prefix, so a test can compare
// the whole list and notice a missing, extra or reordered line without being disturbed by other
// code that logs at the same level.
std::vector<std::string> messages(const LogCapture& logs, Level level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == level && r.message.starts_with("[Sub:Refine]"))
            out.push_back(r.message);
    return out;
}

// Runs the strict reader by itself to get the message that the log line must quote, so the
// expectations follow the reader's wording instead of repeating it. The marker for readable text
// makes such an expectation fail visibly if an answer turns out to be valid JSON.
std::string reader_error(std::string_view text) {
    auto node = utils::parse_json_node(text);
    return node ? std::string("<read>") : node.error().message;
}

// The counterpart for the repairer. Its marker also serves as a precondition: tests assert that a
// text is, or is not, repairable before they check which path the parser took.
std::string repair_error(std::string_view text) {
    auto repaired = utils::repair_lenient_json(text);
    return repaired ? std::string("<repaired>") : repaired.error().message;
}

// Builds the full warning around a bare reason. The rejected out-parameter carries that reason
// alone, so the two forms must not be compared with each other directly.
std::string validation_failed(std::string_view reason) {
    return "[Sub:Refine] Validation failed: " + std::string(reason) +
           ". Using original with split.";
}

// Each of these answers must read at the first attempt. Differences in number form, member order,
// extra members and stray commas must leave no trace in the cues.
TEST(AudioAnswerValidation, StrictReadingKeepsOnlyTheCueMembers) {
    struct Case {
        std::string name;
        std::string answer;
    };
    // In the repeated-member case the second "start" is the string "later" and the second "text"
    // is the number 1. If the last one counted, the element would be rejected as a cue, so
    // reaching kGoodCues shows that the first is used. A "speaker" of the wrong type, such as 7,
    // does no harm because that member is not read.
    const std::vector<Case> cases{
        {"plain", std::string(kGoodAnswer)},
        {"trailing commas after the last member and element",
         R"([{"start": 0.0, "end": 4.0, "text": "Hello world, this is",},)"
         R"( {"start": 4.0, "end": 8.0, "text": "the first line"},)"
         R"( {"start": 8.0, "end": 10.0, "text": "and a second"} ,
         ])"},
        {"of a repeated member the first counts",
         R"([{"start": 0.0, "start": "later", "end": 4.0, "text": "Hello world, this is",)"
         R"( "text": 1}, {"start": 4.0, "end": 8.0, "text": "the first line"},)"
         R"( {"start": 8.0, "end": 10.0, "text": "and a second"}])"},
        {"speaker and other members dropped, integer times, white space around",
         "\n  [{\"start\": 0, \"end\": 4, \"text\": \"Hello world, this is\", \"speaker\": "
         "\"Speaker 1\"},"
         R"( {"speaker": "Speaker 2", "start": 4, "confidence": [1, {"x": null}], "end": 8,)"
         R"( "text": "the first line"},)"
         R"( {"start": 8.0, "end": 10.0, "text": "and a second", "speaker": 7}])"
         "\r\n\t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the log lines of earlier cases out of the exact
        // comparisons below.
        LogCapture logs{"debug"};
        auto result = parse_refinement_response(c.answer, kFirstPass);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, kGoodCues);
        // A repair attempt would log a warning, and a successful repair or extraction an info
        // line. Both lists being empty shows that the strict reader handled the answer alone.
        EXPECT_TRUE(messages(logs, Level::Warn).empty());
        EXPECT_EQ(messages(logs, Level::Info), std::vector<std::string>{});
        EXPECT_EQ(messages(logs, Level::Debug),
                  std::vector<std::string>{
                      "[Sub:Refine] Validation passed: 3 segments, 100.0% content recall"});
    }
}

// The model may return cues out of order and leave a long one whole. The answer here is the first
// pass with its two cues swapped, so after sorting and splitting it must equal the split first
// pass.
TEST(AudioAnswerValidation, PassingCuesAreSplitAndOrderedByStart) {
    const std::string answer =
        R"([{"start": 8.0, "end": 10.0, "text": "and a second"},)"
        R"( {"start": 0.0, "end": 8.0, "text": "Hello world, this is the first line"}])";
    auto result = parse_refinement_response(answer, kFirstPass);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const Cues split = split_long_segments(kFirstPass);
    // Two cues in and three out shows that the 8 s cue really was cut. Without this check, the
    // comparison below would also hold if splitting did nothing.
    ASSERT_EQ(split.size(), 3U);
    EXPECT_EQ(*result, split);
}

// An empty answer falls back like every other rejected one: to the first pass, split.
TEST(AudioAnswerValidation, EmptyAnswerGivesTheFirstPassSplit) {
    // The third form holds a lone comma, which strict JSON forbids. The comma cleanup turns it
    // into an empty array, so it is rejected for having no cues and not sent to repair.
    for (std::string_view answer : {"[]", " [ ]\n", "[\n,]"}) {
        SCOPED_TRACE(answer);
        LogCapture logs{"debug"};
        std::string rejected;
        auto result = parse_refinement_response(answer, kFirstPass, &rejected);
        // Rejection is not an error for the caller: the result has a value, and the out-parameter
        // is what tells a fallback from an accepted answer.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, split_long_segments(kFirstPass));
        EXPECT_EQ(rejected, "Refinement returned no cues");
        EXPECT_EQ(messages(logs, Level::Warn),
                  std::vector<std::string>{"[Sub:Refine] Validation failed: Refinement returned "
                                           "no cues. Using original with split."});
    }
}

// One element that is not a cue rejects the answer like any failed check: the first pass,
// split, is the result and nothing is an error.
TEST(AudioAnswerValidation, ElementThatIsNotACueFailsValidation) {
    // A sound cue placed twice before a bad one. The good cues must not survive by themselves,
    // since the fallback replaces the whole answer.
    constexpr std::string_view kGood = R"({"start": 0, "end": 8, "text": "Hello world"})";
    struct Case {
        std::string name;
        std::string answer;
        std::string reason;
    };
    // Members are checked in the order start, end, text, and the first fault gives the reason. An
    // element that is no object has no start to find, so 1 and [0, 2, "a"] get the same reason as
    // a missing start. The last case has a bad text, a bad end and no start, and reports the
    // start.
    const std::vector<Case> cases{
        {"start as a string", R"([{"start": "1", "end": 2, "text": "a"}])",
         "Missing or invalid 'start' field"},
        {"start missing", R"([{"end": 2, "text": "a"}])", "Missing or invalid 'start' field"},
        {"start null", R"([{"start": null, "end": 2, "text": "a"}])",
         "Missing or invalid 'start' field"},
        {"start boolean", R"([{"start": true, "end": 2, "text": "a"}])",
         "Missing or invalid 'start' field"},
        {"not an object", "[1]", "Missing or invalid 'start' field"},
        {"a list in place of an object", R"([[0, 2, "a"]])", "Missing or invalid 'start' field"},
        {"end as a string", R"([{"start": 1, "end": "2", "text": "a"}])",
         "Missing or invalid 'end' field"},
        {"end missing", R"([{"start": 1, "text": "a"}])", "Missing or invalid 'end' field"},
        {"text a number", R"([{"start": 1, "end": 2, "text": 5}])",
         "Missing or invalid 'text' field"},
        {"text missing", R"([{"start": 1, "end": 2}])", "Missing or invalid 'text' field"},
        {"bad element after good ones",
         "[" + std::string(kGood) + ", " + std::string(kGood) +
             R"(, {"start": "8", "end": 10, "text": "x"}])",
         "Missing or invalid 'start' field"},
        {"the first bad member decides", R"([{"text": 1, "end": "x"}])",
         "Missing or invalid 'start' field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs{"debug"};
        auto result = parse_refinement_response(c.answer, kFirstPass);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, split_long_segments(kFirstPass));
        // The list has a single entry: these answers are valid JSON, so the fault is found after
        // reading and no repair warning comes before it.
        EXPECT_EQ(messages(logs, Level::Warn),
                  std::vector<std::string>{validation_failed(c.reason)});
    }
}

// Each case goes through the parser twice, first with the default checks and then with
// CueChecks::held_to_words, to show which reasons belong to the first mode alone.
TEST(AudioAnswerValidation, ValidationReasons) {
    struct Case {
        std::string name;
        Cues first_pass;
        std::string answer;
        std::string reason;
    };
    // A single 8 s cue shared by most cases. Their answers mostly repeat its words in full, so
    // recall passes and the fault under test decides.
    const Cues hello{{0.0, 8.0, "Hello world, this is the first line"}};
    // Recall counts characters without white space: "abcd efgh" has 8 and the answer keeps 4,
    // giving 50.0%; 49 of 75 letters give 65.3%. A blank cue timed 5 to 5 breaks two rules and is
    // reported as empty, which fixes the order of the checks. The span from -1e308 to 1e308 is
    // 2e308, beyond the largest double, so the subtraction overflows to infinity and must still
    // count as out of range. In the 600 s case the answer starts at 0, as if timed from the start
    // of the chunk.
    const std::vector<Case> cases{
        {"half of the characters kept",
         {{0.0, 4.0, "abcd efgh"}},
         R"([{"start": 0, "end": 4, "text": "abcd"}])",
         "Content recall too low: 50.0% < 70.0%"},
        {"another script", hello, R"([{"start": 0, "end": 4, "text": "你好世界，这是第一行"}])",
         "Content recall too low: 0.0% < 70.0%"},
        {"recall printed with one decimal",
         {{0.0, 1.0, std::string(75, 'a')}},
         R"([{"start": 0, "end": 1, "text": ")" + std::string(49, 'a') + "\"}]",
         "Content recall too low: 65.3% < 70.0%"},
        {"a short cue of spaces only", hello,
         R"([{"start": 0, "end": 4, "text": "Hello world, this is the first line"},)"
         R"( {"start": 4, "end": 5, "text": "   "}])",
         "Output contains empty segments"},
        {"empty text is judged before times", hello,
         R"([{"start": 0, "end": 4, "text": "Hello world, this is the first line"},)"
         R"( {"start": 5, "end": 5, "text": "\u3000\n"}])",
         "Output contains empty segments"},
        {"equal start and end", hello,
         R"([{"start": 2, "end": 2, "text": "Hello world, this is the first line"}])",
         "Invalid timestamp: end (2) <= start (2)"},
        {"end before start", hello,
         R"([{"start": 0, "end": 2, "text": "Hello world,"},)"
         R"( {"start": 2.5, "end": 2.0, "text": "this is the first line"}])",
         "Invalid timestamp: end (2) <= start (2.5)"},
        {"times without exponent", hello,
         R"([{"start": 3e-7, "end": 1e-7, "text": "Hello world, this is the first line"}])",
         "Invalid timestamp: end (0.0000001) <= start (0.0000003)"},
        {"a span too wide for a double", hello,
         R"([{"start": -1e308, "end": 1e308, "text": "Hello world, this is the first line"}])",
         "Cues outside the chunk's time range"},
        {"timed from the chunk's own audio file",
         {{600.0, 604.0, "Hello world,"}, {604.0, 608.0, "this is the first line"}},
         R"([{"start": 0, "end": 4, "text": "Hello world,"},)"
         R"( {"start": 4, "end": 8, "text": "this is the first line"}])",
         "Cues outside the chunk's time range"},
        {"running past the chunk's end", hello,
         R"([{"start": 0, "end": 4, "text": "Hello world,"},)"
         R"( {"start": 4, "end": 10.5, "text": "this is the first line"}])",
         "Cues outside the chunk's time range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs{"debug"};
        auto result = parse_refinement_response(c.answer, c.first_pass);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // The fallback is built from this case's own first pass, so cases with short cues get them
        // back whole while the 8 s cue comes back in pieces.
        EXPECT_EQ(*result, split_long_segments(c.first_pass));
        EXPECT_EQ(messages(logs, Level::Warn),
                  std::vector<std::string>{validation_failed(c.reason)});
        // The line that reports a passed validation is logged at debug level, so it must be absent
        // after a rejection.
        EXPECT_TRUE(messages(logs, Level::Debug).empty());

        // Cues held to their words afterwards are judged there, one by one: only cues outside
        // the chunk's span fail here.
        LogCapture held_logs{"debug"};
        std::string rejected;
        auto held = parse_refinement_response(c.answer, c.first_pass, &rejected,
                                              CueChecks::held_to_words);
        ASSERT_TRUE(held.has_value()) << held.error().message;
        // Three cases share this beginning: the overflowing span, the answer timed from zero and
        // the one ending at 10.5 in a chunk that ends at 8. The range check applies in both modes,
        // so they stop here with the same reason as before.
        if (c.reason.starts_with("Cues outside")) {
            EXPECT_EQ(rejected, c.reason);
            continue;
        }
        // An empty reason means that no fallback took place, even for low recall, blank text or an
        // end before the start.
        EXPECT_EQ(rejected, "");
        // One cue for each element of the answer: in this mode the faulty ones are handed on to
        // the caller, neither dropped nor replaced. The cue of spaces, for example, still counts,
        // giving two. Reading the answer again without a check works because each answer in the
        // table is valid JSON.
        EXPECT_EQ(held->size(), utils::parse_json_node(c.answer)->as_array().size());
        EXPECT_TRUE(messages(held_logs, Level::Warn).empty());
    }
}

// The first pass has 15 letters in its first cue and 7 in its second, 22 in all. "One two three"
// keeps 11 of them once case is ignored, exactly 50.0%, so the first pass is used.
TEST(AudioAnswerValidation, HalfKeptGivesTheLongFirstPassCueInTwo) {
    const Cues first_pass{{0.0, 8.0, "one two three four"}, {8.0, 10.0, "five six"}};
    LogCapture logs{"debug"};
    auto result = parse_refinement_response(R"([{"start": 0, "end": 4, "text": "One two three"}])",
                                            first_pass);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(messages(logs, Level::Warn),
              std::vector<std::string>{validation_failed("Content recall too low: 50.0% < 70.0%")});
    ASSERT_EQ(result->size(), 3U);
    // Where the long cue is cut is left open. The checks hold what must be true of any cut: the
    // outer times stay, the two pieces meet without a gap, and joining them with one space gives
    // back the text.
    EXPECT_EQ((*result)[0].start, 0.0);
    EXPECT_LT((*result)[0].end, 8.0);
    EXPECT_EQ((*result)[0].end, (*result)[1].start);
    EXPECT_EQ((*result)[1].end, 8.0);
    EXPECT_EQ((*result)[0].text + " " + (*result)[1].text, first_pass[0].text);
    EXPECT_EQ((*result)[2], first_pass[1]);
}

// With no characters to recall, recall counts as complete instead of dividing by zero. The
// no-break space in the second cue counts as white space too. The other rules still apply, and the
// answer's 0 to 2 s lies within the chunk's 0 to 3 s.
TEST(AudioAnswerValidation, BlankFirstPassAcceptsAnySoundAnswer) {
    const Cues blank{{0.0, 2.0, ""}, {2.0, 3.0, " \t\u00A0"}};
    const std::string answer = R"([{"start": 0, "end": 2, "text": "Something new"}])";
    auto result = parse_refinement_response(answer, blank);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, (Cues{{0.0, 2.0, "Something new"}}));
}

// Recall is the share of the first pass's characters found again in the refined text, after
// lowering case and dropping white space. The first pass is the denominator, so added text costs
// nothing and lost text does.
TEST(AudioAnswerValidation, ContentRecall) {
    struct Case {
        std::string name;
        Cues first_pass;
        Cues refined;
        double recall;
    };
    // Recall looks at text alone, so all cues get the same placeholder times. The list is taken by
    // value, which lets the strings be moved out.
    const auto cues = [](std::vector<std::string> texts) {
        Cues out;
        for (auto& t : texts)
            out.push_back({0.0, 1.0, std::move(t)});
        return out;
    };
    // "Hello." has 6 characters and "hello" returns 5, so the lost full stop costs a sixth. For
    // "aab" against "ab", one a is used up and the other finds no partner, giving 2/3. The capital
    // İ lowers to i plus a combining dot, so a plain i matches one of two. Capital sigma lowers to
    // σ even at the end of a word, so ς does not match it and 3 of 4 letters remain.
    const std::vector<Case> cases{
        {"case, spaces and added punctuation", cues({"Hello world"}), cues({"hello, world!"}), 1.0},
        {"punctuation of the first pass counts", cues({"Hello."}), cues({"hello"}), 5.0 / 6.0},
        {"order and cue boundaries ignored", cues({"Hel", "lo wo", "rld"}), cues({"dlrow olleh"}),
         1.0},
        {"a multiset: repeats count once each", cues({"aab"}), cues({"ab"}), 2.0 / 3.0},
        {"added repeats do not lower it", cues({"ab"}), cues({"aaaabbbbcc"}), 1.0},
        {"half kept", cues({"abcd", "efgh"}), cues({"abcd"}), 0.5},
        {"other script", cues({"Hello"}), cues({"你好"}), 0.0},
        {"Unicode white space dropped", cues({"a\u3000b\u00A0c\td\u2028e"}), cues({"abcde"}), 1.0},
        {"dotted capital I lowers to two characters", cues({"İ"}), cues({"i\u0307"}), 1.0},
        {"of which a plain i matches one", cues({"İ"}), cues({"i"}), 0.5},
        {"and back", cues({"i\u0307"}), cues({"İ"}), 1.0},
        {"no final-sigma context", cues({"ΟΔΟΣ"}), cues({"οδοσ"}), 1.0},
        {"so the final form does not match", cues({"ΟΔΟΣ"}), cues({"οδος"}), 0.75},
        {"fullwidth letters lower too", cues({"ＡＢ"}), cues({"ａｂ"}), 1.0},
        {"no first pass", {}, cues({"anything"}), 1.0},
        {"white space only", cues({" ", "\n\u3000"}), {}, 1.0},
        {"nothing refined", cues({"abc"}), {}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refined cues come first and the first pass second. The order matters: with the
        // arguments swapped, the "aab" case would give 1.0 instead of 2/3.
        EXPECT_DOUBLE_EQ(content_recall(c.refined, c.first_pass), c.recall);
    }
}

// When strict reading fails but repair works, the repaired text goes through the same validation,
// and its cues are the result.
TEST(AudioAnswerValidation, RepairedAnswer) {
    struct Case {
        std::string name;
        std::string answer;
        Cues cues;
    };
    // In the cut-off case the unfinished second object is lost, yet the answer passes: 29 of the
    // first pass's 39 characters remain, about 74%, above the 70% limit. Its first cue ends at 4
    // s; timed over the full 8 s it would be split and no longer match the single cue expected.
    const std::vector<Case> cases{
        {"cut off inside an object",
         R"([{"start": 0, "end": 4, "text": "Hello world, this is the first line"},)"
         R"( {"start": 8, "end": 10, "text": "and a sec)",
         {{0.0, 4.0, "Hello world, this is the first line"}}},
        {"fenced, with prose around",
         "Here you are:\n```json\n" + std::string(kGoodAnswer) + "\n```\nDone.", kGoodCues},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs{"debug"};
        auto result = parse_refinement_response(c.answer, kFirstPass);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.cues);
        // One warning and one info line are the trace of a repair. A second warning would mean
        // that the repair failed and extraction took over.
        EXPECT_EQ(messages(logs, Level::Warn),
                  std::vector<std::string>{"[Sub:Refine] JSON parse failed, attempting repair: " +
                                           reader_error(c.answer)});
        EXPECT_EQ(
            messages(logs, Level::Info),
            std::vector<std::string>{"[Sub:Refine] JSON repair succeeded, parsing repaired JSON"});
    }
}

TEST(AudioAnswerValidation, PartialExtractionWhenRepairFails) {
    // The repairer gives up on a key without a value; the whole objects around it still read.
    const std::string answer = R"([{"start": 0, "end": 4, "text": "Hello world, {this} is"},)"
                               R"( {"start": 4, "end": },)"
                               R"( {"start": 4, "end": 8, "text": "the \"first\" line}"},)"
                               R"( {"start": 8, "end": 10, "text": "and a second")";
    // Without this precondition a more capable repairer would send the answer down the repair
    // path, and the test would no longer reach extraction.
    ASSERT_NE(repair_error(answer), "<repaired>");
    LogCapture logs{"debug"};
    // The short first pass lets the surviving cues pass validation: the ten letters of "hello
    // world" are all in the first extracted cue, and both cues lie within 0 to 8 s.
    auto result = parse_refinement_response(answer, Cues{{0.0, 8.0, "hello world"}});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Two of four objects survive. The second has no value for "end", and the last never closes.
    // The braces and escaped quotes inside the texts must not be taken for structure.
    EXPECT_EQ(*result,
              (Cues{{0.0, 4.0, "Hello world, {this} is"}, {4.0, 8.0, "the \"first\" line}"}}));
    EXPECT_EQ(messages(logs, Level::Warn),
              (std::vector<std::string>{
                  "[Sub:Refine] JSON parse failed, attempting repair: " + reader_error(answer),
                  "[Sub:Refine] JSON repair failed: " + repair_error(answer) +
                      ", trying partial extraction"}));
    EXPECT_EQ(messages(logs, Level::Info),
              std::vector<std::string>{"[Sub:Refine] Extracted 2 items from partial JSON"});
}

// Checks the last resort by itself: it looks for objects with balanced braces after the first
// opening bracket and keeps those that parse.
TEST(AudioAnswerValidation, ExtractCompleteObjects) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> items;  // compact JSON of each
    };
    // The stray-brace cases follow from a depth count. In "[}, {"a": 1}, ..." the depth goes to -1
    // and then swings between 0 and -1, so no object ever opens at depth 0. With an extra "{" it
    // runs -1, 0, and the next object takes it to 1 and back to 0, so that object is read. Braces
    // within strings leave the depth alone, and a balanced object that is not valid JSON is
    // skipped without ending the search.
    const std::vector<Case> cases{
        {"no bracket", R"({"a": 1})", {}},
        {"objects before the bracket are not looked at", R"({"a": 1} [{"b": 2})", {R"({"b":2})"}},
        {"nested objects stay whole",
         R"([{"a": {"b": {}}}, {"c": 3})",
         {R"({"a":{"b":{}}})", R"({"c":3})"}},
        {"braces and escaped quotes in strings",
         R"([{"t": "}\"{"}, {"u": "\\"}])",
         {R"({"t":"}\"{"})", R"({"u":"\\"})"}},
        {"an object that does not read is dropped", R"([{"a": }, {"b": 1}])", {R"({"b":1})"}},
        {"a stray closing brace stops extraction", R"([}, {"a": 1}, {"b": 2}])", {}},
        {"until an unmatched opening brace brings the depth back",
         R"([}, {, {"a": 1}])",
         {R"({"a":1})"}},
        {"a backslash outside a string is nothing", R"([\{"a": 1}])", {R"({"a":1})"}},
        {"non-ASCII text", R"([{"t": "你好"}, {"t": "é})", {R"({"t":"你好"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        // Dumping each item in its original member order gives one compact string to compare, so
        // spacing in the source text plays no part.
        for (const auto& item : extract_complete_objects(c.text))
            got.push_back(utils::dump_json(item.to_ordered_json()));
        EXPECT_EQ(got, c.items);
    }
}

// An answer without one readable cue is an error, unlike a readable answer that fails validation,
// which falls back to the first pass. The caller can therefore tell the two apart.
TEST(AudioAnswerValidation, UnreadableAnswersAreErrors) {
    // In UTF-8 the first Chinese character takes bytes 500 to 502, so cutting this text after 500
    // bytes would leave half a character.
    const std::string long_prose = std::string(499, 'x') + "中文 and more prose after it";
    struct Case {
        std::string name;
        std::string answer;
    };
    // Each case leaves extraction empty-handed for its own reason: no bracket at all, braces but
    // no bracket, or a bracket followed by an object whose "end" has no value.
    const std::vector<Case> cases{
        {"prose only", "I am sorry, I cannot help with that."},
        {"braces but no array", "Sure {here it is: none}"},
        {"an array with no whole object", R"(Result: [{"start": 0, "end": })"},
        {"long prose", long_prose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs{"debug"};
        auto result = parse_refinement_response(c.answer, kFirstPass);
        ASSERT_FALSE(result.has_value());
        // Stored with the subtask: it never quotes the model's answer.
        EXPECT_EQ(result.error().message,
                  "Failed to parse refinement response: the answer holds no readable cue");
        EXPECT_TRUE(result.error().is(ErrorKind::bad_answer));
        // Both warnings must appear in this order, which shows that repair and extraction were
        // each tried before giving up.
        EXPECT_EQ(
            messages(logs, Level::Warn),
            (std::vector<std::string>{
                "[Sub:Refine] JSON parse failed, attempting repair: " + reader_error(c.answer),
                "[Sub:Refine] JSON repair failed: " + repair_error(c.answer) +
                    ", trying partial extraction"}));
        // Neither the repair nor the extraction may report success, not even as an extraction of 0
        // items.
        EXPECT_TRUE(messages(logs, Level::Info).empty());
    }
}

// The unclosed object can be repaired, but into an object and not a list of cues. That is an error
// of its own, with neither a fallback to the first pass nor a cue made from the object.
TEST(AudioAnswerValidation, RepairedIntoSomethingElseThanAnArray) {
    const std::string answer = R"({"start": 0, "end": 4, "text": "Hello")";
    // Makes sure the text takes the repair path; if repair failed, the error would come from
    // extraction and have a different message.
    ASSERT_EQ(repair_error(answer), "<repaired>");
    LogCapture logs{"debug"};
    auto result = parse_refinement_response(answer, kFirstPass);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "Failed to parse even after repair: the answer is not a JSON array");
    EXPECT_EQ(
        messages(logs, Level::Info),
        std::vector<std::string>{"[Sub:Refine] JSON repair succeeded, parsing repaired JSON"});
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
