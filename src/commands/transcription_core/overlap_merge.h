#pragma once

// Joins the chunk results of one media file into one timeline. Where neighbouring windows
// overlap, the words both chunks heard are aligned and the earlier chunk hands over to the
// later one at the aligned word; without anything to align the hand-over is at the later
// window's start. Times are absolute media seconds (the run has shifted them already).

#include <cstddef>
#include <span>
#include <vector>

#include "commands/transcription_core/chunk_windows.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::transcription_core {

struct ChunkMergeInput {
    ChunkWindow window;  // only its start is used
    std::vector<services::whisper::WhisperSegment> segments;
    std::vector<services::whisper::WhisperWord> words;
};

struct MergedTimeline {
    std::vector<services::whisper::WhisperSegment> segments;
    std::vector<services::whisper::WhisperWord> words;
};

struct MergeCut {
    std::size_t position = 0;     // index into the earlier chunk's overlap words
    std::size_t match_count = 0;  // equal words of the winning shift; 0 when none won
};

// Slides the later chunk's overlap words along the earlier ones; a shift needs at least two
// byte-equal words to win, the best share of equal words wins and later shifts win ties. The
// cut is the middle of the winning shift's compared run, else the middle of `earlier`.
// `earlier` must not be empty.
MergeCut find_merge_cut_points(std::span<const services::whisper::WhisperWord* const> earlier,
                               std::span<const services::whisper::WhisperWord* const> later);

// Items keep their times; the merge drops and reorders them, and trims the text of a
// segment whose first words lie before a seam. After the cut, the later chunk's items join as
// join_at_seam says. One chunk is returned as it is; two
// or more come back sorted by start.
MergedTimeline merge_overlapping_chunks(std::vector<ChunkMergeInput> chunks,
                                        double overlap_seconds);

}  // namespace tarnwick::commands::transcription_core
