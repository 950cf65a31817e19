/*
 * Checks the parts that go into a pre-analysis request without sending one: the number of chunks
 * taken, the prompt text and the response schema. The config and prompt are held to literals
 * written here, and the schema to a committed JSON fixture, so a deliberate change to the prompt
 * or schema has to be made in both places.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "commands/pre_analysis/pre_analysis_config.h"
#include "commands/pre_analysis/pre_analysis_prompt.h"
#include "commands/pre_analysis/pre_analysis_schema.h"
#include "pre_analysis_harness.h"
#include "utils/json_text.h"

namespace tarnwick::commands::pre_analysis {
namespace TARNWICK_UNITY_ID {

TEST(PreAnalysisConfigTest, AnalysesAtMostTheFirstSixChunksAndNoneWhenDisabled) {
    struct Case {
        bool enabled;
        std::size_t uploaded;
        std::size_t analysed;
    };
    // The rows sit on both sides of the cap: 3 stays 3, 6 is the last count taken whole, and 10 is
    // cut to 6. Disabled gives 0 whatever was uploaded.
    for (const Case& c : std::vector<Case>{{true, 0, 0},
                                           {true, 3, 3},
                                           {true, 6, 6},
                                           {true, 10, 6},
                                           {false, 0, 0},
                                           {false, 3, 0},
                                           {false, 10, 0}}) {
        const PreAnalysisConfig config{"key", "auto", c.enabled};
        EXPECT_EQ(config.chunk_count(c.uploaded), c.analysed)
            << "enabled=" << c.enabled << " uploaded=" << c.uploaded;
    }
}

// Splits on '\n' and keeps empty lines, so "a\n\nb" gives three entries and a final newline would
// add an empty last one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        // On the last line `end` is npos, and substr clamps the huge count to the rest of the
        // text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

TEST(PreAnalysisPromptTest, IsTheFixedSeventyLineTextInUtf8) {
    const std::string prompt = build_pre_analysis_prompt();
    // Counts bytes, not characters: each Chinese character in the examples takes three bytes in
    // UTF-8.
    EXPECT_EQ(prompt.size(), 2645U);
    EXPECT_TRUE(prompt.ends_with("- Ensure all JSON is valid and properly formatted"));
    EXPECT_EQ(prompt.find('\t'), std::string::npos);

    const auto lines = lines_of(prompt);
    // Stops the test on a wrong count, so the fixed indices below stay in range.
    ASSERT_EQ(lines.size(), 70U);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_FALSE(lines[i].ends_with(' ')) << "line " << i + 1;
    EXPECT_EQ(lines[0],
              "You are an expert audio analyst. Analyze the provided audio segments and extract "
              "the following information:");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[20], "     * id: Sequential ID like \"Speaker 1\", \"Speaker 2\", etc.");
    EXPECT_EQ(lines[30],
              "     * genre: Type of content (e.g., \"科技评测\", \"播客访谈\", \"教程\", "
              "\"新闻\", \"电影\", \"游戏解说\")");
    EXPECT_EQ(lines[43], "    \"key_themes\": [\"直播技术\", \"摄像机位\", \"数据传输\"]");
    EXPECT_EQ(lines[59], "      \"name\": null");
    EXPECT_EQ(lines[64], "IMPORTANT:");
}

TEST(PreAnalysisSchemaTest, EqualsTheGoldenAndIsWrittenInByteOrder) {
    const utils::Json schema = build_pre_analysis_schema();
    EXPECT_EQ(schema, utils::Json::parse(testing::read_fixture("response_schema.json")));
    // Sorted members, and "required" lists kept in their given order.
    EXPECT_TRUE(utils::dump_json(schema).starts_with(
        R"({"properties":{"content_summary":{"properties":{"genre":{"type":"string"},)"));
    // This order is not alphabetical, which shows that sorting applies to object members and
    // leaves arrays alone.
    EXPECT_TRUE(utils::dump_json(schema).ends_with(
        R"("required":["primary_language","glossary","speakers","content_summary"],)"
        R"("type":"object"})"));
}

}  // namespace
}  // namespace tarnwick::commands::pre_analysis
