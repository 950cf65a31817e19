// The engine's audio preparation and split-point detection against the copies of ffmpeg and
// ffprobe the build places beside the built programs, on media generated here with lavfi.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/transcription_core/audio_preparation.h"
#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/chunk_windows.h"
#include "commands/transcription_core/recording_reporter.h"
#include "commands/transcription_core/run_preparation.h"
#include "commands/transcription_core/split_points.h"
#include "engine/ffmpeg_tools.h"
#include "platform/child_process.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"
#include "utils/json_text.h"
#include "utils/uuid.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

const fs::path kBin = TARNWICK_BIN_DIR;

// Runs the bundled ffmpeg (or ffprobe) directly; a fixture that cannot be made fails the test.
platform::ProcessOutput run_tool(const std::string& tool, std::vector<std::string> args) {
    Result<platform::ProcessOutput> out = platform::run_process(kBin / tool, std::move(args));
    EXPECT_TRUE(out.has_value()) << tool << ": " << (out ? "" : out.error().message);
    if (!out)
        return {};
    EXPECT_TRUE(out->status.success()) << tool << ": " << out->stderr_data;
    return *out;
}

void generate(const std::vector<std::string>& lavfi_and_output) {
    std::vector<std::string> args = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
    args.insert(args.end(), lavfi_and_output.begin(), lavfi_and_output.end());
    run_tool("ffmpeg", args);
}

