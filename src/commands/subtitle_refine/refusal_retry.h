#pragma once

// What follows an answer the word hold refused. Asked again unchanged, a near-deterministic
// model gives the same answer: one more attempt at most, with the sampling loosened, then the
// next model.

#include <cstdint>

#include "utils/json_text.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::uint32_t kAttemptsAfterRefusal = 1;
// How far the temperature moves for the attempt after a refusal: up from a low one, down
// from a high one, so it changes whatever the preset's is.
inline constexpr double kRefusalTemperatureStep = 0.5;

// The generation settings with the temperature moved, the rest unchanged.
inline utils::Json after_refusal(const utils::Json& generation_config) {
    utils::Json out = generation_config.is_object() ? generation_config : utils::Json::object();
    const auto found = out.find("temperature");
    const double was = found != out.end() && found->is_number() ? found->get<double>() : 1.0;
    out["temperature"] = was < kRefusalTemperatureStep ? was + kRefusalTemperatureStep
                                                       : was - kRefusalTemperatureStep;
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
