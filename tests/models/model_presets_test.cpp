/*
 * Checks that generation settings turn into the exact request JSON for Gemini and that the model
 * chains list the expected presets in order. A config goes through to_gemini_json and the result
 * is mostly compared as dumped text, so a changed key, nesting or number format makes a test fail.
 * The chain tests read the preset constants themselves, first by value against tables written out
 * here, then by address. No test changes shared state, so none depends on another.
 */
#include "models/model_presets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json_text.h"

namespace tarnwick::models {
namespace TARNWICK_UNITY_ID {

using utils::Json;

// The whole text is compared, which also fixes the set of keys: a new member in the body fails
// here. The zero budget must be written out, not dropped as if it were unset.
TEST(GenerationConfig, RefineFlashPresetGivesTheExactBody) {
    EXPECT_EQ(utils::dump_json(refine::GEMINI_2_5.llm_config.to_gemini_json()),
              R"({"maxOutputTokens":65536,"temperature":0.10000000149011612,)"
              R"("thinkingConfig":{"thinkingBudget":0},"topK":40,"topP":0.949999988079071})");
}

// A float converts to a double without loss, so the JSON shows the value the float really holds:
// 0.95F is stored slightly low and prints as 0.949999988079071. Rounding back to 0.95 would send a
// different number. 1.0F keeps its fraction and so stays a floating-point number in the JSON.
TEST(GenerationConfig, FloatsAreWidenedNotRounded) {
    struct Case {
        float value;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{0.95F, "0.949999988079071"},
                                           {0.1F, "0.10000000149011612"},
                                           {0.2F, "0.20000000298023224"},
                                           {1.0F, "1.0"}}) {
        // A default config names its temperature in the body, so setting this one field is enough.
        LlmGenerationConfig config;
        config.temperature = c.value;
        EXPECT_EQ(utils::dump_json(config.to_gemini_json()["temperature"]), c.text);
    }
}

// Budget and level are alternatives: each writes its own single member under "thinkingConfig".
// With neither set the key is left out altogether, not written as null or an empty object.
TEST(GenerationConfig, ThinkingSettingTakesOneOfThreeShapes) {
    struct Case {
        const char* name;
        ThinkingConfig thinking;
        const char* expected;  // the "thinkingConfig" member, or null when absent
    };
    const std::vector<Case> cases = {
        {"budget zero is written", ThinkingConfig{ThinkingConfig::Budget{0}},
         R"({"thinkingBudget":0})"},
        {"negative budget", ThinkingConfig{ThinkingConfig::Budget{-1}}, R"({"thinkingBudget":-1})"},
        {"level", ThinkingConfig{ThinkingConfig::Level{ThinkingLevel::Low}},
         R"({"thinkingLevel":"low"})"},
        {"level high", ThinkingConfig{ThinkingConfig::Level{ThinkingLevel::High}},
         R"({"thinkingLevel":"high"})"},
        {"none", ThinkingConfig{}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LlmGenerationConfig config;
        config.thinking = c.thinking;
        const Json body = config.to_gemini_json();
        if (c.expected == nullptr) {
            EXPECT_FALSE(body.contains("thinkingConfig"));
            // The four members left are the token limit, temperature, topK and topP; a thinking
            // setting makes five.
            EXPECT_EQ(body.size(), 4U);
        } else {
            EXPECT_EQ(utils::dump_json(body["thinkingConfig"]), c.expected);
            EXPECT_EQ(body.size(), 5U);
        }
    }
}

// The old setting is replaced as a whole, not merged: includeThoughts disappears along with the
// budget of 512. A merge would leave a budget and a level side by side.
TEST(GenerationConfig, ApplyReplacesAnExistingSettingAndLeavesNonObjectsAlone) {
    Json target = {{"thinkingConfig", {{"thinkingBudget", 512}, {"includeThoughts", true}}}};
    ThinkingConfig{ThinkingConfig::Level{ThinkingLevel::Medium}}.apply_to_json(target);
    EXPECT_EQ(utils::dump_json(target), R"({"thinkingConfig":{"thinkingLevel":"medium"}})");

    // An array has no members to set, so it must come back unchanged and without an exception.
    Json list = Json::array({1});
    ThinkingConfig{ThinkingConfig::Budget{0}}.apply_to_json(list);
    EXPECT_EQ(utils::dump_json(list), "[1]");
}

TEST(GenerationConfig, MimeVariantAddsOnlyTheResponseType) {
    const Json plain = transcript::GEMINI_3_5_FLASH.llm_config.to_gemini_json();
    Json with_mime =
        transcript::GEMINI_3_5_FLASH.llm_config.to_gemini_json_with_mime("application/json");
    EXPECT_EQ(with_mime["responseMimeType"], "application/json");
    // With the added key taken out again, equality with the plain body proves that nothing else
    // was added or altered.
    with_mime.erase("responseMimeType");
    EXPECT_EQ(with_mime, plain);
    EXPECT_EQ(utils::dump_json(plain),
              R"({"maxOutputTokens":65536,)"
              R"("thinkingConfig":{"thinkingLevel":"low"},"topK":40,"topP":0.949999988079071})");
    // A Gemini 2.5 model still names its temperature.
    EXPECT_EQ(utils::dump_json(translate::GEMINI_2_5.llm_config.to_gemini_json()),
              R"({"maxOutputTokens":65536,"temperature":0.10000000149011612,)"
              R"("thinkingConfig":{"thinkingBudget":0},"topK":40,"topP":0.949999988079071})");
}

// The position in a chain is part of what is checked, so reordering a chain means reordering its
// table here. The transcript chain differs from the others: it has three entries and ends with
// Gemini 2.5 Flash at 0.2.
TEST(ModelChains, HoldTheFamiliesPresetsInFallbackOrder) {
    struct Entry {
        std::string id;
        std::string display_name;
        float temperature;
        ThinkingConfig thinking;
    };
    const ThinkingConfig zero{ThinkingConfig::Budget{0}};
    const ThinkingConfig low{ThinkingConfig::Level{ThinkingLevel::Low}};
    struct Case {
        const char* family;
        ModelChain chain;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases = {
        {"refine",
         refine::MODEL_CHAIN,
         {{"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 1.0F, zero},
          {"gemini-2.5-flash", "Gemini 2.5 Flash", 0.1F, zero},
          {"gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", 1.0F, low},
          {"gemini-3.5-flash", "Gemini 3.5 Flash", 1.0F, low}}},
        {"translate",
         translate::MODEL_CHAIN,
         {{"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 0.1F, zero},
          {"gemini-2.5-flash", "Gemini 2.5 Flash", 0.1F, zero},
          {"gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", 1.0F, low},
          {"gemini-3.5-flash", "Gemini 3.5 Flash", 1.0F, low}}},
        {"transcript",
         transcript::MODEL_CHAIN,
         {{"gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", 1.0F, low},
          {"gemini-3.5-flash", "Gemini 3.5 Flash", 1.0F, low},
          {"gemini-2.5-flash", "Gemini 2.5 Flash", 0.2F, zero}}},
        {"pre_analysis",
         pre_analysis::MODEL_CHAIN,
         {{"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 1.0F, zero},
          {"gemini-2.5-flash", "Gemini 2.5 Flash", 0.1F, zero},
          {"gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", 1.0F, low},
          {"gemini-3.5-flash", "Gemini 3.5 Flash", 1.0F, low}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // A length mismatch ends the test here, before the loop could index past the shorter list.
        ASSERT_EQ(c.chain.size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            // A chain holds pointers to presets, not copies.
            const ModelPreset& p = *c.chain[i];
            EXPECT_EQ(p.id, c.entries[i].id);
            EXPECT_EQ(p.display_name, c.entries[i].display_name);
            // Exact comparison of floats works because no arithmetic is done on them. For the
            // Gemini 3 models the 1.0 is only stored: with service_temperature set, the body
            // carries no temperature.
            EXPECT_EQ(p.llm_config.temperature, c.entries[i].temperature);
            // Gemini 3 models are left at the service's temperature.
            EXPECT_EQ(p.llm_config.service_temperature, p.id.starts_with("gemini-3"));
            EXPECT_EQ(p.llm_config.thinking, c.entries[i].thinking);
            EXPECT_EQ(p.llm_config.top_p, 0.95F);
            EXPECT_EQ(p.llm_config.top_k, 40);
            EXPECT_EQ(p.llm_config.max_output_tokens, 65536);
            EXPECT_EQ(p.context_limit, 1'000'000U);
        }
    }
}

TEST(ModelChains, ReferToTheirOwnFamilysPresets) {
    EXPECT_EQ(refine::MODEL_CHAIN[1], &refine::GEMINI_2_5);
    EXPECT_EQ(translate::MODEL_CHAIN[1], &translate::GEMINI_2_5);
    // Equal settings, separate presets.
    EXPECT_EQ(refine::GEMINI_2_5.llm_config, translate::GEMINI_2_5.llm_config);
    EXPECT_NE(&refine::GEMINI_2_5, &translate::GEMINI_2_5);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::models
