#include "segmentation/word_segmentation.h"
#include "segmentation/balanced_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::segmentation {
namespace TARNWICK_UNITY_ID {

using Words = std::vector<WhisperWord>;

// Words 0.2 s long with no pause between them, starting at 0.
Words back_to_back(const std::vector<std::string>& texts, double length = 0.2) {
    Words words;
    double t = 0.0;
    for (const std::string& text : texts) {
        words.push_back({t, t + length, text});
        t += length;
    }
    return words;
}

std::vector<std::string> texts_of(const std::vector<SubtitleSegment>& lines) {
    std::vector<std::string> out;
    for (const SubtitleSegment& s : lines)
        out.push_back(s.text);
    return out;
}

TEST(ComposeSegmentText, SpacingBetweenWords) {
    struct Case {
        std::vector<std::string> words;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"Hello", ",", "world", "!"}, "Hello, world!"},
        {{"I", "'m"}, "I'm"},
        {{"don", "\u2019t"}, "don\u2019t"},
        {{"(", "note", ")"}, "(note)"},
        {{"\u300c", "quote", "\u300d"}, "\u300cquote\u300d"},
        {{"well", "-known"}, "well-known"},
        {{"wait", "\u2014", "what"}, "wait\u2014what"},
        {{"10", "%"}, "10%"},
        {{"a", "&", "b"}, "a&b"},
        {{"say", "\"hi\""}, "say\"hi\""},
        {{"\u4f60\u597d", "\u4e16\u754c"}, "\u4f60\u597d\u4e16\u754c"},
        {{"\u4ed6", "said"}, "\u4ed6said"},
        {{"\u0e2a\u0e27\u0e31\u0e2a", "\u0e14\u0e35"}, "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35"},
        // Hangul uses spaces, and so do other alphabetic scripts.
        {{"\uc548\ub155", "\ud558\uc138\uc694"}, "\uc548\ub155 \ud558\uc138\uc694"},
        {{"caf\u00e9", "ol\u00e9"}, "caf\u00e9 ol\u00e9"},
        {{"x", "\u00b2"}, "x \u00b2"},
        {{"end.", "Next"}, "end. Next"},
        {{"ok", "?", "yes"}, "ok? yes"},
        {{" Hi ", "\tthere\n"}, "Hi there"},
        {{"Hi", "   ", "there"}, "Hi there"},
        {{"  ", ""}, ""},
    };
    for (const Case& c : cases) {
        Words words;
        for (const std::string& w : c.words)
            words.push_back({0.0, 0.1, w});
        EXPECT_EQ(compose_segment_text(words), c.text) << c.words.front();
    }
}

TEST(PreSegmentWords, BreaksAfterPunctuationAsReceived) {
    const Words words = back_to_back(
        {"Well,", "two", "three,  ", "four,", "five", "six\u3002", "Yes.", "seven", ""});
    const auto lines = pre_segment_words(words, kRunSegmentLimits);
    // A comma after a lone brief word does not end the line, nor does "three,  ", which ends
    // in blanks; a sentence mark ends even a one-word line; an empty word skips the test.
    EXPECT_EQ(texts_of(lines), (std::vector<std::string>{"Well, two three, four,", "five six\u3002",
                                                         "Yes.", "seven"}));
    EXPECT_DOUBLE_EQ(lines[1].start, words[4].start);
    EXPECT_DOUBLE_EQ(lines[1].end, words[5].end);
    EXPECT_DOUBLE_EQ(lines[3].end, words[8].end);
}