// Codec, sample rate and channels of the first audio stream, as ffprobe reports them.
utils::Json first_audio_stream(const fs::path& file) {
    const platform::ProcessOutput out = run_tool(
        "ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                    "stream=codec_name,sample_rate,channels", "-of", "json", file.string()});
    const utils::Json json = utils::Json::parse(out.stdout_data, nullptr, false);
    return json.is_object() && json.contains("streams") && !json["streams"].empty()
               ? json["streams"][0]
               : utils::Json();
}

// A 12 s click track: a 5 ms burst of 1 kHz at 0.25, 1.25, 2.25 ... s.
constexpr const char* kClickTrack =
    "aevalsrc=if(lt(mod(t-0.25\\,1)\\,0.005)\\,0.8*sin(2*PI*1000*t)\\,0):s=16000:d=12";

// Talk: sentences of 5.4 s every 6.1 s (then a 0.7 s pause), "words" of a 440 Hz tone 0.35 s
// long with 0.12 s closures between them, over a noise floor near -65 dB; 120 s at 16 kHz.
constexpr double kSentencePeriod = 6.1;
constexpr double kSentenceLength = 5.4;
// A hum 9 dB below the words, and a chord whose level wanders over 4 s, within 10 dB of them.
constexpr std::string_view kHum = "0.1*sin(2*PI*50*t)+0.05*sin(2*PI*100*t)";
constexpr std::string_view kMusic =
    "0.06*(0.6+0.4*sin(2*PI*0.23*t))*(sin(2*PI*262*t)+sin(2*PI*330*t)+sin(2*PI*392*t))";
// Every second sentence 26 dB quieter (a twentieth of the amplitude): all of it lies below
// silencedetect's -35 dB.
constexpr std::string_view kSecondTalkerQuieter = "(1-0.95*mod(floor(t/6.1)\\,2))*";
// Every second sentence `gain` of the first, with two soft stretches of 0.4 and 0.35 s in it
// another 15 dB down: a quiet talker's soft words, which sink to the noise floor at 32 dB.
std::string quiet_talker_with_soft_words(const std::string& gain) {
    return "(1-mod(floor(t/6.1)\\,2)*(1-" + gain +
           "*(1-0.82*(between(mod(t\\,6.1)\\,1.5\\,1.9)+between(mod(t\\,6.1)\\,3.4\\,3.75)))))*";
}
std::vector<std::string> talk_source(const std::string& background,
                                     std::string_view talker_gain = "") {
    return {"-f", "lavfi", "-i",
            "aevalsrc=" + std::string(talker_gain) +
                "0.3*sin(2*PI*440*t)*lt(mod(t\\,6.1)\\,5.4)*gte(mod(mod(t\\,6.1)\\,0.47)\\,"
                "0.12)+(random(0)-0.5)*0.002" +
                background + ":s=16000:d=120"};
}

// The lavfi source of each fixture; a fixture is made the first time a test asks for it.
const std::map<std::string, std::vector<std::string>>& fixture_sources() {
    static const std::map<std::string, std::vector<std::string>> sources = {
        // A 20 s tone, silent from 5 to 6 s and from 12 to 13.5 s (sample-exact).
        {"tone_with_silences.wav",
         {"-f", "lavfi", "-i",
          "aevalsrc=if(between(t\\,5\\,6)+between(t\\,12\\,13.5)\\,0\\,0.5*sin(2*PI*440*t))"
          ":s=16000:d=20"}},
        // A 40 s tone with three 0.4 s stretches 20 dB quieter (above the silence threshold)
        // at 10, 20 and 30 s, each with the 50 frames before and after that the dip search needs.
        {"tone_with_dips.wav",
         {"-f", "lavfi", "-i",
          "aevalsrc=(1-0.9*(between(t\\,10\\,10.4)+between(t\\,20\\,20.4)+"
          "between(t\\,30\\,30.4)))*0.5*sin(2*PI*440*t):s=16000:d=40"}},
        // 40 s of "speech" over a steady hum above the silence threshold: a tone cut by 60 ms
        // closures every 0.53 s, with a 0.6 s pause (hum only) at the end of every 3.7 s.
        {"speech_over_hum.wav",
         {"-f", "lavfi", "-i",
          "aevalsrc=0.03*sin(2*PI*50*t)+0.5*sin(2*PI*440*t)*lt(mod(t\\,3.7)\\,3.1)"
          "*gte(mod(t\\,0.53)\\,0.06):s=16000:d=40"}},
        {"clicks.mp3", {"-f", "lavfi", "-i", kClickTrack, "-c:a", "libmp3lame", "-b:a", "64k"}},
        // A video whose audio (the click track, AAC) starts 2.5 s after its picture: clicks at
        // 2.75, 3.75 ... 13.75 s on the media clock. ffprobe gives the audio a start time of
        // 2.436 (its encoder delay lies before the offset).
        {"delayed_clicks.mp4",
         {"-f",         "lavfi",     "-i",   "testsrc=size=64x48:rate=10:duration=15",
          "-itsoffset", "2.5",       "-f",   "lavfi",
          "-i",         kClickTrack, "-map", "0:v",
          "-map",       "1:a",       "-c:v", "mpeg4",
          "-c:a",       "aac",       "-b:a", "64k"}},
        {"talk_over_hum.wav", talk_source("+" + std::string(kHum))},
        {"talk_over_music.wav", talk_source("+" + std::string(kMusic))},
        {"talk_then_hum_from_60s.wav", talk_source("+gte(t\\,60)*(" + std::string(kHum) + ")")},
        {"talk_with_quiet_second_talker.wav", talk_source("", kSecondTalkerQuieter)},
        {"talk_with_soft_talker_20dB.wav", talk_source("", quiet_talker_with_soft_words("0.1"))},
        {"talk_with_soft_talker_26dB.wav", talk_source("", quiet_talker_with_soft_words("0.05"))},
        {"talk_with_soft_talker_32dB.wav", talk_source("", quiet_talker_with_soft_words("0.025"))},
        {"clicks.m4a", {"-f", "lavfi", "-i", kClickTrack, "-c:a", "aac", "-b:a", "64k"}},
        {"video_without_audio.mp4",
         {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4"}},
        {"two_audio_streams.mkv",
         {"-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=44100", "-f", "lavfi", "-i",
          "sine=f=880:d=2:sample_rate=22050", "-map", "0:a", "-map", "1:a", "-ac", "2"}},
    };
    return sources;
}

// Seconds from the start of the decode to each click: a sample louder than half the loudest
// after at least 0.2 s without one.
std::vector<double> click_onsets(std::vector<std::string> decode_args) {
    std::vector<std::string> args = {"-nostdin", "-v", "error"};
    args.insert(args.end(), decode_args.begin(), decode_args.end());
    const platform::ProcessOutput out = run_tool("ffmpeg", args);
    std::vector<int> samples(out.stdout_data.size() / 2);
    int loudest = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, out.stdout_data.data() + 2 * i, 2);
        samples[i] = std::abs(static_cast<int>(v));
        loudest = std::max(loudest, samples[i]);
    }
    std::vector<double> onsets;
    std::optional<std::size_t> last_loud;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (loudest <= 200 || samples[i] <= loudest / 2)
            continue;
        if (!last_loud || i - *last_loud > 3200)
            onsets.push_back(static_cast<double>(i) / 16000.0);
        last_loud = i;
    }
    return onsets;
}

