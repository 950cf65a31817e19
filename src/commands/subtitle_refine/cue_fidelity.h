#pragma once

// Holding a refined cue to the words it claims. A refinement may fix punctuation, casing,
// misheard words and glossary terms, but it must say what was said: a cue whose text keeps
// too little of its words (blank, cut short, another language) or adds too much (a
// neighbour's words restated) gets its words back from the first pass. Text and words are
// compared as multisets of character pairs over letters, digits and marks, lower-cased, so
// spacing, punctuation and casing never count. A text holding JSON syntax (left by the repair
// of a broken answer) never holds its words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::commands::subtitle_refine {

// A cue fails when it keeps under 70 % of its words' pairs, or when under 60 % of its own
// pairs are its words' (it adds a neighbour's words), each unless it misses by at most two
// pairs (one short word respelt). Measured: punctuation, casing and joined terms ("open
// ai" to "OpenAI") keep 100 %; a respelt term ("cuber nettis" to "Kubernetes"), a fixed
// mishearing or dropped fillers 83-88 %; half a text keeps 50-65 %, a translation 10-20 %.
inline constexpr double kCueRecallThreshold = 0.7;
inline constexpr double kCuePrecisionThreshold = 0.6;
inline constexpr std::uint64_t kCueFidelitySlackPairs = 2;
// An answer whose failing cues hold more than this share of the words its cues claim is a
// failed attempt, not a refinement (dropped repeats cost nothing: their words are written).
inline constexpr double kFailedAttemptShare = 1.0 / 3.0;

// The letters, digits and marks of a text, lower-cased (full mapping, root locale).
std::u32string normalised_letters(std::string_view text);

struct CueFidelity {
    double recall = 1.0;     // share of the first pass's pairs the refined text keeps
    double precision = 1.0;  // share of the refined text's pairs found in the first pass
    bool holds = true;       // both shares pass their thresholds (or miss by at most the slack)
};

CueFidelity cue_fidelity(std::u32string_view refined, std::u32string_view first_pass);

// What holding an answer's cues to the words came to.
struct HeldCues {
    std::vector<SubtitleSegment> cues;  // in word order
    std::uint64_t claimed_words = 0;    // words the answer's cues claimed
    std::uint64_t restored_words = 0;   // of them, written from the first pass instead
    std::uint64_t filled_words = 0;     // words no cue claimed, written from the first pass
    std::uint64_t dropped_cues = 0;     // cues that claimed no word not already written

    // Too much of the answer had to be replaced for it to count as a refinement.
    bool failed_attempt() const;
};

// Text path. `cues` name word ranges inside first..last of `words`. Each index is written
// once: ranges are taken in order of their first word; a cue whose range starts inside one
// already written loses those words (and their text when it starts with them), a cue wholly
// inside is dropped. Each cue is timed from its words; a failing one and every unclaimed run
// of words is written from the first pass.
HeldCues hold_indexed_cues(std::vector<WordIndexedSegment> cues,
                           const std::vector<SubtitleWord>& words, std::uint64_t first,
                           std::uint64_t last);

// Audio path. `cues` are timed by ear over `words` (the chunk's own first-pass words, in
// time order). Nothing before `kept_from` belongs to this chunk (the previous one wrote it):
// cues ending there are dropped, cues crossing it start there. A word belongs to the first
// cue (by start) whose span holds its middle, with no slack; a cue holding no word is
// dropped. Kept cues keep their times; failing ones and unclaimed runs come from the words.
HeldCues hold_timed_cues(std::vector<SubtitleSegment> cues, const std::vector<SubtitleWord>& words,
                         double kept_from);

}  // namespace tarnwick::commands::subtitle_refine
