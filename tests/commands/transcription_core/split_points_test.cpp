#include "commands/transcription_core/split_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "commands/transcription_core/ffmpeg_tools.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using testing::FakeRule;

using Ranges = std::vector<SplitCandidate>;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The tail of a real ffmpeg 5.1 silencedetect report (20 s tone, silent from 5 to 6 and from
// 12 to 13.5 s): the first start arrives glued after two carriage-return status lines.
const std::string kSilenceReport =
    "Output #0, null, to 'pipe:':\n"
    "  Metadata:\n"
    "    encoder         : Lavf59.27.100\n"
    "  Stream #0:0: Audio: pcm_s16le, 16000 Hz, mono, s16, 256 kb/s\n"
    "size=N/A time=00:00:00.12 bitrate=N/A speed=1.28e+05x    \rsize=N/A time=00:00:00.25 "
    "bitrate=N/A speed=0.509x    \r[silencedetect @ 0x564464cbcf00] silence_start: 5\n"
    "[silencedetect @ 0x564464cbcf00] silence_end: 6.00006 | silence_duration: 1.00006\n"
    "[silencedetect @ 0x564464cbcf00] silence_start: 12\n"
    "[silencedetect @ 0x564464cbcf00] silence_end: 13.5001 | silence_duration: 1.50006\n"
    "size=N/A time=00:00:20.00 bitrate=N/A speed=  98x    \n"
    "video:0kB audio:625kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: "
    "unknown\n";

// A real astats report around the start of the same file's first silence.
const std::string kEnergyReport =
    "size=N/A time=00:00:00.12 bitrate=N/A speed=N/A    \r[Parsed_ametadata_1 @ 0x56171e2de800] "
    "frame:38   pts:77824   pts_time:4.864\n"
    "[Parsed_ametadata_1 @ 0x56171e2de800] lavfi.astats.Overall.RMS_level=-9.022169\n"
    "[Parsed_ametadata_1 @ 0x56171e2de800] frame:39   pts:79872   pts_time:4.992\n"
    "[Parsed_ametadata_1 @ 0x56171e2de800] lavfi.astats.Overall.RMS_level=-21.095537\n"
    "[Parsed_ametadata_1 @ 0x56171e2de800] frame:40   pts:81920   pts_time:5.12\n"
    "[Parsed_ametadata_1 @ 0x56171e2de800] lavfi.astats.Overall.RMS_level=-inf\r\n";

// Feeds a report the way the child-process layer delivers it while ffmpeg runs: a line ends
// at LF, CR or CRLF.
template <typename Reader>
void feed_as_streamed(Reader& reader, std::string_view text) {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            reader.feed_line(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        reader.feed_line(line);
}

TEST(SilenceReport, RealReportGivesItsRangesWhetherStreamedOrWhole) {
    SilenceReportReader whole;
    whole.feed_text(kSilenceReport);
    const Ranges expected = {{5.0, 6.00006}, {12.0, 13.5001}};
    EXPECT_EQ(whole.ranges(), expected);
    EXPECT_EQ(whole.start_lines(), 2u);
    EXPECT_EQ(whole.end_lines(), 2u);
    EXPECT_EQ(whole.stats().lines, 10u);

    SilenceReportReader streamed;
    feed_as_streamed(streamed, kSilenceReport);
    EXPECT_EQ(streamed.ranges(), expected);
}

TEST(SilenceReport, PairingRules) {
    struct Case {
        std::string name;
        std::string report;
        Ranges expected;
    };
    const std::vector<Case> cases = {
        {"an end before any start is dropped",
         "silence_end: 1.0\nsilence_start: 2\nsilence_end: 3\n",
         {{2.0, 3.0}}},
        {"of several starts the last counts",
         "silence_start: 5.0\nsilence_start: 6.0\nsilence_end: 7.0\n",
         {{6.0, 7.0}}},
        {"an unreadable start keeps the earlier one",
         "silence_start: 5.0\nsilence_start: abc\nsilence_end: 7.0\n",
         {{5.0, 7.0}}},
        {"an unreadable end changes nothing",
         "silence_start: 5\nsilence_end: x | y\nsilence_end: 8\n",
         {{5.0, 8.0}}},
        {"the end is cut before the bar",
         "silence_start:1\nsilence_end:   7.25| silence_duration: 6\n",
         {{1.0, 7.25}}},
        {"a start takes only its number prefix",
         "silence_start: -0.0125s extra\nsilence_end: 1\n",
         {{-0.0125, 1.0}}},
        {"a start line is not read for an end",
         "silence_start: 1 silence_end: 2\nsilence_end: 3\n",
         {{1.0, 3.0}}},
        {"a trailing start adds nothing",
         "silence_start: 1\nsilence_end: 2\nsilence_start: 9\n",
         {{1.0, 2.0}}},
        {"an end of infinity is read", "silence_start: 1\nsilence_end: inf\n", {{1.0, kInf}}},
        {"unicode blanks are trimmed",
         "silence_start:\u3000 4\nsilence_end: 5\u00a0| d\n",
         {{4.0, 5.0}}},
        {"invalid bytes are only text",
         "\xff silence_start: 4\xff\nsilence_end: 5\n",
         {{4.0, 5.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilenceReportReader reader;
        reader.feed_text(c.report);
        EXPECT_EQ(reader.ranges(), c.expected);
    }
}

TEST(EnergyReport, ReadsTimesAndLevelsIncludingDigitalSilence) {
    EnergyReportReader whole;
    whole.feed_text(kEnergyReport);
    const std::vector<EnergySample> expected = {
        {4.864, -9.022169}, {4.992, -21.095537}, {5.12, -kInf}};
    EXPECT_EQ(whole.samples(), expected);
    EXPECT_EQ(whole.pts_lines(), 3u);
    EXPECT_EQ(whole.rms_lines(), 3u);

    EnergyReportReader streamed;
    feed_as_streamed(streamed, kEnergyReport);
    EXPECT_EQ(streamed.samples(), expected);

    // A level without a pending time is dropped; a new time replaces an unused one.
    EnergyReportReader odd;
    odd.feed_text("RMS_level=-3\npts_time:1\npts_time:2\nRMS_level=-4\nRMS_level=-5\n");
    EXPECT_EQ(odd.samples(), (std::vector<EnergySample>{{2.0, -4.0}}));
}

// `n` samples 0.1 s apart at -20 dB, with the given frames lowered to `level`.
std::vector<EnergySample> flat(std::size_t n, std::vector<std::size_t> low = {},
                               double level = -40.0) {
    std::vector<EnergySample> s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back({static_cast<double>(i) / 10.0, -20.0});
    for (std::size_t i : low)
        s[i].rms_db = level;
    return s;
}

// Dip ends are sums such as 10.7 + 0.1, which need not equal the literal 10.8.
void expect_near(const Ranges& actual, const Ranges& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].start, expected[i].start, 1e-9) << i;
        EXPECT_NEAR(actual[i].end, expected[i].end, 1e-9) << i;
    }
}

// Frames of 0.1 s: speech at -20 dB over a hum at -45 dB, with pauses at the hum's level.
std::vector<EnergySample> hum_and_speech(std::size_t n,
                                         std::vector<std::pair<std::size_t, std::size_t>> pauses,
                                         double pause_level = -45.0) {
    std::vector<EnergySample> s = flat(n);
    for (auto [from, to] : pauses) {
        for (std::size_t i = from; i < to; ++i)
            s[i].rms_db = pause_level;
    }
    return s;
}

TEST(QuietStretches, ArePausesAtTheNoiseFloorLongEnoughToCutIn) {
    // A fifth of the frames are pauses: the floor is the hum's level.
    std::vector<EnergySample> s = hum_and_speech(200, {{20, 40}, {60, 61}, {100, 103}, {150, 170}});
    EXPECT_DOUBLE_EQ(noise_floor_db(s), -45.0);
    // The 0.1 s stretch is too short; the 0.3 s one counts.
    expect_near(find_quiet_stretches(s), {{2.0, 4.0}, {10.0, 10.3}, {15.0, 17.0}});
    EXPECT_EQ(find_quiet_stretches(s)[0].kind, CandidateKind::QuietStretch);

    // A closure inside speech dips 15 dB below its neighbours but stays far above the floor.
    s[80].rms_db = s[81].rms_db = s[82].rms_db = -35.0;
    expect_near(find_quiet_stretches(s), {{2.0, 4.0}, {10.0, 10.3}, {15.0, 17.0}});
    // Up to 6 dB above the floor is still the floor: a hum that wavers.
    s[30].rms_db = -39.5;
    EXPECT_EQ(find_quiet_stretches(s).size(), 3u);
    s[30].rms_db = -38.0;
    expect_near(find_quiet_stretches(s), {{2.0, 3.0}, {3.1, 4.0}, {10.0, 10.3}, {15.0, 17.0}});

    // Pauses in a twentieth of the frames: the floor is the speech's, but a pause still lies
    // far below the median level.
    s = hum_and_speech(200, {{20, 30}}, -35.0);
    EXPECT_DOUBLE_EQ(noise_floor_db(s), -20.0);
    expect_near(find_quiet_stretches(s), {{2.0, 3.0}});

    // Fewer than 100 frames: nothing is searched.
    EXPECT_TRUE(find_quiet_stretches(hum_and_speech(99, {{10, 40}})).empty());
    // A stretch that runs to the end lasts its last frame too.
    expect_near(find_quiet_stretches(hum_and_speech(100, {{0, 20}, {97, 100}})),
                {{0.0, 2.0}, {9.7, 10.0}});
}

TEST(QuietStretches, DigitalSilenceIsTheLowestLevel) {
    std::vector<EnergySample> s = hum_and_speech(200, {{20, 45}}, -kInf);
    EXPECT_EQ(noise_floor_db(s), -kInf);
    expect_near(find_quiet_stretches(s), {{2.0, 4.5}});
    s[100].rms_db = std::nan("");  // an unreadable level is never quiet
    EXPECT_EQ(find_quiet_stretches(s).size(), 1u);
    EXPECT_EQ(noise_floor_db({}), -kInf);
}

TEST(SplitCoverage, ScoresEachIdealCut) {
    struct Case {
        std::string name;
        Ranges candidates;
        double duration, target, overlap;
        double expected;
    };
    const std::vector<Case> cases = {
        {"fits one chunk", {}, 300.0, 300.0, 0.0, 1.0},
        {"one cut short of two", {}, 301.0, 300.0, 0.0, 0.0},
        {"no candidates", {}, 1000.0, 300.0, 0.0, 0.0},
        {"one silence just before the first cut", {{289.0, 291.0}}, 1000.0, 300.0, 0.0, 2.0 / 6.0},
        {"a midpoint after the cut scores once", {{305.0, 307.0}}, 1000.0, 300.0, 0.0, 1.0 / 6.0},
        {"exactly the window away scores nothing", {{329.0, 331.0}}, 1000.0, 300.0, 0.0, 0.0},
        {"overlap widens the second test", {{250.0, 250.0}}, 700.0, 300.0, 30.0, 1.0 / 4.0},
        {"every cut covered",
         {{280.0, 290.0}, {590.0, 598.0}, {880.0, 899.0}},
         1000.0,
         300.0,
         0.0,
         1.0},
        {"not a number", {}, std::nan(""), 300.0, 0.0, 1.0},
        {"endless", {{1.0, 2.0}}, kInf, 300.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(
            evaluate_split_coverage(c.candidates, c.duration, c.target, c.overlap, 30.0),
            c.expected);
    }
}

TEST(JoinCandidates, SortsStablyThenJoinsSilencesWithinHalfASecond) {
    EXPECT_EQ(join_candidates({{12.0, 13.0}, {13.5, 13.6}}, 0.5), (Ranges{{12.0, 13.6}}));
    EXPECT_EQ(join_candidates({{12.0, 13.0}, {13.6, 13.7}}, 0.5),
              (Ranges{{12.0, 13.0}, {13.6, 13.7}}));
    EXPECT_EQ(join_candidates({{20.0, 21.0}, {1.0, 9.0}, {2.0, 3.0}}, 0.5),
              (Ranges{{1.0, 9.0}, {20.0, 21.0}}));
    // An undefined end loses to a defined one.
    const Ranges joined = join_candidates({{1.0, 2.0}, {1.2, std::nan("")}}, 0.5);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].end, 2.0);
    // Quiet stretches stay apart from each other and from silences.
    const SplitCandidate quiet{13.3, 13.6, CandidateKind::QuietStretch};
    const SplitCandidate quieter{13.8, 14.2, CandidateKind::QuietStretch};
    EXPECT_EQ(join_candidates({quieter, {12.0, 13.0}, quiet}, 0.5),
              (Ranges{{12.0, 13.0}, quiet, quieter}));
}

// ffmpeg stand-ins that answer the silence and the energy pass with canned reports.
class SplitCandidatesWithFakeFfmpeg : public ::testing::Test {
  protected:
    void answer(const std::string& silence_report, const std::string& energy_report) {
        programs_.fake("ffmpeg", {FakeRule::says("silencedetect", silence_report),
                                  FakeRule::says("astats", energy_report)});
    }
    // An energy report of 300 frames of 0.1 s with a 0.4 s pause at the floor from `pause_at`
    // seconds (the floor is the level of a tenth of the frames: the pause and the hum).
    static std::string energy_report(double pause_at) {
        std::string out;
        for (int i = 0; i < 300; ++i) {
            const double t = i * 0.1;
            const bool pause = t > pause_at - 1e-9 && t < pause_at + 0.4 - 1e-9;
            out += "[Parsed_ametadata_1 @ 0x1] frame:" + std::to_string(i) +
                   " pts:0 pts_time:" + plain_number(t) + "\n";
            out += std::string("[Parsed_ametadata_1 @ 0x1] lavfi.astats.Overall.RMS_level=") +
                   (pause || i % 10 == 0 ? "-50" : "-20") + "\n";
        }
        return out;
    }

    testing::FakeMediaPrograms programs_;
    TranscriptionConfig config_;
};

TEST_F(SplitCandidatesWithFakeFfmpeg, GoodCoverageReturnsTheSilencesAsReported) {
    answer("silence_start: 11\nsilence_end: 12\nsilence_start: 4\nsilence_end: 5\n", "");
    config_.target_chunk_seconds = 10;
    testing::LogCapture logs("trace");
    const Ranges found = get_split_candidates("/tmp/a.mp3", 15.0, config_);
    EXPECT_EQ(found, (Ranges{{11.0, 12.0}, {4.0, 5.0}}));  // neither sorted nor joined
    const std::vector<std::vector<std::string>> expected = {
        {"-i", "/tmp/a.mp3", "-af", "silencedetect=n=-35dB:d=0.3", "-f", "null", "-"}};
    EXPECT_EQ(programs_.calls("ffmpeg"), expected);
    EXPECT_TRUE(
        logs.has_message("[Sub:VAD] Detecting silence (threshold: -35dB, min_duration: 0.3s)"));
    EXPECT_TRUE(logs.has_message("[Sub:VAD] Found 2 silence_start, 2 silence_end in stderr"));
    EXPECT_TRUE(logs.has_message("[Sub:VAD] Detected 2 silence ranges"));
    EXPECT_TRUE(logs.has_message("[Sub:VAD] Silence detection complete"));
    EXPECT_FALSE(logs.any_line_contains("Low coverage"));
}

TEST_F(SplitCandidatesWithFakeFfmpeg, LowCoverageAddsQuietStretchesSorted) {
    answer("silence_start: 20\nsilence_end: 21\n", energy_report(21.3));
    config_.target_chunk_seconds = 10;
    testing::LogCapture logs("trace");
    // Ideal cuts every 10 s up to 90: the silence's midpoint 20.5 is within 30 s of five of
    // them and just before three, 8 of 18 points.
    const Ranges found = get_split_candidates("/tmp/a.mp3", 100.0, config_);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (SplitCandidate{20.0, 21.0}));
    EXPECT_NEAR(found[1].start, 21.3, 1e-9);
    EXPECT_NEAR(found[1].end, 21.7, 1e-9);
    EXPECT_EQ(found[1].kind, CandidateKind::QuietStretch);
    const std::vector<std::string> energy_args = {
        "-i",  "/tmp/a.mp3",
        "-af", "astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level",
        "-f",  "null",
        "-"};
    ASSERT_EQ(programs_.calls("ffmpeg").size(), 2u);
    EXPECT_EQ(programs_.calls("ffmpeg")[1], energy_args);
    EXPECT_TRUE(logs.has_message("[Sub:VAD] Low coverage (44.4%), running energy dip detection"));
    EXPECT_TRUE(
        logs.has_message("[Sub:Energy] Detecting quiet stretches (within 6dB of the noise floor)"));
    EXPECT_TRUE(logs.has_message("[Sub:Energy] Parsed 300 energy samples"));
    EXPECT_TRUE(logs.has_message("[Sub:Energy] Found 1 quiet stretches (noise floor -50.0dB)"));
    EXPECT_TRUE(
        logs.has_message("[Sub:VAD] After energy dip fallback: 2 candidates, coverage 44.4%"));
}

