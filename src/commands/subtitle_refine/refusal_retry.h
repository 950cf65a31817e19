#pragma once

// What follows an answer the word hold refused. Asked again unchanged, a near-deterministic
// model gives the same answer: one more attempt at most, changed, then the next model. A
// preset that sets a temperature gets it moved; one that leaves the service its default (the
// Gemini 3 models, which loop or degrade below it) keeps that, and the prompt says instead
// why the last answer was refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/subtitle_refine/refine_prompt_templates.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::uint32_t kAttemptsAfterRefusal = 1;
// Models asked after the one whose answers were refused; the one after that would be asked the
// same words of the same near-deterministic kind, so its refusal ends the chain.
inline constexpr std::uint32_t kModelsAfterRefusal = 1;
// How far the temperature moves for the attempt after a refusal: up from a low one, down
// from a high one, so it changes whatever the preset's is.
inline constexpr double kRefusalTemperatureStep = 0.5;

// The hold refused the answer (its cues too often did not say what their words say).
inline bool is_refusal(const Error& error) {
    return error.fault == AnswerFault::unfaithful;
}

// The request of the attempt after a refusal.
struct RetryAfterRefusal {
    utils::Json generation_config;
    std::string prompt;  // the request's last user text
};

// The generation settings with the temperature moved and the prompt unchanged; without a
// temperature, the settings unchanged and kRefusalNote after the prompt.
inline RetryAfterRefusal after_refusal(const utils::Json& generation_config,
                                       std::string_view prompt) {
    RetryAfterRefusal out{generation_config.is_object() ? generation_config : utils::Json::object(),
                          std::string(prompt)};
    const auto found = out.generation_config.find("temperature");
    if (found == out.generation_config.end() || !found->is_number()) {
        out.prompt += kRefusalNote;
        return out;
    }
    const double was = found->get<double>();
    *found = was < kRefusalTemperatureStep ? was + kRefusalTemperatureStep
                                           : was - kRefusalTemperatureStep;
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
