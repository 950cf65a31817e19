// The driver of a transcribe-with-refine run, from the media file to the hand-over to refining
// and saving: stand-ins for ffmpeg and ffprobe (a recording of any length, cut into chunks),
// the speech and Gemini fakes, a real database with the user's keys, and a stand-in for the
// last two stages that records what it was given.

#include "commands/ai_subtitles/pipeline/transcribe_with_refine_pipeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/pipeline/refine_and_save.h"
#include "commands/api_keys/key_store_fixture.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "support/fake_ffmpeg.h"
#include "support/fake_gemini_files.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRule;
using testing::RecordedRequest;

// Runs the transcribe-with-refine driver from a media sub-task up to the point where it calls the
// last stage, which is replaced by a lambda that copies its inputs into hand_over_. The fixture
// prepares the database row, the keys, the fake programs and the fake servers; a test then changes
// some of those answers, starts a run and compares hand_over_, the reported phases and the
// requests the fakes recorded. Fakes, logs and reporter_ live as long as the test, so a test with
// several runs takes a count beforehand or uses a fresh reporter. SetUp installs the default
// answers, which is why tests change them only afterwards.
constexpr std::string_view kGroup = "grp-driver-0001";
constexpr std::string_view kUploadPath = "/upload/v1beta/files";
constexpr std::string_view kPreAnalysisPath =
    "/v1beta/models/gemini-2.5-flash-lite:generateContent";
// One glossary term and one speaker, so a run that stores this analysis leaves exactly one row in
// each of the two tables the first test counts.
constexpr const char* kAnalysis = R"({"primary_language":"ja",
    "glossary":[{"term":"Shinkansen","translation":"新幹線","keep_original":false}],
    "speakers":[{"id":"Speaker 1","voice_description":"Calm voice"}]})";

// Records the phases; its cancel is sticky once set, as the executor's is.
class RunReporter final : public engine::ProgressReporter, public StreamingProgressReporter {
  public:
    // The views are copied into strings because a report is read after the run, when the caller's
    // text may be gone.
    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view>,
                      std::optional<std::uint32_t>, std::optional<std::uint32_t>) override {
        std::lock_guard lock(mu_);
        reports_.push_back({std::string(phase), std::string(message), progress});
    }
    void report_error(std::string_view) override {}
    // Polled by the run while another thread may be setting the flag, hence the atomic.
    bool is_cancelled() override { return cancelled.load(); }
    void report_refined_chunk(std::string_view, std::string_view,
                              std::optional<utils::Json>) override {}

    struct Report {
        std::string phase;
        std::string message;
        std::optional<float> progress;
    };
    // Returns a copy made under the lock, so a caller can walk the list without holding mu_ while
    // the run goes on adding to it.
    std::vector<Report> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }
    // Distinct phases in the order they first came.
    std::vector<std::string> phases() const {
        // A linear search keeps the order of first appearance: "preparing", "uploading",
        // "preparing" gives two entries, with "preparing" first. A phase that comes back later is
        // therefore not visible here.
        std::vector<std::string> out;
        for (const Report& r : reports()) {
            if (std::find(out.begin(), out.end(), r.phase) == out.end())
                out.push_back(r.phase);
        }
        return out;
    }

    std::atomic<bool> cancelled{false};

  private:
    // Mutable so that the const reports() can lock it.
    mutable std::mutex mu_;
    std::vector<Report> reports_;
};

// What the stand-in for refining and saving saw.
struct HandOver {
    std::vector<ChunkPipelineData> chunks;
    std::vector<services::whisper::WhisperSegment> pre_segmented;
    // The contents of the two intermediate files, not their paths: the files are deleted by the
    // time the run returns.
    std::string verbose_json;
    std::string srt;
    std::vector<ChunkAudioCache> uploaded;
    // Tells a missing cache from an empty one, since uploaded is empty in both cases.
    bool had_audio_cache = false;
    AnalysisResult analysis;
    bool upload_flag = false;
    TranscribeWithRefineOptions options;
    // Kept so that a test can check after the run that each of these paths is gone.
    std::vector<fs::path> temp_files;
};