// Seconds from the start of `file`, decoded as ffmpeg decodes it, to its first sample louder
// than half its loudest.
std::optional<double> first_onset(const fs::path& file) {
    const std::vector<double> onsets =
        click_onsets({"-i", file.string(), "-f", "s16le", "-ac", "1", "-ar", "16000", "-"});
    if (onsets.empty())
        return std::nullopt;
    return onsets.front();
}

// The window-relative time of the first click at or after the window's start.
double first_click_in(const ChunkWindow& w) {
    return std::ceil(w.start - 0.25) + 0.25 - w.start;
}

class RealMedia : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path media(const std::string& name) {
        if (!folder_)
            folder_ = new testing::TempFolder();
        const fs::path file = folder_->path() / name;
        if (!fs::exists(file)) {
            std::vector<std::string> args = fixture_sources().at(name);
            args.push_back(file.string());
            generate(args);
        }
        return file;
    }

    testing::BundledMediaPrograms programs_{kBin};
    TempFileGuard guard_;
    const std::string uuid_ = utils::new_uuid_v4();
    static testing::TempFolder* folder_;
};

testing::TempFolder* RealMedia::folder_ = nullptr;

TEST_F(RealMedia, NormalisedOutputIsSixteenKilohertzMonoMp3) {
    Result<fs::path> converted = convert_audio_for_transcription(media("tone_with_silences.wav"),
                                                                 uuid_, true, -23.0f, guard_);
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
    EXPECT_EQ(converted->filename(), "tarnwick_transcribe_" + uuid_ + "_converted.mp3");
    const utils::Json stream = first_audio_stream(*converted);
    EXPECT_EQ(stream["codec_name"], "mp3") << stream.dump();
    EXPECT_EQ(stream["sample_rate"], "16000");
    EXPECT_EQ(stream["channels"], 1);

    Result<AudioProperties> props = probe_audio_properties(*converted);
    ASSERT_TRUE(props.has_value()) << props.error().message;
    EXPECT_EQ(props->sample_rate, 16000u);
    EXPECT_NEAR(props->duration, 20.0, 0.15);

    guard_.remove_all();
    EXPECT_FALSE(fs::exists(*converted));
}

TEST_F(RealMedia, PlainConversionKeepsTheAacFile) {
    Result<fs::path> converted = convert_audio_for_transcription(media("tone_with_silences.wav"),
                                                                 uuid_, false, -23.0f, guard_);
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
    EXPECT_EQ(converted->extension(), ".m4a");
    EXPECT_EQ(first_audio_stream(*converted)["codec_name"], "aac");
}

TEST_F(RealMedia, VideoWithoutAudioFailsBeforeAnyConversion) {
    testing::LogCapture logs;
    Result<fs::path> converted =
        convert_first_audio_with_fallback(media("video_without_audio.mp4"), uuid_, guard_);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().message,
              "MEDIA_AUDIO_STREAM_MISSING: input media has no audio stream");
    EXPECT_TRUE(logs.has_message("[Sub:Transcribe] ffprobe audio_stream_count=0"));
    EXPECT_FALSE(logs.any_line_contains("Audio conversion start"));
    EXPECT_TRUE(guard_.paths().empty());
}

TEST_F(RealMedia, FirstOfTwoAudioStreamsIsConverted) {
    EXPECT_EQ(probe_audio_stream_count(media("two_audio_streams.mkv")).value(), 2u);
    Result<fs::path> converted =
        convert_first_audio_with_fallback(media("two_audio_streams.mkv"), uuid_, guard_);
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
    EXPECT_EQ(converted->filename(), "tarnwick_pipeline_" + uuid_ + "_converted.mp3");
    const utils::Json stream = first_audio_stream(*converted);
    EXPECT_EQ(stream["sample_rate"], "16000");
    EXPECT_EQ(stream["channels"], 1);
    // The source's first stream is the 44.1 kHz one.
    Result<AudioProperties> source = probe_audio_properties(media("two_audio_streams.mkv"));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->sample_rate, 44100u);
}

