/*
 * Supplies the fallback values of option records as fresh strings and lists that the caller owns.
 * The speech models and modes are fixed texts, while the two language model defaults share one
 * helper, so reordering the refine chain changes both together.
 */
#include "commands/ai_subtitles/model/option_defaults.h"

#include "models/model_presets.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// The refine chain always holds a preset; its first one is the preferred model.
std::string refine_chain_first_model() {
    // Calling front() on an empty chain would be undefined behaviour.
    return std::string(models::refine::MODEL_CHAIN.front()->id);
}

}  // namespace

std::string default_transcribe_model() {
    return "openai:whisper-1";
}
std::string default_transcribe_model_groq() {
    return "groq:whisper-large-v3-turbo";
}
std::string default_refine_model() {
    return refine_chain_first_model();
}
std::string default_llm_model() {
    return refine_chain_first_model();
}
std::vector<std::string> default_output_formats() {
    return {"srt"};
}
std::vector<std::string> default_transcript_formats() {
    return {"markdown"};
}
std::string default_refinement_mode() {
    return "audio";
}
std::string default_glossary_mode() {
    return "15min";
}
std::string default_primary_language() {
    return "auto";
}

}  // namespace tarnwick::commands::ai_subtitles