// Binary mode keeps the bytes as they were written. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a failed text comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Chunk files are "tarnwick_transcribe_chunk_<index>_<uuid>.<ext>".
std::size_t chunk_index_of(const RecordedRequest& request) {
    // The request must carry a "file" part, as the pointer is used unchecked. For
    // "tarnwick_transcribe_chunk_7_ab.flac" the prefix ends at position 26, the next underscore is
    // at 27, and the one character between them gives 7.
    const std::string name = request.part("file")->filename;
    const std::string_view prefix = "tarnwick_transcribe_chunk_";
    const std::size_t from = name.find(prefix) + prefix.size();
    return std::stoul(name.substr(from, name.find('_', from) - from));
}

class PipelineDriver : public api_keys::KeyStoreFixture {
  protected:
    // origins_ is built from fakes_, so fakes_ has to stay declared before it; members are
    // destroyed in reverse, which also ends the redirection before the servers it points to.
    PipelineDriver() : origins_(fakes_) {}

    void SetUp() override {
        // The base comes first because the insert and the stored keys below already use its
        // database.
        KeyStoreFixture::SetUp();
        // The breaker is reached through a function and outlives the fixture. It is reset here and
        // in TearDown so that failures counted in one test cannot block Gemini calls in the next.
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        // The group that subtask() names. A failed assertion in SetUp makes GoogleTest skip the
        // test body, so no test runs without this row.
        ASSERT_TRUE(pool()
                        .execute("INSERT INTO ai_task_groups (id, source_file, source_type, "
                                 "status, created_at, updated_at) VALUES (?, ?, 'media', "
                                 "'processing', 1, 1)",
                                 std::string(kGroup), media_.string())
                        .has_value());
        // The content is irrelevant because the fake ffprobe and ffmpeg answer for the file.
        testing::write_file(media_, "not really a video");
        // The default length is cut into three chunks; tests that need more work than the run may
        // do at once ask for 2700 seconds, which gives nine.
        recording_lasts(700.0);
        store_key("groq", "gsk_driver_key");
        store_key("gemini", "AIzaDriverKey");
        fakes_.gemini.set_generation({kAnalysis});
        // Each chunk says one word, one second into its window.
        fakes_.groq.whisper().set_answer([](const RecordedRequest& r) {
            // The answer depends on the index in the file name, not on the order of arrival, since
            // chunks are sent side by side. Chunk 4 is always answered with "Word4.", so a mix-up
            // between chunks shows in the text.
            const std::size_t i = chunk_index_of(r);
            return FakeReply::json(
                200, fmt::format(R"({{"text":" Word{0}.","segments":[{{"start":1.0,"end":2.0,)"
                                 R"("text":" Word{0}."}}],"words":[{{"word":"Word{0}.",)"
                                 R"("start":1.0,"end":2.0}}]}})",
                                 i));
        });
        // The lambda captures the fixture, so it must not stay installed after the fixture is
        // gone; TearDown takes it out.
        set_refine_and_save_stage([this](const RefineAndSaveInputs& in) {
            HandOver seen;
            seen.chunks = in.chunks;
            seen.pre_segmented = in.transcript.pre_segmented;
            // Both files are read while the stage is running, the last moment at which they are
            // sure to exist.
            seen.verbose_json = read_file(in.transcript.verbose_json_path);
            seen.srt = read_file(in.transcript.srt_path);
            seen.had_audio_cache = in.audio_cache != nullptr;
            // A run that uploads nothing passes a null cache, so the pointer is checked before its
            // chunks are copied.
            if (in.audio_cache != nullptr)
                seen.uploaded = in.audio_cache->chunks();
            seen.analysis = in.analysis;
            seen.upload_flag = in.upload_flag;
            seen.options = in.options;
            seen.temp_files = in.temp_files.paths();
            // Set only when the stage is reached. An empty hand_over_ after a run therefore shows
            // that the run stopped earlier.
            hand_over_ = std::move(seen);
            // Fixed paths that no file stands behind; the first test checks that the driver
            // returns them unchanged.
            return engine::TranscriptionOutput{"/out/talk.srt", "/out/talk.json", std::nullopt,
                                               std::nullopt};
        });
    }
    void TearDown() override {
        // Removed before the rest is torn down, because the stage still refers to this fixture.
        reset_refine_and_save_stage();
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        KeyStoreFixture::TearDown();
    }