TEST(PreSegmentWords, PauseAndDurationLimitsAreStrict) {
    // Exactly 0.5 s of pause stays in the line; a little more breaks it.
    Words words = {{0.0, 1.0, "a"}, {1.5, 2.0, "b"}, {2.5000001, 3.0, "c"}};
    EXPECT_EQ(texts_of(pre_segment_words(words, kRunSegmentLimits)),
              (std::vector<std::string>{"a b", "c"}));

    // A line may last exactly 8 s; past 8 s the words take two lines, and the split leaves
    // no brief one-word line at the end.
    words = {{10.0, 14.0, "a"}, {14.0, 18.0, "b"}, {18.0, 18.1, "c"}};
    EXPECT_EQ(texts_of(pre_segment_words({words.data(), 2}, kRunSegmentLimits)),
              (std::vector<std::string>{"a b"}));
    const auto lines = pre_segment_words(words, kRunSegmentLimits);
    EXPECT_EQ(texts_of(lines), (std::vector<std::string>{"a", "b c"}));
    EXPECT_DOUBLE_EQ(lines[1].start, 14.0);

    // A single word longer than the limit still makes a line of its own.
    words = {{0.0, 9.0, "long"}, {9.0, 9.5, "next"}};
    EXPECT_EQ(texts_of(pre_segment_words(words, kRunSegmentLimits)),
              (std::vector<std::string>{"long", "next"}));
}

TEST(PreSegmentWords, WeightLimitCountsIdeographsAsOneAndOthersAsHalf) {
    // 25 one-ideograph words fit (weight 25.0 is not over the limit); 26 take two lines of 13.
    std::vector<std::string> ideographs(25, "\u5b57");
    auto lines = pre_segment_words(back_to_back(ideographs, 0.1), kRunSegmentLimits);
    EXPECT_EQ(lines.size(), 1u);
    ideographs.push_back("\u5b57");
    lines = pre_segment_words(back_to_back(ideographs, 0.1), kRunSegmentLimits);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.size(), 13u * 3);
    EXPECT_EQ(lines[1].text.size(), 13u * 3);

    // Latin text weighs 0.5 a character, spaces inside the word texts included: ten words
    // " abcd" weigh 2.5 each, so exactly ten fit and eleven take two lines.
    std::vector<std::string> latin(10, " abcd");
    EXPECT_EQ(pre_segment_words(back_to_back(latin, 0.1), kRunSegmentLimits).size(), 1u);
    latin.push_back(" abcd");
    lines = pre_segment_words(back_to_back(latin, 0.1), kRunSegmentLimits);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "abcd abcd abcd abcd abcd abcd");

    // Kana and Hangul weigh one like ideographs.
    lines = pre_segment_words(back_to_back(std::vector<std::string>(26, "\u3042"), 0.1),
                              kRunSegmentLimits);
    EXPECT_EQ(lines.size(), 2u);
    lines = pre_segment_words(back_to_back(std::vector<std::string>(26, "\ud55c"), 0.1),
                              kRunSegmentLimits);
    EXPECT_EQ(lines.size(), 2u);
}

// A long sentence as a speech service sends it, one word every 0.3 s: the greedy split left
// its last word alone on the screen for a moment and broke lines after "the".
TEST(PreSegmentWords, LongSentencesSplitIntoBalancedReadableLines) {
    const std::vector<std::vector<std::string>> sentences = {
        {"I", "went", "down", "to", "the", "market", "on", "the", "corner", "to", "buy", "some",
         "bread."},
        {"She", "said", "that", "the", "train", "to", "the", "city", "would", "leave", "at",
         "noon."},
        {"We", "remembered", "three", "letters", "of", "the", "old", "and", "faded", "sign."},
    };
    for (const auto& sentence : sentences) {
        SCOPED_TRACE(sentence.front() + " " + sentence[1]);
        Words words;
        for (std::size_t i = 0; i < sentence.size(); ++i)
            words.push_back({0.3 * static_cast<double>(i), 0.3 * static_cast<double>(i) + 0.25,
                             " " + sentence[i]});
        const auto lines = pre_segment_words(words, kRunSegmentLimits);
        ASSERT_EQ(lines.size(), 2u) << texts_of(lines).front();
        for (const SubtitleSegment& line : lines) {
            EXPECT_NE(line.text.find(' '), std::string::npos) << line.text;  // not one word
            EXPECT_GE(line.end - line.start, 1.0) << line.text;
            const std::string last = line.text.substr(line.text.rfind(' ') + 1);
            EXPECT_FALSE(is_function_word(last)) << line.text;
        }
        // Balanced: neither line holds more than twice the other's characters.
        EXPECT_LT(lines[0].text.size(), 2 * lines[1].text.size());
        EXPECT_LT(lines[1].text.size(), 2 * lines[0].text.size());
    }
}

