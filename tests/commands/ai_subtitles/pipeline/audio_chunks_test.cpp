#include "commands/ai_subtitles/pipeline/audio_chunks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/recording_reporter.h"
#include "platform/child_process.h"
#include "platform/run_temp_dir.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"
#include "utils/process_paths.h"
#include "utils/uuid.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
namespace tc = transcription_core;
using Args = std::vector<std::string>;
using tc::RecordedReport;
using tc::RecordingReporter;
using testing::FakeRule;

// The answer to the first question the step asks ffprobe, whether there is an audio stream at all.
// The input passes with one stream listed.
const std::string kOneAudioStream = R"({"streams":[{"index":0}]})";

std::string describe(const RecordedReport& r) {
    std::string out = r.phase + " | " + r.message;
    out += r.progress ? " | " + std::to_string(*r.progress) : " | -";
    out += " | " + r.label.value_or("-");
    // The count is written only when both halves are there, so a report with just one of them
    // looks like a report with none.
    if (r.current && r.total)
        out += " | " + std::to_string(*r.current) + "/" + std::to_string(*r.total);
    return out;
}

std::vector<std::string> describe_all(const RecordingReporter& reporter) {
    std::vector<std::string> out;
    for (const RecordedReport& r : reporter.reports())
        out.push_back(describe(r));
    return out;
}

// The reports after the conversion: a real conversion's own progress depends on how fast
// ffmpeg runs.
std::vector<std::string> describe_after_conversion(const RecordingReporter& reporter) {
    std::vector<std::string> out;
    for (const RecordedReport& r : reporter.reports()) {
        if (r.phase != "preparing")
            out.push_back(describe(r));
    }
    return out;
}

// The expected line for a cutting report. The progress stays at 0.15 through all cuts; only the
// message and the count move.
std::string extracting(const std::string& message, int i, int n) {
    return describe(RecordedReport{"extracting", message, 0.15f, "phases.extracting",
                                   static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n)});
}

// The test program lies in <build>/tests; the build places ffmpeg and ffprobe in <build>.
fs::path bundled_bin_dir() {
    // The first `parent_path` drops the program's name and the second drops `tests`. When the
    // program's own path is unknown the result is empty, and the check in `SetUp` then looks for a
    // plain `ffmpeg`.
    const std::optional<fs::path> exe = utils::current_executable_path();
    return exe ? exe->parent_path().parent_path() : fs::path();
}

// Must be called after the guard's scope has closed, with a list copied from it before.
void expect_all_gone(const std::vector<fs::path>& paths) {
    for (const fs::path& p : paths)
        EXPECT_FALSE(fs::exists(p)) << p;
}

TEST(BeginPreparing, ReportsThenAsksForCancellationOnce) {
    const std::string preparing = describe(
        RecordedReport{"preparing", "Preparing audio files...", 0.05f, "phases.preparing", {}, {}});
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        // The number says which cancel check is answered with yes, so 1 cancels at the first one;
        // without a number the run is not cancelled.
        RecordingReporter reporter(cancel ? std::optional<int>(1) : std::nullopt);
        Result<void> begun = begin_preparing(reporter);
        EXPECT_EQ(begun.has_value(), !cancel);
        if (cancel) {
            EXPECT_EQ(begun.error().message, "Cancelled");
        }
        // The report is there in the cancelled case too, which shows that reporting comes before
        // the question.
        EXPECT_EQ(describe_all(reporter), std::vector<std::string>{preparing});
        EXPECT_EQ(reporter.cancel_checks(), 1);
    }
}

// Real ffmpeg and ffprobe on media made here with lavfi.
class RealAudioChunks : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in `SetUp` keeps the test body from running, so a missing program shows
        // up as this one message and not as a string of odd conversion errors.
        ASSERT_TRUE(fs::exists(kBin / "ffmpeg")) << "no bundled ffmpeg in " << kBin;
    }

    // Runs ffmpeg with the given source arguments and puts the output file last, where ffmpeg
    // expects it. `-y` and `-nostdin` keep it from waiting for an answer, and `-loglevel error`
    // leaves only real errors to show when it fails.
    fs::path make(const std::string& name, Args source) {
        const fs::path file = media_.path() / name;
        Args args = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
        args.insert(args.end(), source.begin(), source.end());
        args.push_back(file.string());
        Result<platform::ProcessOutput> out = platform::run_process(kBin / "ffmpeg", args);
        EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error().message);
        return file;
    }
    fs::path tone() { return make("tone.wav", {"-f", "lavfi", "-i", "sine=f=440:d=30"}); }

    // Must stay above `programs_`, which is built from it: members are initialised in the order of
    // their declaration.
    const fs::path kBin = bundled_bin_dir();
    testing::BundledMediaPrograms programs_{kBin};
    testing::TempFolder media_;
    // The id is part of the converted file's name in the run's shared temporary folder, so a new
    // one for each test keeps their files apart.
    const std::string run_id_ = utils::new_uuid_v4();
};