TEST_F(RealMedia, SilencesAreFoundWhereTheyAre) {
    Result<std::vector<SplitCandidate>> ranges =
        detect_silence(media("tone_with_silences.wav"), -35.0f, 0.3f);
    ASSERT_TRUE(ranges.has_value()) << ranges.error().message;
    ASSERT_EQ(ranges->size(), 2u);
    EXPECT_NEAR((*ranges)[0].start, 5.0, 0.01);
    EXPECT_NEAR((*ranges)[0].end, 6.0, 0.01);
    EXPECT_NEAR((*ranges)[1].start, 12.0, 0.01);
    EXPECT_NEAR((*ranges)[1].end, 13.5, 0.01);

    // The default configuration: 20 s fits one chunk, so the silences come back alone.
    testing::LogCapture logs;
    EXPECT_EQ(
        get_split_candidates(media("tone_with_silences.wav"), 20.0, engine::TranscriptionConfig{}),
        *ranges);
    EXPECT_FALSE(logs.any_line_contains("Low coverage"));
}

TEST_F(RealMedia, StreamedReadingMatchesTheWholeCapturedReport) {
    // What ffmpeg 5.1 writes, captured whole and read afterwards, against the pass that reads
    // while ffmpeg runs.
    const platform::ProcessOutput silence =
        run_tool("ffmpeg", {"-i", media("tone_with_silences.wav").string(), "-af",
                            "silencedetect=n=-35dB:d=0.3", "-f", "null", "-"});
    SilenceReportReader whole_silence;
    whole_silence.feed_text(silence.stderr_data);
    EXPECT_NE(silence.stderr_data.find("\r[silencedetect"), std::string::npos)
        << "the first report line no longer follows a status line";
    EXPECT_EQ(detect_silence(media("tone_with_silences.wav"), -35.0f, 0.3f).value(),
              whole_silence.ranges());

    const platform::ProcessOutput energy =
        run_tool("ffmpeg", {"-i", media("tone_with_silences.wav").string(), "-af",
                            std::string(kEnergyFilter), "-f", "null", "-"});
    EnergyReportReader whole_energy;
    whole_energy.feed_text(energy.stderr_data);
    EXPECT_GE(whole_energy.samples().size(), 100u);
    EXPECT_NE(energy.stderr_data.find("RMS_level=-inf"), std::string::npos);
    EXPECT_EQ(detect_energy_dips(media("tone_with_silences.wav"), 8.0f).value(),
              find_quiet_stretches(whole_energy.samples(), 8.0));

    const platform::ProcessOutput dips_report =
        run_tool("ffmpeg", {"-i", media("tone_with_dips.wav").string(), "-af",
                            std::string(kEnergyFilter), "-f", "null", "-"});
    EnergyReportReader whole_dips;
    whole_dips.feed_text(dips_report.stderr_data);
    EXPECT_EQ(find_quiet_stretches(whole_dips.samples(), 8.0).size(), 3u);
    EXPECT_EQ(detect_energy_dips(media("tone_with_dips.wav"), 8.0f).value(),
              find_quiet_stretches(whole_dips.samples(), 8.0));
}

TEST_F(RealMedia, ShortTargetTakesTheEnergyPathAndFindsTheQuietStretches) {
    engine::TranscriptionConfig config;
    config.target_chunk_seconds = 3;
    testing::LogCapture logs;
    const std::vector<SplitCandidate> all =
        get_split_candidates(media("tone_with_dips.wav"), 40.0, config);
    EXPECT_TRUE(logs.has_message("[Sub:VAD] Low coverage (0.0%), running energy dip detection"));
    // The three stretches and, for each 5 s, its quietest window.
    EXPECT_TRUE(logs.any_line_contains("[Sub:VAD] After energy dip fallback: 11 candidates"));
    std::vector<SplitCandidate> found;
    std::copy_if(all.begin(), all.end(), std::back_inserter(found),
                 [](const SplitCandidate& c) { return c.kind == CandidateKind::QuietStretch; });
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const double quiet_from = 10.0 + 10.0 * static_cast<double>(i);
        EXPECT_GE(found[i].start, quiet_from - 0.15) << i;
        EXPECT_LE(found[i].start, quiet_from + 0.4) << i;
    }
}

