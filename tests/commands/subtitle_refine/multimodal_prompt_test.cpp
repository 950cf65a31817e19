// The audio path's prompt and schema: which blocks appear and how, the counts, the cue JSON,
// the fixed lines the model is held to, and a golden of a prompt with every block.

#include "commands/subtitle_refine/multimodal_prompt.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "refine_harness.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using commands::pre_analysis::ContentSummary;
using commands::pre_analysis::SpeakerProfile;
using commands::subtitle_refine::build_multimodal_refinement_prompt;
using commands::subtitle_refine::build_refinement_response_schema;
using commands::subtitle_refine::GlossaryItem;
using commands::subtitle_refine::MultiModalRefinementOptions;
using commands::subtitle_refine::SubtitleSegment;
using commands::subtitle_refine::testing::expect_golden;

// The trailing line break belongs to the anchor: between_p4_and_accuracy starts its slice straight
// after it, at the beginning of the next line. FixedLinesInOrder holds the same wording without
// the break, so a change to the rule has to be made in both places.
constexpr std::string_view kP4Line =
    "→ Assign speaker ID to each segment based on voice matching\n";
// Marks where the slice ends. The heading itself stays outside it, so optional blocks are compared
// without any of the fixed text that follows them.
constexpr std::string_view kAccuracyHeading = "**TRANSCRIPTION ACCURACY RULE**:\n";

// Counts matches that don't overlap, as plain substrings: "12" would also be found inside "112" or
// "0.12". `what` must not be empty, because the search would then step forward by zero and never
// end.
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// What stands between the P4 rule line and the accuracy heading.
std::string between_p4_and_accuracy(std::string_view prompt) {
    const std::size_t p4 = prompt.find(kP4Line);
    const std::size_t accuracy = prompt.find(kAccuracyHeading);
    // The order check also protects the unsigned subtraction below, which would wrap if the
    // heading came first. The marker text matches none of the expected blocks, so a lost anchor
    // shows up as a readable mismatch.
    if (p4 == std::string_view::npos || accuracy == std::string_view::npos || accuracy < p4)
        return "<missing>";
    // Starting after the P4 line's own break means that a prompt with no optional blocks gives
    // "\n", the single blank line before the accuracy heading.
    const std::size_t from = p4 + kP4Line.size();
    return std::string(prompt.substr(from, accuracy - from));
}

// Returns the cue JSON between the fences, without the line break before the closing one. An empty
// cue list therefore gives "[]".
std::string fenced_json(std::string_view prompt) {
    const std::size_t open = prompt.find("```json\n");
    if (open == std::string_view::npos)
        return "<missing>";
    // 8 is the length of the opening fence: three backticks, "json" and the line break.
    const std::size_t body = open + 8;
    // A break inside a cue's text is written as an escape in the JSON, so a cue can't supply the
    // "\n```" that ends the body. Without a closing fence the length is huge and substr cuts it to
    // the rest of the prompt.
    return std::string(prompt.substr(body, prompt.find("\n```", body) - body));
}

// Splits at line breaks and keeps empty lines, including the one after a final break: "a\n" gives
// "a" and "". FixedLinesInOrder relies on that last empty entry to check how the prompt ends.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    // `<=` rather than `<`: after a final break `from` equals the size, and one more round is
    // needed to add the empty last line. An empty text gives one empty line for the same reason.
    while (from <= text.size()) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(from));
            break;
        }
        lines.emplace_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// The lines under a heading, up to the next blank line.
std::vector<std::string> section(const std::vector<std::string>& lines, std::string_view heading) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The heading must match a whole line, not just part of one.
    while (at < lines.size() && lines[at] != heading)
        ++at;
    // The first step moves past the heading. If the heading wasn't found, `at` is already beyond
    // the end and the result is empty, which the callers' size checks then report.
    for (++at; at < lines.size() && !lines[at].empty(); ++at)
        out.push_back(lines[at]);
    return out;
}

// Only the summary is set, so the slice between P4 and the accuracy heading holds the content
// block and nothing from the glossary or speakers.
std::string prompt_with_summary(const ContentSummary& summary) {
    MultiModalRefinementOptions options;
    options.content_summary = summary;
    const std::vector<SubtitleSegment> cues{{0.0, 1.0, "hi"}};
    return build_multimodal_refinement_prompt(cues, options);
}