TEST_F(RealAudioChunks, ShortRecordingIsOneWindowCutIntoOneMp3Chunk) {
    const fs::path input = tone();
    testing::LogCapture logs;
    RecordingReporter reporter;
    // Declared outside the inner block, so the paths outlive the guard that deletes the files.
    std::vector<fs::path> held;
    {
        tc::TempFileGuard guard;
        Result<PreparedChunks> prepared = prepare_audio_chunks(input, run_id_, reporter, guard);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

        EXPECT_EQ(prepared->audio_path,
                  platform::run_temp_dir() / ("tarnwick_pipeline_" + run_id_ + "_converted.mp3"));
        // Compared with a tolerance because MP3 audio is stored in whole frames, so the converted
        // file need not last exactly 30 s.
        EXPECT_NEAR(prepared->duration, 30.0, 0.15);
        ASSERT_EQ(prepared->windows.size(), 1u);
        // The window must end at the very duration that was probed, not at a rounded one, so this
        // comparison is exact.
        EXPECT_EQ(prepared->windows[0], (tc::ChunkWindow{0, 0.0, prepared->duration}));

        ASSERT_EQ(prepared->chunks.size(), 1u);
        const ExtractedChunk& chunk = prepared->chunks[0];
        EXPECT_EQ(chunk.index, 0u);
        EXPECT_EQ(chunk.window, prepared->windows[0]);
        const std::string name = chunk.path.filename().string();
        EXPECT_TRUE(name.starts_with("tarnwick_transcribe_chunk_0_")) << name;
        EXPECT_TRUE(name.ends_with(".mp3")) << name;
        // Probes the file that was cut, so the length and the 16000 Hz rate are those of real
        // audio and not just of the request.
        Result<tc::AudioProperties> cut = tc::probe_audio_properties(chunk.path);
        ASSERT_TRUE(cut.has_value()) << cut.error().message;
        EXPECT_NEAR(cut->duration, prepared->duration, 0.15);
        EXPECT_EQ(cut->sample_rate, 16000u);

        held = guard.paths();
        // The order matters: the converted file is registered first, then the chunk.
        EXPECT_EQ(held, (std::vector<fs::path>{prepared->audio_path, chunk.path}));
    }
    expect_all_gone(held);

    EXPECT_EQ(describe_after_conversion(reporter),
              (std::vector<std::string>{extracting("Extracting audio chunks...", 0, 1),
                                        extracting("Extracting audio chunks (1/1)", 1, 1)}));
    EXPECT_TRUE(logs.has_message("[Sub:Pipeline] Audio preprocessing complete (1 chunks)"));
}

TEST_F(RealAudioChunks, VideoWithoutAudioFailsBeforeAnyFileExists) {
    // A video stream alone, so the conversion would have nothing to take.
    const fs::path video =
        make("silent.mp4",
             {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4"});
    RecordingReporter reporter;
    tc::TempFileGuard guard;
    Result<PreparedChunks> prepared = prepare_audio_chunks(video, run_id_, reporter, guard);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message,
              "MEDIA_AUDIO_STREAM_MISSING: input media has no audio stream");
    // With no file registered and no report made, the stream check must have come before the
    // conversion began.
    EXPECT_TRUE(guard.paths().empty());
    EXPECT_TRUE(reporter.reports().empty());
}

TEST_F(RealAudioChunks, CancelBeforeTheOnlyCutLeavesNoTemporaryFile) {
    const fs::path input = tone();
    // The first cancel check is the one before the first cut, so the conversion runs to its end
    // and only the cutting is cancelled.
    RecordingReporter reporter(1);
    std::vector<fs::path> held;
    {
        tc::TempFileGuard guard;
        Result<PreparedChunks> prepared = prepare_audio_chunks(input, run_id_, reporter, guard);
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().message, "Cancelled");
        held = guard.paths();
        ASSERT_EQ(held.size(), 1u);  // the prepared audio, no chunk
        // The guard, and not the failing call, removes the file: it is still there after the error
        // has been returned.
        EXPECT_TRUE(fs::exists(held[0]));
    }
    expect_all_gone(held);
    EXPECT_EQ(describe_after_conversion(reporter),
              std::vector<std::string>{extracting("Extracting audio chunks...", 0, 1)});
}