TEST_F(RealMedia, ChunksAreCutFromTheConvertedAudio) {
    Result<fs::path> converted = convert_audio_for_transcription(media("tone_with_silences.wav"),
                                                                 uuid_, true, -23.0f, guard_);
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
    engine::TranscriptionConfig config;
    config.target_chunk_seconds = 8;
    const std::vector<SplitCandidate> candidates = get_split_candidates(*converted, 20.0, config);
    const std::vector<ChunkWindow> windows = compute_smart_chunk_windows(candidates, config, 20.0);
    ASSERT_GE(windows.size(), 2u);
    // The first cut lands in the silence after 5 s rather than at 8 s.
    EXPECT_GT(windows[0].end, 5.0);
    EXPECT_LT(windows[0].end, 6.2);
    for (const ChunkWindow& w : windows) {
        Result<fs::path> chunk = extract_chunk(*converted, w, guard_);
        ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
        EXPECT_EQ(chunk->extension(), ".mp3");
        Result<AudioProperties> props = probe_audio_properties(*chunk);
        ASSERT_TRUE(props.has_value()) << props.error().message;
        EXPECT_NEAR(props->duration, w.end - w.start, 0.2) << w.index;
    }
    const std::vector<fs::path> held = guard_.paths();
    EXPECT_EQ(held.size(), windows.size() + 1);
    guard_.remove_all();
    for (const fs::path& p : held)
        EXPECT_FALSE(fs::exists(p)) << p;
}

// Under a hum silencedetect finds nothing; every cut still falls in a pause, never in one of
// the closures inside the "words" even when one lies nearer the ideal cut.
TEST_F(RealMedia, UnderAHumEveryCutFallsInAPause) {
    engine::TranscriptionConfig config;
    config.target_chunk_seconds = 8;
    const fs::path audio = media("speech_over_hum.wav");
    const std::vector<SplitCandidate> candidates = get_split_candidates(audio, 40.0, config);
    EXPECT_EQ(
        std::count_if(candidates.begin(), candidates.end(),
                      [](const SplitCandidate& c) { return c.kind == CandidateKind::Silence; }),
        0);
    const std::vector<ChunkWindow> windows = compute_smart_chunk_windows(candidates, config, 40.0);
    ASSERT_GE(windows.size(), 4u);
    for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
        const double in_cycle = std::fmod(windows[i].end, 3.7);
        EXPECT_GT(in_cycle, 3.1) << "cut " << windows[i].end;
        EXPECT_LT(in_cycle, 3.7) << "cut " << windows[i].end;
    }
}

// Every chunk, the last one that reaches the end of the file included, begins at its window's
// start: its first click lies where the window puts it.
TEST_F(RealMedia, EveryChunkStartsAtItsWindowStart) {
    for (const std::string name : {"clicks.mp3", "clicks.m4a"}) {
        // A middle window, the last one (a stream copy began this one a quarter second late)
        // and one window for the whole file.
        for (const ChunkWindow& w :
             {ChunkWindow{1, 4.6, 8.1}, ChunkWindow{2, 8.1, 12.0}, ChunkWindow{0, 0.0, 12.0}}) {
            Result<fs::path> chunk = extract_chunk(media(name), w, guard_);
            ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
            const std::optional<double> onset = first_onset(*chunk);
            ASSERT_TRUE(onset.has_value()) << name << " " << w.index;
            EXPECT_NEAR(*onset, first_click_in(w), 0.010) << name << " " << w.index;
        }
    }
}

// The plain run's own road: each window cut from the input and normalised on its own, the last
// one too.
TEST_F(RealMedia, EveryNormalisedWindowStartsAtItsWindowStart) {
    engine::TranscriptionConfig config;
    config.target_chunk_seconds = 4;
    config.enable_smart_split = false;  // windows at 0, 4 and 8 s
    RecordingReporter reporter;
    Result<std::vector<ChunkToTranscribe>> chunks = prepare_run_chunks(
        media("clicks.mp3"), uuid_, config, guard_, reporter, [] { return false; });
    ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
    ASSERT_EQ(chunks->size(), 3u);
    for (const ChunkToTranscribe& chunk : *chunks) {
        const std::optional<double> onset = first_onset(chunk.path);
        ASSERT_TRUE(onset.has_value()) << chunk.index;
        EXPECT_NEAR(*onset, first_click_in(chunk.window), 0.010) << chunk.index;
    }
    EXPECT_EQ(reporter.phases(), (std::vector<std::string>{"analyzing", "extracting"}));
}

// Whether `t` lies in one of the talk fixtures' pauses.
bool in_talk_pause(double t) {
    const double in_cycle = std::fmod(t, kSentencePeriod);
    return in_cycle > kSentenceLength && in_cycle < kSentencePeriod;
}

