// Chunk grouping, the spacing rule, and the prompt of one chunk: its body and the two fixed
// instructions, against goldens written from the instruction texts.

#include "commands/video_transcript/transcript_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/video_transcript/transcript_prompts.h"

namespace tarnwick::commands::video_transcript {
namespace TARNWICK_UNITY_ID {

std::string read_fixture(std::string_view name) {
    const auto path = std::filesystem::path(TARNWICK_SOURCE_DIR) /
                      "tests/commands/video_transcript/fixtures" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TranscriptSegment ending_at(double end, std::string text = "x") {
    return TranscriptSegment{std::move(text), std::nullopt, end - 1.0, end};
}

// The end times of each chunk.
std::vector<std::vector<double>> chunk_ends(const std::vector<double>& ends) {
    std::vector<TranscriptSegment> segments;
    for (double end : ends)
        segments.push_back(ending_at(end));
    std::vector<std::vector<double>> out;
    for (const auto& chunk : split_segments_for_transcript(segments)) {
        out.emplace_back();
        for (const auto& s : chunk)
            out.back().push_back(s.end);
    }
    return out;
}

TEST(TranscriptChunks, GroupByHourBoundariesThatRiseOnePerChunk) {
    using Ends = std::vector<std::vector<double>>;
    EXPECT_EQ(chunk_ends({}), Ends{});
    EXPECT_EQ(chunk_ends({100, 3600, 3900.5}), (Ends{{100, 3600}, {3900.5}}));
    // After a long pause each segment closes the chunk before it until the boundary catches up.
    EXPECT_EQ(chunk_ends({100, 20000, 30000}), (Ends{{100}, {20000}, {30000}}));
    // Not sorted, not validated: an early end after a late one stays in the chunk.
    EXPECT_EQ(chunk_ends({4000, 10, 7000}), (Ends{{4000, 10}, {7000}}));
    // The first segment never closes an empty chunk.
    EXPECT_EQ(chunk_ends({9000}), (Ends{{9000}}));
}

TEST(TranscriptChunks, AShortLastChunkJoinsTheOneBeforeIt) {
    using Ends = std::vector<std::vector<double>>;
    // A two-hour talk: its last 12 seconds are no request of their own.
    EXPECT_EQ(chunk_ends({1800, 3590, 5400, 7190, 7212}), (Ends{{1800, 3590}, {5400, 7190, 7212}}));
    EXPECT_EQ(chunk_ends({100, 3600, 3600.5}), (Ends{{100, 3600, 3600.5}}));
    EXPECT_EQ(chunk_ends({100, 3600, 3899.5}), (Ends{{100, 3600, 3899.5}}));
    EXPECT_EQ(chunk_ends({100, 20000, 20010}), (Ends{{100}, {20000, 20010}}));
    // A short first chunk has none before it.
    EXPECT_EQ(chunk_ends({10}), (Ends{{10}}));
}

TEST(TranscriptChunks, CopiesTheSegmentsWhole) {
    const std::vector<TranscriptSegment> segments{{"a", "Speaker 1", 0.0, 1.0},
                                                  {"b", std::nullopt, 4000.0, 4001.0}};
    const auto chunks = split_segments_for_transcript(segments);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], std::vector<TranscriptSegment>{segments[0]});
    EXPECT_EQ(chunks[1], std::vector<TranscriptSegment>{segments[1]});
}

TEST(TranscriptSpacing, JoinsFragmentsByTheCharactersAtTheJoin) {
    struct Case {
        std::string buffer, fragment, joined;
    };
    const std::vector<Case> cases{
        {"Hello", "world", "Hello world"},
        {"Hello", ",", "Hello,"},
        {"(", "note", "(note"},
        {"你好", "世界", "你好世界"},
        {"你好。", "Next", "你好。Next"},
        {"Next", "你好", "Next 你好"},
        {"价格", "100%", "价格 100%"},
        {"Hello ", "world", "Hello  world"},    // white space at the end stays
        {"Hello", " world ", "Hello  world "},  // the fragment goes in unchanged
        {"", "  x", "  x"},
        {"  ", "x", "  x"},  // a buffer of white space only gets no space
        {"Hello", "  ", "Hello  "},
        {"Hello", "", "Hello"},
        {"end", "\u201Cquoted", "end \u201Cquoted"},  // an opening quote takes a space before it
        {"\u201C", "quoted", "\u201Cquoted"},
        {"said", "\u201D", "said\u201D"},
        {"\u300C", "\u308F", "\u300C\u308F"},  // 「わ
        {"\u3001", "and", "\u3001and"},        // no space after full-width closing
        {"and", "\u3002", "and\u3002"},
        {"\uD55C\uAD6D", "\uC5B4", "\uD55C\uAD6D\uC5B4"},  // Hangul syllables join
        {"\uF900", "\u4E00", "\uF900\u4E00"},              // compatibility ideographs
        {"\u0E01", "\u0E02", "\u0E01 \u0E02"},             // Thai is not in the spaceless set here
        {"1", "2", "1 2"},
        {"x\u3000", "y", "x\u3000 y"},  // ideographic space is white space
    };
    for (const auto& c : cases) {
        std::string buffer = c.buffer;
        append_text_fragment(buffer, c.fragment);
        EXPECT_EQ(buffer, c.joined) << "«" << c.buffer << "» + «" << c.fragment << "»";
    }
}

TEST(TranscriptSpacing, LineHelpers) {
    EXPECT_EQ(normalize_line_breaks("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
    EXPECT_EQ(split_lines(""), std::vector<std::string_view>{});
    EXPECT_EQ(split_lines("a\n"), std::vector<std::string_view>{"a"});
    EXPECT_EQ(split_lines("\na\n\nb"), (std::vector<std::string_view>{"", "a", "", "b"}));
    EXPECT_EQ(collapse_white_space(" \t a \u00A0\u2003 b\u0085"), "a b");
    EXPECT_EQ(collapse_white_space("\u3000 "), "");
}

constexpr std::string_view kBodyMarker =
    "Subtitle text (timestamps and cue line breaks already removed):\n";

std::string body_of(const std::string& prompt) {
    const auto at = prompt.find(kBodyMarker);
    EXPECT_NE(at, std::string::npos);
    return prompt.substr(at + kBodyMarker.size());
}

TEST(TranscriptPrompt, TheBodyRunsEverySegmentIntoOneLine) {
    const std::vector<TranscriptSegment> segments{
        {"Most people can't\r\ntake a   30-second\relevator ride.", std::nullopt, 0, 2},
        {"", std::nullopt, 2, 3},
        {"  \n  ", std::nullopt, 3, 4},
        {"They feel trapped\n.", std::nullopt, 4, 5},
        {"你好\n世界", std::nullopt, 5, 6},
    };
    EXPECT_EQ(body_of(build_transcript_prompt(segments, "auto")),
              "Most people can't take a 30-second elevator ride. They feel trapped. 你好世界");
}

TEST(TranscriptPrompt, EmptyBodiesMatchTheGoldens) {
    const std::string organize = read_fixture("organize_prompt_empty_body.txt");
    ASSERT_FALSE(organize.empty());
    EXPECT_EQ(build_transcript_prompt({}, "auto"), organize);
    EXPECT_EQ(build_transcript_prompt({}, "fr"),
              read_fixture("translate_french_prompt_empty_body.txt"));
    EXPECT_TRUE(organize.ends_with(kBodyMarker));
}

TEST(TranscriptPrompt, TheBodyFollowsTheInstructionDirectly) {
    const std::vector<TranscriptSegment> segments{{"Bonjour", std::nullopt, 0, 1}};
    EXPECT_EQ(build_transcript_prompt(segments, "auto"),
              read_fixture("organize_prompt_empty_body.txt") + "Bonjour");
}

TEST(TranscriptPrompt, TheLanguageChoosesTheInstruction) {
    const std::string organize = read_fixture("organize_prompt_empty_body.txt");
    for (std::string_view code : {"auto", "AUTO", " Auto ", "", " \t"})
        EXPECT_EQ(build_transcript_prompt({}, code), organize) << "«" << code << "»";

    struct Case {
        std::string_view code, name;
    };
    const std::vector<Case> cases{
        {"fr", "French"},        {"fr-FR", "French"},          {"pt-BR", "Portuguese"},
        {"pt-PT", "Portuguese"}, {"zh", "Simplified Chinese"}, {"zh-TW", "Traditional Chinese"},
        {"zh-cn", "zh-cn"},      {"zh-HK", "zh-HK"},           {" de ", "German"},
        {"ms-MY", "Malay"},      {"autox", "autox"},           {"EN", "EN"},
    };
    for (const auto& c : cases) {
        const std::string prompt = build_transcript_prompt({}, c.code);
        const std::string name(c.name);
        EXPECT_NE(prompt.find("subtitle text into " + name + ", then organize"), std::string::npos)
            << c.code;
        EXPECT_NE(prompt.find("faithfully into " + name + ", preserving"), std::string::npos)
            << c.code;
        EXPECT_NE(prompt.find("Output must be " + name + ".\n"), std::string::npos) << c.code;
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::video_transcript
