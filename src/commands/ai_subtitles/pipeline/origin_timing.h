#pragma once

// Text comparison and timing judgements for the origin cues: a match form that ignores script
// variant, case, white space and common punctuation; a test whether two texts say essentially
// the same; the language profile and visible-character measures; the decision that puts a
// re-timed cue's first-pass timing back when its duration is an outlier; and the filter that
// joins ultra-short cues to a neighbour, or drops them when they only repeat it. Pure
// functions; white space is the Unicode White_Space set throughout, durations are end minus
// start clamped at 0.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::ai_subtitles {

// The shortest cue a timing repair leaves, in seconds.
inline constexpr double kMinimumCueLength = 0.02;

// End minus start, 0 when that is negative or not a number.
inline double clamped_duration(double start, double end) {
    const double d = end - start;
    return d > 0.0 ? d : 0.0;
}

// White space, 19 ASCII marks, curly quotes and a few CJK and fullwidth marks.
bool is_ignorable_match_char(char32_t c);

// Traditional-to-Simplified conversion of the whole text, ignorable characters dropped and
// every other character replaced by its full Unicode lower-case mapping.
std::string normalize_for_match(std::string_view text);

// Two match forms: one contains the other, or their longest common subsequence covers at
// least 75 % of the shorter one (which must have 3 characters or more).
bool has_strong_text_overlap(std::string_view a, std::string_view b);

// True for word-spaced text: it holds white space, has no visible character, or fewer than
// half of its visible characters belong to scripts written without spaces.
bool infer_segment_language_profile(std::string_view text);

// Characters that are not white space.
std::size_t count_visible_chars(std::string_view text);

// Maximal runs of characters that are not white space.
std::size_t count_whitespace_separated_words(std::string_view text);

// A re-timed cue against its own first-pass segment: the texts overlap strongly and the cue
// has collapsed (under 0.12 s from at least 0.6 s) or stretched (over 1.55 times, and long
// for so few words or characters).
bool should_restore_origin_timing_for_duration_outlier(
    const segmentation::SubtitleSegment& cue, const services::whisper::WhisperSegment& origin);

// Cue i gets segment i's timing back when it is an outlier against it; same length and order.
std::vector<segmentation::SubtitleSegment> restore_origin_timing_for_duration_outliers(
    std::vector<segmentation::SubtitleSegment> cues,
    const std::vector<services::whisper::WhisperSegment>& origin);

// Cues of at most 0.12 s that sit within -0.02..0.45 s of the last kept cue or of the next
// input cue: dropped when they are blank or their words are that neighbour's last (or first)
// words, otherwise joined to it (the previous one when both are close). No word is lost.
std::vector<segmentation::SubtitleSegment> drop_ultra_short_overlap_artifacts(
    std::vector<segmentation::SubtitleSegment> cues);

}  // namespace tarnwick::commands::ai_subtitles
