/*
 * Applies the Chinese text rules to lists of timed segments, in two passes that share no state.
 * One rewrites the text of finished cues into the script chosen for the language and leaves their
 * times alone. The other works on transcribed segments and cuts a spaced text into phrases,
 * dividing the segment's time among them. Both keep the order of the segments.
 */
#include "segmentation/chinese_segments.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "language_utils/char_classes.h"
#include "language_utils/chinese_script.h"

namespace tarnwick::segmentation {

using language_utils::char_count;
using language_utils::ChineseScript;
using language_utils::convert_chinese_text;
using language_utils::needs_chinese_split;
using language_utils::should_convert_chinese_text;
using language_utils::target_script_for;
using language_utils::trim_unicode_whitespace;

std::vector<SubtitleSegment> convert_chinese_if_needed(std::vector<SubtitleSegment> segments,
                                                       std::optional<std::string_view> language) {
    const ChineseScript target = target_script_for(language);
    for (SubtitleSegment& segment : segments) {
        if (should_convert_chinese_text(segment.text))
            segment.text = convert_chinese_text(segment.text, target);
    }
    return segments;
}

std::vector<WhisperSegment> preprocess_segments_for_chinese(
    std::span<const WhisperSegment> segments) {
    std::vector<WhisperSegment> out;
    out.reserve(segments.size());
    for (const WhisperSegment& segment : segments) {
        const std::string_view trimmed = trim_unicode_whitespace(segment.text);
        if (!needs_chinese_split(trimmed)) {
            out.push_back(segment);
            continue;
        }
        std::vector<std::string_view> pieces;
        std::size_t total_chars = 0;
        std::size_t from = 0;
        // The bound includes the size itself: with no space left, the search result is clamped to
        // the size, the tail becomes the last piece, and the step past it ends the loop. Runs of
        // spaces give empty pieces, which are dropped.
        while (from <= trimmed.size()) {
            const std::size_t space = std::min(trimmed.find(' ', from), trimmed.size());
            const std::string_view piece =
                trim_unicode_whitespace(trimmed.substr(from, space - from));
            if (!piece.empty()) {
                pieces.push_back(piece);
                total_chars += char_count(piece);
            }
            from = space + 1;
        }
        // Past this check there are at least two non-empty pieces. A segment copied here keeps its
        // untrimmed text.
        if (pieces.size() < 2) {
            out.push_back(segment);
            continue;
        }
        const double duration = segment.end - segment.start;
        double cursor = segment.start;
        for (std::string_view piece : pieces) {
            // A segment from 0 to 6 s with phrases of 2 and 4 characters gives shares of 2 s and 4
            // s, so the cut falls at 2 s.
            const double share = duration * (static_cast<double>(char_count(piece)) /
                                             static_cast<double>(total_chars));
            const double sum = cursor + share;
            // The cap keeps rounding from pushing a piece past the segment's end. NaN is tested
            // first because std::min would return it, and the cursor would carry it into every
            // later piece.
            const double end = std::isnan(sum) ? segment.end : std::min(sum, segment.end);
            out.push_back(WhisperSegment{cursor, end, std::string(piece)});
            cursor = end;
        }
    }
    return out;
}

}  // namespace tarnwick::segmentation
