// Words a refined chunk lost come back from its first pass, once and in order.

#include "commands/ai_subtitles/pipeline/refined_coverage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using segmentation::SubtitleSegment;
using services::whisper::WhisperWord;
using Lines = std::vector<SubtitleSegment>;

// Words "w0".."w<n-1>", 0.5 s apart, 0.4 s long.
std::vector<WhisperWord> words(std::size_t n) {
    std::vector<WhisperWord> out;
    for (std::size_t i = 0; i < n; ++i) {
        // w2 runs from 1.0 to 1.4 and w7 from 3.5 to 3.9, which is where the line times in the
        // cases come from.
        const double start = 0.5 * static_cast<double>(i);
        out.push_back({start, start + 0.4, "w" + std::to_string(i)});
    }
    return out;
}

TEST(RefinedCoverage, UncoveredWordsAreFilledPerFirstPassLine) {
    const auto all = words(8);
    // Two first-pass lines: w0..w3 and w4..w7.
    const Lines first_pass = {{0.0, 1.9, "w0 w1 w2 w3"}, {2.0, 3.9, "w4 w5 w6 w7"}};
    // Refined texts use "W" and the first pass uses "w", so the expected lines show which source
    // each word came from. filled counts words, not lines.
    struct Case {
        std::string name;
        Lines refined;
        double slack;
        Lines out;
        std::size_t filled;
    };
    // When the answer stops after W1, the rest of the first line (two words) and the whole second
    // line (four) come back, making 6. In the middle gap w2 to w5 are neighbours but return as two
    // lines, because a fill never crosses a first-pass line. In the last case w3 ends at 1.9,
    // after its line's 1.7, and only the slack of 1.0 keeps it covered.
    const std::vector<Case> cases = {
        {"everything covered", {{0.0, 1.9, "W0 W1 W2 W3"}, {2.0, 3.9, "W4 W5 W6 W7"}}, 0.0,
         {{0.0, 1.9, "W0 W1 W2 W3"}, {2.0, 3.9, "W4 W5 W6 W7"}}, 0},
        {"the answer stopped after its first line", {{0.0, 0.9, "W0 W1"}}, 0.0,
         {{0.0, 0.9, "W0 W1"}, {1.0, 1.9, "w2 w3"}, {2.0, 3.9, "w4 w5 w6 w7"}}, 6},
        {"a line left out in the middle", {{0.0, 0.9, "W0 W1"}, {3.0, 3.9, "W6 W7"}}, 0.0,
         {{0.0, 0.9, "W0 W1"}, {1.0, 1.9, "w2 w3"}, {2.0, 2.9, "w4 w5"}, {3.0, 3.9, "W6 W7"}}, 4},
        {"nothing refined", {}, 0.0, {{0.0, 1.9, "w0 w1 w2 w3"}, {2.0, 3.9, "w4 w5 w6 w7"}}, 8},
        {"lines timed by ear a little off", {{0.1, 1.7, "W0 W1 W2 W3"}, {2.3, 3.6, "W4 W5 W6 W7"}},
         1.0, {{0.1, 1.7, "W0 W1 W2 W3"}, {2.3, 3.6, "W4 W5 W6 W7"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoverageFill filled = fill_uncovered_words(c.refined, all, first_pass, c.slack);
        EXPECT_EQ(filled.lines, c.out);
        EXPECT_EQ(filled.filled_words, c.filled);
    }
}

}  // namespace
}  // namespace tarnwick::commands::ai_subtitles
