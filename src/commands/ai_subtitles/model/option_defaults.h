#pragma once

// The values option records take for keys missing on reading. Each call returns a fresh value.

#include <string>
#include <vector>

namespace tarnwick::commands::ai_subtitles {

// Speech model of a plain transcribe subtask.
std::string default_transcribe_model();  // "openai:whisper-1"
// Speech model of a transcribe-with-refine subtask.
std::string default_transcribe_model_groq();  // "groq:whisper-large-v3-turbo"
// The first model of the refine chain, for refine_model of transcribe-with-refine options.
std::string default_refine_model();
// The first model of the refine chain, for the model of refine, translate and transcript
// options (the transcript's own chain starts elsewhere; this default does not follow it).
std::string default_llm_model();
std::vector<std::string> default_output_formats();      // {"srt"}
std::vector<std::string> default_transcript_formats();  // {"markdown"}
std::string default_refinement_mode();                  // "audio"
std::string default_glossary_mode();                    // "15min"
std::string default_primary_language();                 // "auto"

}  // namespace tarnwick::commands::ai_subtitles
