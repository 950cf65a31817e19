/*
 * Supplies the fallback option values as plain functions that return a fresh string or a
 * one-element list on each call. The refine model and the general LLM model read the same
 * constant, so changing it moves both, while the two transcription models are separate
 * provider:model texts.
 */
#include "commands/ai_subtitles/option_defaults.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Model of the first preset of the refine chain.
constexpr const char* kRefineChainFirstModel = "gemini-2.5-flash-lite";

}  // namespace

std::string default_transcribe_model() {
    return "openai:whisper-1";
}
std::string default_transcribe_model_groq() {
    return "groq:whisper-large-v3-turbo";
}
std::string default_refine_model() {
    return kRefineChainFirstModel;
}
std::string default_llm_model() {
    return kRefineChainFirstModel;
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
