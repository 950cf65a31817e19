// Whole transcription runs: real ffmpeg and ffprobe (the copies the build places beside the
// built programs) on a generated 40 s recording, the Groq fake answering each chunk, and the
// output files compared byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/api_keys/api_key_commands.h"
#include "commands/api_keys/key_store_fixture.h"
#include "commands/transcription_core/recording_reporter.h"
#include "commands/transcription_core/transcription_run.h"
#include "platform/child_process.h"
#include "support/fake_clock.h"
#include "support/fake_ffmpeg.h"
#include "support/fake_servers.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

const fs::path kBin = TARNWICK_BIN_DIR;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Points the process's temporary folder at a folder of the test's own, so that whatever the
// run leaves there can be seen (other test processes share the system one).
class ScopedTempFolder {
  public:
    explicit ScopedTempFolder(const fs::path& folder) {
        if (const char* old = std::getenv("TMPDIR"))
            saved_ = old;
        fs::create_directories(folder);
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~ScopedTempFolder() {
        if (saved_)
            setenv("TMPDIR", saved_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

  private:
    std::optional<std::string> saved_;
};

// The chunk number named by the file the fake received: "tarnwick_transcribe_chunk_<n>_...",
// or 0 for the converted audio itself.
std::uint64_t chunk_number(const std::string& file_name) {
    static const std::regex pattern("^tarnwick_transcribe_chunk_([0-9]+)_");
    std::smatch m;
    return std::regex_search(file_name, m, pattern) ? std::stoull(m[1].str()) : 0;
}

// Two words and one segment per chunk, in chunk time.
testing::FakeReply chunk_answer(const testing::RecordedRequest& r) {
    const std::string n = std::to_string(chunk_number(r.part("file")->filename));
    return testing::FakeReply::json(
        200, R"({"task":"transcribe","language":"english","text":" Chunk )" + n +
                 R"(.","segments":[{"id":0,"start":0.5,"end":1.4,"text":" Chunk )" + n +
                 R"(."}],"words":[{"word":"Chunk","start":0.5,"end":0.9},{"word":")" + n +
                 R"(.","start":1.0,"end":1.4}]})");
}

// The reports without the percentages of the preparation, whose number depends on timing.
std::vector<RecordedReport> steady_reports(const RecordingReporter& reporter) {
    std::vector<RecordedReport> out;
    for (const RecordedReport& r : reporter.reports()) {
        if (!r.message.ends_with("%)"))
            out.push_back(r);
    }
    return out;
}

class TranscriptionRunEndToEnd : public api_keys::KeyStoreFixture {
  protected:
    static void SetUpTestSuite() {
        media_ = new testing::TempFolder();
        // 40 s of tone with a quiet second every ten seconds.
        auto out = platform::run_process(
            kBin / "ffmpeg",
            {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             "aevalsrc=if(lt(mod(t\\,10)\\,9)\\,0.4*sin(2*PI*330*t)\\,0):s=16000:d=40",
             (media_->path() / "talk.wav").string()});
        ASSERT_TRUE(out.has_value() && out->status.success());
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }

    void SetUp() override {
        KeyStoreFixture::SetUp();
        ASSERT_TRUE(api_keys::save_api_key("groq", "gsk-test").has_value());
        fakes_.groq.accept_only_key("gsk-test");
        fakes_.groq.whisper().set_answer(chunk_answer);
        options_.language = "en";
        options_.output_formats = {"srt", "vtt", "txt"};
        options_.output_dir = out_.path();
        config_.target_chunk_seconds = 10;
        config_.enable_smart_split = false;  // cuts at 10, 20 and 30 s exactly
    }

    Result<engine::TranscriptionOutput> run(engine::ProgressReporter& reporter) {
        return transcribe_with_config(engine::TranscriptionEngine{}, media_->path() / "talk.wav",
                                      options_, config_, reporter, RetryTiming{&sleeper_, nullptr});
    }

    static testing::TempFolder* media_;
    testing::TempFolder private_tmp_;
    ScopedTempFolder tmp_{private_tmp_.path() / "tmp"};
    testing::TempFolder out_;
    testing::FakeProviders fakes_;
    testing::ScopedServiceOrigins origins_{fakes_};
    testing::BundledMediaPrograms programs_{kBin};
    testing::FakeSleeper sleeper_;
    engine::TranscriptionOptions options_;
    engine::TranscriptionConfig config_;