// Under a steady bed within 10 dB of the words, under music, under a bed that begins
// part-way and beside a talker 20, 26 or 32 dB quieter (whose sentences silencedetect takes
// for silence, and whose soft words lie 40 dB and more under the loud talker), every cut and every
// moved window start lies in a pause: on the plain run's road (the input analysed) and on the
// pipeline's (its converted audio analysed).
TEST_F(RealMedia, EveryCutLiesInAPauseWhateverTheBackground) {
    engine::TranscriptionConfig config;
    config.target_chunk_seconds = 20;
    for (const std::string name :
         {"talk_over_hum.wav", "talk_over_music.wav", "talk_then_hum_from_60s.wav",
          "talk_with_quiet_second_talker.wav", "talk_with_soft_talker_20dB.wav",
          "talk_with_soft_talker_26dB.wav", "talk_with_soft_talker_32dB.wav"}) {
        Result<fs::path> converted = convert_first_audio_with_fallback(media(name), uuid_, guard_);
        ASSERT_TRUE(converted.has_value()) << converted.error().message;
        for (const fs::path& audio : {media(name), *converted}) {
            SCOPED_TRACE(audio.filename().string());
            const std::vector<ChunkWindow> windows = compute_smart_chunk_windows(
                get_split_candidates(audio, 120.0, config), config, 120.0);
            ASSERT_GE(windows.size(), 4u);
            for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
                EXPECT_TRUE(in_talk_pause(windows[i].end)) << "cut at " << windows[i].end;
                if (windows[i + 1].start != windows[i].end) {
                    EXPECT_TRUE(in_talk_pause(windows[i + 1].start))
                        << "start at " << windows[i + 1].start;
                }
            }
        }
        guard_.remove_all();
    }
}

// The window-relative time of the first click of "delayed_clicks.mp4" at or after the
// window's start (clicks at 2.75, 3.75 ... s on the media clock).
double first_delayed_click_in(const ChunkWindow& w) {
    return std::max(2.75, std::ceil(w.start - 0.75) + 0.75) - w.start;
}

// Audio that starts 2.5 s after its picture stays there: in the plain run's normalised
// windows, in its serial road's conversion and cuts, and in the pipeline's conversion and its
// single window, every chunk's first click lies where the media clock puts it.
TEST_F(RealMedia, AudioThatStartsAfterItsPictureKeepsItsPlaceOnTheMediaClock) {
    const fs::path video = media("delayed_clicks.mp4");
    for (const bool normalised : {true, false}) {
        SCOPED_TRACE(normalised ? "normalised windows" : "serial road");
        engine::TranscriptionConfig config;
        config.target_chunk_seconds = 4;
        config.enable_smart_split = false;  // windows at 0, 4, 8 and 12 s
        config.enable_normalization = normalised;
        RecordingReporter reporter;
        Result<std::vector<ChunkToTranscribe>> chunks =
            prepare_run_chunks(video, uuid_, config, guard_, reporter, [] { return false; });
        ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
        ASSERT_EQ(chunks->size(), 4u);
        for (const ChunkToTranscribe& chunk : *chunks) {
            const std::optional<double> onset = first_onset(chunk.path);
            ASSERT_TRUE(onset.has_value()) << chunk.index;
            EXPECT_NEAR(*onset, first_delayed_click_in(chunk.window), 0.010) << chunk.index;
        }
        guard_.remove_all();
    }

    Result<fs::path> converted = convert_first_audio_with_fallback(video, uuid_, guard_);
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
    Result<AudioProperties> props = probe_audio_properties(*converted);
    ASSERT_TRUE(props.has_value()) << props.error().message;
    EXPECT_NEAR(props->duration, 14.5, 0.2);  // from zero to the audio's end
    Result<fs::path> chunk =
        extract_chunk(*converted, ChunkWindow{0, 0.0, props->duration}, guard_);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    const std::optional<double> onset = first_onset(*chunk);
    ASSERT_TRUE(onset.has_value());
    EXPECT_NEAR(*onset, 2.75, 0.010);
}

