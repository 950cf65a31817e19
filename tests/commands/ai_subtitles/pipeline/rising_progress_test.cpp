// One run's progress as the page sees it: tracks side by side and stages after them never
// move the bar back.

#include "commands/ai_subtitles/pipeline/rising_progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "commands/transcription_core/recording_reporter.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using transcription_core::RecordingReporter;

// Keeps a report without a progress value as an empty optional, so the list has one entry per
// report and its indexes match those of reports().
std::vector<std::optional<float>> progress_of(const RecordingReporter& recorded) {
    std::vector<std::optional<float>> out;
    for (const auto& r : recorded.reports())
        out.push_back(r.progress);
    return out;
}

TEST(RisingProgress, TheTranscribingSpanFitsBeforeTheAnalysisAndNothingFalls) {
    RecordingReporter recorded;
    RisingProgressReporter rising(recorded);
    // Reports sent through this one pass the rising reporter too before they are recorded, so both
    // tracks share one bar.
    TranscribingProgressReporter transcribing(rising);
    // The run's own order: transcription and uploads interleaved, then the later stages.
    transcribing.report_phase("transcribing", "Transcribing speech...", 0.2f, {}, {}, {});
    rising.report_phase("uploading", "Uploading to Google (1/2)", 0.3f, {}, 1, 2);
    // The transcribing track's 0.2 to 0.9 is squeezed into 0.2 to 0.5: 0.55 lies halfway and must
    // arrive as 0.35, and the 0.9 below must arrive as 0.5, where the analysis begins.
    transcribing.report_phase("transcribing", "Transcribing (1/2)", 0.55f, {}, 1, 2);
    rising.report_phase("uploading", "Uploaded 2 audio chunks", 0.35f, {}, 2, 2);
    transcribing.report_phase("transcribing", "Transcribing (2/2)", 0.9f, {}, 2, 2);
    rising.report_phase("analyzing", "Analyzing terminology and speakers...", 0.5f, {}, {}, {});
    // A report without a value stays without one and leaves the bar where it was.
    rising.report_phase("refining", "note", std::nullopt, {}, {}, {});
    rising.report_phase("refining", "Starting parallel subtitle refinement...", 0.7f, {}, {}, {});
    rising.report_phase("saving", "Saving subtitle files...", 0.9f, {}, {}, {});

    const std::vector<std::optional<float>> seen = progress_of(recorded);
    // The seventh entry only fills the place of the report without a value; the loop skips it.
    const std::vector<float> expected = {0.2f, 0.3f, 0.35f, 0.35f, 0.5f, 0.5f, 0.5f, 0.7f, 0.9f};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i == 6) {
            EXPECT_FALSE(seen[i].has_value());
            continue;
        }
        ASSERT_TRUE(seen[i].has_value()) << i;
        // The squeezed values come out of float arithmetic, hence a tolerance instead of equality.
        EXPECT_NEAR(*seen[i], expected[i], 1e-6) << i;
    }
    // Only the progress is rescaled; the message passes through unchanged.
    EXPECT_EQ(recorded.reports()[4].message, "Transcribing (2/2)");
}

}  // namespace
}  // namespace tarnwick::commands::ai_subtitles