    // The run's own temporary files (converted audio, chunks) still in the temporary folder,
    // the process's run folder there included.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(private_tmp_.path() / "tmp")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("tarnwick_"))
                out.push_back(name);
        }
        return out;
    }
};

testing::TempFolder* TranscriptionRunEndToEnd::media_ = nullptr;

// Each line is held for a second of reading; the last one ends with its last word.
const char* const kSrt =
    "1\n00:00:00,500 --> 00:00:01,500\nChunk 0.\n\n"
    "2\n00:00:10,500 --> 00:00:11,500\nChunk 1.\n\n"
    "3\n00:00:20,500 --> 00:00:21,500\nChunk 2.\n\n"
    "4\n00:00:30,500 --> 00:00:31,400\nChunk 3.\n\n";

const char* const kVtt =
    "WEBVTT\n\n"
    "00:00:00.500 --> 00:00:01.500\nChunk 0.\n\n"
    "00:00:10.500 --> 00:00:11.500\nChunk 1.\n\n"
    "00:00:20.500 --> 00:00:21.500\nChunk 2.\n\n"
    "00:00:30.500 --> 00:00:31.400\nChunk 3.\n\n";

const char* const kTxt = "Chunk 0. Chunk 1. Chunk 2. Chunk 3.";

TEST_F(TranscriptionRunEndToEnd, WritesTheGoldenFilesThenTheNextFreeNames) {
    RecordingReporter reporter;
    auto out = run(reporter);
    ASSERT_TRUE(out.has_value()) << out.error().message;

    EXPECT_EQ(out->srt_path, out_.path() / "talk.origin.srt");
    EXPECT_EQ(out->verbose_json_path, out_.path() / "talk.origin.verbose.json");
    EXPECT_EQ(out->vtt_path, out_.path() / "talk.origin.vtt");
    EXPECT_EQ(out->txt_path, out_.path() / "talk.origin.txt");
    EXPECT_EQ(read_file(out->srt_path), kSrt);
    EXPECT_EQ(read_file(*out->vtt_path), kVtt);
    EXPECT_EQ(read_file(*out->txt_path), kTxt);
    EXPECT_EQ(read_file(out->verbose_json_path), R"({
  "language": "en",
  "segments": [
    {
      "end": 1.5,
      "start": 0.5,
      "text": "Chunk 0."
    },
    {
      "end": 11.5,
      "start": 10.5,
      "text": "Chunk 1."
    },
    {
      "end": 21.5,
      "start": 20.5,
      "text": "Chunk 2."
    },
    {
      "end": 31.4,
      "start": 30.5,
      "text": "Chunk 3."
    }
  ],
  "text": "Chunk 0. Chunk 1. Chunk 2. Chunk 3.",
  "words": [
    {
      "end": 0.9,
      "start": 0.5,
      "word": "Chunk"
    },
    {
      "end": 1.4,
      "start": 1.0,
      "word": "0."
    },
    {
      "end": 10.9,
      "start": 10.5,
      "word": "Chunk"
    },
    {
      "end": 11.4,
      "start": 11.0,
      "word": "1."
    },
    {
      "end": 20.9,
      "start": 20.5,
      "word": "Chunk"
    },
    {
      "end": 21.4,
      "start": 21.0,
      "word": "2."
    },
    {
      "end": 30.9,
      "start": 30.5,
      "word": "Chunk"
    },
    {
      "end": 31.4,
      "start": 31.0,
      "word": "3."
    }
  ]
})");

    // Four chunk files were sent, each once, three at most at a time.
    const auto requests = fakes_.groq.requests_to("POST", "/openai/v1/audio/transcriptions");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_LE(fakes_.groq.whisper().max_in_flight(), 3u);
    for (const auto& r : requests)
        EXPECT_EQ(r.part("language")->content, "en");

    // Phases in order, each chunk reported.
    EXPECT_EQ(reporter.phases(), (std::vector<std::string>{"converting", "analyzing", "extracting",
                                                           "transcribing", "saving", "completed"}));
    const auto reports = steady_reports(reporter);
    EXPECT_EQ(reports[3].message, "Transcribing (0/4)");
    EXPECT_EQ(reports.size(), 6u + 4u);
    EXPECT_EQ(reports.back().label, "status.completed");
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

    // The next run finds the names taken.
    RecordingReporter again;
    auto second = run(again);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->srt_path, out_.path() / "talk.origin(1).srt");
    EXPECT_EQ(second->verbose_json_path, out_.path() / "talk.origin(1).verbose.json");
    EXPECT_EQ(second->vtt_path, out_.path() / "talk.origin(1).vtt");
    EXPECT_EQ(read_file(second->srt_path), kSrt);
    EXPECT_EQ(read_file(out->srt_path), kSrt);
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

    // A user's file with a companion's name moves the whole set on and keeps its bytes.
    std::ofstream(out_.path() / "talk.origin(2).txt") << "my notes\n";
    RecordingReporter third_reporter;
    auto third = run(third_reporter);
    ASSERT_TRUE(third.has_value()) << third.error().message;
    EXPECT_EQ(third->srt_path, out_.path() / "talk.origin(3).srt");
    EXPECT_EQ(third->txt_path, out_.path() / "talk.origin(3).txt");
    EXPECT_EQ(read_file(out_.path() / "talk.origin(2).txt"), "my notes\n");
    EXPECT_FALSE(fs::exists(out_.path() / "talk.origin(2).srt"));
}