// Audio 0.7 s after its picture and 0.3 s before it, in the containers recordings come in
// (MPEG-TS and MPEG-PS among them, which ffmpeg re-bases onto the audio when the picture is left
// out): the pipeline's conversion, both roads of the plain run and the pause analysis of the
// input put every click where a decode that keeps the picture puts it.
TEST_F(RealMedia, EveryDecodeKeepsTheAudioOnTheMediaClockInEveryContainer) {
    // Clicks at 0.5, 1.5 ... 5.5 s of the audio's own time.
    const std::string clicks =
        "aevalsrc=if(lt(mod(t+0.5\\,1)\\,0.005)\\,0.8*sin(2*PI*1000*t)\\,0):s=48000:d=6";
    const struct {
        const char* extension;
        const char* video;
        const char* audio;
    } containers[] = {{"mp4", "mpeg4", "aac"},
                      {"mkv", "mpeg4", "libopus"},
                      {"ts", "mpeg4", "aac"},
                      {"mpg", "mpeg2video", "mp2"}};
    testing::TempFolder folder;
    for (const auto& container : containers) {
        for (const double delay : {0.7, -0.3}) {
            const fs::path file =
                folder.path() / fmt::format("clicks_{}.{}", delay, container.extension);
            SCOPED_TRACE(file.filename().string());
            generate({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=6.5", "-itsoffset",
                      fmt::format("{}", delay), "-f", "lavfi", "-i", clicks, "-map", "0:v", "-map",
                      "1:a", "-c:v", container.video, "-c:a", container.audio, file.string()});
            // The picture kept: nothing is re-based.
            const std::vector<double> heard = click_onsets(
                {"-i", file.string(), "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-f",
                 "s16le", "-ac", "1", "-ar", "16000", "-", "-map", "0:v:0", "-f", "null", "-"});
            ASSERT_EQ(heard.size(), 6u);
            const auto click_after = [&](double t) -> std::optional<double> {
                for (double h : heard) {
                    if (h >= t - 0.005)
                        return h;
                }
                return std::nullopt;
            };

            Result<AudioProperties> props = probe_audio_properties(file);
            ASSERT_TRUE(props.has_value()) << props.error().message;
            Result<fs::path> converted =
                convert_first_audio_with_fallback(file, uuid_, guard_, {}, props->clock);
            ASSERT_TRUE(converted.has_value()) << converted.error().message;
            EXPECT_NEAR(first_onset(*converted).value_or(-1.0), heard.front(), 0.015);

            for (const bool normalised : {true, false}) {
                SCOPED_TRACE(normalised ? "normalised windows" : "serial road");
                engine::TranscriptionConfig config;
                config.target_chunk_seconds = 3;  // a window from the start, one seeking
                config.enable_smart_split = false;
                config.enable_normalization = normalised;
                RecordingReporter reporter;
                Result<std::vector<ChunkToTranscribe>> chunks =
                    prepare_run_chunks(file, uuid_, config, guard_, reporter, [] { return false; });
                ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
                ASSERT_EQ(chunks->size(), 2u);
                for (const ChunkToTranscribe& chunk : *chunks) {
                    const std::optional<double> click = click_after(chunk.window.start);
                    if (!click || *click > chunk.window.end - 0.05)
                        continue;
                    EXPECT_NEAR(first_onset(chunk.path).value_or(-1.0), *click - chunk.window.start,
                                0.015)
                        << "window " << chunk.index << " from " << chunk.window.start;
                }
            }

            // Every silence but the one the audio ends in ends at a click (within a frame of the
            // level pass, at which a silence's quiet part is bounded).
            const std::vector<SplitCandidate> silences = get_split_candidates(
                file, props->duration, engine::TranscriptionConfig{}, props->clock);
            ASSERT_GE(silences.size(), 5u);
            for (std::size_t i = 0; i + 1 < silences.size(); ++i) {
                const std::optional<double> click = click_after(silences[i].end - 0.07);
                EXPECT_TRUE(click && std::fabs(*click - silences[i].end) < 0.07)
                    << "silence ending at " << silences[i].end;
            }
            guard_.remove_all();
        }
    }
}

