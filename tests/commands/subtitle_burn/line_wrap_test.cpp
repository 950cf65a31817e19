// Hard breaks for lines libass cannot wrap itself, measured with a real CJK face.

#include "commands/subtitle_burn/line_wrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_burn/font_fixtures.h"
#include "language_utils/char_classes.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find("\\N", from);
        out.emplace_back(text.substr(from, at - from));
        if (at == std::string_view::npos)
            return out;
        from = at + 2;
    }
}

// Drawn width of a line without override blocks.
double width_of(std::string_view line, const burn::GlyphWidths& widths, double size) {
    double w = 0.0;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == '{') {
            at = line.find('}', at) + 1;
            continue;
        }
        const auto c = language_utils::decode_char_at(line, at);
        w += widths.advance(c.value) * size;
        at += c.length;
    }
    return w;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::string without_breaks(std::string text) {
    for (std::size_t at; (at = text.find("\\N")) != std::string::npos;)
        text.erase(at, 2);
    return text;
}

TEST(LineWrap, RunsWithoutBlanksBreakWithinTheWidth) {
    const burn::GlyphWidths wqy = burn::GlyphWidths::of_font(kWqyCollection.native(), 0);
    ASSERT_TRUE(wqy.has_face());
    // libass spans the face's ascender to descender with the size, so a CJK glyph is a little
    // under one size.
    EXPECT_GT(wqy.advance(U'中'), 0.7);
    EXPECT_LE(wqy.advance(U'中'), 1.0);

    struct Case {
        std::string name;
        std::string text;
        burn::WrapBox box;
        std::size_t lines;  // at least
    };
    // A 640x360 clip at size 52 and a 1080x1920 phone clip at size 64 (usable widths as the
    // ASS writer gives them).
    const burn::WrapBox small{52.0, (640 - 120 - 4) * 0.96, 0.0};
    const burn::WrapBox phone{64.0, (1080 - 120 - 4) * 0.96, 0.0};
    const std::vector<Case> cases = {
        {"70 Chinese characters", repeat("这是一个很长的中文句子", 7), small, 6},
        {"30 Chinese characters on a phone", repeat("我们今天去公园散步", 3) + "好吗？", phone, 2},
        {"Thai without blanks", repeat("สวัสดีครับวันนี้อากาศดีมาก", 3), small, 2},
        {"an override block and a break kept",
         "{\\i1}" + repeat("日本語の字幕はとても長い", 4) + "{\\i0}\\N短い", small, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = burn::wrap_ass_text(c.text, wqy, c.box);
        EXPECT_EQ(without_breaks(out), without_breaks(c.text));
        const auto lines = lines_of(out);
        EXPECT_GE(lines.size(), c.lines);
        double widest = 0.0;
        double narrowest = c.box.max_width;
        for (const std::string& line : lines) {
            const double w = width_of(line, wqy, c.box.font_size);
            EXPECT_LE(w, c.box.max_width) << line;
            widest = std::max(widest, w);
            if (line != "短い")
                narrowest = std::min(narrowest, w);
        }
        // Balanced: no short last line left over.
        EXPECT_GT(narrowest, widest * 0.6);
    }
    // Thai breaks between words, never before a vowel or tone mark.
    for (const std::string& line :
         lines_of(burn::wrap_ass_text(repeat("สวัสดีครับวันนี้อากาศดีมาก", 3), wqy, small))) {
        const auto first = language_utils::decode_char_at(line, 0).value;
        EXPECT_FALSE(first == U'\u0E31' || (first >= U'\u0E34' && first <= U'\u0E3A') ||
                     (first >= U'\u0E47' && first <= U'\u0E4E'))
            << line;
    }
}

// libass draws the CJK characters a chosen Latin font lacks with the face fontconfig
// substitutes (here WenQuanYi): the line breaks where that face's widths need them, not where
// one font size per character would put them.
TEST(LineWrap, CharactersTheChosenFaceLacksAreMeasuredInItsSubstitute) {
    const burn::GlyphWidths dejavu =
        burn::GlyphWidths::of_font((kDejaVuDir / "DejaVuSans.ttf").native(), 0);
    const burn::GlyphWidths wqy = burn::GlyphWidths::of_font(kWqyCollection.native(), 0);
    ASSERT_TRUE(dejavu.has_face());
    EXPECT_DOUBLE_EQ(dejavu.advance(U'中'), wqy.advance(U'中'));
    const burn::WrapBox small{52.0, (640 - 120 - 4) * 0.96, 0.0};
    const std::string seventy = repeat("这是一个很长的中文句子", 7);
    EXPECT_EQ(burn::wrap_ass_text(seventy, dejavu, small),
              burn::wrap_ass_text(seventy, wqy, small));
}

TEST(LineWrap, LinesLibassCanWrapStayAsTheyAre) {
    const burn::GlyphWidths estimates;
    const burn::WrapBox box{52.0, 500.0, 0.0};
    for (const std::string& text :
         {std::string("short"), repeat("words with blanks ", 10), std::string("中文 ") + "短句",
          repeat("你好 ", 30), std::string("{\\b1}粗体{\\b0}\\N第二行")}) {
        EXPECT_EQ(burn::wrap_ass_text(text, estimates, box), text) << text;
    }
    // A word wider than the frame stays whole, as libass draws it.
    const std::string word = "see " + repeat("abcdefghij", 4) + " now";
    EXPECT_EQ(burn::wrap_ass_text(word, estimates, {52.0, 600.0, 0.0}), word);
}

// Arabic and Hebrew words are joined or read as one: however wide, no break goes inside one,
// on the usable widths of a 480x854 and a 360x640 portrait clip, with the face libass draws
// them in and with estimates alike. A Chinese run on the same line still breaks, and the
// long word ends the last line whole.
TEST(LineWrap, WordsOfJoiningScriptsAreNeverCut) {
    const burn::GlyphWidths dejavu =
        burn::GlyphWidths::of_font((kDejaVuDir / "DejaVuSans.ttf").native(), 0);
    ASSERT_TRUE(dejavu.has_face());
    const burn::GlyphWidths estimates;
    const std::vector<std::string> texts = {
        "المستشفيات",
        "والأنسيكلوبيديات",
        "زرنا المستشفيات والأنسيكلوبيديات في المدينة",
        "והאנציקלופדיות",
        "קראנו את כל והאנציקלופדיות בספרייה",
    };
    for (const double width : {480.0, 360.0}) {
        const burn::WrapBox box{52.0, (width - 120 - 4) * 0.96, 0.0};
        // Shaped, the long word fits the wider line and not the narrower one; its letters
        // alone would pass both.
        const std::u32string longest = U"والأنسيكلوبيديات";
        double shaped = 0.0;
        double isolated = 0.0;
        for (const double w : dejavu.line_advances(longest))
            shaped += w * box.font_size;
        for (const char32_t c : longest)
            isolated += dejavu.advance(c) * box.font_size;
        EXPECT_GT(isolated, box.max_width);
        EXPECT_EQ(shaped > box.max_width, width == 360.0) << shaped << " in " << box.max_width;
        for (const burn::GlyphWidths* widths : {&dejavu, &estimates}) {
            for (const std::string& text : texts) {
                SCOPED_TRACE(text + " at " + std::to_string(width));
                EXPECT_EQ(burn::wrap_ass_text(text, *widths, box), text);
            }
        }
        const std::string mixed = repeat("这是一个很长的中文句子", 3) + " والأنسيكلوبيديات";
        const auto lines = lines_of(burn::wrap_ass_text(mixed, dejavu, box));
        EXPECT_GT(lines.size(), 2u);
        EXPECT_TRUE(lines.back().ends_with("والأنسيكلوبيديات")) << lines.back();
    }
}

// Letters that join are measured as drawn, not as isolated forms: the shaped word differs
// from the sum of its letters alone, and the line's advances add up to what HarfBuzz gives.
TEST(LineWrap, JoinedLettersAreMeasuredShaped) {
    const burn::GlyphWidths dejavu =
        burn::GlyphWidths::of_font((kDejaVuDir / "DejaVuSans.ttf").native(), 0);
    const std::u32string word = U"المستشفيات";
    double isolated = 0.0;
    for (const char32_t c : word)
        isolated += dejavu.advance(c);
    double shaped = 0.0;
    for (const double w : dejavu.line_advances(word))
        shaped += w;
    EXPECT_GT(shaped, 0.0);
    EXPECT_GT(std::abs(shaped - isolated), 0.05 * isolated) << shaped << " vs " << isolated;
    // Latin without kerning pairs comes out as its letters' advances.
    double plain = 0.0;
    for (const double w : dejavu.line_advances(U"mmm"))
        plain += w;
    EXPECT_NEAR(plain, 3 * dejavu.advance(U'm'), 1e-9);
}

TEST(LineWrap, LinesAreCountedAsLibassWrapsThem) {
    const burn::GlyphWidths estimates;  // 0.6 of the size for Latin letters: 31.2 at 52
    struct Case {
        std::string text;
        double max_width;
        std::size_t lines;
    };
    const std::vector<Case> cases = {
        {"", 500.0, 1},
        {"short", 500.0, 1},
        {"one\\Ntwo\\N{\\i1}three", 500.0, 3},
        // 16 letters and a blank: the blank's break comes before the width is passed.
        {"abcdefghijklmnop abcdefghijklmnop", 500.0, 2},
        {"abcdefghijklmnop abcdefghijklmnop", 1100.0, 1},
        // No blank to break at: libass draws the word past the box.
        {"abcdefghijklmnop\\habcdefghijklmnop", 800.0, 1},
        {repeat("word ", 12), 500.0, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(burn::ass_line_count(c.text, estimates, {52.0, c.max_width, 0.0}), c.lines)
            << c.text << " in " << c.max_width;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
