/*
 * Turns generation settings into request JSON. The form with a MIME type extends the plain one,
 * which writes the sampling fields and then lets ThinkingConfig add its own key to the same
 * object. Each call builds a new object and leaves the settings unchanged.
 */
#include "models/generation_config.h"

#include <string>

namespace tarnwick::models {

std::string_view thinking_level_text(ThinkingLevel level) {
    switch (level) {
        case ThinkingLevel::Low:
            return "low";
        case ThinkingLevel::Medium:
            return "medium";
        case ThinkingLevel::High:
            return "high";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "low";
}

void ThinkingConfig::apply_to_json(utils::Json& target) const {
    if (!target.is_object())
        return;
    // A budget of 0 is still written, as {"thinkingBudget": 0}; only None leaves the key out.
    if (const auto* budget = std::get_if<Budget>(&value)) {
        target["thinkingConfig"] = utils::Json{{"thinkingBudget", budget->tokens}};
    } else if (const auto* level = std::get_if<Level>(&value)) {
        target["thinkingConfig"] =
            utils::Json{{"thinkingLevel", std::string(thinking_level_text(level->level))}};
    }
}

utils::Json LlmGenerationConfig::to_gemini_json() const {
    utils::Json out = utils::Json::object();
    // When the flag is set, the number in `temperature` is ignored.
    if (!service_temperature)
        out["temperature"] = static_cast<double>(temperature);
    out["topP"] = static_cast<double>(top_p);
    out["topK"] = top_k;
    out["maxOutputTokens"] = max_output_tokens;
    thinking.apply_to_json(out);
    return out;
}

utils::Json LlmGenerationConfig::to_gemini_json_with_mime(std::string_view mime_type) const {
    utils::Json out = to_gemini_json();
    out["responseMimeType"] = std::string(mime_type);
    return out;
}

}  // namespace tarnwick::models
