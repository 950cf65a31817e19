// Burn-in's cue parsers, each input beside what the executor's parsers make of it: the two
// read the same files by different rules, and this table is where the differences show.

#include "commands/subtitle_burn/cue_parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/ai_subtitles/executor/subtitle_parsers.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace ai = commands::ai_subtitles;

struct Cue {
    double start;
    double end;
    std::string text;
};

enum class Format { Srt, Vtt, Ass };

struct ParseCase {
    std::string name;
    Format format;
    std::string content;
    std::vector<Cue> burn;      // parse_*_cues
    std::vector<Cue> executor;  // the executor's parser of the same format
};

const std::string kEvents =
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

const std::vector<ParseCase>& parse_cases() {
    static const std::vector<ParseCase> cases = {
        {"srt: number, timing, two text lines",
         Format::Srt,
         "1\n00:00:01,000 --> 00:00:02,500\nHello\nWorld\n",
         {{1.0, 2.5, "Hello\\NWorld"}},
         {{1.0, 2.5, "Hello\nWorld"}}},
        {"srt: no blanks around the arrow",
         Format::Srt,
         "00:00:01,000-->00:00:02,000\nA\n",
         {{1.0, 2.0, "A"}},
         {{1.0, 2.0, "A"}}},
        {"vtt: cue settings after the end time",
         Format::Vtt,
         "WEBVTT\n\n00:01.000 --> 00:02.000 align:start line:0%\nA\n",
         {{1.0, 2.0, "A"}},
         {{1.0, 2.0, "A"}}},
        {"srt: end not after start, no colon, no text line",
         Format::Srt,
         "00:00:02,000 --> 00:00:02,000\nsame\n\n"
         "00:00:03,000 --> 00:00:02,000\nbefore\n\n"
         "5 --> 00:00:06,000\nno colon\n\n"
         "00:00:07,000 --> 8\nno colon\n\n"
         "00:00:09,000 --> 00:00:10,000\n",
         {},
         {}},
        {"srt: an empty line and a line of blanks both end the cue",
         Format::Srt,
         "00:00:01,000 --> 00:00:02,000\nA\n\nlost\n\n"
         "00:00:03,000 --> 00:00:04,000\nB\n \t \nC\n",
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}},
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {"srt: separator lines holding a blank before CR LF",
         Format::Srt,
         "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n \r\n2\r\n00:00:03,000 --> "
         "00:00:04,000\r\nB\r\n\t\r\n3\r\n00:00:05,000 --> 00:00:06,000\r\nC\r\n",
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}, {5.0, 6.0, "C"}},
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}, {5.0, 6.0, "C"}}},
        {"vtt: a timing line right after the previous cue's text starts a cue",
         Format::Vtt,
         "WEBVTT\nKind: captions\nLanguage: en\n\n"
         "00:00:01.000 --> 00:00:02.000 align:start position:0%\nfirst\n"
         "00:00:02.000 --> 00:00:03.000 align:start position:0%\nsecond\nline\n"
         "00:00:03.000 --> 00:00:04.000\nthird\n",
         {{1.0, 2.0, "first"}, {2.0, 3.0, "second\\Nline"}, {3.0, 4.0, "third"}},
         {{1.0, 2.0, "first"}, {2.0, 3.0, "second\nline"}, {3.0, 4.0, "third"}}},
        {"srt: a timing line inside a block is text, as before",
         Format::Srt,
         "00:00:01,000 --> 00:00:02,000\nA\n00:00:02,000 --> 00:00:03,000\nB\n",
         {{1.0, 2.0, "A\\N00:00:02,000 --> 00:00:03,000\\NB"}},
         {{1.0, 2.0, "A\n00:00:02,000 --> 00:00:03,000\nB"}}},
        {"srt: markup stays",
         Format::Srt,
         "00:00:01,000 --> 00:00:02,000\n<i>x</i> {\\an8}&amp; \\h\n",
         {{1.0, 2.0, "<i>x</i> {\\an8}&amp; \\h"}},
         {{1.0, 2.0, "x {\\an8}&amp; \\h"}}},
        {"srt: a lone \"<\" or \">\" is text to both",
         Format::Srt,
         "00:00:01,000 --> 00:00:02,000\n>> ALICE: <i>hi</i> a < b <3 <i\n",
         {{1.0, 2.0, ">> ALICE: <i>hi</i> a < b <3 <i"}},
         {{1.0, 2.0, ">> ALICE: hi a < b <3 <i"}}},
        {"vtt: a cue glued to the header is kept, a NOTE-like identifier is skipped",
         Format::Vtt,
         "WEBVTT\n00:01.000 --> 00:02.000\nglued\n\n"
         "NOTE-1\n00:03.000 --> 00:04.000\nnoted\n\n"
         "STYLE\n::cue { color: red }\n\n"
         "REGION\nid:r\n\n"
         "id\n00:05.000 --> 00:06.000\nkept\n",
         {{1.0, 2.0, "glued"}, {5.0, 6.0, "kept"}},
         {{1.0, 2.0, "glued"}, {5.0, 6.0, "kept"}}},
        {"srt: a BOM before the number is harmless",
         Format::Srt,
         "\xEF\xBB\xBF"
         "1\n00:00:01,000 --> 00:00:02,000\nA\n",
         {{1.0, 2.0, "A"}},
         {{1.0, 2.0, "A"}}},
        {"srt without numbers: a BOM before the first timing line goes",
         Format::Srt,
         "\xEF\xBB\xBF"
         "00:00:01,000 --> 00:00:02,000\nA\n\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}},
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {"ass: a BOM before the section header goes",
         Format::Ass,
         "\xEF\xBB\xBF" + kEvents + "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,A\n",
         {{1.0, 2.0, "A"}},
         {{1.0, 2.0, "A"}}},
        {"vtt: a BOM before WEBVTT hides the header, which still yields nothing",
         Format::Vtt,
         "\xEF\xBB\xBFWEBVTT\n\n00:01.000 --> 00:02.000\nA\n",
         {{1.0, 2.0, "A"}},
         {{1.0, 2.0, "A"}}},
        {"srt: CR-only line ends",
         Format::Srt,
         "1\r00:00:01,000 --> 00:00:02,000\rA\r\r2\r00:00:03,000 --> 00:00:04,000\rB\r",
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}},
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {"vtt: CR-only line ends",
         Format::Vtt,
         "WEBVTT\r\r00:01.000 --> 00:02.000\rA\rB\r\r00:03.000 --> 00:04.000\rC\r",
         {{1.0, 2.0, "A\\NB"}, {3.0, 4.0, "C"}},
         {{1.0, 2.0, "A\nB"}, {3.0, 4.0, "C"}}},
        {"srt: CRLF and a run of three line feeds",
         Format::Srt,
         "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n\r\n\r\n2\r\n00:00:03,000 --> "
         "00:00:04,000\r\nB\r\n",
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}},
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {"ass: override blocks, a comma in the text, hard break",
         Format::Ass,
         kEvents +
             "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Hi, there{\\i0}\\NBye\n",
         {{1.0, 2.0, "Hi, there\nBye"}},
         {{1.0, 2.0, "Hi, there\nBye"}}},
        {"ass: before Format, styles Format, lower-case dialogue, override only",
         Format::Ass,
         "[V4+ Styles]\nFormat: Name, Start, End, Text\nDialogue: 0:00:01.00,0:00:02.00,styles\n"
         "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,early\n"
         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,lower\n"
         "Comment: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,comment\n"
         "Dialogue: 0,0:00:07.00,0:00:08.00,Default,,0,0,0,,{\\pos(1,2)}\n"
         "Dialogue: 0,0:00:09.00,0:00:10.00,Default,,0,0,0,,kept\n",
         {{9.0, 10.0, "kept"}},
         {{3.0, 4.0, "lower"}, {9.0, 10.0, "kept"}}},
        {"ass: lower-case format line",
         Format::Ass,
         "[events]\nformat: Layer, Start, End, Text\nDialogue: 0,0:00:01.00,0:00:02.00,A\n",
         {},
         {{1.0, 2.0, "A"}}},
        {"ass: a comma in a time counts as a decimal point",
         Format::Ass,
         "[Events]\nFormat: Layer, Text, End, Start\nDialogue: 0,Hi,0:00:02.00,0:00:01,50\n",
         {{1.5, 2.0, "Hi"}},
         {}},
        {"ass: the text is not trimmed, \\n and \\h",
         Format::Ass,
         kEvents + "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,  A \\N B\\nC\\hD  \n",
         {{1.0, 2.0, "  A \n B\nC D"}},
         {{1.0, 2.0, "A\nB\nC D"}}},
        {"ass: later duplicate column, too few values, unclosed brace",
         Format::Ass,
         "[Events]\nFormat: Start, Start, End, Text\n"
         "Dialogue: 0:00:09.00,0:00:01.00,0:00:02.00,a{b\n"
         "Dialogue: 0:00:01.00,0:00:01.00\n",
         {{1.0, 2.0, "a"}},
         {{1.0, 2.0, "a"}}},
    };
    return cases;
}