// Stand-ins for ffmpeg and ffprobe: a 700 s recording without pauses, whatever the input.
class FakeAudioChunks : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each rule answers the ffprobe calls whose arguments contain its text: one for the stream
        // check, the other for the probe of the converted file, which gets 700 s.
        programs_.fake("ffprobe",
                       {FakeRule::prints("stream=index", kOneAudioStream),
                        FakeRule::prints("-show_format", R"({"format":{"duration":"700.000000"},)"
                                                         R"("streams":[{"codec_type":"audio",)"
                                                         R"("sample_rate":"16000"}]})")});
        programs_.fake("ffmpeg");
    }

    Result<PreparedChunks> run(RecordingReporter& reporter, tc::TempFileGuard& guard) {
        return prepare_audio_chunks("/media/talk.mp4", run_id_, reporter, guard);
    }

    // The cutting runs of ffmpeg, in order.
    std::vector<Args> cuts() const {
        std::vector<Args> out;
        for (const Args& call : programs_.calls("ffmpeg")) {
            // A cut is recognised by `-ss` in the sixth place. The size check comes first so that
            // this place and the start time after it can be read.
            if (call.size() > 6 && call[5] == "-ss")
                out.push_back(call);
        }
        return out;
    }

    testing::FakeMediaPrograms programs_;
    const std::string run_id_ = utils::new_uuid_v4();
};

TEST_F(FakeAudioChunks, CutsEveryWindowInOrderAndCountsTheSteps) {
    RecordingReporter reporter;
    std::vector<fs::path> held;
    {
        tc::TempFileGuard guard;
        Result<PreparedChunks> prepared = run(reporter, guard);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        EXPECT_EQ(prepared->duration, 700.0);
        const std::size_t n = prepared->windows.size();
        // The exact number of windows belongs to the planner, so the test asks only for more than
        // one and derives every other expectation from `n`.
        ASSERT_GE(n, 2u);
        EXPECT_EQ(prepared->windows.front().start, 0.0);
        EXPECT_EQ(prepared->windows.back().end, 700.0);

        const std::vector<Args> cut_runs = cuts();
        ASSERT_EQ(cut_runs.size(), n);
        ASSERT_EQ(prepared->chunks.size(), n);
        std::vector<std::string> expected_reports = {
            extracting("Extracting audio chunks...", 0, static_cast<int>(n))};
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const ExtractedChunk& chunk = prepared->chunks[i];
            EXPECT_EQ(chunk.index, i);
            EXPECT_EQ(chunk.window, prepared->windows[i]);
            EXPECT_TRUE(fs::exists(chunk.path));
            EXPECT_TRUE(chunk.path.filename().string().starts_with("tarnwick_transcribe_chunk_" +
                                                                   std::to_string(i) + "_"));
            // These places follow the cutting command's layout: start time after `-ss`, then the
            // end time, then the input file, with the output last. Times are passed with three
            // decimals, so a start of 0 is sent as "0.000".
            EXPECT_EQ(cut_runs[i][6], fmt::format("{:.3f}", chunk.window.start));
            EXPECT_EQ(cut_runs[i][8], fmt::format("{:.3f}", chunk.window.end));
            EXPECT_EQ(cut_runs[i][10], prepared->audio_path.string());
            EXPECT_EQ(cut_runs[i].back(), chunk.path.string());
            expected_reports.push_back(
                extracting(fmt::format("Extracting audio chunks ({}/{})", i + 1, n),
                           static_cast<int>(i + 1), static_cast<int>(n)));
        }
        EXPECT_EQ(describe_all(reporter), expected_reports);
        // One question before each cut and none elsewhere. The tests that cancel at a numbered
        // check depend on this.
        EXPECT_EQ(reporter.cancel_checks(), static_cast<int>(n));
        held = guard.paths();
        // The n chunks and the one converted file.
        EXPECT_EQ(held.size(), n + 1);
    }
    expect_all_gone(held);
}

