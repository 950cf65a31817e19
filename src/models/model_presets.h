#pragma once

// The Gemini models each AI task uses, with their settings, and the order in which a task
// falls back from one to the next. Presets belong to a task family, so one model can run
// with different settings in different tasks. Every preset and chain is a compile-time constant:
// nothing is built at run time, nothing changes, and any thread reads it without a lock.
// A chain refers to its family's presets; it never holds copies.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/generation_config.h"

namespace tarnwick::models {

struct ModelPreset {
    std::string_view id;            // the model name the service knows
    std::string_view display_name;  // for log lines, e.g. "Gemini 2.5 Flash-Lite"
    LlmGenerationConfig llm_config;
    std::uint32_t context_limit;  // input limit in tokens
};

// Preferred model first.
using ModelChain = std::span<const ModelPreset* const>;

// The chain's model names in its order: what the chain runner is given.
inline std::vector<std::string> model_ids(ModelChain chain) {
    std::vector<std::string> ids;
    ids.reserve(chain.size());
    for (const ModelPreset* preset : chain)
        ids.emplace_back(preset->id);
    return ids;
}

// The chain's preset of `model`; the chain's first for a model it does not hold.
inline const ModelPreset& preset_in(ModelChain chain, std::string_view model) {
    for (const ModelPreset* preset : chain)
        if (preset->id == model)
            return *preset;
    return *chain.front();
}

namespace detail {
inline constexpr std::uint32_t kContextLimit = 1'000'000;

constexpr ModelPreset preset(std::string_view id, std::string_view display_name, float temperature,
                             ThinkingConfig thinking) {
    return ModelPreset{id, display_name,
                       LlmGenerationConfig{thinking, temperature, 0.95F, 40, 65536}, kContextLimit};
}
inline constexpr ThinkingConfig kBudgetZero{ThinkingConfig::Budget{0}};
inline constexpr ThinkingConfig kThinkLow{ThinkingConfig::Level{ThinkingLevel::Low}};
// A Gemini 3 model: a thinking level, and the temperature left at the service's default.
constexpr ModelPreset gemini3(std::string_view id, std::string_view display_name) {
    return ModelPreset{id, display_name,
                       LlmGenerationConfig{kThinkLow, 1.0F, 0.95F, 40, 65536, true}, kContextLimit};
}
inline constexpr ModelPreset GEMINI_3_1_FLASH_LITE =
    gemini3("gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite");
inline constexpr ModelPreset GEMINI_3_5_FLASH = gemini3("gemini-3.5-flash", "Gemini 3.5 Flash");
}  // namespace detail

namespace refine {
inline constexpr ModelPreset GEMINI_2_5_FLASH_LITE =
    detail::preset("gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 1.0F, detail::kBudgetZero);
inline constexpr ModelPreset GEMINI_2_5 =
    detail::preset("gemini-2.5-flash", "Gemini 2.5 Flash", 0.1F, detail::kBudgetZero);
inline constexpr ModelPreset GEMINI_3_1_FLASH_LITE = detail::GEMINI_3_1_FLASH_LITE;
inline constexpr ModelPreset GEMINI_3_5_FLASH = detail::GEMINI_3_5_FLASH;
inline constexpr std::array<const ModelPreset*, 4> MODEL_CHAIN{
    &GEMINI_2_5_FLASH_LITE, &GEMINI_2_5, &GEMINI_3_1_FLASH_LITE, &GEMINI_3_5_FLASH};
}  // namespace refine

namespace translate {
inline constexpr ModelPreset GEMINI_2_5_FLASH_LITE =
    detail::preset("gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 0.1F, detail::kBudgetZero);
inline constexpr ModelPreset GEMINI_2_5 =
    detail::preset("gemini-2.5-flash", "Gemini 2.5 Flash", 0.1F, detail::kBudgetZero);
inline constexpr ModelPreset GEMINI_3_1_FLASH_LITE = detail::GEMINI_3_1_FLASH_LITE;
inline constexpr ModelPreset GEMINI_3_5_FLASH = detail::GEMINI_3_5_FLASH;
inline constexpr std::array<const ModelPreset*, 4> MODEL_CHAIN{
    &GEMINI_2_5_FLASH_LITE, &GEMINI_2_5, &GEMINI_3_1_FLASH_LITE, &GEMINI_3_5_FLASH};
}  // namespace translate

namespace transcript {
inline constexpr ModelPreset GEMINI_3_1_FLASH_LITE = detail::GEMINI_3_1_FLASH_LITE;
inline constexpr ModelPreset GEMINI_3_5_FLASH = detail::GEMINI_3_5_FLASH;
inline constexpr ModelPreset GEMINI_2_5 =
    detail::preset("gemini-2.5-flash", "Gemini 2.5 Flash", 0.2F, detail::kBudgetZero);
inline constexpr std::array<const ModelPreset*, 3> MODEL_CHAIN{&GEMINI_3_1_FLASH_LITE,
                                                               &GEMINI_3_5_FLASH, &GEMINI_2_5};
}  // namespace transcript

namespace pre_analysis {
inline constexpr ModelPreset GEMINI_2_5_FLASH_LITE =
    detail::preset("gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 1.0F, detail::kBudgetZero);
inline constexpr ModelPreset GEMINI_2_5 =
    detail::preset("gemini-2.5-flash", "Gemini 2.5 Flash", 0.1F, detail::kBudgetZero);
inline constexpr ModelPreset GEMINI_3_1_FLASH_LITE = detail::GEMINI_3_1_FLASH_LITE;
inline constexpr ModelPreset GEMINI_3_5_FLASH = detail::GEMINI_3_5_FLASH;
inline constexpr std::array<const ModelPreset*, 4> MODEL_CHAIN{
    &GEMINI_2_5_FLASH_LITE, &GEMINI_2_5, &GEMINI_3_1_FLASH_LITE, &GEMINI_3_5_FLASH};
}  // namespace pre_analysis

}  // namespace tarnwick::models