// Fills every optional block. The glossary and the speakers each have one entry with all its
// members and one with the optional ones unset, so both forms appear in the same prompt.
MultiModalRefinementOptions full_options() {
    MultiModalRefinementOptions options;
    // Set so that FullPromptGolden can check that the audio's address doesn't reach the prompt
    // text.
    options.audio_file_uri = "https://files.example.invalid/v1beta/files/chunk-0007";
    options.glossary = {
        GlossaryItem{"g1", "Tarnwick", "塔恩威克", true, "product name"},
        GlossaryItem{"g2", "context cache", "上下文缓存", false, std::nullopt},
    };
    options.speakers = {
        SpeakerProfile{"s1", "Speaker 1", "low, calm male voice", "host", "male", "Arlo"},
        SpeakerProfile{"s2", "Speaker 2", "bright female voice", std::nullopt, std::nullopt,
                       std::nullopt},
    };
    options.content_summary =
        ContentSummary{"tech review", "a new laptop", "casual", {"battery life", "display"}};
    return options;
}

TEST(MultimodalPrompt, AbsentBlocksLeaveNoTrace) {
    const std::vector<SubtitleSegment> cues{{0.0, 1.5, "hello"}};
    const std::string prompt = build_multimodal_refinement_prompt(cues, {});
    // One line break is the blank line that always separates P4 from the accuracy rule. A second
    // one would mean that an absent block had left its spacing behind.
    EXPECT_EQ(between_p4_and_accuracy(prompt), "\n");
    for (std::string_view heading :
         {"**CONTENT CONTEXT**", "**GLOSSARY TERMS**", "**SPEAKER PROFILES**"})
        EXPECT_EQ(prompt.find(heading), std::string::npos) << heading;
}