TEST_F(TranscriptionRunEndToEnd, OneWindowSendsTheWholeFileAsOneChunk) {
    config_ = engine::TranscriptionConfig{};
    options_.output_formats = {"VTT"};  // not "vtt": no VTT file
    RecordingReporter reporter;
    auto out = run(reporter);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_FALSE(out->vtt_path.has_value());
    EXPECT_FALSE(out->txt_path.has_value());
    EXPECT_EQ(names_in(out_.path()),
              (std::vector<std::string>{"talk.origin.srt", "talk.origin.verbose.json"}));
    const auto requests = fakes_.groq.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(std::regex_match(requests[0].part("file")->filename,
                                 std::regex("tarnwick_transcribe_chunk_0_[0-9a-f-]{36}\\.mp3")))
        << requests[0].part("file")->filename;
    EXPECT_EQ(read_file(out->srt_path), "1\n00:00:00,500 --> 00:00:01,400\nChunk 0.\n\n");
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(TranscriptionRunEndToEnd, FailuresAndCancellationsLeaveNoFiles) {
    struct Case {
        std::string name;
        std::optional<int> cancel_from_call;
        bool reject_key;
        std::string error;
        std::size_t requests;  // at most
    };
    // On the serial road checks 1-3 come before extraction, 4-7 before each of the four cuts,
    // then two per launched chunk.
    config_.enable_normalization = false;
    const std::vector<Case> cases = {
        {"every chunk fails", std::nullopt, true,
         "Transcription failed: no results returned: API error (401 Unauthorized): "
         "http_status=401 error_code=invalid_api_key provider=groq",
         3},  // the fourth chunk is not asked once a refusal is final
        {"cancelled before converting", 1, false, "Cancelled", 0},
        {"cancelled while cutting the third chunk", 6, false, "Cancelled", 0},
        // The cancel reaches the transfer of the chunk just launched, which may or may not have
        // been sent by then.
        {"cancelled while the chunks are sent", 11, false, "Cancelled", 1},
    };
    for (const Case& c : cases) {
        fakes_.groq.clear_requests();
        fakes_.groq.accept_only_key(c.reject_key ? "another-key" : "gsk-test");
        RecordingReporter reporter(c.cancel_from_call);
        auto out = run(reporter);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().message, c.error) << c.name;
        EXPECT_LE(fakes_.groq.request_count(), c.requests) << c.name;
        if (!c.cancel_from_call) {
            EXPECT_EQ(fakes_.groq.request_count(), c.requests) << c.name;
        }
        EXPECT_TRUE(names_in(out_.path()).empty()) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name << ::testing::PrintToString(leftovers());
        EXPECT_NE(reporter.phases().back(), "saving") << c.name;
    }
}

