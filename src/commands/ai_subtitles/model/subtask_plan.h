#pragma once

// What a subtask will do, decided once from its type and options: the phases it reports, in
// the order it reports them, and the stored API keys it reads. The pipeline, the scheduler's
// lanes and the subtask record (which the interface shows) all read these. Defined in
// task_records.cpp, beside the record that carries them.

#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/transcribe_with_refine_options.h"

namespace tarnwick::commands::ai_subtitles {

struct SubTask;

// Refinement, a glossary or speakers call Gemini; a plain transcription with none of them does not.
bool pipeline_needs_gemini(const TranscribeWithRefineOptions& options);
// The audio goes to Gemini for audio refinement and for the pre-analysis.
bool pipeline_uploads_audio(const TranscribeWithRefineOptions& options);

// Whether the subtask calls Gemini at all (and so waits for its lane).
bool subtask_needs_gemini(const SubTask& subtask);

std::vector<std::string_view> planned_phases(const SubTask& subtask);
// Provider ids ("groq", "openai", "gemini"), the speech service first.
std::vector<std::string_view> required_keys(const SubTask& subtask);

}  // namespace tarnwick::commands::ai_subtitles
