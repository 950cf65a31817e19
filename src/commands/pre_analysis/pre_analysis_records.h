#pragma once

// What audio pre-analysis reports before refinement: the primary language, a glossary of
// terms, the speakers and a short content summary. The pipeline stores glossary and speakers
// per task group; translation reads the glossary back from its table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::database {
class Row;
}

namespace tarnwick::commands::pre_analysis {

struct GlossaryItem {
    std::string id;
    std::string term;
    std::string translation;
    bool keep_original = false;
    std::optional<std::string> notes;  // written only when present

    utils::OrderedJson to_json() const;
    static Result<GlossaryItem> from_json(const utils::JsonNode& node);

    // One row of ai_glossary_terms: id, term and translation as text, keep_original as an
    // integer (0 false, anything else true). Notes are never taken from the row, so prompts
    // built from stored glossaries carry none. NULL translation fails.
    static Result<GlossaryItem> from_row(const database::Row& row);

    bool operator==(const GlossaryItem&) const = default;
};

struct SpeakerProfile {
    std::string id;
    std::string speaker_id;  // the analysis' own label, e.g. "Speaker 1"
    std::string voice_description;
    std::optional<std::string> role;  // role, gender and name written only when present
    std::optional<std::string> gender;
    std::optional<std::string> name;

    utils::OrderedJson to_json() const;
    static Result<SpeakerProfile> from_json(const utils::JsonNode& node);

    bool operator==(const SpeakerProfile&) const = default;
};

// Read only; it has no JSON writer.
struct ContentSummary {
    std::optional<std::string> genre;
    std::optional<std::string> topic;
    std::optional<std::string> style;
    std::vector<std::string> key_themes;

    static Result<ContentSummary> from_json(const utils::JsonNode& node);

    bool operator==(const ContentSummary&) const = default;
};

// Read only; it has no JSON writer.
struct PreAnalysisOutput {
    std::vector<GlossaryItem> glossary;
    std::vector<SpeakerProfile> speakers;
    std::string primary_language;  // a language code or "auto"
    std::vector<std::uint64_t> analyzed_chunk_indices;
    std::optional<ContentSummary> content_summary;

    static Result<PreAnalysisOutput> from_json(const utils::JsonNode& node);
    static Result<PreAnalysisOutput> from_json_text(std::string_view text);

    bool operator==(const PreAnalysisOutput&) const = default;
};

// The view of a stored subtask output through which a transcript looks for speaker names:
// only "pre_analysis_output" is read, every other key is ignored.
struct TWROutput {
    std::optional<PreAnalysisOutput> pre_analysis_output;

    static Result<TWROutput> from_json(const utils::JsonNode& node);
    static Result<TWROutput> from_json_text(std::string_view text);
};

// The glossary and speaker lists as prompts embed them: JSON arrays indented by two spaces,
// one object per entry, absent optional keys left out.
std::string glossary_prompt_json(const std::vector<GlossaryItem>& items);
std::string speakers_prompt_json(const std::vector<SpeakerProfile>& speakers);

}  // namespace tarnwick::commands::pre_analysis
