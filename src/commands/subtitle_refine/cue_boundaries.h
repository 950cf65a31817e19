#pragma once

// A term the refiner wrote across a cue boundary, kept whole and written once. A model that
// respells words on both sides of a boundary ("…with pie" | "torch and…") may write the term
// at the end of one cue and again at the start of the next ("…with PyTorch" | "PyTorch and…"),
// or cut it in two in text written without spaces ("我们用P" | "yTorch训练"). Before the cues
// are held to their words, the boundary moves once so that the term stands in one cue: the
// second saying goes (with the words it respelt, on the text path), and a cut term is joined
// in the cue that holds most of it.

#include <vector>

#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::commands::subtitle_refine {

// Text path: `cues` in order of their first word, naming ranges of `words`.
void keep_terms_whole(std::vector<WordIndexedSegment>& cues,
                      const std::vector<SubtitleWord>& words);

// Audio path: `cues` in time order over `words` (the chunk's own).
void keep_terms_whole(std::vector<SubtitleSegment>& cues, const std::vector<SubtitleWord>& words);

}  // namespace tarnwick::commands::subtitle_refine
