#include "commands/transcription_core/split_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ffmpeg_tools.h"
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

    // Pauses in a twentieth of the frames: a tenth of the frames lie at the speech's level,
    // but the floor is the quietest pause around.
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

// 0.1 s frames of `seconds`: speech at `speech` dB with a 0.6 s pause at `pause` dB every
// 4 s (from 3.0 s), the levels after `from` seconds replaced by the second pair.
std::vector<EnergySample> talk(double seconds, double speech, double pause, double from = 1e9,
                               double later_speech = 0.0, double later_pause = 0.0) {
    std::vector<EnergySample> s;
    for (int i = 0; i < static_cast<int>(seconds * 10.0); ++i) {
        const double t = i / 10.0;
        const bool in_pause = std::fmod(t, 4.0) >= 3.0 - 1e-9 && std::fmod(t, 4.0) < 3.6 - 1e-9;
        const bool later = t >= from;
        s.push_back(
            {t, in_pause ? (later ? later_pause : pause) : (later ? later_speech : speech)});
    }
    return s;
}

// The pause starts every quiet stretch lies in (-1 for one in speech).
std::vector<double> pause_starts(const Ranges& found) {
    std::vector<double> starts;
    for (const SplitCandidate& c : found) {
        const double in_cycle = std::fmod(c.start + 1e-9, 4.0);
        const bool in_pause = in_cycle >= 3.0 && c.end <= c.start - in_cycle + 3.6 + 1e-9;
        starts.push_back(in_pause ? c.start - in_cycle + 3.0 : -1.0);
    }
    return starts;
}