TEST_F(SplitCandidatesWithFakeFfmpeg, FailedPassesAreLoggedAndAddNothing) {
    // ffmpeg missing: one warning for a short file, two when the energy pass runs too.
    testing::LogCapture logs;
    EXPECT_TRUE(get_split_candidates("/tmp/a.mp3", 200.0, config_).empty());
    EXPECT_TRUE(logs.has_message(std::string("[Sub:VAD] Silence detection failed: ") +
                                 std::string(kFfmpegNotFound)));
    EXPECT_FALSE(logs.any_line_contains("[Sub:Energy] Energy detection failed"));
    logs.clear();
    EXPECT_TRUE(get_split_candidates("/tmp/a.mp3", 1000.0, config_).empty());
    EXPECT_TRUE(logs.has_message(std::string("[Sub:Energy] Energy detection failed: ") +
                                 std::string(kFfmpegNotFound)));
    EXPECT_TRUE(logs.has_message("[Sub:VAD] Silence detection complete"));

    // ffmpeg runs but fails (a missing input): no ranges, and no warning.
    programs_.fake("ffmpeg", {FakeRule::says("", "/tmp/a.mp3: No such file or directory\n", 1)});
    logs.clear();
    EXPECT_TRUE(get_split_candidates("/tmp/a.mp3", 1000.0, config_).empty());
    EXPECT_FALSE(logs.any_line_contains("failed"));
    EXPECT_TRUE(
        logs.has_message("[Sub:VAD] After energy dip fallback: 0 candidates, coverage 0.0%"));
}

TEST(SilenceFilter, ShortestNumbers) {
    EXPECT_EQ(silencedetect_filter(-35.0f, 0.3f), "silencedetect=n=-35dB:d=0.3");
    EXPECT_EQ(silencedetect_filter(-42.5f, 1.0f), "silencedetect=n=-42.5dB:d=1");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
