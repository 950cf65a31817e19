#pragma once

// Reading and judging the audio path's answer: strict, then repaired, then whatever whole
// objects a broken array still holds; long cues split; the answer kept only when its cues lie
// within the first pass's span and (unless they are held to the words afterwards) it keeps
// enough of the first pass's text and its cues are sound, else the first pass, split.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr double kRecallThreshold = 0.7;
// How far a cue may start before the first pass's first cue or end after its last.
inline constexpr double kSpanSlackSecs = 2.0;

// What the answer's cues are checked for before they are returned.
enum class CueChecks {
    // Content recall, blank texts and times: the answer stands or falls whole.
    whole_answer,
    // Only that they read as cues and lie within the first pass's span: each is held to its
    // words afterwards (hold_timed_cues), which judges them one by one by words, not letters
    // (a dense talk written with digits keeps few of the letters it was heard with).
    held_to_words,
};

// Fails only when the answer cannot be read as an array at all; an answer whose elements
// are not all cues, or that holds no cue, fails validation instead and gives the first pass,
// split, with the reason in `rejected` (when given; left alone for an answer kept).
Result<std::vector<SubtitleSegment>> parse_refinement_response(
    std::string_view answer, std::span<const SubtitleSegment> first_pass,
    std::string* rejected = nullptr, CueChecks checks = CueChecks::whole_answer);

// The complete top-level objects of a broken array, from its first "[" on, in order; an
// object that does not read is skipped. The last resort when neither reading nor repair works.
std::vector<utils::JsonNode> extract_complete_objects(std::string_view cleaned);

// Share of the first pass's characters (white space dropped, full lower case per code point)
// that the refined text still holds, counted as a multiset; 1.0 for an empty first pass.
double content_recall(std::span<const SubtitleSegment> refined,
                      std::span<const SubtitleSegment> first_pass);

}  // namespace tarnwick::commands::subtitle_refine