TEST(QuietStretches, FollowTheLevelsAroundThem) {
    struct Case {
        std::string name;
        std::vector<EnergySample> levels;
        // Pauses starting in [from, to) are left to the quietest windows.
        double unseen_from = 1e9, unseen_to = 1e9;
    };
    const std::vector<Case> cases = {
        // The hum lies within 10 dB of the speech: the whole file's median is no guide.
        {"a steady bed 8 dB below the speech", talk(120.0, -22.0, -30.0)},
        // A clean intro, then a hum: the file's floor is the intro's. Within 30 s of the
        // change the intro's pauses still set the floor.
        {"a bed that begins part-way", talk(240.0, -20.0, -80.0, 120.0, -18.0, -30.0), 120.0,
         150.0},
        // A talker 26 dB quieter after the first: its pauses still lie at the noise floor.
        {"a quieter second talker", talk(240.0, -20.0, -80.0, 120.0, -46.0, -80.0)},
        // Talk without a pause: its softest moment is no floor.
        {"no pause at all", talk(120.0, -20.0, -24.0), 0.0, 1e9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ranges found = find_quiet_stretches(c.levels);
        const std::vector<double> starts = pause_starts(found);
        // Every pause (from 3 s, every 4 s) found once, nothing in speech.
        std::vector<double> expected;
        for (double t = 3.0; t + 0.6 <= c.levels.back().time + 0.1; t += 4.0) {
            if (t < c.unseen_from || t >= c.unseen_to)
                expected.push_back(t);
        }
        ASSERT_EQ(starts.size(), expected.size());
        for (std::size_t i = 0; i < starts.size(); ++i)
            EXPECT_NEAR(starts[i], expected[i], 1e-6) << found[i].start;
    }
}

TEST(QuietestWindows, OneForEveryFiveSecondsAtItsQuietestMoment) {
    // Speech under music: nothing sinks to a floor, but the music dips in the pauses.
    std::vector<EnergySample> s = talk(20.0, -20.0, -26.0);
    const Ranges windows = quietest_windows(s);
    ASSERT_EQ(windows.size(), 4u);
    for (const SplitCandidate& w : windows) {
        EXPECT_EQ(w.kind, CandidateKind::QuietestWindow);
        EXPECT_NEAR(w.length(), 0.3, 1e-9);
        EXPECT_DOUBLE_EQ(w.level_db, -26.0);
    }
    EXPECT_NEAR(windows[0].start, 3.0, 1e-9);
    EXPECT_NEAR(windows[1].start, 7.0, 1e-9);
    // Digital silence is the quietest; an unreadable level never is.
    s[52].rms_db = s[53].rms_db = s[54].rms_db = -kInf;
    s[150].rms_db = s[151].rms_db = s[152].rms_db = std::nan("");
    const Ranges again = quietest_windows(s);
    EXPECT_NEAR(again[1].start, 5.2, 1e-9);
    EXPECT_DOUBLE_EQ(again[1].level_db, -120.0);
    EXPECT_NEAR(again[3].start, 15.3, 1e-9);
    EXPECT_TRUE(quietest_windows(talk(9.9, -20.0, -30.0)).empty());  // 99 frames
}

TEST(QuietSilences, AreJudgedOnTheLevelsAroundThem) {
    // Pauses at -80 dB; a loud talker at -20, a quiet one at -46 from 60 s.
    const std::vector<EnergySample> s = talk(120.0, -20.0, -80.0, 60.0, -46.0, -80.0);
    const Ranges silences = {{3.0, 3.6},       // a pause
                             {70.0, 70.9},     // inside the quiet talker's sentence
                             {119.0, 119.5},   // a pause at the end (from 119 s)
                             {500.0, 501.0}};  // where there are no levels: kept unjudged
    EXPECT_EQ(keep_quiet_silences(silences, s),
              (Ranges{{3.0, 3.6}, {119.0, 119.5}, {500.0, 501.0}}));
    // Without levels nothing is judged.
    EXPECT_EQ(keep_quiet_silences(silences, {}), silences);
}

// A silence is a pause by the speech nearest to it on both sides, not by the loudest talker
// within half a minute: a talker 26 dB under another has soft words 40 dB under the first.
TEST(QuietSilences, AreJudgedAgainstTheNearestSpeech) {
    // The loud talker until 60 s, then the quiet one, whose sentences hold a soft stretch
    // 15 dB under them (1.0 to 1.4 s into every 4 s); pauses at -80 dB.
    std::vector<EnergySample> s = talk(120.0, -20.0, -80.0, 60.0, -46.0, -80.0);
    for (EnergySample& e : s) {
        const double in_cycle = std::fmod(e.time + 1e-9, 4.0);
        if (e.time >= 60.0 && in_cycle >= 1.0 && in_cycle < 1.4)
            e.rms_db = -61.0;
    }
    struct Case {
        const char* name;
        SplitCandidate reported;
        std::optional<SplitCandidate> kept;
    };
    const Case cases[] = {
        {"a pause of the quiet talker", {63.0, 63.6}, SplitCandidate{63.0, 63.6}},
        {"his soft words", {65.0, 65.4}, std::nullopt},
        // silencedetect's fixed threshold took his whole sentence and both pauses around it
        // for one silence: its first pause is the part to cut in.
        {"his sentence with the pauses around it", {63.0, 67.6}, SplitCandidate{63.0, 63.6}},
        {"a pause too short once trimmed", {66.9, 67.1}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ranges kept = keep_quiet_silences({c.reported}, s);
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_NEAR(kept[0].start, c.kept->start, 1e-9);
            EXPECT_NEAR(kept[0].end, c.kept->end, 1e-9);
        }
    }

    // Room noise at -60 dB in the pauses, but a moment of digital silence sets the floor far
    // below it: 45 dB under the speech on both sides is still a pause.
    std::vector<EnergySample> room = talk(60.0, -15.0, -60.0);
    for (std::size_t i = 100; i < 104; ++i)
        room[i].rms_db = -kInf;
    EXPECT_EQ(keep_quiet_silences({{23.0, 23.6}}, room), (Ranges{{23.0, 23.6}}));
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

// An ffmpeg stand-in that answers the one pass with a canned silencedetect and energy report.
class SplitCandidatesWithFakeFfmpeg : public ::testing::Test {
  protected:
    void answer(const std::string& silence_report, const std::string& energy_report) {
        programs_.fake("ffmpeg", {FakeRule::says("silencedetect", silence_report + energy_report)});
    }
    struct Stretch {
        double from, to, level;
    };
    // 300 frames of 0.1 s of speech at -20 dB (every tenth frame a closure at -50) with the
    // given stretches at their levels.
    static std::string energy_report(const std::vector<Stretch>& stretches) {
        std::string out;
        for (int i = 0; i < 300; ++i) {
            const double t = i * 0.1;
            std::string level = i % 10 == 0 ? "-50" : "-20";
            for (const Stretch& st : stretches) {
                if (t > st.from - 1e-9 && t < st.to - 1e-9)
                    level = engine::plain_number(st.level);
            }
            out += "[Parsed_ametadata_1 @ 0x1] frame:" + std::to_string(i) +
                   " pts:0 pts_time:" + engine::plain_number(t) + "\n";
            out += "[Parsed_ametadata_1 @ 0x1] lavfi.astats.Overall.RMS_level=" + level + "\n";
        }
        return out;
    }
    static Ranges of_kind(const Ranges& found, CandidateKind kind) {
        Ranges out;
        for (const SplitCandidate& c : found) {
            if (c.kind == kind)
                out.push_back(c);
        }
        return out;
    }

    testing::FakeMediaPrograms programs_;
    engine::TranscriptionConfig config_;
};

TEST_F(SplitCandidatesWithFakeFfmpeg, GoodCoverageReturnsTheQuietSilencesAsReported) {
    answer("silence_start: 11\nsilence_end: 12\nsilence_start: 4\nsilence_end: 5\n",
           energy_report({{4.0, 5.0, -55.0}, {11.0, 12.0, -55.0}}));
    config_.target_chunk_seconds = 10;
    testing::LogCapture logs("trace");
    const Ranges found = get_split_candidates("/tmp/a.mp3", 15.0, config_);
    EXPECT_EQ(found, (Ranges{{11.0, 12.0}, {4.0, 5.0}}));  // neither sorted nor joined
    // One pass: the first audio stream on the media clock, both reports side by side.
    const std::vector<std::vector<std::string>> expected = {
        {"-nostdin", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i", "/tmp/a.mp3", "-map",
         "0:a:0", "-af",
         "aresample=async=1:first_pts=0,aresample=16000,aformat=channel_layouts=mono,"
         "silencedetect=n=-35dB:d=0.3,astats=metadata=1:reset=1:measure_perchannel=none:"
         "measure_overall=RMS_level,ametadata=print:key=lavfi.astats.Overall.RMS_level",
         "-f", "null", "-"}};
    EXPECT_EQ(programs_.calls("ffmpeg"), expected);
    EXPECT_TRUE(
        logs.has_message("[Sub:VAD] Silence detection complete (2 silences, 300 energy samples)"));
    EXPECT_FALSE(logs.any_line_contains("Low coverage"));
}

// silencedetect's fixed threshold marks a quiet talker's sentence as silence; on the local
// scale it lies far above the pauses around it, so no cut goes there.
TEST_F(SplitCandidatesWithFakeFfmpeg, ASilenceFarAboveTheLocalFloorIsNoCandidate) {
    answer("silence_start: 4\nsilence_end: 5\nsilence_start: 11\nsilence_end: 12\n",
           energy_report({{4.0, 5.0, -80.0}, {11.0, 12.0, -46.0}, {20.0, 20.5, -80.0}}));
    config_.target_chunk_seconds = 10;
    testing::LogCapture logs("trace");
    const Ranges found = get_split_candidates("/tmp/a.mp3", 15.0, config_);
    EXPECT_EQ(found, (Ranges{{4.0, 5.0}}));
    EXPECT_TRUE(logs.has_message(
        "[Sub:VAD] 1 of 2 silences lie well above the quiet level around them; not cut in"));
}

TEST_F(SplitCandidatesWithFakeFfmpeg, LowCoverageAddsQuietStretchesAndQuietestWindows) {
    answer("silence_start: 20\nsilence_end: 21\n",
           energy_report({{20.0, 21.0, -50.0}, {21.3, 21.7, -50.0}}));
    config_.target_chunk_seconds = 10;
    testing::LogCapture logs("trace");
    // Ideal cuts every 10 s up to 90: the silence's midpoint 20.5 is within 30 s of five of
    // them and just before three, 8 of 18 points.
    const Ranges found = get_split_candidates("/tmp/a.mp3", 100.0, config_);
    EXPECT_EQ(of_kind(found, CandidateKind::Silence), (Ranges{{20.0, 21.0}}));
    const Ranges quiet = of_kind(found, CandidateKind::QuietStretch);
    ASSERT_EQ(quiet.size(), 2u);
    EXPECT_NEAR(quiet[0].start, 20.0, 1e-9);
    EXPECT_NEAR(quiet[1].start, 21.3, 1e-9);
    EXPECT_NEAR(quiet[1].end, 21.7, 1e-9);
    // One quietest window for each 5 s; the one of 20..25 s lies in the pause.
    const Ranges quietest = of_kind(found, CandidateKind::QuietestWindow);
    ASSERT_EQ(quietest.size(), 6u);
    EXPECT_GE(quietest[4].start, 20.0);
    EXPECT_LE(quietest[4].end, 21.0 + 1e-9);
    EXPECT_DOUBLE_EQ(quietest[4].level_db, -50.0);
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(),
                               [](const auto& a, const auto& b) { return a.start < b.start; }));
    EXPECT_TRUE(logs.has_message("[Sub:VAD] Low coverage (44.4%), running energy dip detection"));
    EXPECT_TRUE(logs.any_line_contains("[Sub:VAD] After energy dip fallback: 9 candidates"));
}

TEST_F(SplitCandidatesWithFakeFfmpeg, FailedPassesAreLoggedAndAddNothing) {
    // ffmpeg missing: one warning, however long the file.
    testing::LogCapture logs;
    for (double duration : {200.0, 1000.0}) {
        logs.clear();
        EXPECT_TRUE(get_split_candidates("/tmp/a.mp3", duration, config_).empty());
        EXPECT_TRUE(logs.has_message(std::string("[Sub:VAD] Silence detection failed: ") +
                                     std::string(engine::kFfmpegNotFound)));
    }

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
