#pragma once

// What a completed subtask produced: the paths of its result files, and why the result is
// degraded when it is. Stored as JSON text in the output column at completion, sent in the
// completion event, and read back by a dependent subtask looking for its input file.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json_text.h"
#include "utils/notice.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

// Tagged by "type": "transcription", "refinement", "translation", "transcript",
// "subtitle_burn". Optional fields are written only when present.
struct SubTaskOutput {
    struct Transcription {
        std::string verbose_json_path;
        std::string srt_path;
        std::optional<std::string> vtt_path;
        std::optional<std::string> txt_path;
        // The speech answers of a result whose refinement fell back were kept for "Refine
        // again"; "first_pass_kept", written only when true (rows from before it lack it).
        bool first_pass_kept = false;
        bool operator==(const Transcription&) const = default;
    };
    struct Refinement {
        std::string refined_srt_path;
        bool operator==(const Refinement&) const = default;
    };
    struct Translation {
        std::string translated_srt_path;
        std::string target_language;
        std::optional<std::string> vtt_path{};
        bool operator==(const Translation&) const = default;
    };
    struct Transcript {
        std::string markdown_path;
        std::optional<std::string> docx_path;
        std::optional<std::string> txt_path;
        bool operator==(const Transcript&) const = default;
    };
    struct SubtitleBurn {
        std::string output_video_path;
        std::string video_path;
        std::string subtitle_path;
        std::optional<double> duration;  // seconds; a non-finite value is written as null
        bool operator==(const SubtitleBurn&) const = default;
    };

    // Alternatives in declaration order.
    std::variant<Transcription, Refinement, Translation, Transcript, SubtitleBurn> value;
    // A usable but degraded result (first-pass lines kept, cues left untranslated) says why;
    // a top-level "warning" beside the tag, written only when present.
    std::optional<std::string> warning{};
    // The same warning as codes the interface words, one per sentence; "warning_codes",
    // written only when not empty.
    std::vector<utils::Notice> warning_codes{};

    const Transcription* transcription() const { return std::get_if<Transcription>(&value); }
    const Refinement* refinement() const { return std::get_if<Refinement>(&value); }
    const Translation* translation() const { return std::get_if<Translation>(&value); }
    const Transcript* transcript() const { return std::get_if<Transcript>(&value); }
    const SubtitleBurn* subtitle_burn() const { return std::get_if<SubtitleBurn>(&value); }

    utils::OrderedJson to_json() const;
    std::string to_json_text() const;
    static Result<SubTaskOutput> from_json(const utils::JsonNode& node);
    static Result<SubTaskOutput> from_json_text(std::string_view text);

    bool operator==(const SubTaskOutput&) const = default;

    // The refinement of this transcription fell back to its first pass, wholly or partly.
    bool refinement_fell_back() const;
    // The lines of this result are (or were made from) such a first pass.
    bool from_first_pass() const;
    // This translation left lines in the source language even when they were asked again.
    bool translation_unfinished() const;
};

}  // namespace tarnwick::commands::ai_subtitles
