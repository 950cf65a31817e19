// The ASS document of a burn: one golden document, then the style line's values, colours and
// times by tables.

#include "commands/subtitle_burn/ass_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/subtitle_burn/cue_parsers.h"
#include "commands/subtitle_burn/font_fixtures.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;

// The document's end when there are no cues: the Format line is the last one and no Dialogue line
// follows.
const std::string kHeaderTail =
    "\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Fixes the whole document, header included. The margin of 43 is 6 percent of 720 (43.2) rounded.
// In the second cue the braces become parentheses, since ASS would read them as an override block,
// and the CR LF pair becomes a single \N.
TEST(AssWriter, GoldenDocument) {
    burn::BurnInStyle style;
    style.font_family = "DejaVu Sans";
    const std::vector<burn::SubtitleCue> cues = {{1.5, 3.0, "Hello\\NWorld"},
                                                 {61.0, 62.25, "a {b}\r\nc"}};
    EXPECT_EQ(burn::cues_to_ass_with_resolution(cues, style, 1280, 720),
              "[Script Info]\n"
              "ScriptType: v4.00+\n"
              "WrapStyle: 0\n"
              "ScaledBorderAndShadow: yes\n"
              "PlayResX: 1280\n"
              "PlayResY: 720\n"
              "\n"
              "[V4+ Styles]\n"
              "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
              "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
              "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
              "Style: Default,DejaVu Sans,52,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,"
              "100,100,0,0,1,2,0,2,60,60,43,-1\n"
              "\n"
              "[Events]\n"
              "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
              "Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,Hello\\NWorld\n"
              "Dialogue: 0,0:01:01.00,0:01:02.25,Default,,0,0,0,,a (b)\\Nc\n");
}

// A size of zero is treated like a missing one, and both give 1920 by 1080.
TEST(AssWriter, NoCuesAndDefaultResolution) {
    for (const auto& [width, height] :
         std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>>{
             {std::nullopt, std::nullopt}, {0u, 0u}}) {
        const std::string doc =
            burn::cues_to_ass_with_resolution({}, burn::BurnInStyle{}, width, height);
        EXPECT_NE(doc.find("PlayResX: 1920\nPlayResY: 1080\n"), std::string::npos);
        EXPECT_TRUE(doc.ends_with(kHeaderTail)) << doc;
        // Six script info lines, a blank, three style lines, a blank and two event lines make 13,
        // so a stray or missing line is noticed.
        EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 13);
    }
}

// The 23 values of the document's Style line.
std::vector<std::string> style_values(const std::string& doc) {
    // The leading line feed matters: "WrapStyle: 0" also contains "Style: " and comes earlier. The
    // 8 skips the searched text itself. The document must have a Style line, as a failed search is
    // not handled.
    const std::size_t at = doc.find("\nStyle: ") + 8;
    const std::string line = doc.substr(at, doc.find('\n', at) - at);
    std::vector<std::string> values;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = line.find(',', pos);
        // For the last value there is no comma; the length is then huge and substr stops at the
        // end of the line.
        values.push_back(line.substr(pos, comma - pos));
        if (comma == std::string::npos)
            return values;
        pos = comma + 1;
    }
}

