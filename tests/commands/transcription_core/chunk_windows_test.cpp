/*
 * Checks how a recording is divided into chunk windows and how one window is cut out with ffmpeg.
 * A table feeds candidate cut points, a target length and an overlap to
 * compute_smart_chunk_windows and compares whole window lists; a second test reads the log, which
 * tells what kind of cut was made. The extraction tests run a fake ffmpeg, so they check the
 * recorded arguments, the output name and the guard holding the temporary file, not the audio. The
 * fake has to be set up before extract_chunk is called, or the call ends with the not-found
 * message.
 */
#include "commands/transcription_core/chunk_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/ffmpeg_tools.h"
#include "platform/run_temp_dir.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using testing::FakeRule;

namespace fs = std::filesystem;
using Windows = std::vector<ChunkWindow>;

// Each ideal cut is the previous actual cut plus the target, and candidates are sought 30 s to
// each side of it, then 60 s. Within one search a silence beats a quiet stretch, which beats a
// quietest window. Overlap and moved starts change only where a window begins: with an overlap of
// 10 the second window runs from 290 to 600, not to 590.
TEST(ChunkWindows, PlacementCases) {
    struct Case {
        std::string name;
        double duration;
        // A row that names no kind describes a silence. The cut falls in the middle of a
        // candidate, so {310.0, 312.0} cuts at 311.
        std::vector<SplitCandidate> candidates;
        std::uint32_t overlap;
        Windows expected;
        // Last and with a default, so that rows can leave it out; a member inserted before it
        // would shift the positional values of the rows.
        std::uint32_t target = 300;
    };
    // The remainder is judged at the ideal cut, before a candidate is chosen, and must reach 90 s
    // for a target of 300. At 385 s only 85 would remain, so nothing is cut; at 400 s there are
    // 100, and the cut then moves to 329.5 and leaves 70.5. In the 700 s row 311 is nearer to 300
    // than 280.5 is, and the next ideal, 611, would leave 89, so the second window runs to the
    // end.
    const std::vector<Case> cases = {
        {"fits one chunk", 300.0, {}, 0, {{0, 0.0, 300.0}}},
        {"short remainder absorbed", 385.0, {}, 0, {{0, 0.0, 385.0}}},
        {"ideal cuts",
         1000.0,
         {},
         0,
         {{0, 0.0, 300.0}, {1, 300.0, 600.0}, {2, 600.0, 900.0}, {3, 900.0, 1000.0}}},
        {"remainder of exactly 0.3 L stays a window",
         1290.0,
         {},
         0,
         {{0, 0.0, 300.0},
          {1, 300.0, 600.0},
          {2, 600.0, 900.0},
          {3, 900.0, 1200.0},
          {4, 1200.0, 1290.0}}},
        {"remainder just below 0.3 L joins the last",
         1289.0,
         {},
         0,
         {{0, 0.0, 300.0}, {1, 300.0, 600.0}, {2, 600.0, 900.0}, {3, 900.0, 1289.0}}},
        {"nearest candidate wins, next ideal counts from the actual cut",
         700.0,
         {{280.0, 281.0}, {310.0, 312.0}},
         0,
         {{0, 0.0, 311.0}, {1, 311.0, 700.0}}},
        {"a silence beats quiet stretches, however near or long they are",
         650.0,
         {{280.0, 281.0},
          {299.0, 301.0, CandidateKind::QuietStretch},
          {320.0, 324.0, CandidateKind::QuietStretch}},
         0,
         {{0, 0.0, 280.5}, {1, 280.5, 650.0}}},
        {"without a silence the longest quiet stretch wins, the nearer of two equal",
         650.0,
         {{299.0, 299.3, CandidateKind::QuietStretch},
          {281.0, 282.0, CandidateKind::QuietStretch},
          {319.5, 320.5, CandidateKind::QuietStretch}},
         0,
         {{0, 0.0, 281.5}, {1, 281.5, 650.0}}},
        {"with nothing quiet enough the quietest window wins, the nearer of two equal",
         650.0,
         {{270.0, 270.5, CandidateKind::QuietestWindow, -31.0},
          {291.0, 291.5, CandidateKind::QuietestWindow, -38.0},
          {310.0, 310.5, CandidateKind::QuietestWindow, -38.0},
          {340.0, 340.5, CandidateKind::QuietestWindow, -60.0}},  // outside the search
         0,
         {{0, 0.0, 291.25}, {1, 291.25, 650.0}}},
        {"a quiet stretch beats a quieter window; no start moves onto a window",
         650.0,
         {{301.0, 301.5, CandidateKind::QuietestWindow, -70.0},
          {302.0, 302.5, CandidateKind::QuietestWindow, -50.0},
          {305.0, 305.5, CandidateKind::QuietStretch}},
         0,
         {{0, 0.0, 305.25}, {1, 305.25, 650.0}}},
        {"equal distance: the earlier candidate",
         1000.0,
         {{295.0, 297.0}, {303.0, 305.0}},
         0,
         {{0, 0.0, 296.0}, {1, 296.0, 596.0}, {2, 596.0, 896.0}, {3, 896.0, 1000.0}}},
        {"a start moves back onto a candidate wholly in the 5 s before the cut",
         1000.0,
         {{296.0, 297.0}, {299.0, 301.0}},
         0,
         {{0, 0.0, 300.0}, {1, 296.5, 600.0}, {2, 600.0, 900.0}, {3, 900.0, 1000.0}}},
        {"overlap",
         1000.0,
         {},
         10,
         {{0, 0.0, 300.0}, {1, 290.0, 600.0}, {2, 590.0, 900.0}, {3, 890.0, 1000.0}}},
        {"overlap at least the rest", 1000.0, {}, 700, {{0, 0.0, 1000.0}}},
        {"a candidate straddling a search bound is never chosen",
         1000.0,
         {{235.0, 245.0}, {355.0, 365.0}},
         0,
         {{0, 0.0, 300.0}, {1, 300.0, 600.0}, {2, 600.0, 900.0}, {3, 900.0, 1000.0}}},
        {"with no pause within 30 s the search widens to 60 s before it cuts blind",
         1000.0,
         {{298.0, 298.5, CandidateKind::QuietestWindow, -40.0},
          {338.0, 339.0},
          {630.0, 630.5, CandidateKind::QuietestWindow, -40.0},
          {700.0, 701.0}},  // beyond 60 s of 638.5: the quietest moment near it
         0,
         {{0, 0.0, 338.5}, {1, 338.5, 630.25}, {2, 630.25, 1000.0}}},
        // The pause at 152.5 s lies 52.5 s after the first ideal cut, but past one and a half
        // targets; the second search reaches back to it.
        {"the widened search keeps a window under one and a half targets",
         300.0,
         {{152.0, 153.0}},
         0,
         {{0, 0.0, 100.0}, {1, 100.0, 152.5}, {2, 152.5, 252.5}, {3, 252.5, 300.0}},
         100},
        {"a late cut leaves a short last window",
         400.0,
         {{329.0, 330.0}},
         0,
         {{0, 0.0, 329.5}, {1, 329.5, 400.0}}},
        // With a short target the search would reach back to (70, 72), but a cut lies at
        // least half a target after the previous one (56 + 20).
        {"a cut never comes within half a target of the previous one",
         200.0,
         {{55.0, 57.0}, {70.0, 72.0}},
         0,
         {{0, 0.0, 56.0}, {1, 56.0, 96.0}, {2, 96.0, 136.0}, {3, 136.0, 176.0}, {4, 176.0, 200.0}},
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine::TranscriptionConfig config;
        config.overlap_seconds = c.overlap;
        config.target_chunk_seconds = c.target;
        // The expected seconds are all multiples of a quarter, which a double holds exactly, so no
        // tolerance is needed.
        EXPECT_EQ(compute_smart_chunk_windows(c.candidates, config, c.duration), c.expected);
    }
}

TEST(ChunkWindows, LogsEachCut) {
    engine::TranscriptionConfig config;
    testing::LogCapture logs("trace");
    // The middle of the candidate, 600.3, becomes the second cut and 900.3 the third; the 99.7 s
    // left are enough for a fourth window. Messages count chunks from one while window indexes
    // start at zero, and the last window has no split line because it ends with the audio.
    compute_smart_chunk_windows({{599.0, 601.6}}, config, 1000.0);
    const std::vector<std::string> expected = {
        "INFO [Sub:Chunk] Chunk 1 split at 300.0s (no silence found near 300.0s)",
        "DEBUG [Sub:Chunk] Chunk 2 split at 600.3s (silence point, ideal was 600.0s)",
        "INFO [Sub:Chunk] Chunk 3 split at 900.3s (no silence found near 900.3s)",
        "DEBUG [Sub:Chunk] Created 4 chunks for 1000.0s audio"};
    EXPECT_EQ(logs.lines(), expected);

    logs.clear();
    // A quietest window still counts as a blind cut, so the message names the whole widened range,
    // 60 s to each side of 600.
    compute_smart_chunk_windows({{590.0, 590.6, CandidateKind::QuietestWindow, -40.0}}, config,
                                1000.0);
    EXPECT_TRUE(
        logs.has_message("[Sub:Chunk] Chunk 2 split at 590.3s (blind cut: no pause found "
                         "between 540.0s and 660.0s, cut at the quietest moment near "
                         "600.0s)"))
        << ::testing::PrintToString(logs.lines());

    logs.clear();
    // Audio that fits the target logs nothing. 385 s exceeds it, so the summary line appears
    // although the remainder is absorbed into one chunk.
    compute_smart_chunk_windows({}, config, 300.0);
    EXPECT_TRUE(logs.lines().empty());
    compute_smart_chunk_windows({}, config, 385.0);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"DEBUG [Sub:Chunk] Created 1 chunks for 385.0s audio"});
}

