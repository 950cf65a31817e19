#pragma once

// Options of a transcribe-with-refine subtask, the main subtitle pipeline.

#include <optional>
#include <string>
#include <vector>

#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

// A default-constructed record is the in-memory default the pipeline falls back to when a
// subtask carries options of another kind: every text and the format list empty, the flags
// false, the optional texts absent. Reading fills missing keys with `reading_defaults()`
// instead; consumers treat an empty model, language or glossary mode as that default.
struct TranscribeWithRefineOptions {
    std::string transcribe_model;  // provider:model
    std::string refine_model;      // a Gemini model
    std::string primary_language;  // a language code or "auto"
    std::string glossary_mode;     // "off" disables glossary pre-analysis; anything else enables
    bool enable_speakers = false;
    std::string refinement_mode;  // "none", "text" or "audio"
    std::vector<std::string> output_formats;
    std::optional<std::string> ui_language;
    bool enable_transcript = false;
    bool enable_translate = false;
    std::optional<std::string> translate_target_language;

    // The values taken for missing keys.
    static TranscribeWithRefineOptions reading_defaults();

    // Pre-analysis runs for a glossary or for speakers.
    bool wants_pre_analysis() const { return glossary_mode != "off" || enable_speakers; }

    // Appends all eleven fields, every time, absent optional texts as null, to an object that
    // already holds "type".
    void write_json_fields(utils::OrderedJson& object) const;
    static Result<TranscribeWithRefineOptions> from_json(const utils::JsonNode& node);

    bool operator==(const TranscribeWithRefineOptions&) const = default;
};

}  // namespace tarnwick::commands::ai_subtitles
