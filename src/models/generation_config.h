#pragma once

// Generation settings of a Gemini model and their "generationConfig" form in a request body.

#include <cstdint>
#include <string_view>
#include <variant>

#include "utils/json_text.h"

namespace tarnwick::models {

enum class ThinkingLevel : std::uint8_t { Low, Medium, High };

// "low", "medium" or "high".
std::string_view thinking_level_text(ThinkingLevel level);

// How much a model may think before it answers: not said at all, a token budget, or a level.
struct ThinkingConfig {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Budget {
        std::int32_t tokens = 0;
        bool operator==(const Budget&) const = default;
    };
    struct Level {
        ThinkingLevel level = ThinkingLevel::Low;
        bool operator==(const Level&) const = default;
    };

    std::variant<None, Budget, Level> value{};

    bool operator==(const ThinkingConfig&) const = default;

    // Sets "thinkingConfig" on a JSON object ({"thinkingBudget": n} or {"thinkingLevel": "low"}),
    // replacing one already there; None adds nothing, and a target that is not an object is
    // left alone.
    void apply_to_json(utils::Json& target) const;
};

struct LlmGenerationConfig {
    ThinkingConfig thinking{};
    float temperature = 1.0F;
    float top_p = 0.95F;
    std::int32_t top_k = 40;
    std::int32_t max_output_tokens = 65536;
    // Leave "temperature" out, at the service's default: Gemini 3 models loop or degrade at
    // lower values.
    bool service_temperature = false;

    bool operator==(const LlmGenerationConfig&) const = default;

    // {"maxOutputTokens", "temperature"?, "thinkingConfig"?, "topK", "topP"}. The floats go out
    // as their exact double value (0.95f is 0.949999988079071), the way the service has always
    // received them.
    utils::Json to_gemini_json() const;
    // The same with "responseMimeType" set to `mime_type`.
    utils::Json to_gemini_json_with_mime(std::string_view mime_type) const;
};

}  // namespace tarnwick::models
