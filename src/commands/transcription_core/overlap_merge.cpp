#include "commands/transcription_core/overlap_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "commands/transcription_core/ffmpeg_tools.h"
#include "logger/log.h"

namespace tarnwick::commands::transcription_core {

namespace {

// Ascending start with NaN after everything, so the sort always has a strict weak order
// (window and item times are finite in practice).
bool earlier_start(double a, double b) {
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

template <typename Item>
std::size_t first_starting_at_or_after(const std::vector<Item>& items, double time) {
    const auto it = std::find_if(items.begin(), items.end(),
                                 [&](const Item& item) { return item.start >= time; });
    return static_cast<std::size_t>(it - items.begin());
}

template <typename Item>
double middle_of(const Item& item) {
    return item.start + (item.end - item.start) / 2.0;
}

template <typename Item>
double end_of_kept(const std::vector<Item>& kept) {
    double end = -std::numeric_limits<double>::infinity();
    for (const Item& item : kept)
        end = std::max(end, item.end);
    return end;
}

// Moves the later chunk's items that begin after what is kept onto the end of `merged`.
template <typename Item>
std::size_t append_after_kept(std::vector<Item>& merged, std::vector<Item>& incoming) {
    const double kept_end = end_of_kept(merged);
    std::size_t dropped = 0;
    for (Item& item : incoming) {
        // The middle, not the start: two chunks time the same word a few hundredths apart,
        // and a new word may start a hair before the last kept one ends.
        if (middle_of(item) >= kept_end)
            merged.push_back(std::move(item));
        else
            ++dropped;
    }
    return dropped;
}

}  // namespace

MergeCut find_merge_cut_points(std::span<const WhisperWord* const> earlier,
                               std::span<const WhisperWord* const> later) {
    const std::size_t a = earlier.size();
    const std::size_t b = later.size();
    MergeCut cut{a / 2, 0};
    double best_score = 0.0;
    for (std::size_t s = 1; s + 1 <= a + b; ++s) {
        const std::size_t lo = s > b ? s - b : 0;
        const std::size_t hi = std::min(a, s);
        if (hi <= lo)
            continue;
        std::size_t matches = 0;
        for (std::size_t k = lo; k < hi; ++k) {
            if (earlier[k]->word == later[k + b - s]->word)
                ++matches;
        }
        const double score = static_cast<double>(matches) / static_cast<double>(hi - lo) +
                             static_cast<double>(s) / 10000.0;
        if (matches >= 2 && score > best_score) {
            best_score = score;
            cut = MergeCut{(lo + hi) / 2, matches};
        }
    }
    return cut;
}

std::size_t append_seam_free(std::vector<WhisperWord>& kept, std::vector<WhisperWord> later) {
    return append_after_kept(kept, later);
}

std::size_t append_seam_free(std::vector<WhisperSegment>& kept,
                             std::vector<WhisperSegment> later) {
    return append_after_kept(kept, later);
}

MergedTimeline merge_overlapping_chunks(std::vector<ChunkMergeInput> chunks,
                                        double overlap_seconds) {
    MergedTimeline merged;
    if (chunks.empty())
        return merged;
    if (chunks.size() == 1) {
        merged.segments = std::move(chunks.front().segments);
        merged.words = std::move(chunks.front().words);
        return merged;
    }

    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const ChunkMergeInput& x, const ChunkMergeInput& y) {
                         return earlier_start(x.window.start, y.window.start);
                     });
    merged.segments = std::move(chunks.front().segments);
    merged.words = std::move(chunks.front().words);

    std::vector<const WhisperWord*> earlier;
    std::vector<std::size_t> earlier_positions;
    std::vector<const WhisperWord*> later;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        ChunkMergeInput& chunk = chunks[i];
        const double overlap_start = chunk.window.start;
        const double overlap_end = overlap_start + overlap_seconds;
        const auto in_overlap = [&](const WhisperWord& w) {
            return w.start >= overlap_start && w.start < overlap_end;
        };

        earlier.clear();
        earlier_positions.clear();
        later.clear();
        for (std::size_t k = 0; k < merged.words.size(); ++k) {
            if (in_overlap(merged.words[k])) {
                earlier.push_back(&merged.words[k]);
                earlier_positions.push_back(k);
            }
        }
        for (const WhisperWord& w : chunk.words) {
            if (in_overlap(w))
                later.push_back(&w);
        }

        std::size_t segment_cut = 0;
        std::size_t word_cut = 0;
        if (earlier.empty() || later.empty()) {
            segment_cut = first_starting_at_or_after(merged.segments, overlap_start);
            word_cut = first_starting_at_or_after(merged.words, overlap_start);
        } else {
            const MergeCut cut = find_merge_cut_points(earlier, later);
            word_cut = earlier_positions[cut.position];
            segment_cut = first_starting_at_or_after(merged.segments, merged.words[word_cut].start);
            if (logger::enabled(logger::Level::Debug, kLogTarget)) {
                logger::debug(kLogTarget,
                              fmt::format("[Sub:Merge] Overlap [{:.1f}s-{:.1f}s]: {} matches, cut "
                                          "at word {}, seg {}",
                                          overlap_start, overlap_end, cut.match_count, word_cut,
                                          segment_cut));
            }
        }
        if (segment_cut < merged.segments.size())
            merged.segments.resize(segment_cut);
        if (word_cut < merged.words.size())
            merged.words.resize(word_cut);

        append_after_kept(merged.segments, chunk.segments);
        append_after_kept(merged.words, chunk.words);
    }

    const auto by_start = [](const auto& x, const auto& y) {
        return earlier_start(x.start, y.start);
    };
    std::stable_sort(merged.segments.begin(), merged.segments.end(), by_start);
    std::stable_sort(merged.words.begin(), merged.words.end(), by_start);
    logger::debug(kLogTarget, fmt::format("[Sub:Merge] Final: {} segments, {} words",
                                          merged.segments.size(), merged.words.size()));
    return merged;
}

}  // namespace tarnwick::commands::transcription_core