// A cancel while the windows are being normalised kills their ffmpeg runs and leaves nothing.
TEST_F(TranscriptionRunEndToEnd, ACancelWhileNormalisingStopsBeforeAnyRequest) {
    RecordingReporter reporter(3);
    auto out = run(reporter);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Cancelled");
    EXPECT_EQ(fakes_.groq.request_count(), 0u);
    EXPECT_TRUE(names_in(out_.path()).empty());
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(TranscriptionRunEndToEnd, AFailedChunkWritesNothingAndTheRetryAsksOnlyForIt) {
    const fs::path kept = private_tmp_.path() / "kept";
    options_.keep_chunks_in = kept;
    fakes_.groq.enqueue_matching("POST", "/openai/v1/audio/transcriptions",
                                 "tarnwick_transcribe_chunk_2_",
                                 testing::FakeWhisper::invalid_request("bad audio", "bad"));
    RecordingReporter reporter;
    auto failed = run(reporter);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(names_in(out_.path()).empty());
    // Chunks 0 and 1 ran beside the refused one; chunk 3 is asked only when a slot freed
    // before the refusal came (never after it), and the message names it only when it was not.
    const std::vector<std::string> kept_names = names_in(kept);
    const bool third_kept = kept_names.size() == 3;
    EXPECT_EQ(kept_names, third_kept ? (std::vector<std::string>{"chunk_0.json", "chunk_1.json",
                                                                 "chunk_3.json"})
                                     : (std::vector<std::string>{"chunk_0.json", "chunk_1.json"}));
    EXPECT_EQ(failed.error().message,
              std::string(third_kept ? "1 of 4 parts failed (00:20\u201300:30): "
                                     : "1 of 4 parts failed (00:20\u201300:30), 1 more not asked "
                                       "(00:30\u201300:40): ") +
                  "API error (400 Bad Request): http_status=400 error_code=bad provider=groq");
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

    fakes_.groq.clear_requests();
    RecordingReporter again;
    auto retried = run(again);
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    const auto requests = fakes_.groq.requests_to("POST", "/openai/v1/audio/transcriptions");
    std::vector<std::uint64_t> asked;
    for (const auto& r : requests)
        asked.push_back(chunk_number(r.part("file")->filename));
    std::sort(asked.begin(), asked.end());
    const std::vector<std::uint64_t> missing =
        third_kept ? std::vector<std::uint64_t>{2} : std::vector<std::uint64_t>{2, 3};
    EXPECT_EQ(asked, missing);
    EXPECT_EQ(read_file(retried->srt_path), kSrt);
    EXPECT_EQ(read_file(*retried->txt_path), kTxt);
    // The caller discards the kept answers once it has stored the result.
    EXPECT_TRUE(fs::exists(kept));
    // Every chunk still counts in the progress, the kept ones too.
    EXPECT_EQ(steady_reports(again).size(), 6u + 4u);
}

TEST_F(TranscriptionRunEndToEnd, RateLimitsWithARetryAfterAreWaitedOut) {
    // Every other request is refused with a Retry-After, far more often than the retries allow.
    // Each request notes its chunk, whether it was refused and when it came on the sleeper's
    // clock (which moves only by what the run waited).
    struct Asked {
        std::uint64_t chunk;
        bool refused;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mu;
    std::vector<Asked> asked;
    int seen = 0;
    fakes_.groq.whisper().set_answer([&](const testing::RecordedRequest& r) {
        const std::uint64_t chunk = chunk_number(r.part("file")->filename);
        std::lock_guard lock(mu);
        const bool refused = ++seen % 2 == 1;
        asked.push_back({chunk, refused, sleeper_.steady_now()});
        if (refused) {
            return testing::FakeWhisper::groq_rate_limited("tokens", "3s", 3);
        }
        return chunk_answer(r);
    });
    config_.max_retries = 1;
    RecordingReporter reporter;
    auto out = run(reporter);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(read_file(out->srt_path), kSrt);
    // Refusals and answers alternate, and the last request is an answer.
    EXPECT_EQ(fakes_.groq.request_count(), 8u);
    // A chunk asks again only once the hold its refusal set is over (the holds of chunks
    // refused together are one hold, so their waits overlap).
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (!asked[i].refused)
            continue;
        for (std::size_t j = i + 1; j < asked.size(); ++j) {
            if (asked[j].chunk != asked[i].chunk)
                continue;
            EXPECT_GE(asked[j].at - asked[i].at, std::chrono::milliseconds(2900))
                << "chunk " << asked[i].chunk << " asked again too soon";
            break;
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