// An interview spoken by espeak-ng: a loud talker's questions and a second talker 20, 26 or
// 32 dB quieter answering, 0.8 s apart over a room's noise; the same at 26 dB shifted by 5 s.
// Whatever the ideal cuts, every cut and every moved window start lies between sentences.
TEST_F(RealMedia, EveryCutOfAnInterviewLiesBetweenItsSentences) {
    const char* lines[] = {
        "so tell me how the journey started",
        "henry and peter walked to the valley to find the yellow basket their mother had left",
        "and what did they see on the way down",
        "a small river with stones so bright that the boys stopped to count them one by one",
        "how long did that take them",
        "nearly the whole morning because peter kept losing count and starting again",
        "did they ever find the basket",
        "they found it under an old tree next to a sleeping dog that did not want to move",
        "what happened then",
        "henry gave the dog some bread and it followed them all the way back to the farm",
        "that sounds like a happy ending",
        "it was but their mother still asked where the apples in the basket had gone",
    };
    testing::TempFolder folder;
    constexpr int kRate = 16000;
    // Each sentence as 16 kHz samples in [-1, 1].
    std::vector<std::vector<double>> spoken;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        const fs::path wav = folder.path() / fmt::format("line{}.wav", i);
        const std::string voice = i % 2 == 0 ? "en-us" : "en+f3";
        platform::ProcessOptions on_path;
        on_path.search_path = true;
        auto said = platform::run_process("espeak-ng", {"-v", voice, "-w", wav.string(), lines[i]},
                                          on_path);
        ASSERT_TRUE(said && said->status.success()) << (said ? said->stderr_data : "no espeak-ng");
        const platform::ProcessOutput pcm =
            run_tool("ffmpeg", {"-nostdin", "-v", "error", "-i", wav.string(), "-f", "s16le", "-ac",
                                "1", "-ar", std::to_string(kRate), "-"});
        std::vector<double> samples(pcm.stdout_data.size() / 2);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            std::int16_t v = 0;
            std::memcpy(&v, pcm.stdout_data.data() + 2 * k, 2);
            samples[k] = v / 32768.0;
        }
        ASSERT_GT(samples.size(), static_cast<std::size_t>(kRate)) << lines[i];
        spoken.push_back(std::move(samples));
    }

    struct Recording {
        std::string name;
        double quieter_db;
        double lead_in;
    };
    for (const Recording& r :
         {Recording{"20 dB", 20.0, 0.0}, Recording{"26 dB", 26.0, 0.0},
          Recording{"32 dB", 32.0, 0.0}, Recording{"26 dB shifted", 26.0, 5.0}}) {
        SCOPED_TRACE(r.name);
        // Room noise near -66 dBFS, the sentences laid on it; each sentence's span runs from
        // its first to its last sample above a fiftieth of its loudest.
        std::vector<double> mix(static_cast<std::size_t>(r.lead_in * kRate), 0.0);
        std::vector<std::pair<double, double>> sentences;
        const std::size_t gap = static_cast<std::size_t>(0.8 * kRate);
        for (std::size_t i = 0; i < spoken.size(); ++i) {
            const double gain = i % 2 == 0 ? 0.7 : 0.7 * std::pow(10.0, -r.quieter_db / 20.0);
            const std::vector<double>& line = spoken[i];
            double loudest = 0.0;
            for (double v : line)
                loudest = std::max(loudest, std::fabs(v));
            std::size_t first = line.size(), last = 0;
            for (std::size_t k = 0; k < line.size(); ++k) {
                if (std::fabs(line[k]) > loudest / 50.0) {
                    first = std::min(first, k);
                    last = k;
                }
            }
            const std::size_t at = mix.size();
            sentences.emplace_back(static_cast<double>(at + first) / kRate,
                                   static_cast<double>(at + last) / kRate);
            for (double v : line)
                mix.push_back(v * gain);
            mix.resize(mix.size() + gap, 0.0);
        }
        std::uint32_t seed = 12345;
        std::string raw(mix.size() * 2, '\0');
        for (std::size_t k = 0; k < mix.size(); ++k) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.001;
            const auto v = static_cast<std::int16_t>(std::lround((mix[k] + noise) * 32767.0));
            std::memcpy(raw.data() + 2 * k, &v, 2);
        }
        const fs::path pcm = folder.path() / "interview.raw";
        {
            std::ofstream out(pcm, std::ios::binary);
            out << raw;
        }
        const fs::path interview = folder.path() / "interview.wav";
        generate({"-f", "s16le", "-ar", std::to_string(kRate), "-ac", "1", "-i", pcm.string(),
                  interview.string()});
        const double duration = static_cast<double>(mix.size()) / kRate;
        const auto inside_a_sentence = [&](double t) {
            return std::any_of(sentences.begin(), sentences.end(), [t](const auto& s) {
                return t > s.first + 0.02 && t < s.second - 0.02;
            });
        };
        for (const std::uint32_t target : {9u, 13u}) {
            engine::TranscriptionConfig config;
            config.target_chunk_seconds = target;
            const std::vector<ChunkWindow> windows = compute_smart_chunk_windows(
                get_split_candidates(interview, duration, config), config, duration);
            ASSERT_GE(windows.size(), 4u);
            for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
                EXPECT_FALSE(inside_a_sentence(windows[i].end))
                    << "target " << target << ": cut at " << windows[i].end;
                EXPECT_FALSE(inside_a_sentence(windows[i + 1].start))
                    << "target " << target << ": start at " << windows[i + 1].start;
            }
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
