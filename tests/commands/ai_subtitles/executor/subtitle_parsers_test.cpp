// Reading subtitle files: one table of whole files through both entry points, then the time
// values and the text cleaning on their own.

#include "commands/ai_subtitles/executor/subtitle_parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/subtitle_refine/segment_writers.h"
#include "subtitles/inline_tags.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;

// The two entry points return different segment types, so FilesTable copies both into this one and
// compares them in a single loop. Times are seconds as doubles.
struct Cue {
    double start;
    double end;
    std::string text;
};

// Picks the reader for a row. The two differ on ASS: the translation side returns nothing for a
// Dialogue line that the transcript side reads.
enum class Entry { Segments, Transcript };

// One subtitle file held in memory. The path is only handed on as a string, and its extension
// picks the format rules, so the same WEBVTT text can be tried as .vtt and as .srt. The rows use
// designated initialisers, which must follow the order of these fields.
struct ParseCase {
    std::string name;
    std::string path;
    std::string content;
    std::vector<Cue> expected;
    // Rows that leave this out go through the translation reader.
    Entry entry = Entry::Segments;
};

// The styles section has a Format line of its own that also names Start, End and Text. A reader
// that used it for the dialogue lines would look for the times in the wrong columns.
const std::string kAssHeader =
    "[Script Info]\nTitle: x\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Start, End, Text\nStyle: Default,Arial,0,0,0\n\n";
