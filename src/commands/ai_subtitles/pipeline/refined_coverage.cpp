/*
 * Finds words that no refined line covers and turns them into extra lines. Refined lines,
 * first-pass lines and words are each put in start order, then one pass over the words moves a
 * cursor through both sets of lines. Uncovered words gather in a run, which becomes a line when a
 * covered word, a change of first-pass line or the end of the words closes it.
 */
#include "commands/ai_subtitles/pipeline/refined_coverage.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "segmentation/word_segmentation.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;
using services::whisper::WhisperWord;

constexpr std::size_t kNoLine = std::numeric_limits<std::size_t>::max();

double middle(const WhisperWord& w) {
    return w.start + (w.end - w.start) / 2.0;
}

bool by_start(const SubtitleSegment& a, const SubtitleSegment& b) {
    return a.start < b.start;
}

// Walks times in rising order and answers, for each, the line that holds it (or none).
class LineSweep {
  public:
    // Keeps only a reference, so the vector must outlive the sweep and stay sorted by start.
    explicit LineSweep(const std::vector<SubtitleSegment>& lines) : lines_(lines) {}

    std::size_t holding(double t) {
        while (next_ < lines_.size() && lines_[next_].start <= t)
            ++next_;
        // Lines are sorted by start; the latest started one that still runs holds t.
        for (std::size_t i = next_; i > 0; --i) {
            if (lines_[i - 1].end >= t)
                return i - 1;
            // Tested after the line itself: with next_ at 20, indexes 19 down to 11 are tried
            // before giving up.
            if (i - 1 + kLookBack < next_)
                break;
        }
        return kNoLine;
    }

  private:
    static constexpr std::size_t kLookBack = 8;
    const std::vector<SubtitleSegment>& lines_;
    std::size_t next_ = 0;
};

}  // namespace

CoverageFill fill_uncovered_words(std::vector<SubtitleSegment> refined,
                                  const std::vector<WhisperWord>& words,
                                  const std::vector<SubtitleSegment>& first_pass, double slack) {
    CoverageFill out;
    std::stable_sort(refined.begin(), refined.end(), by_start);
    std::vector<SubtitleSegment> origin = first_pass;
    std::stable_sort(origin.begin(), origin.end(), by_start);

    std::vector<WhisperWord> ordered = words;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const WhisperWord& a, const WhisperWord& b) { return a.start < b.start; });

    // Covered: some line started by t + slack runs until t - slack or later.
    std::size_t next = 0;
    // Minus infinity leaves a word uncovered until some line has started.
    double latest_end = -std::numeric_limits<double>::infinity();
    LineSweep origin_lines(origin);
    std::vector<SubtitleSegment> added;
    std::vector<WhisperWord> run;
    std::size_t run_line = kNoLine;
    const auto close_run = [&] {
        if (run.empty())
            return;
        std::string text = segmentation::compose_segment_text(std::span(run));
        if (!text.empty())
            added.push_back(SubtitleSegment{run.front().start, run.back().end, std::move(text)});
        out.filled_words += run.size();
        run.clear();
    };
    for (const WhisperWord& word : ordered) {
        const double t = middle(word);
        // The maximum keeps a long line counting after a shorter, later one ends. With slack 0.5,
        // a line from 2 to 3 covers a middle at 3.4 but not one at 3.6.
        while (next < refined.size() && refined[next].start - slack <= t)
            latest_end = std::max(latest_end, refined[next++].end);
        const std::size_t line = origin_lines.holding(t);
        if (latest_end + slack >= t) {
            // Ending the run here keeps words on either side of a covered one out of the same
            // filled line.
            close_run();
            continue;
        }
        // Words outside every first-pass line share kNoLine, so neighbours among them stay
        // together.
        if (!run.empty() && line != run_line)
            close_run();
        run_line = line;
        run.push_back(word);
    }
    close_run();

    out.lines = std::move(refined);
    if (!added.empty()) {
        out.lines.insert(out.lines.end(), std::make_move_iterator(added.begin()),
                         std::make_move_iterator(added.end()));
        // Being stable, the sort leaves a refined line ahead of a filled one with the same start.
        std::stable_sort(out.lines.begin(), out.lines.end(), by_start);
    }
    return out;
}

}  // namespace tarnwick::commands::ai_subtitles
