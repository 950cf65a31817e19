// The translation prompt, byte for byte against committed goldens, and the language names.

#include "commands/prompts/translation_prompt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::commands::prompts {
namespace TARNWICK_UNITY_ID {

using ai_subtitles::GlossaryItem;
using segmentation::SubtitleSegment;

std::string golden(std::string_view name) {
    const auto path = std::filesystem::path(TARNWICK_SOURCE_DIR) /
                      "tests/commands/ai_subtitles/translation/fixtures" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TranslationPrompt, MatchesTheGoldens) {
    const std::vector<GlossaryItem> glossary = {
        {"g1", "Tarnwick", "塔恩维克", false, std::nullopt},
        {"g2", "GPU", "GPU", true, std::string("hardware")},
    };
    struct Case {
        std::string golden;
        std::vector<SubtitleSegment> segments;
        std::string target;
        std::vector<GlossaryItem> glossary;
        std::vector<std::string> context;
    };
    const std::vector<Case> cases = {
        {"prompt_en_plain.txt",
         {{0.0, 2.5, "Hello there."}, {3.25, 5.0, "How are you?"}},
         "en",
         {},
         {}},
        {"prompt_zh_tw_glossary_context.txt",
         {{1.0, 2.0, "Tarnwick is ready."}},
         "zh-TW",
         glossary,
         {"第一行", "第二行\n续行", "第三行"}},
        // Styling tags in a batch add the rule that keeps them.
        {"prompt_en_styled.txt",
         {{0.0, 2.5, "Only one <i>word</i> is <font color=\"#ffff00\">yellow</font>."},
          {3.25, 5.0, "How are you?"}},
         "en",
         {},
         {}},
        {"prompt_escapes.txt", {{12.0, 13.5, "She said \"hi\"\nthen left"}}, "en", {}, {}},
        {"prompt_empty.txt", {}, "en", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(build_translation_prompt(c.segments, c.target, c.glossary, c.context),
                  golden(c.golden));
    }
}

// A time that a sum left a bit off its millisecond is written to the millisecond.
TEST(TranslationPrompt, TimesAtMostToTheMillisecond) {
    const double start = 176.0 + 0.456 + 1e-13;
    const std::string prompt = build_translation_prompt({{start, 178.5, "Hi"}}, "en", {}, {});
    EXPECT_NE(prompt.find("\"start\": 176.456,"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("\"end\": 178.5,"), std::string::npos);
}

TEST(TranslationPrompt, LanguageNames) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"zh", "简体中文"},
        {"zh-Hans", "简体中文"},
        {"zh-CN", "简体中文"},
        {"zh-Hant", "繁体中文"},
        {"zh-TW", "繁体中文"},
        {"pt-BR", "Português"},
        {"pt-PT", "Português"},
        {"ms-MY", "Bahasa Melayu"},
        {"th", "ไทย"},
        // Not in the table: the code itself.
        {"sv", "sv"},
        {"zh-HK", "zh-HK"},
        {"zh-cn", "zh-cn"},
        {"EN", "EN"},
        {"", ""},
        {"en-US-x", "en-US-x"},
    };
    for (const auto& [code, name] : names)
        EXPECT_EQ(format_language_name(code), name) << code;

    // An unknown code stands where the name goes, straight before the full stop.
    const std::string prompt = build_translation_prompt({}, "zh-HK", {}, {});
    EXPECT_NE(prompt.find("请将以下字幕翻译成zh-HK。\n\n## 输入字幕"), std::string::npos);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::prompts