// Ten columns with Text last, so the first nine commas of a Dialogue line separate fields and
// later ones belong to the text. That is how "Hello, {\i1}world" keeps its comma.
const std::string kAssFormat =
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The table is built on the first call, when the two header strings it joins have already been
// initialised, and it lives until the program ends, so returning a reference is sound.
const std::vector<ParseCase>& parse_cases() {
    // Two rows need tracing. With "Format: Text, End, Start, Start" the values are End 5, Start 99
    // and Start 4; the last Start column wins, giving 4 to 5, while keeping the 99 would put the
    // start after the end. In the WebVTT row the "NOTE-ish" block is skipped although it holds a
    // valid timing line, because its first line begins with NOTE.
    static const std::vector<ParseCase> cases = {
        {.name = "srt cue, counter ignored",
         .path = "/m/a.srt",
         .content = "1\n00:00:01,000 --> 00:00:02,500\nHello\n",
         .expected = {{1.0, 2.5, "Hello"}}},
        {.name = "two BOMs and CRLF",
         .path = "/m/a.srt",
         .content = "\xEF\xBB\xBF\xEF\xBB\xBF"
                    "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n\r\n"
                    "2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r\n",
         .expected = {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {.name = "bare CR line ends",
         .path = "/m/a.srt",
         .content = "1\r00:00:01,000 --> 00:00:02,000\rA\r\r2\r00:00:03,000 --> 00:00:04,000\rB",
         .expected = {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {.name = "a BOM inside the text stays",
         .path = "/m/a.srt",
         .content = "00:00:01,000 --> 00:00:02,000\nx\xEF\xBB\xBFy\n",
         .expected = {{1.0, 2.0, "x\xEF\xBB\xBFy"}}},
        {.name = "no blanks around the arrow, mixed time forms",
         .path = "/m/a.srt",
         .content = "00:00:01.000-->00:00:02.000\nA\n\n00:03.5 --> 1:00:00\nB\n",
         .expected = {{1.0, 2.0, "A"}, {3.5, 3600.0, "B"}}},
        {.name = "end not after start, no text, tags only, bad times: dropped",
         .path = "/m/a.srt",
         .content = "00:00:02,000 --> 00:00:02,000\nsame\n\n"
                    "00:00:03,000 --> 00:00:02,000\nbefore\n\n"
                    "00:00:05,000 --> 00:00:06,000\n\n"
                    "00:00:07,000 --> 00:00:08,000\n<i></i>\n\n"
                    "0:00:00:09 --> 00:00:10,000\nfour parts\n\n"
                    "00:00:11,000 --> \nno end\n\n"
                    "just text\n\n"
                    "00:00:12,000 --> 00:00:13,000\nkept\n",
         .expected = {{12.0, 13.0, "kept"}}},
        {.name = "lines trimmed, tags removed",
         .path = "/m/a.srt",
         .content = "00:00:01,000 --> 00:00:02,000\n  <i>one</i>  \n\t<b>two</b>\n",
         .expected = {{1.0, 2.0, "one\ntwo"}}},
        {.name = "a lone > and an unclosed < stay with their text",
         .path = "/m/a.srt",
         .content = "00:00:01,000 --> 00:00:02,000\na > b\nc <d\ne\n",
         .expected = {{1.0, 2.0, "a > b\nc <d\ne"}}},
        {.name = "in SRT a second timing line is text",
         .path = "/m/a.srt",
         .content = "00:00:01,000 --> 00:00:02,000\n00:00:03,000 --> 00:00:04,000\nx\n",
         .expected = {{1.0, 2.0, "00:00:03,000 --> 00:00:04,000\nx"}}},
        {.name = "vtt with settings, NOTE, STYLE, REGION, identifiers",
         .path = "/m/a.vtt",
         .content = "WEBVTT\n\nNOTE a comment\n00:00:00.000 --> 00:00:09.000\nnot a cue\n\n"
                    "STYLE\n::cue { color: red }\n\nREGION\nid:r\n\n"
                    "cue-1\n00:01.000 --> 00:04.000 align:start position:10%\n<v Ann>Hi</v>\n\n"
                    "NOTE-ish\n00:05.000 --> 00:06.000\nskipped with its id\n",
         .expected = {{1.0, 4.0, "Hi"}}},
        {.name = "capital VTT extension picks the WebVTT rules",
         .path = "/m/A.VTT",
         .content = "WEBVTT\n00:00:00.000 --> 00:00:01.000\nafter the header\n\n"
                    "00:00:02.000 --> 00:00:03.000\ncue\n00:00:03.000 --> 00:00:04.000\nnext\n",
         .expected = {{0.0, 1.0, "after the header"}, {2.0, 3.0, "cue"}, {3.0, 4.0, "next"}}},
        {.name = "vtt header read as SRT when the extension is srt",
         .path = "/m/a.srt",
         .content = "WEBVTT\n00:00:00.000 --> 00:00:01.000\nheader block\n",
         .expected = {{0.0, 1.0, "header block"}}},
        {.name = "ass gives nothing to translation",
         .path = "/m/a.ass",
         .content = kAssHeader + "[Events]\n" + kAssFormat +
                    "Dialogue: 0,0:00:01.00,0:00:03.50,Default,,0,0,0,,Hello\n",
         .expected = {}},
        {.name = "ass dialogue fields, override blocks, \\N",
         .path = "/m/a.ASS",
         .content =
             kAssHeader + "[Events]\n" + kAssFormat +
             "Dialogue: 0,0:00:01.00,0:00:03.50,Default,,0,0,0,,Hello, {\\i1}world\\Nagain\n",
         .expected = {{1.0, 3.5, "Hello, world\nagain"}},
         .entry = Entry::Transcript},
        {.name = "ass: \\n and \\h, comments, reordered columns, later duplicate wins",
         .path = "/m/a.ssa",
         .content = "[EVENTS]\nFormat: Text, End, Start, Start\n"
                    "Comment: x,0:00:09.00,0:00:01.00,0:00:01.00\n"
                    "Dialogue: a\\nb\\hc,0:00:05.00,0:00:99.00,0:00:04.00\n",
         .expected = {{4.0, 5.0, "a\nb c"}},
         .entry = Entry::Transcript},
        {.name = "ass: dialogue before Format, outside [Events], bad times, comma time: ignored",
         .path = "/m/a.ass",
         .content = "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,x\n"
                    "[Other]\nFormat: Start, End, Text\nDialogue: 0:00:01.00,0:00:02.00,x\n"
                    "[Events]\nFormat: Start, End, Text\n"
                    "Dialogue: 0:00:01,00,0:00:02.00,comma\n"
                    "Dialogue: 0:00:03.00,0:00:02.00,backwards\n"
                    "Dialogue: 0:00:03.00,0:00:04.00,{\\b1}\n"
                    "Dialogue: 0:00:05.00,0:00:06.00,ok\n",
         .expected = {{5.0, 6.0, "ok"}},
         .entry = Entry::Transcript},
        {.name = "ass text in a file of another extension: SRT rules find nothing",
         .path = "/m/a.txt",
         .content = "[Events]\nFormat: Start, End, Text\nDialogue: 0:00:01.00,0:00:02.00,x\n",
         .expected = {},
         .entry = Entry::Transcript},
        {.name = "transcript of an SRT file",
         .path = "/m/a.origin.srt",
         .content = "1\n00:00:01,000 --> 00:00:02,000\nA\n",
         .expected = {{1.0, 2.0, "A"}},
         .entry = Entry::Transcript},
        {.name = "verbose JSON is not read",
         .path = "/m/a.verbose.json",
         .content = R"({"segments":[{"start":1,"end":2,"text":"x"}]})",
         .expected = {},
         .entry = Entry::Transcript},
    };
    return cases;
}

// Sends each row through the entry point it names, flattens the result to Cue values and compares
// them by position, so the order of cues matters as well as their content.
TEST(SubtitleParsers, FilesTable) {
    for (const ParseCase& c : parse_cases()) {
        // The cue index printed by the checks below does not tell which file failed; this adds the
        // row's name.
        SCOPED_TRACE(c.name);
        std::vector<Cue> got;
        if (c.entry == Entry::Segments) {
            // Content comes first and path second. Both arguments are strings, so a swapped call
            // would still compile.
            for (const auto& s : ai::parse_subtitle_file_to_segments(c.content, c.path))
                got.push_back({s.start, s.end, s.text});
        } else {
            for (const auto& s :
                 ai::parse_subtitle_file_to_transcript_segments(c.content, c.path)) {
                // Subtitle text gives no speaker here, so the field must be empty rather than an
                // empty string.
                EXPECT_FALSE(s.speaker.has_value());
                got.push_back({s.start, s.end, s.text});
            }
        }
        // Stops the test on a different count, because the loop below indexes both vectors with
        // one counter and could run past the end of the shorter one. The remaining rows are then
        // not tried.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Times come out of arithmetic on their parts, so the comparison allows a few units of
            // rounding in the last place.
            EXPECT_DOUBLE_EQ(got[i].start, c.expected[i].start) << "cue " << i;
            EXPECT_DOUBLE_EQ(got[i].end, c.expected[i].end) << "cue " << i;
            EXPECT_EQ(got[i].text, c.expected[i].text) << "cue " << i;
        }
    }
}

// Feeds each text to both time readers. The only row where they disagree has a comma before the
// fraction, which the SRT reader takes and the ASS reader refuses.
TEST(SubtitleParsers, TimeValues) {
    // An empty optional means the text is refused, which is different from a time of zero.
    struct TimeCase {
        std::string text;
        std::optional<double> srt;
        std::optional<double> ass;
    };
    // Two or three parts are needed, each worth sixty of the next. So "0:90:75" is 90 * 60 + 75 =
    // 5475, "0.5:00" is half a minute, and "+1:-2" is 60 - 2 = 58. Blanks around the whole value
    // are ignored, but one inside it, as in "0: 01", makes it invalid, and so do an empty part,
    // trailing letters and infinity.
    const std::vector<TimeCase> cases = {
        {"00:01:02,500", 62.5, std::nullopt},
        {"01:02.5", 62.5, 62.5},
        {"1:02:03", 3723.0, 3723.0},
        {" 0:00:01.50 ", 1.5, 1.5},
        {"0:90:75", 5475.0, 5475.0},  // no range limits
        {"0.5:00", 30.0, 30.0},
        {"+1:-2", 58.0, 58.0},
        {"0:1e1", 10.0, 10.0},
        {"62.5", std::nullopt, std::nullopt},
        {"0:00:01:00", std::nullopt, std::nullopt},
        {"0::01", std::nullopt, std::nullopt},
        {"0: 01", std::nullopt, std::nullopt},
        {"0:01x", std::nullopt, std::nullopt},
        {"0:inf", std::nullopt, std::nullopt},
        {"0:.", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Optionals are compared exactly, without tolerance. That works because the values in the
        // table, such as 62.5, have exact binary forms; a new row with 0.1 might not match.
        EXPECT_EQ(ai::parse_subtitle_time_value(c.text), c.srt);
        EXPECT_EQ(ai::parse_ass_time(c.text), c.ass);
    }
}

TEST(SubtitleParsers, NormalisationAndBlocks) {
    // Both leading BOMs go, CRLF becomes one newline instead of two, and a lone CR becomes a
    // newline. The literal is split before the "a" because a hex escape takes as many hex digits
    // as follow, and "a" is one.
    EXPECT_EQ(ai::normalize_subtitle_content("\xEF\xBB\xBF\xEF\xBB\xBF"
                                             "a\r\nb\rc\n\r\n"),
              "a\nb\nc\n\n");
    // The run of empty and blank lines in the middle must act as one separator and produce no
    // empty block.
    const std::string text = "a\n b \n\n \t\n\nc\n";
    // The blocks hold string views, so the text sits in a named variable that outlives them.
    const auto blocks = ai::split_subtitle_blocks(text);
    ASSERT_EQ(blocks.size(), 2u);
    // Splitting does not trim: " b " keeps its blanks, and removing them is left to the text
    // cleaning.
    EXPECT_EQ(blocks[0], (std::vector<std::string_view>{"a", " b "}));
    EXPECT_EQ(blocks[1], (std::vector<std::string_view>{"c"}));
    // A line of Unicode blanks (no-break space, ideographic space) closes a block too.
    EXPECT_EQ(ai::split_subtitle_blocks("a\n\xC2\xA0\xE3\x80\x80\nb").size(), 2u);
}

TEST(SubtitleParsers, CleanTextRemovesOnlyCompleteTags) {
    // A tag is complete when it has its closing bracket on the same line; it need not have a
    // partner. In "<i>unclosed <b" the <i> goes although nothing closes it, while "<b" stays as
    // text. "a < b and c > d" has both signs, with a blank after the first, and is kept whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" <i>one</i> \n\n <b>two</b> ", "one\ntwo"},
        {"<v Ann>Hello</v> <c.yellow.bg_blue>x</c> <lang en>y</lang>", "Hello x y"},
        {"<00:00:07.200>kara<00:00:07.500>oke", "karaoke"},
        {"<font color=\"#ff0000\">red</font>", "red"},
        {"<b></b>", ""},
        {">> ALICE: Hi", ">> ALICE: Hi"},
        {"a > b", "a > b"},
        {"keep <lost", "keep <lost"},
        {"a < b and c > d", "a < b and c > d"},
        {"I <3 you", "I <3 you"},
        {"<i>unclosed <b", "unclosed <b"},
        {"<i\n>x", "<i\n>x"},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(ai::clean_subtitle_text(raw), expected);
    }
}

// A translated WebVTT file gets each cue's settings back on its timing line.
TEST(SubtitleParsers, VttCueSettingsGoBackOnTheirCues) {
    // The source holds traps for a reader that only looks for arrows: a NOTE with an arrow in it,
    // a cue that ends before it starts, and a cue with an identifier line. Three of the four cues
    // survive.
    const std::string source =
        "WEBVTT\n\nNOTE a comment --> not a cue\n\n"
        "00:01.000 --> 00:04.000 align:start line:0%\nTop left\n\n"
        "00:02.000 --> 00:03.000\nPlain\n\n"
        "00:05.000 --> 00:04.000 line:10%\nDropped: ends before it starts\n\n"
        "cue-id\n00:06.000 --> 00:07.000   position:80% \nRight\n";
    // One entry for each cue that is kept, trimmed at both ends, with an empty string where a cue
    // has no settings. The "line:10%" of the dropped cue must not appear, or the later settings
    // would shift by one.
    const auto settings = ai::parse_vtt_cue_settings(source);
    EXPECT_EQ(settings, (std::vector<std::string>{"align:start line:0%", "", "position:80%"}));
    // The writer matches settings to cues by index, so both readers have to drop the same cues.
    EXPECT_EQ(ai::parse_vtt_to_segments(source).size(), settings.size());

    // The third text contains an arrow, which could be taken for a timing line if it were written
    // as it stands.
    const std::vector<segmentation::SubtitleSegment> translated = {
        {1, 4, "左上"}, {2, 3, "普通"}, {6, 7, "右 --> 边"}};
    // Hours are written even though the source left them out, the cue without settings gets no
    // trailing blank, and the arrow in the text is escaped because WebVTT does not allow it inside
    // cue text.
    EXPECT_EQ(commands::subtitle_refine::segments_to_vtt(translated, settings),
              "WEBVTT\n\n00:00:01.000 --> 00:00:04.000 align:start line:0%\n左上\n\n"
              "00:00:02.000 --> 00:00:03.000\n普通\n\n00:00:06.000 --> 00:00:07.000 "
              "position:80%\n右 --&gt; 边\n\n");
}

// What wrapped a whole cue comes back around its translation, so italic and bold lines stay
// italic and bold; tags around part of a line go to the model, and come back where they fit.
TEST(SubtitleParsers, CueMarkupGoesBackOnTheTranslation) {
    // Nine numbered cues, of which number 4 has only tags and is dropped. From there on an index
    // is the counter minus two: cue 5 is index 3 and cue 9 is index 7.
    const std::string srt =
        "1\n00:00:01,000 --> 00:00:02,000\n<i>Off screen voice</i>\n\n"
        "2\n00:00:03,000 --> 00:00:04,000\n<b><font color=\"#ffff00\">Loud</font></b>\n\n"
        "3\n00:00:05,000 --> 00:00:06,000\n<i>one</i> and <i>two</i>\n\n"
        "4\n00:00:07,000 --> 00:00:08,000\n<i></i>\n\n"
        "5\n00:00:09,000 --> 00:00:10,000\n<i>Two\nlines</i>\n\n"
        "6\n00:00:11,000 --> 00:00:12,000\nPlain\n\n"
        "7\n00:00:13,000 --> 00:00:14,000\n<i>Said <b>loudly</b></i>\n\n"
        "8\n00:00:15,000 --> 00:00:16,000\n <c.yellow>Bob</c>: <u>no</u> \n<i></i>\n\n"
        "9\n00:00:17,000 --> 00:00:18,000\n<i>open only\n";
    // Not const, because keep_styling_tags later rewrites the texts in place.
    std::vector<segmentation::SubtitleSegment> cues =
        ai::parse_subtitle_file_to_segments(srt, "a.srt");
    const auto markup = ai::parse_cue_markup(srt, "a.srt");
    ASSERT_EQ(cues.size(), 8u);
    // The markup list runs parallel to the cues, so it must skip the tags-only cue as well.
    ASSERT_EQ(markup.size(), cues.size());
    EXPECT_EQ(cues[0].text, "Off screen voice");
    // The first part is the opening and closing text that wrapped the whole cue. The second is the
    // cue's text with its inner tags, empty when there are none.
    EXPECT_EQ(markup[0], (ai::CueMarkup{{"<i>", "</i>"}, ""}));
    // Nested wrappers are stored as two joined strings, the closing one in reverse order, so
    // putting them back is plain concatenation.
    EXPECT_EQ(markup[1], (ai::CueMarkup{{"<b><font color=\"#ffff00\">", "</font></b>"}, ""}));
    // This cue begins with <i> and ends with </i>, but the first </i> closes the opening tag after
    // "one". They are not a pair around the whole, so there is no wrapper.
    EXPECT_EQ(markup[2], (ai::CueMarkup{{}, "<i>one</i> and <i>two</i>"}));
    EXPECT_EQ(markup[3], (ai::CueMarkup{{"<i>", "</i>"}, ""}));
    EXPECT_EQ(markup[4], (ai::CueMarkup{{}, ""}));
    // Only the outer pair is taken off; the <b> that covers part of the line stays in the text for
    // the model.
    EXPECT_EQ(markup[5], (ai::CueMarkup{{"<i>", "</i>"}, "Said <b>loudly</b>"}));
    // A WebVTT class is kept like the others; a line of tags alone goes, as the cleaning
    // reader drops it.
    EXPECT_EQ(markup[6], (ai::CueMarkup{{}, "<c.yellow>Bob</c>: <u>no</u>"}));
    // A tag left open styles nothing the model could keep.
    EXPECT_EQ(markup[7], (ai::CueMarkup{{}, ""}));

    // Puts the tagged text in place of the cleaned one where the markup has such a text. The other
    // cues keep their cleaned text, as index 7 shows.
    ai::keep_styling_tags(cues, markup);
    EXPECT_EQ(cues[2].text, "<i>one</i> and <i>two</i>");
    EXPECT_EQ(cues[5].text, "Said <b>loudly</b>");
    EXPECT_EQ(cues[7].text, "open only");

    struct Answer {
        std::string text;
        std::string written;
    };
    // The rows stand in cue order, one for each of the eight markups. "Fort" arrives bare and gets
    // both wrappers back, while "Dit <b>fort</b>" keeps its own tag inside the restored <i>.
    const std::vector<Answer> answers = {
        {"Voix hors champ", "<i>Voix hors champ</i>"},
        {"Fort", "<b><font color=\"#ffff00\">Fort</font></b>"},
        {"<i>un</i> et <i>deux</i>", "<i>un</i> et <i>deux</i>"},
        {"Deux\nlignes", "<i>Deux\nlignes</i>"},
        {"Simple", "Simple"},
        {"Dit <b>fort</b>", "<i>Dit <b>fort</b></i>"},
        // Left open, or a tag the source never had: the tags go, the words stay.
        {"Bob : <u>non", "Bob : non"},
        {"<b>ouvert</b> seulement", "ouvert seulement"},
    };
    std::vector<segmentation::SubtitleSegment> translated;
    for (const Answer& a : answers)
        translated.push_back({0, 1, a.text});
    ai::restore_cue_markup(translated, markup);
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(translated[i].text, answers[i].written) << answers[i].text;
}

// An answer's tags stay only when they are balanced and the source had each of them.
TEST(SubtitleParsers, AnswerTagsFitTheirSource) {
    // The colour is part of the tag here: an answer with the same font tag fits, and one with
    // another colour does not.
    const std::string source = "A <font color=\"#00ff00\">green</font> and <i>slanted</i> word";
    // Order and number are free: the answer may swap the two tags or use <i> twice where the
    // source had it once. Crossed tags fail even though each of them is in the source, and "2 < 3
    // > 1" fits because it has no tag at all.
    const std::vector<std::pair<std::string, bool>> answers = {
        {"Un mot <i>penché</i> et <font color=\"#00ff00\">vert</font>", true},
        {"Sans balises", true},
        {"<i>Un</i> <i>deux</i>", true},
        {"Un <font color=\"#ff0000\">rouge</font>", false},
        {"Un <b>gras</b>", false},
        {"<i>ouvert", false},
        {"fermé</i>", false},
        {"<i><font color=\"#00ff00\">croisés</i></font>", false},
        {"<c.yellow>jaune</c>", false},
        {"2 < 3 > 1", true},
    };
    for (const auto& [answer, fits] : answers)
        EXPECT_EQ(subtitles::style_tags_fit(answer, source), fits) << answer;
    // A balanced pair is not enough when the source has no tags.
    EXPECT_FALSE(subtitles::style_tags_fit("<i>x</i>", "plain"));
}

// The extension is what follows the last dot of the whole path string, in lower case. Folder names
// count too, so "/m.d/a" gives "d/a", and a path without a dot comes back whole.
TEST(SubtitleParsers, Extension) {
    EXPECT_EQ(ai::subtitle_file_extension("/m/a.VTT"), "vtt");
    EXPECT_EQ(ai::subtitle_file_extension("/m.d/a"), "d/a");
    EXPECT_EQ(ai::subtitle_file_extension("noext"), "noext");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