TEST(MultimodalPrompt, ContentBlock) {
    // The whole block once, with its place: one blank line after P4, one before the next.
    EXPECT_EQ(
        between_p4_and_accuracy(prompt_with_summary({"tech review", "GPUs", "casual", {"a"}})),
        "\n**CONTENT CONTEXT** (to help with accurate correction):\n"
        "- Genre: tech review\n"
        "- Topic: GPUs\n"
        "- Style: casual\n"
        "- Key Themes: a\n"
        "\n"
        "Use this context to make better judgments about terminology and corrections.\n"
        "For example, if the genre is \"tech review\", technical terms in the transcription "
        "are more likely to be correct.\n"
        "\n");

    struct Case {
        std::string name;
        ContentSummary summary;
        std::string lines;
    };
    // An unset text and an empty one are different: unset is written as "Unknown", while "" leaves
    // nothing after the label. Themes are a list, so an empty one is written as "None", and
    // several are joined with ", ".
    const std::vector<Case> cases{
        {"nothing known",
         {std::nullopt, std::nullopt, std::nullopt, {}},
         "- Genre: Unknown\n- Topic: Unknown\n- Style: Unknown\n- Key Themes: None\n"},
        {"present but empty texts stay empty",
         {"", "", "", {}},
         "- Genre: \n- Topic: \n- Style: \n- Key Themes: None\n"},
        {"three themes",
         {"talk", std::nullopt, "formal", {"a", "b", "c"}},
         "- Genre: talk\n- Topic: Unknown\n- Style: formal\n- Key Themes: a, b, c\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The search text starts at the end of the block's heading and ends with a blank line, so
        // an extra, missing or reordered line among the four makes it fail.
        EXPECT_NE(prompt_with_summary(c.summary).find("(to help with accurate correction):\n" +
                                                      c.lines + "\n"),
                  std::string::npos);
    }
}

// An unset optional member is left out as a key, not written as null, while keep_original is
// written even when false. Quotes in a voice description are escaped. The glossary block ends with
// a blank line and the speaker block follows it directly.
TEST(MultimodalPrompt, GlossaryAndSpeakerBlocksWriteOnlyPresentMembers) {
    MultiModalRefinementOptions options;
    options.glossary = {GlossaryItem{"g2", "context cache", "上下文缓存", false, std::nullopt}};
    options.speakers = {SpeakerProfile{"s2", "Speaker 2", "bright \"clear\" voice", std::nullopt,
                                       std::nullopt, std::nullopt}};
    const std::vector<SubtitleSegment> cues{{0.0, 1.0, "hi"}};
    EXPECT_EQ(between_p4_and_accuracy(build_multimodal_refinement_prompt(cues, options)),
              "\n**GLOSSARY TERMS**:\n"
              "[\n"
              "  {\n"
              "    \"id\": \"g2\",\n"
              "    \"term\": \"context cache\",\n"
              "    \"translation\": \"上下文缓存\",\n"
              "    \"keep_original\": false\n"
              "  }\n"
              "]\n"
              "\n"
              "Apply these terms consistently. If keep_original is true, keep the term as-is.\n"
              "\n**SPEAKER PROFILES**:\n"
              "[\n"
              "  {\n"
              "    \"id\": \"s2\",\n"
              "    \"speaker_id\": \"Speaker 2\",\n"
              "    \"voice_description\": \"bright \\\"clear\\\" voice\"\n"
              "  }\n"
              "]\n"
              "\n"
              "Assign speaker IDs to each segment based on voice matching.\n"
              "\n");
}

TEST(MultimodalPrompt, CountStandsAtItsFivePlaces) {
    std::vector<SubtitleSegment> cues;
    // The times are multiples of a quarter second up to 8.75, and none of them is written with
    // "12" in it (1.25 has a point between the digits). The matches counted below therefore come
    // from the prompt's own wording.
    for (int i = 0; i < 12; ++i)
        cues.push_back({i * 0.75, i * 0.75 + 0.5, "cue"});
    const std::string prompt = build_multimodal_refinement_prompt(cues, {});
    // Five matches on four lines: the completeness rule names the count twice, and the two
    // verification lines and the input heading once each.
    EXPECT_EQ(count(prompt, "12"), 5U);
    for (std::string_view line :
         {"\n→ If input has 12 segments, output must have at least 12 "
          "segments\n",
          "\n✓ ALL 12 input segments are processed (no content dropped)\n",
          "\n✓ Output segment count >= 12\n", "\nINPUT TRANSCRIPTION (12 segments):\n```json\n[\n"})
        EXPECT_NE(prompt.find(line), std::string::npos) << line;
}

// With no cues the counts are still written, as 0, and the array is "[]" on one line instead of an
// opened and closed pair of brackets.
TEST(MultimodalPrompt, EmptyCueListCountsZero) {
    const std::string prompt = build_multimodal_refinement_prompt({}, {});
    for (std::string_view line :
         {"\n→ If input has 0 segments, output must have at least 0 segments\n",
          "\n✓ ALL 0 input segments are processed (no content dropped)\n",
          "\n✓ Output segment count >= 0\n",
          "\nINPUT TRANSCRIPTION (0 segments):\n```json\n[]\n```\n\nOUTPUT FORMAT:\n"})
        EXPECT_NE(prompt.find(line), std::string::npos) << line;
}

TEST(MultimodalPrompt, CueJsonEscapesAndKeepsNonAscii) {
    // The last cue ends before it starts (1e-7 against 0.1). The builder writes the times as given
    // and neither sorts nor rejects them.
    const std::vector<SubtitleSegment> cues{
        {2.0, 2.5, "say \"hi\" \\ now\nnext"},
        {10.0, 12.25, "你好，世界"},
        {0.1, 1e-7, "{n} {cues} {context}"},  // placeholders in a cue are only text
    };
    EXPECT_EQ(fenced_json(build_multimodal_refinement_prompt(cues, {})),
              "[\n"
              "  {\n"
              "    \"start\": 2.0,\n"
              "    \"end\": 2.5,\n"
              "    \"text\": \"say \\\"hi\\\" \\\\ now\\nnext\"\n"
              "  },\n"
              "  {\n"
              "    \"start\": 10.0,\n"
              "    \"end\": 12.25,\n"
              "    \"text\": \"你好，世界\"\n"
              "  },\n"
              "  {\n"
              "    \"start\": 0.1,\n"
              "    \"end\": 1e-07,\n"
              "    \"text\": \"{n} {cues} {context}\"\n"
              "  }\n"
              "]");
}

TEST(MultimodalPrompt, InvalidUtf8InACueIsReplacedNotThrown) {
    // The byte FF can't occur in valid UTF-8. It must come out as the replacement character U+FFFD
    // with the text around it intact, so one bad cue doesn't stop the prompt from being built.
    const std::vector<SubtitleSegment> cues{{0.0, 1.0, "bad \xFF byte"}};
    EXPECT_NE(fenced_json(build_multimodal_refinement_prompt(cues, {})).find("bad \uFFFD byte"),
              std::string::npos);
}

// The lines the model is held to, as whole lines and in this order.
TEST(MultimodalPrompt, FixedLinesInOrder) {
    const std::vector<SubtitleSegment> cues{{0.0, 1.0, "a"}, {1.0, 2.0, "b"}, {2.0, 3.0, "c"}};
    // These lines must appear in this order, but others may stand between them. Repeated entries
    // such as "[" and "" each need a later match of their own, because the search never goes back.
    const std::vector<std::string> expected{
        "SUBTITLE REFINEMENT TASK",
        "",
        "You are a professional Subtitle QA Specialist.",
        "PRIORITY RULES (in order of importance):",
        "[P0 - COMPLETENESS] Process ALL Segments - NO EXCEPTIONS",
        "→ If input has 3 segments, output must have at least 3 segments",
        "[P1 - ACCURACY] Audio-Based Correction",
        "[P2 - READABILITY] Segment Splitting (CRITICAL for good subtitles)",
        "**HOW TO SPLIT TIMESTAMPS**:",
        "**WHEN TO KEEP SHORT SEGMENTS**:",
        "[P3 - CLEANING] Remove Non-Speech Elements",
        "[P4 - SPEAKER] Speaker Identification",
        "→ Assign speaker ID to each segment based on voice matching",
        "**TRANSCRIPTION ACCURACY RULE**:",
        "**WHEN TO KEEP ORIGINAL LANGUAGE**:",
        "**EXAMPLES**:",
        "**KEY PRINCIPLE**:",
        "**CHINESE PUNCTUATION & SPACING RULE** (仅中文字幕适用):",
        "→ **中文与数字/英文之间不加空格**:",
        "→ **并列项拆成独立 segment**（宁短勿长）:",
        "[P5 - FORMAT] Output Requirements",
        "FINAL VERIFICATION (before returning):",
        "✓ ALL 3 input segments are processed (no content dropped)",
        "✓ Output segment count >= 3",
        "INPUT TRANSCRIPTION (3 segments):",
        "```json",
        "[",
        "```",
        "",
        "OUTPUT FORMAT:",
        "Return a JSON array ONLY (no explanation):",
        "[",
        "  {\"start\": 0.0, \"end\": 2.5, \"text\": \"...\", \"speaker\": \"Speaker 1\"},",
        "  ...",
        "]",
        "",  // the prompt ends with a line break
    };
    // full_options puts the optional blocks in as well, so the fixed lines are checked with the
    // glossary and speaker arrays standing between them.
    const std::vector<std::string> lines =
        lines_of(build_multimodal_refinement_prompt(cues, full_options()));
    std::size_t at = 0;
    for (const std::string& line : expected) {
        SCOPED_TRACE(line);
        while (at < lines.size() && lines[at] != line)
            ++at;
        // Stops at the first line not found: `at` is then at the end, and every later entry would
        // fail too and hide the real one.
        ASSERT_LT(at, lines.size()) << "missing as a whole line, or out of order";
        ++at;
    }
    // The last entry matches the first empty line after the closing bracket. If that isn't the
    // last line of the prompt, `at` stops short of the size.
    EXPECT_EQ(at, lines.size()) << "something follows the closing bracket";
    // The search above would accept the title further down as well, so its place at the very top
    // is checked separately.
    EXPECT_EQ(lines.front(), "SUBTITLE REFINEMENT TASK");
}

TEST(MultimodalPrompt, SectionsHaveTheirMarkedLines) {
    const std::vector<SubtitleSegment> cues{{0.0, 1.0, "a"}};
    const std::vector<std::string> lines =
        lines_of(build_multimodal_refinement_prompt(cues, full_options()));
    struct Case {
        std::string heading;
        // An empty mark stands for a plain line, one that must not begin with any of the list
        // marks. The number of marks is also the exact number of lines the section must have.
        std::vector<std::string> marks;  // the leading mark of each line, in order
    };
    // The spaces before the bullet and the dash are part of the mark, so a change of indentation
    // fails as well.
    const std::string arrow = "→ ", bullet = "   • ", dash = "   - ", check = "✓ ";
    const std::vector<Case> cases{
        {"[P0 - COMPLETENESS] Process ALL Segments - NO EXCEPTIONS", {arrow, arrow, arrow, arrow}},
        {"[P1 - ACCURACY] Audio-Based Correction", {arrow, arrow, arrow, arrow}},
        {"[P2 - READABILITY] Segment Splitting (CRITICAL for good subtitles)",
         {arrow, arrow, arrow, bullet, bullet, bullet}},
        {"**HOW TO SPLIT TIMESTAMPS**:", {"", "", "", dash, dash}},
        {"**WHEN TO KEEP SHORT SEGMENTS**:", {arrow, arrow, arrow}},
        {"[P3 - CLEANING] Remove Non-Speech Elements", {arrow, arrow, arrow}},
        {"[P4 - SPEAKER] Speaker Identification", {arrow}},
        {"**WHEN TO KEEP ORIGINAL LANGUAGE**:", {check, check, check, check}},
        {"**EXAMPLES**:", {bullet, check, "❌ ", bullet, check, bullet, check}},
        {"[P5 - FORMAT] Output Requirements", {arrow, arrow, arrow}},
        {"FINAL VERIFICATION (before returning):", {check, check, check, check}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading);
        const std::vector<std::string> body = section(lines, c.heading);
        // Ends the test on a different length, since the loop below uses one index for both lists.
        ASSERT_EQ(body.size(), c.marks.size());
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (c.marks[i].empty()) {
                for (std::string_view mark : {"→", "•", "✓", "-"})
                    EXPECT_FALSE(body[i].starts_with(mark)) << body[i];
            } else {
                EXPECT_TRUE(body[i].starts_with(c.marks[i])) << body[i];
            }
        }
    }

    const std::vector<std::string> spacing = section(lines, "→ **中文与数字/英文之间不加空格**:");
    // Only the first two lines are held to a mark here, the right form and then the wrong one.
    // More lines may follow before the blank line, unlike in the sections above.
    ASSERT_GE(spacing.size(), 2U);
    EXPECT_TRUE(spacing[0].starts_with("✅ ")) << spacing[0];
    EXPECT_TRUE(spacing[1].starts_with("❌ ")) << spacing[1];
}