    // ffprobe finds one audio stream lasting `seconds` and no pauses; ffmpeg writes what it
    // is asked to.
    void recording_lasts(double seconds) {
        // ffprobe is asked two different things, told apart by a piece of its arguments: which
        // audio streams there are, and how long the file lasts. The duration is text with six
        // decimals, so 700.0 becomes "700.000000". Tests call this again after SetUp to change the
        // length or to bring back a working ffprobe.
        programs_.fake(
            "ffprobe",
            {FakeRule::prints("stream=index", R"({"streams":[{"index":0}]})"),
             FakeRule::prints("-show_format", fmt::format(R"({{"format":{{"duration":"{:.6f}"}},)"
                                                          R"("streams":[{{"codec_type":"audio",)"
                                                          R"("sample_rate":"16000"}}]}})",
                                                          seconds))});
        programs_.fake("ffmpeg");
    }

    // The key is stored encrypted because the run does not accept a plaintext one: a test below
    // puts a plain value in the same place and gets "not configured".
    void store_key(const std::string& provider, const std::string& key) {
        put("api_keys." + provider + ".key", encrypted(key));
    }
    void forget_key(const std::string& provider) {
        // A failed assertion in a helper leaves only the helper; the calling test would go on with
        // the key still stored.
        ASSERT_TRUE(
            pool()
                .execute("DELETE FROM preferences WHERE key = ?", "api_keys." + provider + ".key")
                .has_value());
    }

    static TranscribeWithRefineOptions options(std::string refinement, std::string glossary,
                                               bool speakers) {
        // refine_model is left empty on purpose, so a run has to fill in its default, which the
        // first test then finds in the options handed over.
        TranscribeWithRefineOptions o;
        o.transcribe_model = "groq:whisper-large-v3-turbo";
        o.primary_language = "auto";
        o.refinement_mode = std::move(refinement);
        o.glossary_mode = std::move(glossary);
        o.enable_speakers = speakers;
        return o;
    }

    SubTask subtask(std::optional<TranscribeWithRefineOptions> with) const {
        SubTask s;
        s.id = "sub-driver-0001";
        s.group_id = std::string(kGroup);
        s.task_type = SubTaskType::TranscribeWithRefine;
        s.input = SubTaskInput{SubTaskInput::Media{media_.string()}};
        // Without options the field stays unset, which is a different input from options that are
        // present but empty.
        if (with)
            s.options = SubTaskOptions{*with};
        return s;
    }

    Result<engine::TranscriptionOutput> run(const SubTask& s) {
        // The same reporter is passed twice because it implements both the general and the
        // streaming interface.
        return run_transcribe_with_refine(nullptr, s, reporter_, reporter_);
    }

    // Uploads begun: each starts with one request to the upload address.
    std::size_t uploads() const { return fakes_.gemini.upload_starts().size(); }
    std::size_t requests(const testing::FakeServer& server, std::string_view path) const {
        return server.requests_to("POST", std::string(path)).size();
    }
    std::size_t whisper_requests() const {
        return requests(fakes_.groq, "/openai/v1/audio/transcriptions");
    }
    // Returns void because the ASSERT macros in it can only be used in a function without a return
    // value.
    void cancel_while_held(bool hold_whisper);

    std::int64_t rows(std::string_view table) const {
        // The table name is formatted into the statement because an SQL placeholder can only stand
        // for a value.
        auto row = pool().query_optional(fmt::format("SELECT COUNT(*) FROM {}", table));
        // Two things can be absent, the result of the query and the row in it. Either gives -1,
        // which no expected count can equal.
        return row && *row ? *(*row)->get<std::int64_t>(0) : -1;
    }

    testing::FakeProviders fakes_;
    testing::ScopedServiceOrigins origins_;
    testing::FakeMediaPrograms programs_;
    testing::TempFolder folder_;
    testing::LogCapture logs_{"debug"};
    // Built from folder_, which must therefore stay declared above it.
    const fs::path media_ = folder_.path() / "talk.mp4";
    RunReporter reporter_;
    std::optional<HandOver> hand_over_;
};

