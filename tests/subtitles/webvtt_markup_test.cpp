// WebVTT's own markup between the readers and the writers: ruby readings, voices left open,
// the tags SRT has not, ASS override blocks in a WebVTT, and the STYLE and REGION blocks a
// file made from another carries over.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language_utils/subtitle_text.h"
#include "subtitles/block_reader.h"
#include "subtitles/document_writer.h"
#include "subtitles/inline_tags.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

// Three functions with different jobs must agree here: the base text stays, while what stands in
// rt and rp goes together with its tags.
TEST(WebVttMarkup, RubyReadingsAreNoPartOfTheLine) {
    struct Case {
        std::string text;
        std::string plain;
    };
    // In the second row the first reading is never closed, so it takes 字 with it and only 漢 is
    // left of the ruby; です follows the ruby's end and is kept. In the last row nothing is closed,
    // and the reading runs to the end of the text.
    const std::vector<Case> cases = {
        {"<ruby>漢<rt>kan</rt>字<rt>ji</rt></ruby>です", "漢字です"},
        // Readings left open end at the next base's reading or at the ruby's end.
        {"<ruby>漢<rt>kan字<rt>ji</ruby>です", "漢です"},
        {"<ruby>東<rt>tou</ruby>京", "東京"},
        {"<ruby>明日<rp>(</rp><rt>ashita</rt><rp>)</rp></ruby>", "明日"},
        {"<ruby>open<rt>to the end", "open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(language_utils::strip_markup_tags(c.text), c.plain);
        EXPECT_EQ(subtitles::keep_style_tags(c.text), c.plain);
        EXPECT_EQ(subtitles::drop_vtt_only_tags(c.text), c.plain);
    }
}

TEST(WebVttMarkup, VoicesAndClassesAreStylingTagsThatSrtHasNot) {
    // A voice left open is closed at the end of the text; a line break inside it does not end it.
    EXPECT_EQ(subtitles::close_voice_spans("<v Roger>Hello\nthere"), "<v Roger>Hello\nthere</v>");
    // A new voice ends the one before. The closing tag goes in front of the line break or the
    // trailing space, so white space stays outside the voice.
    EXPECT_EQ(subtitles::close_voice_spans("<v A>Hi\n<v.loud B>Yes "),
              "<v A>Hi</v>\n<v.loud B>Yes</v> ");
    EXPECT_EQ(subtitles::close_voice_spans("<v A>Hi</v> and"), "<v A>Hi</v> and");

    // Classes belong to the opening tag alone: `<c.yellow.bg_blue>` is closed by a plain `</c>`.
    EXPECT_TRUE(subtitles::style_tags_balanced("<v A>Hi</v> <c.yellow.bg_blue>y</c>"));
    EXPECT_FALSE(subtitles::style_tags_balanced("<c.yellow>y</i>"));
    // The words may differ but the classes count: yellow fits yellow, red does not.
    EXPECT_TRUE(subtitles::style_tags_fit("<c.yellow>ja</c>", "say <c.yellow>yes</c>"));
    EXPECT_FALSE(subtitles::style_tags_fit("<c.red>ja</c>", "say <c.yellow>yes</c>"));

    // The v, c and lang tags go and their text stays, whereas a ruby reading goes with its text.
    // The i and font tags remain, as SRT players know them.
    EXPECT_EQ(subtitles::drop_vtt_only_tags(
                  "<v Roger><i>It's</i> <c.yellow>y</c> <lang en>l</lang> "
                  "<ruby>漢<rt>kan</rt></ruby></v> <font color=\"red\">r</font>"),
              "<i>It's</i> y l 漢 <font color=\"red\">r</font>");
}

TEST(WebVttMarkup, WritersKeepEachFormatsOwnMarkup) {
    // The \an numbers follow the number pad: 8 is the top and becomes line:0, 5 the middle and
    // becomes line:50%,center, 2 the bottom, which needs no setting. A cue's own setting wins over
    // \an8, as the "Placed" cue shows. Braces without a backslash are ordinary text.
    const std::vector<subtitles::CueText> cues = {
        {1.0, 2.0, "{\\an8}Top"},
        {2.0, 3.0, "{\\an5}{\\i1}Middle"},
        {3.0, 4.0, "{\\an2}Bottom {\\b1}bold"},
        {4.0, 5.0, "{\\an8}Placed", "line:90%"},
        {5.0, 6.0, "<v Roger>Hi <c.yellow>you</c></v>", "region:fred"},
        {6.0, 7.0, "a {brace} stays"},
    };
    const std::vector<std::string> head = {"STYLE\n::cue(.yellow) { color: yellow; }",
                                           "REGION\nid:fred"};
    EXPECT_EQ(subtitles::write_vtt(cues, {}, head),
              "WEBVTT\n\n"
              "STYLE\n::cue(.yellow) { color: yellow; }\n\n"
              "REGION\nid:fred\n\n"
              "00:00:01.000 --> 00:00:02.000 line:0\nTop\n\n"
              "00:00:02.000 --> 00:00:03.000 line:50%,center\nMiddle\n\n"
              "00:00:03.000 --> 00:00:04.000\nBottom bold\n\n"
              "00:00:04.000 --> 00:00:05.000 line:90%\nPlaced\n\n"
              "00:00:05.000 --> 00:00:06.000 region:fred\n<v Roger>Hi <c.yellow>you</c></v>\n\n"
              "00:00:06.000 --> 00:00:07.000\na {brace} stays\n\n");
    // From the same cues, SRT keeps {\an8} in the text, while the voice and class tags are
    // dropped.
    const std::string srt = subtitles::write_srt(cues, {});
    EXPECT_NE(srt.find("\n{\\an8}Top\n"), std::string::npos) << srt;
    EXPECT_NE(srt.find("\nHi you\n"), std::string::npos) << srt;
}

TEST(WebVttMarkup, StyleAndRegionBlocksBeforeTheFirstCueAreRead) {
    // The head has a byte order mark, a title after WEBVTT, CRLF line ends and a NOTE. The blocks
    // come back with plain line feeds and without the NOTE, and the STYLE after the first cue is
    // left out.
    const std::string vtt =
        "\xEF\xBB\xBFWEBVTT - a title\r\n\r\n"
        "NOTE made by hand\r\n\r\n"
        "STYLE\r\n::cue(.yellow) {\r\n  color: yellow;\r\n}\r\n\r\n"
        "REGION\r\nid:fred\r\nwidth:40%\r\n\r\n"
        "00:00:01.000 --> 00:00:02.000 region:fred\r\nHi\r\n\r\n"
        "STYLE\r\n::cue { color: red; }\r\n";
    EXPECT_EQ(subtitles::read_vtt_head_blocks(vtt),
              (std::vector<std::string>{"STYLE\n::cue(.yellow) {\n  color: yellow;\n}",
                                        "REGION\nid:fred\nwidth:40%"}));
    EXPECT_TRUE(subtitles::read_vtt_head_blocks("WEBVTT\n\n00:01.000 --> 00:02.000\nx\n").empty());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