TEST(MultimodalPrompt, FullPromptGolden) {
    const std::vector<SubtitleSegment> cues{
        {0.0, 3.2, "大家好 今天我们来看 Tarnwick"},
        {3.2, 9.75, "it has a context cache, which makes long chunks cheap"},
        {9.75, 11.0, "嗯 对"},
    };
    const MultiModalRefinementOptions options = full_options();
    const std::string prompt = build_multimodal_refinement_prompt(cues, options);

    // The options carry an audio address, and neither its host nor its last part may show in the
    // text.
    EXPECT_EQ(prompt.find("files.example.invalid"), std::string::npos);
    EXPECT_EQ(prompt.find("chunk-0007"), std::string::npos);
    // The blocks in their order, each after one blank line.
    const std::string blocks = between_p4_and_accuracy(prompt);
    // The content block is searched with one leading break and the other two with two. The slice
    // begins after P4's own line break, whereas a later block is preceded by the end of the
    // previous block's last line and then the blank line.
    const std::size_t content = blocks.find("\n**CONTENT CONTEXT**");
    const std::size_t glossary = blocks.find("\n\n**GLOSSARY TERMS**:\n[\n");
    const std::size_t speakers = blocks.find("\n\n**SPEAKER PROFILES**:\n[\n");
    EXPECT_EQ(content, 0U);
    EXPECT_LT(content, glossary);
    EXPECT_LT(glossary, speakers);
    EXPECT_TRUE(blocks.ends_with("voice matching.\n\n"));

    // Compares the whole prompt with the stored text, so any change of wording shows here even
    // where the checks above allow it.
    expect_golden("multimodal_prompt_full.txt", prompt);
}

TEST(MultimodalSchema, ExactAndIndependent) {
    // "speaker" is described among the properties but not required, so a cue without one still
    // fits the schema.
    const utils::Json expected = utils::Json::parse(R"({
        "type": "array",
        "items": {
            "type": "object",
            "properties": {
                "start": {"type": "number"},
                "end": {"type": "number"},
                "text": {"type": "string"},
                "speaker": {"type": "string"}
            },
            "required": ["start", "end", "text"]
        }
    })");
    utils::Json first = build_refinement_response_schema();
    const utils::Json second = build_refinement_response_schema();
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    // Changes one result after both were built. The second must stay as it was, and so must a
    // schema built afterwards, which shows that callers get their own copy and can't alter what
    // later calls return.
    first["items"]["required"].push_back("speaker");
    first["type"] = "object";
    EXPECT_EQ(second, expected);
    EXPECT_EQ(build_refinement_response_schema(), expected);
}

}  // namespace
}  // namespace tarnwick::testing