TEST(PreSegmentWords, BriefLinesAreHeldUntilTheNextOneWhereThereIsRoom) {
    const Words words = {
        {0.0, 0.3, "Yes."}, {2.0, 2.2, "No."}, {2.6, 2.7, "Maybe."}, {2.7, 2.9, "So."}};
    const auto lines = pre_segment_words(words, kRunSegmentLimits);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_DOUBLE_EQ(lines[0].end, 1.0);  // a second of reading, well before the next line
    EXPECT_DOUBLE_EQ(lines[1].end, 2.6);  // up to the next line's start
    EXPECT_DOUBLE_EQ(lines[2].end, 2.7);  // no room at all
    EXPECT_DOUBLE_EQ(lines[3].end, 2.9);  // the last line is left as it is
}

TEST(BalancedLines, FunctionWordsAcrossLanguagesAndMarks) {
    for (const char* word : {"the", "The", " of", "\"and", "der", "la", "los", "Del,"})
        EXPECT_TRUE(is_function_word(word)) << word;
    for (const char* word : {"theory", "market", "no", "", "\u5b57", "I"})
        EXPECT_FALSE(is_function_word(word)) << word;
}

TEST(PreSegmentWords, WhiteSpaceWordsKeepTheirTimesButAddNoText) {
    const Words words = {{0.0, 0.4, "Hi"}, {0.4, 0.9, "  "}};
    const auto lines = pre_segment_words(words, kRunSegmentLimits);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (SubtitleSegment{0.0, 0.9, "Hi"}));
    EXPECT_TRUE(pre_segment_words({}, kRunSegmentLimits).empty());
}

TEST(GenerateSegmentsFromWords, JoinsWordsByTheTranscriptSpacingRule) {
    struct Case {
        std::string name;
        std::vector<std::string> words;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"bare words get spaces", {"full", "names", "north."}, "full names north."},
        {"words sent with their blanks", {" Hi", " there"}, "Hi there"},
        {"punctuation attaches", {"Well", ",", "yes", "!"}, "Well, yes!"},
        {"an opening bracket takes no space after it", {"see", "(", "below", ")"}, "see (below)"},
        {"Chinese characters stay together", {"\u4f60", "\u597d", "\u3002"}, "\u4f60\u597d\u3002"},
        {"a blank word adds nothing", {"a", " ", "b"}, "a b"},
    };
    for (const Case& c : cases) {
        const auto lines = generate_segments_from_words(back_to_back(c.words));
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].text, c.text) << c.name;
        EXPECT_DOUBLE_EQ(lines[0].start, 0.0) << c.name;
    }
    EXPECT_TRUE(generate_segments_from_words({}).empty());
}

TEST(GenerateSegmentsFromWords, BreaksAtPausesDurationAndByteLength) {
    // A pause over 0.5 s; the line ends at the previous word's end.
    auto lines = generate_segments_from_words(
        Words{{0.0, 0.5, "a"}, {1.0, 1.5, "b"}, {2.0000001, 2.5, "c"}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (WhisperSegment{0.0, 1.5, "a b"}));
    EXPECT_EQ(lines[1], (WhisperSegment{2.0000001, 2.5, "c"}));

    lines = generate_segments_from_words(Words{{0.0, 4.0, "a"}, {4.0, 8.0, "b"}, {8.0, 8.5, "c"}});
    EXPECT_EQ(lines.size(), 2u);

    // The break comes only once the line already holds more than 80 bytes, so it may end up
    // longer than 80 bytes by one word: eight words and their blanks are 79 bytes, the ninth
    // makes 89.
    const std::string nine(9, 'x');
    Words words;
    for (int i = 0; i < 10; ++i)
        words.push_back({i * 0.1, i * 0.1 + 0.1, nine});
    lines = generate_segments_from_words(words);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.size(), 89u);
    EXPECT_EQ(lines[1].text, nine);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::segmentation
