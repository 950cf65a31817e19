#pragma once

// Where the Whisper-style transcription services live: OpenAI and Groq serve the same audio
// API under their own origins (settings, see utils/service_origins.h) and paths. Every
// address of either service is built here.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::services::whisper {

enum class Provider { openai, groq };

// "openai" / "groq": how log lines and stored errors name the service.
std::string_view provider_id(Provider provider);
// The provider a provider_id names; none for any other text.
std::optional<Provider> provider_from_id(std::string_view id);
// "OpenAI" / "Groq": how the user reads it.
std::string_view provider_display_name(Provider provider);

// The service origin and `path` below the service's API root ("/v1" for OpenAI,
// "/openai/v1" for Groq); `path` starts with a slash.
std::string api_url(Provider provider, std::string_view path);
// POST .../audio/transcriptions
std::string transcriptions_url(Provider provider);
// GET .../models, what the key tests ask.
std::string models_url(Provider provider);

}  // namespace tarnwick::services::whisper