TEST(ChunkWindows, DurationsWithoutAnEnd) {
    engine::TranscriptionConfig config;
    EXPECT_TRUE(compute_smart_chunk_windows({}, config, std::nan("")).empty());
    EXPECT_TRUE(
        compute_smart_chunk_windows({}, config, std::numeric_limits<double>::infinity()).empty());
    // A target of zero is treated as one second rather than looping for ever.
    config.target_chunk_seconds = 0;
    EXPECT_EQ(compute_smart_chunk_windows({}, config, 3.0).size(), 3u);
}

class ChunkExtraction : public ::testing::Test {
  protected:
    testing::FakeMediaPrograms programs_;
};

TEST_F(ChunkExtraction, CutsTheWindowByEncodingItAgain) {
    programs_.fake("ffmpeg");
    TempFileGuard guard;
    // Plain rounding of -0.0004 to three decimals would print -0.000; the argument has to read
    // 0.000.
    Result<fs::path> chunk = extract_chunk("/tmp/tarnwick_transcribe_x_converted.mp3",
                                           ChunkWindow{2, -0.0004, 600.0}, guard);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    EXPECT_EQ(chunk->parent_path(), platform::run_temp_dir());
    const std::string name = chunk->filename().string();
    EXPECT_TRUE(name.starts_with("tarnwick_transcribe_chunk_2_")) << name;
    EXPECT_TRUE(name.ends_with(".mp3")) << name;
    EXPECT_EQ(name.size(), std::string("tarnwick_transcribe_chunk_2_").size() + 36 + 4);
    EXPECT_EQ(guard.paths(), std::vector<fs::path>{*chunk});

    // Both -ss and -to stand before -i, which makes them positions in the input, so -to takes the
    // window's end and not its length. The single outer entry also proves that ffmpeg ran once.
    const std::vector<std::vector<std::string>> expected = {
        {"-y",
         "-nostdin",
         "-hide_banner",
         "-loglevel",
         "error",
         "-ss",
         "0.000",
         "-to",
         "600.000",
         "-i",
         "/tmp/tarnwick_transcribe_x_converted.mp3",
         "-map",
         "0:a:0",
         "-ar",
         "16000",
         "-ac",
         "1",
         "-c:a",
         "libmp3lame",
         "-b:a",
         "64k",
         chunk->string()}};
    EXPECT_EQ(programs_.calls("ffmpeg"), expected);

    // A path without an extension falls back to m4a and aac. In the recorded call index 6 is the
    // start, 8 the end and 18 the codec.
    Result<fs::path> bare = extract_chunk("/tmp/audio", ChunkWindow{0, 12.25, 300.2576}, guard);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->extension(), ".m4a");
    EXPECT_EQ(programs_.calls("ffmpeg")[1][6], "12.250");
    EXPECT_EQ(programs_.calls("ffmpeg")[1][8], "300.258");
    EXPECT_EQ(programs_.calls("ffmpeg")[1][18], "aac");
}

TEST_F(ChunkExtraction, AFailedCutIsReportedAndItsFileStillHeld) {
    TempFileGuard guard;
    // No fake exists yet, so the call fails before any path reaches the guard.
    EXPECT_EQ(extract_chunk("/tmp/a.mp3", ChunkWindow{1, 0.0, 1.0}, guard).error().message,
              engine::kFfmpegNotFound);
    EXPECT_TRUE(guard.paths().empty());

    programs_.fake("ffmpeg", {FakeRule::says("", "", 1)});  // leaves a partial file
    EXPECT_EQ(extract_chunk("/tmp/a.mp3", ChunkWindow{3, 0.0, 1.0}, guard).error().message,
              "ffmpeg chunk 3 split failed");
    ASSERT_EQ(guard.paths().size(), 1u);
    // The guard must hold the path even when ffmpeg fails, or nothing would delete the partial
    // file. This is a copy, so it can still be checked after remove_all.
    const fs::path partial = guard.paths()[0];
    EXPECT_TRUE(fs::exists(partial));
    guard.remove_all();
    EXPECT_FALSE(fs::exists(partial));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
