/*
 * Checks two steps that subtitles go through: converting Chinese text between scripts, and
 * splitting Chinese segments at spaces. Conversion takes a list of segments and an optional
 * language, changes text alone and leaves Japanese as it is. Splitting shares a segment's time
 * among its pieces by character count and passes on unchanged whatever it does not split.
 */
#include "language_utils/chinese_script.h"
#include "segmentation/chinese_segments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::language_utils {
namespace TARNWICK_UNITY_ID {

using segmentation::convert_chinese_if_needed;
using segmentation::preprocess_segments_for_chinese;
using segmentation::SubtitleSegment;
using services::whisper::WhisperSegment;

// 简体中文 / 繁體中文
const std::string kSimplified = "\u7b80\u4f53\u4e2d\u6587";
const std::string kTraditional = "\u7e41\u9ad4\u4e2d\u6587";
// Only the second character differs from kTraditional, U+9AD4 becoming U+4F53; the others are the
// same in both scripts here.
const std::string kSimplifiedOfTraditional = "\u7e41\u4f53\u4e2d\u6587";
const std::string kTraditionalOfSimplified = "\u7c21\u9ad4\u4e2d\u6587";

TEST(ChineseScriptConversion, TargetFollowsTheLanguage) {
    struct Case {
        std::optional<std::string> language;
        std::string text;
        std::string expected;
    };
    // The language tag is matched by exact case: "zh-TW" gives traditional text, while "zh-tw"
    // falls in with the other tags and gives simplified.
    const std::vector<Case> cases = {
        {"zh-TW", kSimplified, kTraditionalOfSimplified},
        {"zh-tw", kTraditional, kSimplifiedOfTraditional},
        {"zh-CN", kTraditional, kSimplifiedOfTraditional},
        {"en", kTraditional, kSimplifiedOfTraditional},
        {std::nullopt, kTraditional, kSimplifiedOfTraditional},
        {"zh-TW", "plain text", "plain text"},
        // Only U+4E00-U+9FFF call for a conversion; extension A alone does not.
        {std::nullopt, "\u3400\u3401", "\u3400\u3401"},
        // Japanese: kana mark the text as Japanese, and its kanji are left alone (私は東京へ
        // 行きます; "東" would otherwise become "东").
        {"ja", "\u79c1\u306f\u6771\u4eac\u3078\u884c\u304d\u307e\u3059",
         "\u79c1\u306f\u6771\u4eac\u3078\u884c\u304d\u307e\u3059"},
        {std::nullopt, "\u30ab\u30bf\u30ab\u30ca\u6771", "\u30ab\u30bf\u30ab\u30ca\u6771"},
        {"ja", "\u3072\u3089\u304c\u306a", "\u3072\u3089\u304c\u306a"},
    };
    std::vector<SubtitleSegment> segments;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto converted = convert_chinese_if_needed(
            {{1.0, 2.5, c.text}},
            c.language ? std::optional<std::string_view>(*c.language) : std::nullopt);
        ASSERT_EQ(converted.size(), 1u);
        EXPECT_EQ(converted[0], (SubtitleSegment{1.0, 2.5, c.expected})) << i;
    }
}

TEST(ChineseScriptConversion, KeepsOrderAndTimesOfEverySegment) {
    // The later segment is passed first on purpose, so a conversion that sorted by time would
    // fail.
    const auto converted =
        convert_chinese_if_needed({{3.0, 4.0, "b " + kTraditional}, {1.0, 2.0, "a"}}, std::nullopt);
    EXPECT_EQ(converted, (std::vector<SubtitleSegment>{{3.0, 4.0, "b " + kSimplifiedOfTraditional},
                                                       {1.0, 2.0, "a"}}));
}

TEST(ChineseSegmentSplitting, SharesTimeByCharacterCount) {
    const std::string ni_hao = "\u4f60\u597d";
    const std::string shi_jie = "\u4e16\u754c";
    // Each piece has 2 of the 4 characters, the space not counted, so the cut falls at 10 + 2 *
    // 2/4 = 11.
    auto split = preprocess_segments_for_chinese(
        std::vector<WhisperSegment>{{10.0, 12.0, ni_hao + " " + shi_jie}});
    EXPECT_EQ(split, (std::vector<WhisperSegment>{{10.0, 11.0, ni_hao}, {11.0, 12.0, shi_jie}}));

    // Outer white space is trimmed and the double space yields no empty piece. With 2 + 5 = 7
    // characters counted, the first piece ends at 10 + 2 * 2/7, about 10.571.
    split = preprocess_segments_for_chinese(
        std::vector<WhisperSegment>{{10.0, 12.0, " " + ni_hao + "  world\u3000"}});
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].text, ni_hao);
    EXPECT_NEAR(split[0].end, 10.0 + 2.0 * 2.0 / 7.0, 1e-12);
    EXPECT_EQ(split[1].text, "world");
    EXPECT_DOUBLE_EQ(split[1].start, split[0].end);
    // Adding up shares can miss 12 by a rounding error, hence the tolerance below, but a piece
    // must not run past the end of its segment.
    EXPECT_LE(split[1].end, 12.0);
    EXPECT_NEAR(split[1].end, 12.0, 1e-12);
}

TEST(ChineseSegmentSplitting, CopiesEverythingElseUnchanged) {
    const std::string ni_hao = "\u4f60\u597d";
    const std::vector<WhisperSegment> untouched = {
        {0.0, 1.0, ni_hao + "\u4e16\u754c"},        // no space
        {1.0, 2.0, " hello world "},                // no Chinese
        {2.0, 3.0, " " + ni_hao + " "},             // its only spaces are at the ends
        {3.0, 4.0, ni_hao + "\u3000\u4e16\u754c"},  // the ideographic space does not count
        {4.0, 5.0, "\U00020000 \t"},                // one piece after trimming
    };
    // Whole segments are compared, so the outer spaces of an unsplit text must survive; trimming
    // applies to split pieces.
    EXPECT_EQ(preprocess_segments_for_chinese(untouched), untouched);

    // Extension B marks a text as Chinese for splitting.
    EXPECT_EQ(
        preprocess_segments_for_chinese(std::vector<WhisperSegment>{{0.0, 2.0, "\U00020000 a"}})
            .size(),
        2u);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::language_utils
