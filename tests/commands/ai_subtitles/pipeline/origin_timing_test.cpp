/*
 * Tests for the text comparisons and timing corrections behind origin cues. The first group covers
 * the form in which texts are compared, the character and word counts, and the overlap test. The
 * second covers restoring a cue's first-pass timing when its duration is implausible for its text,
 * and the removal or joining of cues too short to read. The restore cases expect punctuation, case
 * and Chinese script to make no difference, which are the same differences the match form removes.
 */
#include "commands/ai_subtitles/pipeline/origin_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using segmentation::SubtitleSegment;
using services::whisper::WhisperSegment;

// Drops the times, so tables built on it state which texts survive and how they are joined, but
// not when the joined cues start or end.
std::vector<std::string> texts_of(const std::vector<SubtitleSegment>& cues) {
    std::vector<std::string> texts;
    for (const SubtitleSegment& cue : cues)
        texts.push_back(cue.text);
    return texts;
}

TEST(OriginMatchForm, DropsPunctuationFoldsScriptAndCase) {
    struct Case {
        std::string text;
        std::string form;
    };
    const std::vector<Case> cases = {
        {"這是一個測試，對嗎？", "这是一个测试对吗"},
        {"“Hello,” SHE said!  ‘Right’", "helloshesaidright"},
        {"#1 costs $5 (50% + tax) & more*", "#1costs$550%+tax&more*"},
        {"《書》、〈章〉。", "书章"},
        {"\u3000a\u00A0b\u2003c\t", "abc"},
        // The kana do not stop the kanji being read in their Simplified forms.
        {"これは機械です", "これは机械です"},
        // Full lower-case mapping, one character at a time.
        {"\u0130Σ", "i\u0307σ"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_for_match(c.text), c.form) << c.text;
}

TEST(OriginMatchForm, IgnorableSetIsExact) {
    for (const char32_t c : std::u32string(U"!\"'(),-./:;<>?[]_{}\u2018\u2019\u201C\u201D"
                                           U"\u3001\u3002\u3008\u3009\u300A\u300B"
                                           U"\uFF01\uFF0C\uFF1A\uFF1B\uFF1F \u3000\u2028")) {
        // The cast prints the code point as a number; from C++20 on, narrow streams do not accept
        // char32_t.
        EXPECT_TRUE(is_ignorable_match_char(c)) << static_cast<unsigned>(c);
    }
    for (const char32_t c : std::u32string(U"#$%&*+=@\\^`|~0aZ\u300C\uFF08\u2014")) {
        EXPECT_FALSE(is_ignorable_match_char(c)) << static_cast<unsigned>(c);
    }
}

TEST(OriginTextMeasures, LanguageProfileAndCounts) {
    struct Case {
        std::string text;
        bool word_spaced;
        std::size_t visible;
        std::size_t words;
    };
    // Any whitespace inside the text makes it word-spaced, so "你好 世界" counts as such despite its
    // script. Without spaces the mix of characters decides, as the two sums show. Empty text is
    // word-spaced by default. No-break and ideographic spaces separate words and are not visible
    // characters, hence 3 + 5 = 8 for the last row.
    const std::vector<Case> cases = {
        {"", true, 0, 0},
        {"hello", true, 5, 1},
        {"你好 世界", true, 4, 2},
        {"ab中", true, 3, 1},  // 2·1 < 3
        {"你好世界", false, 4, 1},
        {"a中", false, 2, 1},  // 2·1 = 2 is not below 2
        {"\u3000 two\u00A0words \t", true, 8, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infer_segment_language_profile(c.text), c.word_spaced) << c.text;
        EXPECT_EQ(count_visible_chars(c.text), c.visible) << c.text;
        EXPECT_EQ(count_whitespace_separated_words(c.text), c.words) << c.text;
    }
}

TEST(OriginTextOverlap, ContainmentOrThreeQuartersOfTheShorter) {
    struct Case {
        std::string a;
        std::string b;
        bool strong;
    };
    // The inputs are already in match form. An empty string is contained in any string, so it has
    // to be refused separately. "abcd" and "abxd" share a, b, d in order, 3 of 4 and just enough;
    // "axyd" shares only a and d. The share is counted in characters, not UTF-8 bytes.
    const std::vector<Case> cases = {
        {"", "abc", false},
        {"abc", "", false},
        {"a", "cat", true},  // contained, even at 1 character
        {"thecat", "at", true},
        {"ab", "cd", false},
        {"ab", "ac", false},     // too short for the subsequence test
        {"abcd", "abxd", true},  // 3 of 4
        {"abcd", "axyd", false},
        {"你好世界", "你们好世", true},  // 你好世 in order: 3 of 4
        {"later", "seeyoulater", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_strong_text_overlap(c.a, c.b), c.strong) << c.a << " / " << c.b;
        // The shorter text may be either argument, so the result must not depend on their order.
        EXPECT_EQ(has_strong_text_overlap(c.b, c.a), c.strong) << c.b << " / " << c.a;
    }
}

TEST(OriginTimingRestore, OutlierDecision) {
    struct Case {
        const char* name;
        SubtitleSegment cue;
        WhisperSegment origin;
        bool restore;
    };
    // The limit grows with the text: 2.4 s for one character, 3.1 s for one word, 4.4 s for two. A
    // cue squeezed to 0.05 s is restored against a segment of 0.8 s but not against one of 0.5 s.
    // Matching text is required as well, so 4.0 s of "Hello" against "Goodbye" stays, and
    // punctuation alone leaves nothing to match by. Zero length on either side also rules out a
    // restore.
    const std::vector<Case> cases = {
        {"one word stretched past 3.1 and 3.2", {0.0, 4.0, "Hello"}, {0.0, 2.0, "hello."}, true},
        {"one word at 3.0 s is not above 3.1", {0.0, 3.0, "Hello"}, {0.0, 2.0, "Hello"}, false},
        {"two words need 4.4 s", {0.0, 4.3, "Hello there"}, {0.0, 2.0, "Hello there"}, false},
        {"two words over 4.4 s", {0.0, 4.5, "Hello there"}, {0.0, 2.0, "Hello there"}, true},
        {"two characters are not fewer than 2", {0.0, 2.5, "你好"}, {0.0, 1.5, "你好"}, false},
        {"one character over 2.4 s", {0.0, 2.5, "好"}, {0.0, 1.5, "好"}, true},
        {"collapsed against 0.8 s", {1.0, 1.05, "Hello"}, {1.0, 1.8, "Hello"}, true},
        {"collapsed against 0.5 s", {1.0, 1.05, "Hello"}, {1.0, 1.5, "Hello"}, false},
        {"first pass of zero length", {1.0, 1.05, "Hello"}, {1.0, 1.0, "Hello"}, false},
        {"cue of zero length", {1.0, 1.0, "Hello"}, {1.0, 1.8, "Hello"}, false},
        {"different texts", {0.0, 4.0, "Hello"}, {0.0, 2.0, "Goodbye"}, false},
        {"Traditional against Simplified", {0.0, 4.0, "說"}, {0.0, 2.0, "说"}, true},
        {"text of punctuation only", {0.0, 4.0, "..."}, {0.0, 2.0, "..."}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(should_restore_origin_timing_for_duration_outlier(c.cue, c.origin), c.restore)
            << c.name;
    }
}

TEST(OriginTimingRestore, PassRestoresInPlaceByPosition) {
    // Cue and segment are paired by index, not by time or text search, so both lists must still be
    // in step when this pass runs. "fine" lasts twice as long as its segment but is no outlier,
    // and keeps its 6.0 s end.
    const std::vector<SubtitleSegment> cues = {
        {0.0, 4.0, "Hello"},   // stretched against its own segment
        {4.0, 4.05, "world"},  // collapsed
        {5.0, 6.0, "fine"},
        {7.0, 12.0, "extra"},  // no segment at its position
    };
    const std::vector<WhisperSegment> origin = {
        {0.5, 2.5, "Hello"}, {3.9, 4.8, "world"}, {5.0, 5.5, "fine"}};
    const std::vector<SubtitleSegment> restored =
        restore_origin_timing_for_duration_outliers(cues, origin);
    const std::vector<SubtitleSegment> expected = {
        {0.5, 2.5, "Hello"}, {3.9, 4.8, "world"}, {5.0, 6.0, "fine"}, {7.0, 12.0, "extra"}};
    // Exact comparison works here because the times are taken over as they are, not calculated.
    EXPECT_EQ(restored, expected);
}

TEST(OriginArtifactFilter, UltraShortCuesAgainstNeighbours) {
    struct Case {
        const char* name;
        std::vector<SubtitleSegment> cues;
        std::vector<std::string> kept;
    };
    // Two lengths matter: a near-empty cue, 0.02 s here, and a short one of up to 0.12 s. Gaps of
    // 0.3 and 0.38 s are close enough for a near-empty cue to join, 0.5 and 0.6 s are not. A short
    // cue that repeats whole words at the neighbour's edge is dropped, as its text is already
    // there; other text is joined so that it is not lost. In the row case "b" is 0.19 s from the
    // new end at 1.31 s, but would be 0.51 s away from a cue still ending at 1.0 s.
    const std::vector<Case> cases = {
        {"near-empty close after the previous cue joins it",
         {{0.0, 1.0, "Hello"}, {1.3, 1.32, "anything"}, {5.0, 6.0, "Next"}},
         {"Hello anything", "Next"}},
        {"near-empty close before the next cue joins it",
         {{0.0, 1.0, "Hello"}, {3.0, 3.02, "anything"}, {3.4, 6.0, "Next"}},
         {"Hello", "anything Next"}},
        {"near-empty far from both",
         {{0.0, 1.0, "Hello"}, {1.5, 1.52, "x"}, {2.12, 3.0, "Next"}},
         {"Hello", "x", "Next"}},
        {"short repeat of the previous cue's end",
         {{0.0, 1.0, "see you later"}, {1.2, 1.3, "Later."}, {5.0, 6.0, "Next"}},
         {"see you later", "Next"}},
        {"short cue with its own text joins the previous",
         {{0.0, 1.0, "see you later"}, {1.2, 1.3, "what"}, {5.0, 6.0, "Next"}},
         {"see you later what", "Next"}},
        // Only whole words repeat: "noon" is no repeat of "afternoon".
        {"a word inside the neighbour's last word is a word of its own",
         {{0.0, 2.0, "We met this afternoon"}, {2.33, 2.36, "noon."}, {6.0, 7.0, "Next"}},
         {"We met this afternoon noon.", "Next"}},
        {"short repeat of the next cue's start",
         {{0.0, 0.12, "later"}, {0.2, 1.0, "later on"}},
         {"later on"}},
        {"just over 0.12 s stays",
         {{0.0, 0.1201, "later"}, {0.2, 1.0, "later on"}},
         {"later", "later on"}},
        {"overlap within -0.02 s", {{0.0, 1.0, "Hello"}, {0.985, 0.995, "x"}}, {"Hello x"}},
        {"overlap beyond -0.02 s", {{0.0, 1.0, "Hello"}, {0.97, 0.98, "x"}}, {"Hello", "x"}},
        // A joined cue carries the line on: the next short one is close to its new end.
        {"short cues in a row join one after another",
         {{0.0, 1.0, "Hello"}, {1.3, 1.31, "a"}, {1.5, 1.51, "b"}, {9.0, 10.0, "Next"}},
         {"Hello a b", "Next"}},
        {"a blank short cue goes", {{0.0, 1.0, "Hello"}, {1.1, 1.11, "  "}}, {"Hello"}},
        {"unspaced text repeats by characters",
         {{0.0, 1.0, "我们走吧"}, {1.1, 1.15, "吧"}, {3.0, 3.1, "好"}, {3.2, 4.0, "我们走"}},
         {"我们走吧", "好我们走"}},
        {"empty list", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts_of(drop_ultra_short_overlap_artifacts(c.cues)), c.kept) << c.name;
    }
}

TEST(OriginArtifactFilter, KeptCuesAreUnchanged) {
    // The outer spaces of "  Hello  " must survive, so trimming may affect comparing and joining
    // but not cues that are merely kept. "x" is short enough to be examined, yet too far from both
    // neighbours to be joined.
    const std::vector<SubtitleSegment> cues = {
        {0.0, 1.0, "  Hello  "}, {1.5, 1.52, "x"}, {2.12, 3.0, "Next"}};
    EXPECT_EQ(drop_ultra_short_overlap_artifacts(cues), cues);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
