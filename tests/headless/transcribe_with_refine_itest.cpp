// A transcribe-with-refine group through a real headless host, as far as the pipeline goes in
// this build: the bundled ffmpeg cuts a 400 s recording with pauses into two chunks (a tail
// much shorter than 100 s would be absorbed into the first), the Groq fake transcribes them
// while the Gemini fake takes their uploads and answers the pre-analysis, the glossary and
// speakers land in the database, and the run then stops where refinement would begin. The
// host's temporary folder is private to the test and must end empty.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"
#include "utils/child_process.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using utils::Json;
using utils::OrderedJson;

constexpr std::string_view kGeminiKey = "AIzaPipelineHostKey-0123456789";
constexpr std::string_view kPreAnalysisPath =
    "/v1beta/models/gemini-2.5-flash-lite:generateContent";
constexpr const char* kAnalysis = R"({"primary_language":"en",
    "glossary":[{"term":"Tarn","translation":"Tarn","keep_original":true}],
    "speakers":[{"id":"Speaker 1","voice_description":"A steady tone"}]})";

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class PipelineOnTheHost : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path bin = TARNWICK_BIN_DIR;
        // A tone that sounds for 8 s and pauses for 2 s, 400 s long.
        auto made = utils::run_process(
            bin / "ffmpeg",
            {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             "sine=f=330:d=400", "-af", "volume='if(lt(mod(t,10),8),1,0)':eval=frame", "-ar",
             "16000", clip_.string()});
        ASSERT_TRUE(made && made->status.success())
            << (made ? made->stderr_data : made.error().message);
        fakes_.groq.accept_only_key("gsk-pipeline");
        fakes_.gemini.accept_only_key(std::string(kGeminiKey));
        fakes_.gemini.set_generation({kAnalysis});

        wait_for_database(host_);
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "groq"}, {"key", "gsk-pipeline"}})["ok"],
                  Json(true));
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "gemini"}, {"key", kGeminiKey}})["ok"],
                  Json(true));
        auto made_log = db().execute_batch(
            "CREATE TABLE test_phases (seq INTEGER PRIMARY KEY, value TEXT);"
            "CREATE TRIGGER test_phase AFTER UPDATE OF phase ON ai_subtasks BEGIN "
            "INSERT INTO test_phases (value) VALUES (NEW.phase); END;");
        ASSERT_TRUE(made_log.has_value()) << made_log.error().text();
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    OrderedJson group_request() const {
        return {{"req",
                 {{"source_file", clip_.string()},
                  {"source_type", "media"},
                  {"subtasks",
                   OrderedJson::array({{{"task_type", "transcribe_with_refine"},
                                        {"input", {{"type", "media"}, {"path", clip_.string()}}},
                                        {"options",
                                         {{"type", "transcribe_with_refine"},
                                          {"transcribe_model", "groq:whisper-large-v3-turbo"},
                                          {"refine_model", "gemini-2.5-flash-lite"},
                                          {"primary_language", "auto"},
                                          {"glossary_mode", "on"},
                                          {"enable_speakers", true},
                                          {"refinement_mode", "audio"},
                                          {"output_formats", {"srt"}}}}}})}}}};
    }

    void run_until_done(const std::string& id) {
        const Json started = host_.call("start_ai_scheduler");
        ASSERT_EQ(started["value"]["success"], Json(true)) << started.dump();
        for (int attempt = 0; attempt < 2400; ++attempt) {
            for (const Json& e : host_.events("ai-subtask:check-next"))
                if (e["payload"].value("completed_subtask_id", "") == id)
                    return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "the subtask never finished\n" << host_.stderr_text();
    }

    TempDataDir data_;
    TempFolder media_;
    TempFolder tmp_;
    const fs::path clip_ = media_.path() / "tone.wav";
    FakeProviders fakes_;
    HeadlessHost host_{headless_program(), [this] {
                           auto env = fakes_.environment();
                           env.emplace_back("NO_COLOR", "1");
                           env.emplace_back("TMPDIR", tmp_.path().string());
                           return env;
                       }()};
};

TEST_F(PipelineOnTheHost, ChunksAreTranscribedUploadedAndAnalysedThenTheRunStopsBeforeRefining) {
    const Json reply = host_.call("create_ai_task_group", group_request());
    ASSERT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
    const std::string id = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
    const std::string group = reply["value"]["data"]["subtasks"][0]["group_id"].get<std::string>();
    run_until_done(id);

    EXPECT_EQ(fakes_.groq.requests_to("POST", "/openai/v1/audio/transcriptions").size(), 2u);
    EXPECT_EQ(fakes_.gemini.requests_to("POST", "/upload/v1beta/files").size(), 2u);
    const auto analyses = fakes_.gemini.requests_to("POST", std::string(kPreAnalysisPath));
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_EQ(count_of(analyses[0].body, "\"fileData\""), 2u) << analyses[0].body;

    auto conn = db();
    EXPECT_EQ(conn.query_scalar<std::int64_t>(
                      "SELECT COUNT(*) FROM ai_glossary_terms WHERE task_group_id = ?", group)
                  .value_or(-1),
              1);
    EXPECT_EQ(conn.query_scalar<std::int64_t>(
                      "SELECT COUNT(*) FROM ai_speaker_profiles WHERE task_group_id = ?", group)
                  .value_or(-1),
              1);
    EXPECT_EQ(conn.query_scalar<std::string>("SELECT status FROM ai_subtasks WHERE id = ?", id)
                  .value_or("?"),
              "failed");
    const std::string error =
        conn.query_scalar<std::string>("SELECT error FROM ai_subtasks WHERE id = ?", id)
            .value_or("");
    EXPECT_NE(error.find("Transcription with refinement is not available in this build yet"),
              std::string::npos)
        << error;

    std::vector<std::string> phases;
    for (const Json& e : host_.events("ai-subtask:progress")) {
        const std::string phase = e["payload"]["phase"].get<std::string>();
        if (std::find(phases.begin(), phases.end(), phase) == phases.end())
            phases.push_back(phase);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "extracting", "transcribing",
                                                "uploading", "analyzing"}))
        << host_.stderr_text();

    EXPECT_EQ(host_.wait_exit(), 0);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path()))
        left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace tarnwick::testing