std::vector<Cue> burn_cues(Format format, const std::string& content) {
    std::vector<burn::SubtitleCue> cues;
    switch (format) {
        case Format::Srt:
            cues = burn::parse_srt_cues(content);
            break;
        case Format::Vtt:
            cues = burn::parse_vtt_cues(content);
            break;
        case Format::Ass:
            cues = burn::parse_ass_cues(content);
            break;
    }
    std::vector<Cue> out;
    for (const auto& c : cues)
        out.push_back({c.start, c.end, c.text});
    return out;
}

std::vector<Cue> executor_cues(Format format, const std::string& content) {
    std::vector<Cue> out;
    if (format == Format::Ass) {
        for (const auto& s : ai::parse_ass_to_transcript_segments(content))
            out.push_back({s.start, s.end, s.text});
        return out;
    }
    const auto segments = format == Format::Vtt ? ai::parse_vtt_to_segments(content)
                                                : ai::parse_srt_to_segments(content);
    for (const auto& s : segments)
        out.push_back({s.start, s.end, s.text});
    return out;
}

void expect_cues(const std::vector<Cue>& got, const std::vector<Cue>& expected,
                 const char* parser) {
    ASSERT_EQ(got.size(), expected.size()) << parser;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].start, expected[i].start) << parser << " cue " << i;
        EXPECT_DOUBLE_EQ(got[i].end, expected[i].end) << parser << " cue " << i;
        EXPECT_EQ(got[i].text, expected[i].text) << parser << " cue " << i;
    }
}

