// Cleaning an accepted answer, the shape test that turns away cue-shaped answers, the timecode
// pattern, and the Markdown name of a verbose JSON input.

#include "commands/video_transcript/transcript_cleaning.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/video_transcript/transcript_generation.h"

namespace tarnwick::commands::video_transcript {
namespace TARNWICK_UNITY_ID {

// Checks four pure text functions through tables of inputs and expected results: joining answer
// lines into paragraphs, judging the shape of an answer, spotting timecodes, and deriving the
// Markdown path. The last two calls that can fail return a result holding either a value or an
// error, so a table row says which side it expects and the loop reads just that side. Layout rows
// are built from the helper below, which ends each copy of a line with a newline, so an added "\n"
// makes one blank line.
std::string repeat_lines(std::size_t count, std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out.append(line).append("\n");
    return out;
}

const std::string kShort = "Short line.";                                             // 11
const std::string kLong = "This line is clearly longer than thirty-two characters.";  // 56
// Parentheses are needed: braces would pick the initializer-list constructor and give two
// characters, code 32 and 'a', in place of 32 copies of 'a'. The length sits on the boundary,
// where a line still counts as short.
const std::string kExactly32(32, 'a');

TEST(TranscriptCleaning, ParagraphsFromLinesAndBlankLines) {
    struct Case {
        std::string in, out;
    };
    // Lines of one paragraph join with a single space, except between Chinese characters and
    // before a full stop, where none is added. A lone CR ends a line too, so "\r\r" makes a
    // paragraph break, and a run of blank lines shrinks to one.
    const std::vector<Case> cases{
        {"First line\nsecond line\n\n\nNext", "First line second line\n\nNext"},
        {"  \n\nHello\r\n\r\nWorld  \n", "Hello\n\nWorld"},
        {"你好\n世界", "你好世界"},
        {"", ""},
        {" \t\n\u3000\n", ""},
        {"Ends with\n.\r\rNew  \t paragraph here", "Ends with.\n\nNew paragraph here"},
        // Markup is ordinary text.
        {"# Title\n\n- item\n```\ncode\n```", "# Title\n\n- item ``` code ```"},
        // A line of white space only is a blank line.
        {"a\n \u00A0 \nb", "a\n\nb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_generated_transcript_output(c.in), c.out) << "«" << c.in << "»";
}

TEST(TranscriptShape, RejectsEmptyAndTimestampedAnswers) {
    struct Case {
        std::string text;
        // nullopt means the text must be accepted; otherwise the error message must match exactly.
        std::optional<std::string> error;
    };
    const std::string ts(kOutputHasTimestamps);
    const std::vector<Case> cases{
        {"", "empty output"},
        {" \n\t\n", "empty output"},
        {"\u3000\r\n", "empty output"},
        {"The meeting starts at 10:30.", std::nullopt},
        {"Hello\n00:01:02,500\nWorld", ts},
        {"a --> b", ts},
        {"12:34.5", std::nullopt},  // one fractional digit
        {"00:01.500", ts},
        {"  1:02:03.45  ", ts},
        {"Intro\n\t01:02:03,456\t\nOutro", ts},
        {"Intro\r\n00:01.50\r\nOutro", ts},  // CR LF lines are lines too
        {"Time 00:01.500 inside a sentence", std::nullopt},
        {"123:45.678", std::nullopt},                          // at most two hour digits
        {"00:01.5000", std::nullopt},                          // at most three fraction digits
        {"\u0660\u0660:\u0660\u0661.\u0665\u0660\u0660", ts},  // any decimal digit counts
        {"Intro\n\u008500:01.500\nOutro", ts},                 // NEL is white space
        {"Intro\n\u200B00:01.500\nOutro", std::nullopt},       // a zero-width space is not
    };
    for (const auto& c : cases) {
        const auto got = validate_transcript_output_shape(c.text);
        if (c.error) {
            // ASSERT leaves the test on an unexpected success, before the next line asks a
            // successful result for its error.
            ASSERT_FALSE(got.has_value()) << "«" << c.text << "»";
            EXPECT_EQ(got.error().message, *c.error) << "«" << c.text << "»";
        } else {
            // Google Test evaluates the streamed operands when the check fails, so error() is
            // reached just when there is an error to print.
            EXPECT_TRUE(got.has_value()) << "«" << c.text << "» " << got.error().message;
        }
    }
}

TEST(TranscriptShape, RejectsLayoutsOfManyShortOrUnbrokenLines) {
    struct Case {
        std::string name, text;
        std::optional<std::string> error;
    };
    // Two rules are pinned from both sides. Mostly short lines are refused from 41 non-empty lines
    // on; with 100 lines, 55 short ones pass and 56 fail. Long lines are refused from 81 on unless
    // there are at least three blank lines. The two mixed rows carry three blank lines so that the
    // share of short lines alone decides.
    const std::vector<Case> cases{
        {"41 short lines", repeat_lines(41, kShort),
         "output still looks like subtitle cues (41 non-empty lines)"},
        {"40 short lines", repeat_lines(40, kShort), std::nullopt},
        {"32 characters are short", repeat_lines(41, kExactly32),
         "output still looks like subtitle cues (41 non-empty lines)"},
        {"81 long lines without a break", repeat_lines(81, kLong),
         "output still looks like subtitle cues (81 non-empty lines)"},
        {"81 long lines with two blank lines",
         repeat_lines(40, kLong) + "\n" + repeat_lines(41, kLong) + "\n",
         "output still looks like subtitle cues (81 non-empty lines)"},
        {"81 long lines with three blank lines",
         repeat_lines(27, kLong) + "\n" + repeat_lines(27, kLong) + "\n" + repeat_lines(27, kLong) +
             "\n",
         std::nullopt},
        {"blank lines at the start count", "\n\n\n" + repeat_lines(81, kLong), std::nullopt},
        {"80 long lines", repeat_lines(80, kLong), std::nullopt},
        {"55 of 100 short", repeat_lines(55, kShort) + "\n\n\n" + repeat_lines(45, kLong),
         std::nullopt},
        {"56 of 100 short", repeat_lines(56, kShort) + "\n\n\n" + repeat_lines(44, kLong),
         "output still looks like subtitle cues (100 non-empty lines)"},
        // Characters, not bytes: 20 ideographs are 60 bytes and still short.
        {"41 short ideograph lines", repeat_lines(41, "一二三四五六七八九十一二三四五六七八九十"),
         "output still looks like subtitle cues (41 non-empty lines)"},
    };
    for (const auto& c : cases) {
        const auto got = validate_transcript_output_shape(c.text);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().message, *c.error) << c.name;
        } else {
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
        }
    }
}

TEST(TranscriptShape, ThePatternIsSharedAcrossThreads) {
    std::vector<std::thread> threads;
    // One int per thread lets the threads count without a lock. A vector<bool> would not do, since
    // neighbouring elements can share a byte.
    std::vector<int> found(8, 0);
    for (std::size_t t = 0; t < found.size(); ++t)
        threads.emplace_back([&found, t] {
            for (int i = 0; i < 200; ++i)
                found[t] += contains_subtitle_timecode("x\n00:00:01,000\n") ? 1 : 0;
        });
    // Joining comes before the counts are read, and before the vector is destroyed: destroying a
    // joinable thread ends the process.
    for (auto& t : threads)
        t.join();
    for (int n : found)
        EXPECT_EQ(n, 200);
    EXPECT_FALSE(contains_subtitle_timecode("10:30"));
}

TEST(TranscriptMarkdownPath, ReplacesTheVerboseJsonSuffix) {
    struct Case {
        std::string in;
        // Holds the expected path when ok is true and the expected error message when it is false.
        std::string out_or_error;
        bool ok;
    };
    const std::string invalid(kInvalidVerbosePath);
    const std::string not_verbose(kNotVerboseJson);
    // The suffix is matched with its leading dot and in lower case, so "verbose.json" alone is
    // refused while ".verbose.json" passes with nothing before it. A trailing "/" or "/." is
    // dropped first. Paths without a file name, and names that are not UTF-8 (the byte 0xFF cannot
    // occur there), give the other error.
    const std::vector<Case> cases{
        {"/media/talk.verbose.json", "/media/talk.transcript.md", true},
        {"talk.verbose.json", "talk.transcript.md", true},
        {"/media/.verbose.json", "/media/.transcript.md", true},
        {"/media/talk.origin.verbose.json", "/media/talk.origin.transcript.md", true},
        {"/media/talk.verbose.json/", "/media/talk.transcript.md", true},
        {"/media/talk.verbose.json/.", "/media/talk.transcript.md", true},
        {"./talk.verbose.json", "./talk.transcript.md", true},
        {"/media/talk.json", not_verbose, false},
        {"/media/talk.VERBOSE.JSON", not_verbose, false},
        {"/media/verbose.json", not_verbose, false},
        {"/media/talk.verbose.json.bak", not_verbose, false},
        {"/media/..", invalid, false},
        {"/", invalid, false},
        {"", invalid, false},
        {".", invalid, false},
        {"/media/\xFF.verbose.json", invalid, false},
    };
    for (const auto& c : cases) {
        const auto got = transcript_markdown_path(c.in);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
            EXPECT_EQ(got->string(), c.out_or_error) << c.in;
        } else {
            ASSERT_FALSE(got.has_value()) << c.in;
            EXPECT_EQ(got.error().message, c.out_or_error) << c.in;
        }
    }
}

TEST(TranscriptMarkdownPath, TheDocumentIsTheTextAsItIs) {
    EXPECT_EQ(transcript_to_markdown("Para one.\n\nPara two."), "Para one.\n\nPara two.");
}

}  // namespace
}  // namespace tarnwick::commands::video_transcript