// Each case changes a default style and names only the columns it cares about, numbered as in the
// document's Format line.
TEST(AssWriter, StyleValues) {
    using Column = std::map<int, std::string>;  // 1-based column number -> value
    struct Case {
        std::string name;
        std::function<void(burn::BurnInStyle&)> change;
        std::uint32_t height;
        Column expected;
    };
    // Useful columns are 3 for the font size, 6 for the outline colour, 14 for spacing, 16 to 18
    // for border style, outline and shadow, 19 for alignment and 22 for the vertical margin. Font
    // sizes are held to 12 through 240. The default bottom margin is 6 percent, so 1080 gives
    // 64.8, written as 65, and percentages stop at 50.
    const std::vector<Case> cases = {
        {"size preset when font_size is 0",
         [](burn::BurnInStyle& s) {
             // Zero hands the choice to the preset; any other font_size wins over it.
             s.font_size = 0;
             s.size = burn::BurnInStyleSize::Large;
         },
         1080,
         {{3, "64"}}},
        {"small preset",
         [](burn::BurnInStyle& s) { s.font_size = 0, s.size = burn::BurnInStyleSize::Small; },
         1080,
         {{3, "42"}}},
        {"font_size 8 and 300 clamp",
         [](burn::BurnInStyle& s) { s.font_size = 8; },
         1080,
         {{3, "12"}}},
        {"font_size 300", [](burn::BurnInStyle& s) { s.font_size = 300; }, 1080, {{3, "240"}}},
        {"bottom percent 6 at 1080, even at top",
         [](burn::BurnInStyle& s) { s.position = burn::BurnInStylePosition::Top; },
         1080,
         {{19, "2"}, {22, "65"}}},
        {"bottom percent 6 at 720", [](burn::BurnInStyle&) {}, 720, {{19, "2"}, {22, "43"}}},
        {"bottom percent 80 is 50",
         [](burn::BurnInStyle& s) { s.bottom_margin_percent = 80; },
         1000,
         {{22, "500"}}},
        {"middle ignores margin_v",
         [](burn::BurnInStyle& s) {
             // While a bottom percentage is set, it overrides both position and margin_v, as the
             // Top case above shows. It is cleared here so that those two take effect.
             s.bottom_margin_percent.reset();
             s.position = burn::BurnInStylePosition::Middle;
             s.margin_v = 100;
         },
         1080,
         {{19, "5"}, {22, "0"}}},
        {"top caps margin_v at 240",
         [](burn::BurnInStyle& s) {
             s.bottom_margin_percent.reset();
             s.position = burn::BurnInStylePosition::Top;
             s.margin_v = 500;
         },
         1080,
         {{19, "8"}, {22, "240"}}},
        {"bottom uses margin_v",
         [](burn::BurnInStyle& s) {
             s.bottom_margin_percent.reset();
             s.margin_v = 64;
         },
         1080,
         {{19, "2"}, {22, "64"}}},
        {"box_enabled with the outline background",
         [](burn::BurnInStyle& s) {
             // A box is drawn with border style 3, its colour goes in the outline column and its
             // width is fixed at 1, so the 9 below is ignored. The colour's alpha of 80 is
             // dropped, giving &H000080FF.
             s.box_enabled = true;
             s.box_color = "#80FF8000";
             s.outline_width = 9;
         },
         1080,
         {{6, "&H000080FF"}, {16, "3"}, {17, "1"}}},
        {"box background",
         [](burn::BurnInStyle& s) { s.background = burn::BurnInStyleBackground::Box; },
         1080,
         {{6, "&H00000000"}, {16, "3"}, {17, "1"}}},
        {"outline look caps the width",
         [](burn::BurnInStyle& s) {
             // Without a box the outline keeps its alpha, so #80FF8000 becomes &H800080FF, and the
             // width is capped at 12.
             s.outline_width = 20;
             s.outline_color = "#80FF8000";
         },
         1080,
         {{6, "&H800080FF"}, {16, "1"}, {17, "12"}}},
        {"shadow capped, spacing clamped low",
         [](burn::BurnInStyle& s) {
             // Shadow stops at 12 and spacing at -20. The colour #11223344 is alpha, red, green,
             // blue and is written with the last three reversed: &H11443322.
             s.shadow = 20;
             s.line_spacing = -50;
             s.shadow_color = "#11223344";
         },
         1080,
         {{18, "12"}, {14, "-20"}, {7, "&H11443322"}}},
        {"spacing clamped high",
         [](burn::BurnInStyle& s) { s.line_spacing = 100; },
         1080,
         {{14, "80"}}},
        {"bad colours fall back",
         [](burn::BurnInStyle& s) {
             // The primary colour fills columns 4 and 5 and falls back to white; the outline and
             // shadow colours fall back to black.
             s.primary_color = "white";
             s.outline_color = "#FFF";
             s.shadow_color = "";
         },
         1080,
         {{4, "&H00FFFFFF"}, {5, "&H00FFFFFF"}, {6, "&H00000000"}, {7, "&H00000000"}}},
        {"family with a comma and a line feed",
         [](burn::BurnInStyle& s) { s.font_family = " Noto,Sans\n"; },
         1080,
         {{2, "Noto Sans"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        burn::BurnInStyle style;
        c.change(style);
        const auto values =
            style_values(burn::cues_to_ass_with_resolution({}, style, 1920, c.height));
        // Guards the indexing below, and also catches a comma left in the font family, which would
        // add a 24th value and shift the columns after it.
        ASSERT_EQ(values.size(), 23u);
        for (const auto& [column, value] : c.expected)
            EXPECT_EQ(values[column - 1], value) << "column " << column;
    }
}

// Input is red, green, blue with an optional alpha in front, and ASS wants blue first: #ff8000
// becomes &H000080FF.
TEST(AssWriter, Colours) {
    struct Case {
        std::string value;
        std::string ass;     // with the fallback "FB"
        std::string opaque;  // css_color_to_opaque_ass
    };
    // Repeated or missing "#" signs and outer blanks are accepted, and "+1" reads as a number, so
    // "#+1+2+3" gives 01, 02, 03. The case with \xC3\xA9 has six bytes after the "#" but they are
    // not all digits; its literal is split because the hex escape would otherwise swallow the
    // zeros.
    const std::vector<Case> cases = {
        {"#FFFFFF", "&H00FFFFFF", "&H00FFFFFF"},
        {"#ff8000", "&H000080FF", "&H000080FF"},
        {"#80FF8000", "&H800080FF", "&H000080FF"},
        {"##ffffff", "&H00FFFFFF", "&H00FFFFFF"},
        {"ffffff", "&H00FFFFFF", "&H00FFFFFF"},
        {" #0a0B0c ", "&H000C0B0A", "&H000C0B0A"},
        {"#+1+2+3", "&H00030201", "&H00030201"},
        {"#FFF", "FB", "&H00000000"},
        {"white", "FB", "&H00000000"},
        {"#GG0000", "FB", "&H00000000"},
        {"#ZZ000000", "FB", "&H00000000"},  // the skipped alpha pair must still read
        {"#\xC3\xA9"
         "0000",
         "FB", "&H00000000"},
        {"", "FB", "&H00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(burn::css_color_to_ass(c.value, "FB"), c.ass);
        EXPECT_EQ(burn::css_color_to_opaque_ass(c.value), c.opaque);
    }
}

// Seconds are rounded to hundredths before being split, so 59.999 becomes 6000 hundredths and
// carries into the minute instead of showing 60 seconds. Negative values and NaN give zero.
// Infinity and 1e300 stop at the largest unsigned 64-bit count, 18446744073709551615 hundredths.
TEST(AssWriter, Times) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.5, "0:00:01.50"},
        {59.999, "0:01:00.00"},
        {3661.006, "1:01:01.01"},
        {36000.0, "10:00:00.00"},
        {0.005, "0:00:00.01"},  // halves away from zero
        {-3.0, "0:00:00.00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00:00.00"},
        {std::numeric_limits<double>::infinity(), "51240955760304:18:36.15"},  // saturated
        {1e300, "51240955760304:18:36.15"},
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(burn::format_ass_time(seconds), text);
    }
}

// Override blocks and \h already in the cue are kept, italic tags become {\i1} and {\i0}, the
// inner line feed becomes \N and the trailing carriage return disappears.
TEST(AssWriter, CueText) {
    const std::string doc =
        burn::cues_to_ass_with_resolution({{0.0, 1.0, "{\\an8}<i>x</i>\\h\nnext\r"}},
                                          burn::BurnInStyle{}, std::nullopt, std::nullopt);
    EXPECT_TRUE(doc.ends_with(",Default,,0,0,0,,{\\an8}{\\i1}x{\\i0}\\h\\Nnext\n")) << doc;

    // Numeric references are characters; one that names no character stays as written.
    const std::string refs = burn::cues_to_ass_with_resolution(
        {{0.0, 1.0, "It&#39;s &#x4E2D;&#X6587; &#123;x&#125; &#0; &#xD800; &#12"}},
        burn::BurnInStyle{}, std::nullopt, std::nullopt);
    // The references for braces are decoded and then turned into parentheses, so they cannot open
    // an override block. Zero, a lone surrogate and a reference without its semicolon stay as
    // written.
    EXPECT_TRUE(refs.ends_with(",,It's 中文 (x) &#0; &#xD800; &#12\n")) << refs;

    // WebVTT settings place the cue; SubRip has none.
    const auto vtt =
        burn::parse_vtt_cues("WEBVTT\n\n00:01.000 --> 00:02.000 line:0 align:left\nTop\n");
    const auto srt = burn::parse_srt_cues("1\n00:00:01,000 --> 00:00:02,000 line:0\nBottom\n");
    ASSERT_EQ(vtt.size(), 1u);
    ASSERT_EQ(srt.size(), 1u);
    // "line:0 align:left" means the top left corner, which is alignment 7. The same "line:0" in
    // the SubRip cue adds no override.
    EXPECT_TRUE(burn::cues_to_ass_with_resolution(vtt, burn::BurnInStyle{}, 1280, 720)
                    .ends_with(",,{\\an7}Top\n"));
    EXPECT_TRUE(burn::cues_to_ass_with_resolution(srt, burn::BurnInStyle{}, 1280, 720)
                    .ends_with(",,Bottom\n"));
}

// A line without blanks wider than the frame is broken into lines that fit; one with blanks
// is left for libass to wrap.
TEST(AssWriter, LongLinesWithoutBlanksAreBroken) {
    // Seven copies of an 11-character phrase give 77 characters without a blank, much wider than a
    // 640-pixel frame at the default font size.
    std::string chinese;
    for (int i = 0; i < 7; ++i)
        chinese += "这是一个很长的中文句子";
    const std::string english =
        "a line with blanks that libass wraps by itself, however long it is";
    const std::string doc = burn::cues_to_ass_with_resolution(
        {{0.0, 1.0, chinese}, {1.0, 2.0, english}}, burn::BurnInStyle{}, 640, 360);
    const std::size_t first = doc.find("Dialogue:");
    // The header is cut off because its column names contain the letter N, which is counted next.
    const std::string events = doc.substr(first);
    // Neither cue has a capital N of its own, so each one found belongs to a \N break; five breaks
    // mean at least six lines.
    EXPECT_GE(std::count(events.begin(), events.end(), 'N'), 5) << events;
    EXPECT_TRUE(events.ends_with(",," + english + "\n")) << events;
}

// Streaming-service WebVTT puts a cue's top low in the frame; where its lines, measured with
// the burn's face, would run past the bottom the cue is drawn at the bottom margin instead.
TEST(AssWriter, LowWebVttCuesStayInsideTheFrame) {
    // One line, two lines and a cue placed at the very bottom, so that the height of the text
    // matters as well as its position.
    const auto cues = burn::parse_vtt_cues(
        "WEBVTT\n\n"
        "00:01.000 --> 00:02.000 line:84.67%\nYou said you would call me back.\n\n"
        "00:02.000 --> 00:03.000 line:79.33%\n-Where were you?\n-Out.\n\n"
        "00:03.000 --> 00:04.000 line:100%\nLast\n");
    ASSERT_EQ(cues.size(), 3u);
    const burn::GlyphWidths dejavu =
        burn::GlyphWidths::of_font((kDejaVuDir / "DejaVuSans.ttf").native(), 0);
    struct Case {
        std::uint32_t width, height;
        std::vector<std::string> overrides;
    };
    // At 720 the first two cues fit and keep their top, 84.67 percent being 609.6, or 610. The
    // third moves to the bottom margin, 720 - 43 = 677. In the smaller frames the font size is
    // unchanged and takes a larger share of the height, so all three move there: 480 - 29 = 451
    // and 360 - 22 = 338.
    const std::vector<Case> cases = {
        {1280, 720, {"{\\an8\\pos(640,610)}", "{\\an8\\pos(640,571)}", "{\\an2\\pos(640,677)}"}},
        {854, 480, {"{\\an2\\pos(427,451)}", "{\\an2\\pos(427,451)}", "{\\an2\\pos(427,451)}"}},
        {640, 360, {"{\\an2\\pos(320,338)}", "{\\an2\\pos(320,338)}", "{\\an2\\pos(320,338)}"}},
    };
    burn::BurnInStyle style;
    style.font_family = "DejaVu Sans";
    // Without the font file, the face fontconfig gives for the family measures.
    const burn::GlyphWidths no_file;
    for (const Case& c : cases) {
        // Both sources of widths must lead to the same positions, whether the face comes from a
        // file or is looked up by family.
        for (const burn::GlyphWidths* widths : {&dejavu, &no_file}) {
            const std::string doc =
                burn::cues_to_ass_with_resolution(cues, style, c.width, c.height, *widths);
            // The two commas close the empty Effect field, so the override has to stand at the
            // very start of the cue's text.
            for (const std::string& where : c.overrides)
                EXPECT_NE(doc.find(",," + where), std::string::npos) << where << "\n" << doc;
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
