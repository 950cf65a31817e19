/*
 * Folds the chunk results into one timeline, seam by seam: the chunks are sorted by window start,
 * the first becomes the running result, and each later one is joined to it. At a seam, the words
 * both sides have in the overlap are aligned to pick a cut word; if either side has none there, a
 * cut time is used instead. The running result is truncated at the cut before join_at_seam takes
 * the next chunk, so each seam works on what the previous ones left. Order by start is only
 * settled by the final sort.
 */
#include "commands/transcription_core/overlap_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "commands/transcription_core/seam_join.h"
#include "engine/ffmpeg_tools.h"
#include "logger/log.h"

namespace tarnwick::commands::transcription_core {

namespace {

// Ascending start with NaN after everything, so the sort always has a strict weak order
// (window and item times are finite in practice).
bool earlier_start(double a, double b) {
    // A NaN `a` comes before nothing, so two NaNs count as equal.
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

template <typename Item>
std::size_t first_starting_at_or_after(const std::vector<Item>& items, double time) {
    // A linear scan, so the items need not be sorted. A NaN start is passed over, and without a
    // hit the result is items.size(), which cuts nothing.
    const auto it = std::find_if(items.begin(), items.end(),
                                 [&](const Item& item) { return item.start >= time; });
    return static_cast<std::size_t>(it - items.begin());
}

}  // namespace

MergeCut find_merge_cut_points(std::span<const services::whisper::WhisperWord* const> earlier,
                               std::span<const services::whisper::WhisperWord* const> later) {
    const std::size_t a = earlier.size();
    const std::size_t b = later.size();
    MergeCut cut{a / 2, 0};
    double best_score = 0.0;
    // `s` is the index in `earlier` at which `later` would end. With earlier "a b c d" and later
    // "c d e f", s = 6 gives lo = 2 and hi = 4: c and d both match, the score is 1.0006 and the
    // cut is 3, so "d" is the first word dropped.
    for (std::size_t s = 1; s + 1 <= a + b; ++s) {
        const std::size_t lo = s > b ? s - b : 0;
        const std::size_t hi = std::min(a, s);
        // True only when one side is empty; it keeps the division below from a zero length.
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

    // These pointers reach into merged.words and chunk.words, so they hold only until the resize
    // and the join at the end of each pass, and are collected anew for every seam.
    std::vector<const services::whisper::WhisperWord*> earlier;
    std::vector<std::size_t> earlier_positions;
    std::vector<const services::whisper::WhisperWord*> later;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        ChunkMergeInput& chunk = chunks[i];
        const double overlap_start = chunk.window.start;
        const double overlap_end = overlap_start + overlap_seconds;
        // Half-open: a window starting at 60 with 5 s of overlap takes starts from 60 up to but
        // not including 65. A NaN start is never inside.
        const auto in_overlap = [&](const services::whisper::WhisperWord& w) {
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
        for (const services::whisper::WhisperWord& w : chunk.words) {
            if (in_overlap(w))
                later.push_back(&w);
        }

        std::size_t segment_cut = 0;
        std::size_t word_cut = 0;
        if (earlier.empty() || later.empty()) {
            // A window that starts before the previous one's end (at a pause just before the
            // cut) heard that stretch again; the earlier chunk heard it with what came before,
            // so its words stand and the later ones join after them at the seam.
            const double cut_time = std::max(overlap_start, chunks[i - 1].window.end);
            // If this window starts at 28 and the previous one ended at 30, merged items are cut
            // from the first that starts at 30 or later.
            segment_cut = first_starting_at_or_after(merged.segments, cut_time);
            word_cut = first_starting_at_or_after(merged.words, cut_time);
        } else {
            const MergeCut cut = find_merge_cut_points(earlier, later);
            // The cut counts overlap words only; if these sit at 95 to 99 in merged.words,
            // position 2 means word 97.
            word_cut = earlier_positions[cut.position];
            // Read before the resize below, which removes this very word. A segment that starts
            // before it stays whole here.
            segment_cut = first_starting_at_or_after(merged.segments, merged.words[word_cut].start);
            if (logger::enabled(logger::Level::Debug, engine::kLogTarget)) {
                logger::debug(engine::kLogTarget,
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

        join_at_seam(merged.segments, merged.words, std::move(chunk.segments),
                     std::move(chunk.words));
    }

    const auto by_start = [](const auto& x, const auto& y) {
        return earlier_start(x.start, y.start);
    };
    // Stable, so items with equal starts keep the order the joins gave them; NaN starts go last.
    std::stable_sort(merged.segments.begin(), merged.segments.end(), by_start);
    std::stable_sort(merged.words.begin(), merged.words.end(), by_start);
    logger::debug(engine::kLogTarget, fmt::format("[Sub:Merge] Final: {} segments, {} words",
                                                  merged.segments.size(), merged.words.size()));
    return merged;
}

}  // namespace tarnwick::commands::transcription_core