TEST_F(FakeAudioChunks, WithoutTheMp3EncoderEverythingIsAac) {
    // Only calls that name the MP3 encoder are refused, with the message ffmpeg gives for an
    // unknown encoder, so the retry with AAC gets through.
    programs_.fake("ffmpeg", {FakeRule::says("libmp3lame", "Unknown encoder 'libmp3lame'\n", 1)});
    testing::LogCapture logs;
    RecordingReporter reporter;
    // The common part of both names; the extension is added to the string, once for the refused
    // try and once for the one that worked.
    const fs::path tries =
        platform::run_temp_dir() / ("tarnwick_pipeline_" + run_id_ + "_converted");
    std::vector<fs::path> held;
    {
        tc::TempFileGuard guard;
        Result<PreparedChunks> prepared = run(reporter, guard);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        EXPECT_EQ(prepared->audio_path, tries.string() + ".m4a");
        ASSERT_FALSE(prepared->chunks.empty());
        for (const ExtractedChunk& chunk : prepared->chunks)
            EXPECT_EQ(chunk.path.extension(), ".m4a") << chunk.path;
        // Both tries are the run's, the refused MP3 one too.
        held = guard.paths();
        ASSERT_GE(held.size(), 2u);
        EXPECT_EQ(held[0], tries.string() + ".mp3");
        EXPECT_EQ(held[1], tries.string() + ".m4a");
    }
    expect_all_gone(held);

    // Counts the warnings over the whole run. More than one would mean that the cuts had tried MP3
    // again after the conversion had already fallen back to AAC.
    int warnings = 0;
    for (const testing::CapturedRecord& r : logs.records()) {
        if (r.message ==
            "[Sub:Transcribe] MP3 encoder unavailable, retrying with AAC "
            "error_code=FFMPEG_AUDIO_ENCODER_UNAVAILABLE")
            ++warnings;
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(FakeAudioChunks, CancelBetweenCutsStopsAndTheGuardTakesEverything) {
    RecordingReporter reporter(2);  // yes before the second cut
    std::vector<fs::path> held;
    {
        tc::TempFileGuard guard;
        Result<PreparedChunks> prepared = run(reporter, guard);
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().message, "Cancelled");
        // The first cut has run and the second was never started.
        EXPECT_EQ(cuts().size(), 1u);
        held = guard.paths();
        ASSERT_EQ(held.size(), 2u);  // prepared audio and the first chunk
        for (const fs::path& p : held)
            EXPECT_TRUE(fs::exists(p)) << p;
    }
    expect_all_gone(held);
    const std::vector<RecordedReport> reports = reporter.reports();
    ASSERT_EQ(reports.size(), 2u);
    // Compares the 27 characters up to and including the slash, since the number of windows behind
    // it is not fixed here.
    EXPECT_EQ(reports[1].message.substr(0, 27), "Extracting audio chunks (1/");
}

// Records every report, and for each "preparing" one whether the conversion's ffmpeg (its
// process id in `pid_file`) was still running when it came.
class LivenessReporter final : public engine::ProgressReporter {
  public:
    explicit LivenessReporter(fs::path pid_file) : pid_file_(std::move(pid_file)) {}

    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> label,
                      std::optional<std::uint32_t> current,
                      std::optional<std::uint32_t> total) override {
        if (phase == "preparing") {
            // Stays zero, or is set to zero, when the file is missing or holds no number yet,
            // which then counts as not running.
            pid_t pid = 0;
            std::ifstream(pid_file_) >> pid;
            // Signal 0 delivers nothing and only asks whether the process exists. The test for a
            // positive id must come first, because `kill` with 0 addresses the caller's whole
            // process group.
            converter_running.push_back(pid > 0 && ::kill(pid, 0) == 0);
        }
        recorded.report_phase(phase, message, progress, label, current, total);
    }
    void report_error(std::string_view message) override { recorded.report_error(message); }
    bool is_cancelled() override { return recorded.is_cancelled(); }

    RecordingReporter recorded;
    std::vector<bool> converter_running;

  private:
    fs::path pid_file_;
};

