#include "engine/engine_types.h"

namespace tarnwick::engine {

std::string_view SpeechProviderKind::id() const {
    return value_ == OpenAI ? "openai" : "groq";
}

std::string_view SpeechProviderKind::display_name() const {
    return value_ == OpenAI ? "OpenAI" : "Groq";
}

namespace {

// Full Unicode lower-casing maps no character outside ASCII onto the letters of "openai"
// (the Kelvin and Angstrom signs lower-case to k and å, the dotted capital I to two code
// points), so an ASCII comparison gives the same answer.
bool is_openai(std::string_view provider) {
    constexpr std::string_view kOpenAi = "openai";
    if (provider.size() != kOpenAi.size())
        return false;
    for (std::size_t i = 0; i < provider.size(); ++i) {
        char c = provider[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kOpenAi[i])
            return false;
    }
    return true;
}

}  // namespace

SpeechModel SpeechProviderKind::from_str(std::string_view identifier) {
    const std::size_t colon = identifier.find(':');
    if (colon == std::string_view::npos)
        return {SpeechProviderKind::Groq, "whisper-large-v3-turbo"};
    const std::string_view provider = identifier.substr(0, colon);
    return {is_openai(provider) ? SpeechProviderKind::OpenAI : SpeechProviderKind::Groq,
            std::string(identifier.substr(colon + 1))};
}

}  // namespace tarnwick::engine