TEST(BurnCueParsers, FilesBesideTheExecutorParsers) {
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        expect_cues(burn_cues(c.format, c.content), c.burn, "burn-in");
        expect_cues(executor_cues(c.format, c.content), c.executor, "executor");
    }
}

TEST(BurnCueParsers, ClockTimeIsTheExecutorRule) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"00:00:01,500", 1.5},   {"01:02.25", 62.25},     {" \t0:00:05.00\xE3\x80\x80", 5.0},
        {"0:90:75", 5475.0},     {"0.5:00:00", 1800.0},   {"-1:30", -30.0},
        {"0:1e1", 10.0},         {"1.5", std::nullopt},   {"1:2:3:4", std::nullopt},
        {"0::01", std::nullopt}, {"0: 01", std::nullopt}, {"0:inf", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(burn::parse_subtitle_time(text), expected);
        EXPECT_EQ(burn::parse_subtitle_time(text), ai::parse_subtitle_time_value(text));
    }
}

TEST(BurnCueParsers, OneBlock) {
    // Lines before the timing line are ignored; a CR before a line feed goes with it.
    EXPECT_EQ(burn::parse_subtitle_block("id\r\n00:01.000 --> 00:02.000\r\n a \r\nb"),
              (burn::SubtitleCue{1.0, 2.0, "a\\Nb"}));
    // Only the first timing line counts, and a later one is text.
    EXPECT_EQ(burn::parse_subtitle_block("x --> 00:02.000\n00:01.000 --> 00:02.000\nA"),
              std::nullopt);
    EXPECT_EQ(burn::parse_subtitle_block("00:01.000 --> 00:02.000\n00:03.000 --> 00:04.000"),
              (burn::SubtitleCue{1.0, 2.0, "00:03.000 --> 00:04.000"}));
    // Start may be negative; an arrow with nothing after it has no end.
    EXPECT_EQ(burn::parse_subtitle_block("-1:00.000 --> 00:01.000\nA"),
              (burn::SubtitleCue{-60.0, 1.0, "A"}));
    EXPECT_EQ(burn::parse_subtitle_block("00:01.000 -->\nA"), std::nullopt);
    EXPECT_EQ(burn::parse_subtitle_block(""), std::nullopt);
}

TEST(BurnCueParsers, CueJson) {
    EXPECT_EQ((burn::SubtitleCue{1.5, 2.0, "a\\Nb"}).to_json().dump(),
              R"({"start":1.5,"end":2.0,"text":"a\\Nb"})");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