TEST_F(FakeAudioChunks, ConversionAndPauseAnalysisReportTheirProgressWhileFfmpegRuns) {
    testing::TempFolder scratch;
    const fs::path pid_file = scratch.path() / "converter.pid";
    FakeRule conversion;
    // The conversion is the run that reads the original input. The pause analysis reads the
    // converted file, so this rule cannot match it.
    conversion.when = "-i /media/talk.mp4";
    // Of the 700 s input: a quarter, a half, then the end.
    conversion.progress_lines = {"out_time_us=175000000", "out_time_us=350000000",
                                 "out_time_us=700000000"};
    conversion.pause_seconds = 0.3;  // more than the least gap between two reports
    conversion.pid_file = pid_file.string();
    // The pause analysis reads the whole converted file again; it must not sit at the
    // conversion's last percent meanwhile.
    FakeRule analysis;
    analysis.when = "silencedetect";
    analysis.progress_lines = {"out_time_us=350000000", "out_time_us=700000000"};
    analysis.pause_seconds = 0.3;
    // Both rules write to the same file, so the reporter finds the id of whichever ffmpeg started
    // last.
    analysis.pid_file = pid_file.string();
    programs_.fake("ffmpeg", {conversion, analysis});

    LivenessReporter reporter(pid_file);
    tc::TempFileGuard guard;
    Result<PreparedChunks> prepared =
        prepare_audio_chunks("/media/talk.mp4", run_id_, reporter, guard);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

    std::vector<std::string> preparing;
    for (const RecordedReport& r : reporter.recorded.reports()) {
        if (r.phase == "preparing")
            preparing.push_back(describe(r));
    }
    // Builds the expected line for a "preparing" report, which has a label but no count.
    const auto at = [](const std::string& message, float progress) {
        return describe(RecordedReport{"preparing", message, progress, "phases.preparing",
                                       std::nullopt, std::nullopt});
    };
    // The conversion fills the share from 0.05 to 0.12 and the analysis the one from 0.12 to 0.15.
    // A quarter of the conversion is 0.05 + 0.25 × 0.07 = 0.0675, and half of the analysis is 0.12
    // + 0.5 × 0.03 = 0.135.
    EXPECT_EQ(preparing, (std::vector<std::string>{at("Preparing audio files (25%)", 0.0675f),
                                                   at("Preparing audio files (50%)", 0.085f),
                                                   at("Preparing audio files (100%)", 0.12f),
                                                   at("Analyzing audio (50%)", 0.135f),
                                                   at("Analyzing audio (100%)", 0.15f)}));
    // One entry for each of the five reports: all of them came while the program was still at
    // work, not in a bunch after its end.
    EXPECT_EQ(reporter.converter_running, (std::vector<bool>(5, true)));
    // The cutting comes after, above the shares of both passes.
    EXPECT_EQ(reporter.recorded.reports().at(5).phase, "extracting");
}

// A program the search finds and verifies but the system cannot start.
void install_unstartable_ffmpeg(testing::FakeMediaPrograms& programs, const fs::path& folder) {
    // The file exists and is executable, so a search accepts it, but its first line names an
    // interpreter that does not exist. The system then refuses to start it with "No such file or
    // directory".
    const fs::path script = folder / "ffmpeg";
    std::ofstream(script) << "#!/nonexistent/interpreter\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    programs.copy("ffmpeg", script);
}

TEST_F(FakeAudioChunks, FailuresSayWhatFailedOnceAndLeaveNothingBehind) {
    testing::TempFolder scratch;
    struct Case {
        std::string name;
        std::function<void()> arrange;
        // Only the beginning is compared, because the rest may hold details such as the parser's
        // own words.
        std::string error_start;
    };
    // Each rule's text picks out one stage: "0:a:0" appears in the conversion's arguments and "
    // -ss " in those of a cut. The last case fails without any output, so its message has to come
    // from the step itself and name the chunk.
    const std::vector<Case> cases = {
        {"conversion fails",
         [&] { programs_.fake("ffmpeg", {FakeRule::says("0:a:0", "boom\n", 1)}); },
         "Audio conversion failed: audio conversion failed"},
        {"ffmpeg cannot start", [&] { install_unstartable_ffmpeg(programs_, scratch.path()); },
         "Audio conversion failed: No such file or directory"},
        {"prepared file cannot be probed",
         [&] {
             programs_.fake("ffprobe", {FakeRule::prints("stream=index", kOneAudioStream),
                                        FakeRule::prints("-show_format", "not json")});
         },
         "Audio probing failed: Failed to parse FFprobe output: "},
        {"a cut fails", [&] { programs_.fake("ffmpeg", {FakeRule::says(" -ss ", "", 1)}); },
         "Failed to extract audio chunks: ffmpeg chunk 0 split failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for every case, so that the programs replaced by the case before, such as the
        // ffprobe that prints no JSON, are working ones again.
        SetUp();
        c.arrange();
        RecordingReporter reporter;
        std::vector<fs::path> held;
        {
            tc::TempFileGuard guard;
            Result<PreparedChunks> prepared = run(reporter, guard);
            ASSERT_FALSE(prepared.has_value());
            const std::string& error = prepared.error().message;
            EXPECT_TRUE(error.starts_with(c.error_start)) << error;
            // May be empty or name files that were never written; either way nothing may be left
            // once the guard is gone.
            held = guard.paths();
        }
        expect_all_gone(held);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