TEST_F(PipelineDriver, ARunHandsOverItsTranscriptChunksUploadsAndAnalysisThenCleansUp) {
    recording_lasts(2700.0);
    // Slow answers keep requests open together, so a run that went over its limit of 3
    // transcriptions or 4 uploads would show it in the peaks checked below.
    fakes_.groq.whisper().set_delay(100ms);
    fakes_.gemini.set_upload_delay(100ms);
    // The first two of each are answered only once both are under way: the run is seen
    // running them side by side however a loaded machine orders its threads.
    fakes_.groq.whisper().gather(2);
    fakes_.gemini.gather_uploads(2);

    Result<engine::TranscriptionOutput> out = run(subtask(options("audio", "15min", true)));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->srt_path, "/out/talk.srt");
    ASSERT_TRUE(hand_over_.has_value());
    const HandOver& seen = *hand_over_;

    // Every chunk transcribed with its words moved onto the media timeline and its upload.
    const std::size_t n = seen.chunks.size();
    // Asserted, not just expected, because the loop indexes both lists up to n.
    ASSERT_EQ(n, 9u);
    ASSERT_EQ(seen.uploaded.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const ChunkPipelineData& chunk = seen.chunks[i];
        EXPECT_EQ(chunk.chunk_index, i);
        ASSERT_EQ(chunk.words.size(), 1u);
        EXPECT_EQ(chunk.words[0].word, fmt::format("Word{}.", i));
        // Each answer says 1.0 to 2.0 within its chunk, so the handed-over times must have the
        // window's start added: a window starting at 300 would give a word at 301 and a segment
        // ending at 302.
        EXPECT_DOUBLE_EQ(chunk.words[0].start, chunk.window.start + 1.0);
        EXPECT_DOUBLE_EQ(chunk.segments.at(0).end, chunk.window.start + 2.0);
        // Uploads may finish in any order; the cache has to be in chunk order, and each chunk must
        // carry the address of its own upload.
        EXPECT_EQ(seen.uploaded[i].chunk_index, i);
        EXPECT_EQ(chunk.audio_uri, seen.uploaded[i].uri);
        EXPECT_TRUE(chunk.audio_uri->starts_with(fakes_.gemini.origin() + "/v1beta/files/"));
    }
    EXPECT_EQ(seen.pre_segmented.size(), n);
    // The fake answers with a leading space, which is gone from the segment by now.
    EXPECT_EQ(seen.pre_segmented.at(1).text, "Word1.");
    EXPECT_NE(seen.verbose_json.find("\"pre_segmented\": ["), std::string::npos);
    EXPECT_NE(seen.verbose_json.find("\"start\": 1.0,"), std::string::npos) << seen.verbose_json;
    // The first window starts at zero, so its word at 1.0 to 2.0 appears unshifted as the first
    // cue.
    EXPECT_TRUE(seen.srt.starts_with("1\n00:00:01,000 --> 00:00:02,000\nWord0.\n")) << seen.srt;

    EXPECT_EQ(seen.analysis.primary_language, "ja");
    ASSERT_EQ(seen.analysis.glossary.size(), 1u);
    EXPECT_EQ(seen.analysis.glossary[0].term, "Shinkansen");
    EXPECT_EQ(rows("ai_glossary_terms"), 1);
    EXPECT_EQ(rows("ai_speaker_profiles"), 1);
    EXPECT_TRUE(seen.upload_flag);
    EXPECT_EQ(seen.options.refine_model, "gemini-2.5-flash-lite");

    EXPECT_LE(fakes_.groq.whisper().max_in_flight(), 3u);
    // The lower bounds hold because gather keeps the first two requests waiting for each other.
    EXPECT_GE(fakes_.groq.whisper().max_in_flight(), 2u);
    EXPECT_LE(fakes_.gemini.max_uploads_in_flight(), 4u);
    EXPECT_GE(fakes_.gemini.max_uploads_in_flight(), 2u);
    // One analysis covers the whole recording, however many chunks it has.
    EXPECT_EQ(requests(fakes_.gemini, kPreAnalysisPath), 1u);

    const std::vector<std::string> phases = {"preparing", "extracting", "transcribing", "uploading",
                                             "analyzing"};
    // Compares only the order in which phases first came, so repeated progress reports within a
    // phase do not matter.
    EXPECT_EQ(reporter_.phases(), phases);
    const auto reports = reporter_.reports();
    EXPECT_EQ(reports.front().message, "Preparing audio files...");
    EXPECT_EQ(reports.back().message, "Analyzing terminology and speakers...");

    // The prepared audio, all nine chunks and both intermediate files were the run's, and
    // are gone with it.
    EXPECT_EQ(seen.temp_files.size(), n + 3);
    for (const fs::path& p : seen.temp_files)
        EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(PipelineDriver, OptionsMissingOrOfAnotherKindTakeTheDefaultsWithTheirWarnings) {
    struct Case {
        std::string name;
        std::optional<SubTaskOptions> given;
    };
    // Three ways of giving no usable options; all must end in the same defaults and the same three
    // warnings.
    const std::vector<Case> cases = {
        {"absent", std::nullopt},
        {"another kind", SubTaskOptions{TranscribeOptions{}}},
        {"all empty", SubTaskOptions{TranscribeWithRefineOptions{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a warning logged by an earlier case cannot satisfy this
        // one.
        testing::LogCapture logs{"debug"};
        SubTask s = subtask(std::nullopt);
        s.options = c.given;
        const TranscribeWithRefineOptions o = complete_pipeline_options(s);
        EXPECT_EQ(o.transcribe_model, "groq:whisper-large-v3-turbo");
        EXPECT_EQ(o.primary_language, "auto");
        EXPECT_EQ(o.glossary_mode, "15min");
        EXPECT_EQ(o.refine_model, "gemini-2.5-flash-lite");
        // An empty refinement mode is left empty and no warning is expected for it. It still
        // counts as needing Gemini, and the defaulted "15min" glossary is enough to make the run
        // upload.
        EXPECT_EQ(o.refinement_mode, "");
        EXPECT_TRUE(pipeline_needs_gemini(o));
        EXPECT_TRUE(pipeline_uploads_audio(o));
        for (const char* warning : {"[Sub:Pipeline] Missing speech model, using default",
                                    "[Sub:Pipeline] Missing primary language, using default",
                                    "[Sub:Pipeline] Missing glossary mode, using default"}) {
            EXPECT_TRUE(logs.has_message(warning)) << warning;
        }
    }

    // Given values stay as they are (no trimming), a retired refine model is replaced.
    TranscribeWithRefineOptions given = options("text", " 15min", false);
    given.refine_model = "gemini-3.1-flash-lite-preview";
    // Opened after the loop so that the missing-glossary warnings of the cases above are not in
    // it.
    testing::LogCapture logs{"debug"};
    const TranscribeWithRefineOptions o = complete_pipeline_options(subtask(given));
    EXPECT_EQ(o.glossary_mode, " 15min");
    EXPECT_EQ(o.refine_model, "gemini-3.1-flash-lite");
    EXPECT_FALSE(logs.has_message("[Sub:Pipeline] Missing glossary mode, using default"));
}

TEST_F(PipelineDriver, OnlyWhatNeedsGeminiReadsItsKeyAndOnlyAudioWantsUploads) {
    struct Case {
        std::string refinement;
        std::string glossary;
        bool speakers;
        bool needs_gemini;
        bool uploads;
    };
    // Gemini is left out only for exactly "none" with exactly "off" and no speakers. Uploads
    // follow from "audio", from a glossary other than "off", or from speakers. The comparison is
    // case-sensitive: "None" counts as refining, and "Off" as a glossary that is switched on.
    const std::vector<Case> cases = {
        {"none", "off", false, false, false}, {"text", "off", false, true, false},
        {"audio", "off", false, true, true},  {"", "off", false, true, false},
        {"none", "Off", false, true, true},   {"none", "off", true, true, true},
        {"text", "15min", false, true, true}, {"None", "off", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refinement + "/" + c.glossary + "/" + std::to_string(c.speakers));
        const TranscribeWithRefineOptions o = options(c.refinement, c.glossary, c.speakers);
        EXPECT_EQ(pipeline_needs_gemini(o), c.needs_gemini);
        EXPECT_EQ(pipeline_uploads_audio(o), c.uploads);
    }

    // Without a Gemini key: a run that needs none goes through, streamlined; one that needs
    // it stops right after "preparing", before ffmpeg is asked anything.
    forget_key("gemini");
    // The stored Groq key is enough here, which shows that the Gemini key is not looked up when
    // nothing needs it.
    Result<engine::TranscriptionOutput> plain = run(subtask(options("none", "off", false)));
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_FALSE(hand_over_->upload_flag);
    EXPECT_FALSE(hand_over_->had_audio_cache);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_TRUE(logs_.has_message("[Sub:Pipeline] Using streamlined subtitle pipeline"));
    EXPECT_EQ(hand_over_->analysis, AnalysisResult{});

    // reporter_ already holds the phases of the run above, so this run reports to its own.
    RunReporter reporter;
    // The run above did call ffmpeg, so only an unchanged count shows that this one did not.
    const std::size_t ffmpeg_runs = programs_.calls("ffmpeg").size();
    Result<engine::TranscriptionOutput> text = run_transcribe_with_refine(
        nullptr, subtask(options("text", "off", false)), reporter, reporter);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "Gemini API key not configured");
    EXPECT_EQ(reporter.phases(), std::vector<std::string>{"preparing"});
    EXPECT_EQ(programs_.calls("ffmpeg").size(), ffmpeg_runs);
}

TEST_F(PipelineDriver, RunsThatEndEarlySayWhyAndLeaveNoFile) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<TranscribeWithRefineOptions> with;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"a whisper failure beside the uploads",
         [this] {
             fakes_.groq.whisper().set_answer([](const RecordedRequest&) {
                 return testing::FakeWhisper::invalid_request("bad audio");
             });
         },
         options("audio", "off", false), "Whisper transcription failed: "},
        {"a whisper failure alone",
         [this] {
             fakes_.groq.whisper().set_answer([](const RecordedRequest&) {
                 return testing::FakeWhisper::invalid_request("bad audio");
             });
         },
         options("none", "off", false), "Transcription failed: "},
        {"a plaintext speech key", [this] { put("api_keys.groq.key", "gsk_plain"); },
         options("none", "off", false), "Groq API key not configured"},
        {"no audio stream",
         [this] {
             programs_.fake("ffprobe", {FakeRule::prints("stream=index", R"({"streams":[]})")});
         },
         options("audio", "15min", true), "MEDIA_AUDIO_STREAM_MISSING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the recording is restored between cases. The failing Whisper answer and the
        // plaintext key stay in place, so the last case also shows that a missing audio stream is
        // reported ahead of an unusable speech key.
        recording_lasts(700.0);
        c.arrange();
        // Whisper fails without delay while the uploads are still being answered, so the run ends
        // with uploads under way.
        fakes_.gemini.set_upload_delay(200ms);
        // The fake keeps its requests from case to case, so uploads are counted as a difference.
        const std::size_t uploads_before = uploads();
        hand_over_.reset();
        Result<engine::TranscriptionOutput> out = run(subtask(c.with));
        ASSERT_FALSE(out.has_value());
        EXPECT_TRUE(out.error().message.starts_with(c.error_start)) << out.error().message;
        EXPECT_FALSE(hand_over_.has_value());
        // The run waited for its uploads: none is still being answered.
        if (c.with->refinement_mode == "audio" && c.with->glossary_mode == "off") {
            // 700 seconds make three chunks, and each had its upload begun although the
            // transcription failed.
            EXPECT_EQ(uploads() - uploads_before, 3u);
        }
        // Whatever the service stored for the failed run is gone from it.
        EXPECT_TRUE(fakes_.gemini.files().live_files().empty());
        // The last argument of an ffmpeg call is the file it writes. The list also holds the calls
        // of earlier cases, so their files are checked again.
        for (const auto& call : programs_.calls("ffmpeg")) {
            if (!call.empty()) {
                EXPECT_FALSE(fs::exists(call.back())) << call.back();
            }
        }
    }

    RunReporter reporter;
    SubTask not_media = subtask(options("none", "off", false));
    // The input kind is checked before anything is reported, so not even "preparing" appears.
    not_media.input = SubTaskInput{SubTaskInput::Subtitle{}};
    Result<engine::TranscriptionOutput> out =
        run_transcribe_with_refine(nullptr, not_media, reporter, reporter);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Missing input file path");
    EXPECT_TRUE(reporter.reports().empty());
}

