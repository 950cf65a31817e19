/*
 * Maps each provider to its id, its display name and its URLs. The URL helpers share api_url,
 * which joins configured origin, API root and path by plain concatenation, so an origin ending in
 * a slash would give a doubled one.
 */
#include "services/whisper/whisper_endpoints.h"

#include "platform/service_origins.h"

namespace tarnwick::services::whisper {

std::string_view provider_id(Provider provider) {
    return provider == Provider::openai ? "openai" : "groq";
}

// The match is exact and case-sensitive: the display name "OpenAI" gives none. A changed id must
// change in provider_id too.
std::optional<Provider> provider_from_id(std::string_view id) {
    if (id == "openai")
        return Provider::openai;
    if (id == "groq")
        return Provider::groq;
    return std::nullopt;
}

std::string_view provider_display_name(Provider provider) {
    return provider == Provider::openai ? "OpenAI" : "Groq";
}

std::string api_url(Provider provider, std::string_view path) {
    const platform::ServiceOrigins& origins = platform::service_origins();
    if (provider == Provider::openai)
        return origins.openai + "/v1" + std::string(path);
    return origins.groq + "/openai/v1" + std::string(path);
}

std::string transcriptions_url(Provider provider) {
    return api_url(provider, "/audio/transcriptions");
}

std::string models_url(Provider provider) {
    return api_url(provider, "/models");
}

}  // namespace tarnwick::services::whisper
