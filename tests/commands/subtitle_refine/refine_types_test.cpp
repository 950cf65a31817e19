/*
 * Checks how two kinds of JSON answer are read into records: cue lists with times in seconds, and
 * segments that point at words by index. Tables of inputs go through each parser and only
 * acceptance is compared; one more input per parser then checks the values read. In both, a single
 * bad element or a repeated key rejects the whole text, while unknown keys are dropped.
 */
#include "commands/subtitle_refine/refine_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json_text.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

// Shared by both tables; it records only whether the text is accepted.
struct ReadCase {
    std::string name;
    std::string text;
    bool readable;
};

TEST(RefineRecords, CueListsReadStrictlyAsAWhole) {
    // Times may be written as integers or fractions, but a number in quotes is not converted. Text
    // behind the closing bracket is refused, even after a valid array.
    const std::vector<ReadCase> cases = {
        {"empty array", "[]", true},
        {"integer and fractional times", R"([{"start":5,"end":6.25,"text":"a"}])", true},
        {"extra key dropped", R"([{"start":1,"end":2,"text":"a","speaker":"S1"}])", true},
        {"missing text", R"([{"start":1,"end":2,"text":"a"},{"start":3,"end":4}])", false},
        {"start as a string", R"([{"start":"1","end":2,"text":"a"}])", false},
        {"text not a string", R"([{"start":1,"end":2,"text":7}])", false},
        {"repeated key", R"([{"start":1,"start":2,"end":2,"text":"a"}])", false},
        {"not an array", R"({"start":1,"end":2,"text":"a"})", false},
        {"element not an object", R"([[1,2,"a"]])", false},
        {"trailing text", R"([] and more)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = segmentation::parse_subtitle_segments(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << (read ? "" : read.error().message);
    }
    auto read =
        segmentation::parse_subtitle_segments(R"([{"text":"b","end":6,"start":5,"speaker":"S2"}])");
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (std::vector<SubtitleSegment>{{5.0, 6.0, "b"}}));
    // Written back, a whole-second time keeps its fraction and the keys their order.
    EXPECT_EQ(utils::dump_json((*read)[0].to_json()), R"({"start":5.0,"end":6.0,"text":"b"})");
}

TEST(RefineRecords, WordIndexedAnswersTakeOnlyPlainNonNegativeIntegers) {
    // The written form decides, not the value: 3.0 and 1e3 are whole numbers, yet both are refused
    // as indices. The reader does not know the word list, so an end of 99999 passes here and its
    // range has to be checked by whoever has the words.
    const std::vector<ReadCase> cases = {
        {"empty array", "[]", true},
        {"plain", R"([{"word_start":0,"word_end":3,"text":"a"}])", true},
        {"end beyond any list still reads", R"([{"word_start":0,"word_end":99999,"text":"a"}])",
         true},
        {"extra key", R"([{"word_start":0,"word_end":3,"text":"a","note":1}])", true},
        {"fraction 3.0", R"([{"word_start":3.0,"word_end":3,"text":"a"}])", false},
        {"exponent 1e3", R"([{"word_start":1e3,"word_end":3,"text":"a"}])", false},
        {"negative", R"([{"word_start":-1,"word_end":3,"text":"a"}])", false},
        {"one bad element of two",
         R"([{"word_start":0,"word_end":1,"text":"a"},{"word_start":2,"text":"b"}])", false},
        {"repeated key", R"([{"word_start":0,"word_end":1,"word_end":2,"text":"a"}])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_word_indexed_segments(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << (read ? "" : read.error().message);
    }
    auto read = parse_word_indexed_segments(R"([{"text":" x ","word_end":4,"word_start":2}])");
    ASSERT_TRUE(read.has_value());
    // Keys may come in any order, and the spaces around the text are kept.
    EXPECT_EQ(*read, (std::vector<WordIndexedSegment>{{2, 4, " x "}}));
}

}  // namespace
}  // namespace tarnwick::commands::subtitle_refine