// Holds the Whisper requests or the uploads, cancels once one of them is being answered, and
// checks that the run ends cancelled at once, sends nothing later and leaves no file.
void PipelineDriver::cancel_while_held(bool hold_whisper) {
    // Nine chunks are more than either limit lets through at once, so some work must still be
    // waiting when the cancel comes.
    recording_lasts(2700.0);
    // Nothing held is answered before the run has ended.
    if (hold_whisper)
        fakes_.groq.hold("POST", "/openai/v1/audio/transcriptions");
    else
        fakes_.gemini.hold("POST", std::string(kUploadPath));

    // Written by the canceller and read here only after the join, which makes the plain variable
    // usable across the two threads.
    std::chrono::steady_clock::time_point cancelled_at;
    // The run blocks this thread, so the cancel has to come from another one.
    std::thread canceller([&] {
        // A request is held from its arrival.
        testing::wait_until([&] {
            return hold_whisper ? whisper_requests() > 0 : uploads() > 0;
        });
        // The time is taken before the flag is set, so the measured span covers the whole reaction
        // of the run.
        cancelled_at = std::chrono::steady_clock::now();
        reporter_.cancelled = true;
    });
    Result<engine::TranscriptionOutput> out = run(subtask(options("audio", "off", false)));
    // Taken before the join and the releases, so neither counts towards the time the run needed.
    const auto ended = std::chrono::steady_clock::now();
    // Joined before the first assertion: one that fails returns at once, and destroying a thread
    // that is still joinable terminates the process.
    canceller.join();
    // Released only after the run has returned, so it cannot have ended thanks to a late answer.
    fakes_.groq.release();
    fakes_.gemini.release();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Cancelled");
    // The held requests were given up, not waited for.
    EXPECT_LT(ended - cancelled_at, testing::scaled(2500ms));
    EXPECT_FALSE(hand_over_.has_value());

    // A request written before the cancel can be read by a busy fake after the run ended, so
    // what was sent is counted once the fakes have been still for a while. The run joins its
    // senders, so a later request could only be a retry: no chunk may be sent twice.
    const auto sent = [&] { return whisper_requests() + uploads(); };
    // Stops at the first round in which the count has not moved: counts of 2, 3, 3 end it in the
    // second round. If the count keeps moving it gives up after 50 rounds, so the test cannot
    // hang.
    for (std::size_t seen = sent(), rounds = 0; rounds < 50; ++rounds) {
        std::this_thread::sleep_for(testing::scaled(300ms));
        const std::size_t now = sent();
        if (now == seen)
            break;
        seen = now;
    }
    std::set<std::string> chunk_files;
    for (const auto& request : fakes_.groq.requests_to("POST", "/openai/v1/audio/transcriptions")) {
        const auto* file = request.part("file");
        ASSERT_NE(file, nullptr);
        // The names contain a unique id, so a name that is already in the set means the same chunk
        // file was sent again.
        EXPECT_TRUE(chunk_files.insert(file->filename).second) << "sent twice: " << file->filename;
    }
    // Only the first held requests were ever sent.
    if (hold_whisper) {
        // The limits from the first test, 3 transcriptions and 4 uploads: with the first batch
        // never answered, no place became free for a further request.
        EXPECT_LE(whisper_requests(), 3u);
    } else {
        EXPECT_LE(uploads(), 4u);
    }
    EXPECT_EQ(requests(fakes_.gemini, kPreAnalysisPath), 0u);
    // Every file the run heard it had stored went with the run. (One whose answer the cancel
    // cut off is the service's to expire: the run never learnt its name.)
    std::set<std::string> deleted;
    for (const auto& request : fakes_.gemini.file_deletes())
        deleted.insert(request.path);
    // The logged address is the server's origin followed by a path, so what is left of the line
    // after this text is the path that the delete request must have used.
    const std::string uploaded = "[Gemini:Files] Uploaded [PATH] -> URI: " + fakes_.gemini.origin();
    for (const std::string& line : logs_.lines()) {
        const auto at = line.find(uploaded);
        if (at != std::string::npos) {
            EXPECT_TRUE(deleted.contains(line.substr(at + uploaded.size()))) << line;
        }
    }
    for (const auto& call : programs_.calls("ffmpeg")) {
        if (!call.empty()) {
            EXPECT_FALSE(fs::exists(call.back())) << call.back();
        }
    }
}

TEST_F(PipelineDriver, ACancelWhileWhisperRequestsAreHeldEndsTheRunWithNothingLeft) {
    // The uploads are not held here, so some can complete before the cancel and then have to be
    // deleted.
    cancel_while_held(true);
}

TEST_F(PipelineDriver, ACancelWhileUploadsAreHeldEndsTheRunWithNothingLeft) {
    // Here transcription may finish freely while no upload is answered before the run ends.
    cancel_while_held(false);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
