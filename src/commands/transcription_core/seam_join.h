#pragma once

// Joins the chunks of one recording at their seams. A later chunk's window may begin before
// the earlier one's cut, so both heard the same stretch of speech. The seam has one time, the
// end of the last word already kept: the later chunk's words that lie before it are dropped,
// and so are its segments' leading words, a segment that keeps some of its words keeping only
// their text. Segments and words thus hold each spoken word once, and agree with each other.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::transcription_core {

// The text of `segment_text` after `dropped` (the segment's leading words, in order): the
// words' letters and digits are matched in the text, skipping only spaces and punctuation,
// and what follows them (after spaces and punctuation) is kept. Nothing when the words are
// not the text's beginning.
std::optional<std::string> text_after_words(
    std::string_view segment_text, const std::vector<services::whisper::WhisperWord>& dropped);

// The seam time of what is kept so far: the end of its last word, else of its last segment;
// minus infinity when nothing is kept.
double seam_time(const std::vector<services::whisper::WhisperSegment>& kept_segments,
                 const std::vector<services::whisper::WhisperWord>& kept_words);

// Appends the later chunk's items (media times, in time order) that lie after the seam:
// a word whose middle lies before the seam is dropped; a segment is kept whole when all its
// words (those whose middle lies inside it) lie after the seam, dropped when none does, and
// otherwise starts at its first surviving word with its text trimmed to the surviving words.
// A segment without words is kept when its middle lies after the seam. The number of words
// dropped.
std::size_t join_at_seam(std::vector<services::whisper::WhisperSegment>& kept_segments,
                         std::vector<services::whisper::WhisperWord>& kept_words,
                         std::vector<services::whisper::WhisperSegment> later_segments,
                         std::vector<services::whisper::WhisperWord> later_words);

}  // namespace tarnwick::commands::transcription_core
