// Transcript documents through a real headless host: a spoken recording transcribed (the Groq
// fake answering), generate_transcript on its verbose JSON (the Gemini fake answering), every
// way the command fails, and a transcript subtask that follows a transcribe subtask.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "platform/child_process.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using utils::Json;
using utils::OrderedJson;

// Drives the real host as a child process and checks transcripts from both ends: what the host
// replies and writes to disk, and what the Gemini fake recorded as asked. SetUp speaks a clip and
// saves both provider keys through the host, so test bodies start with commands that can reach the
// fakes. A test gets its verbose JSON by transcribing the clip or writes it by hand, queues
// replies where the fake's default answer will not do, then calls the command or starts a task
// group. Replies must be queued before the call, and each test ends with wait_exit() after its
// last command.
constexpr std::string_view kGeminiKey = "AIzaTranscriptHostKey-0123456789";
constexpr std::string_view kLiteStream =
    "/v1beta/models/gemini-3.1-flash-lite:streamGenerateContent";
constexpr std::string_view kFlash35Stream =
    "/v1beta/models/gemini-3.5-flash:streamGenerateContent";

// Binary mode keeps the bytes as they lie on disk, so comparisons are exact. A file that cannot be
// opened gives an empty string and no error, so callers check that it exists or compare with text
// that is not empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives bare file names, without descending into subfolders. The order of a directory iterator is
// unspecified, so a list of two or more names would need sorting before it is compared.
std::vector<std::string> transcripts_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().ends_with(".md"))
            names.push_back(entry.path().filename().string());
    return names;
}

OrderedJson transcript_request(const fs::path& verbose) {
    return {{"req", {{"verbose_json_path", verbose.string()}}}};
}

// Member order matters: fakes_ must exist before host_, whose environment is built from it, and
// media_ before clip_. Destruction runs in reverse, so the host goes first, while its data folder
// and the fakes are still there.
class TranscriptOnTheHost : public ::testing::Test {
  protected:
    // A fatal failure in here makes GoogleTest skip the test body, so no test runs without its
    // clip or its keys.
    void SetUp() override {
        platform::ProcessOptions options;
        options.search_path = true;
        // The program is given by bare name, hence search_path. If it cannot be started there is
        // no result to read stderr from, so the message comes from the error instead.
        auto spoken = platform::run_process(
            "espeak-ng", {"-w", clip_.string(), "Hello world, this is a short talk."}, options);
        ASSERT_TRUE(spoken && spoken->status.success())
            << (spoken ? spoken->stderr_data : spoken.error().message);
        // The fakes must be given the same keys that are saved through the host below; an answered
        // request then also shows that the stored key was the one sent.
        fakes_.groq.accept_only_key("gsk-transcript");
        fakes_.gemini.accept_only_key(std::string(kGeminiKey));

        wait_for_database(host_);
        ASSERT_EQ(
            host_.call("save_api_key", {{"provider", "groq"}, {"key", "gsk-transcript"}})["ok"],
            Json(true));
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "gemini"}, {"key", kGeminiKey}})["ok"],
                  Json(true));
    }

    // Starts a pass and waits (bounded) for the subtask's "ai-subtask:check-next".
    void wait_until_done(const std::string& id) {
        // FAIL() returns from this helper alone; the calling test goes on to its own checks.
        if (!wait_for_subtask_end(host_, id, 1))
            FAIL() << "the subtask never finished\n" << host_.stderr_text();
    }

    // Creates the group first and starts the scheduler after it, then hands back the subtasks in
    // request order, so subtasks[1] is the second one asked for. The checks are EXPECT because the
    // fatal macros cannot be used in a function that returns a value.
    Json create_group(const OrderedJson& request) {
        const Json reply = host_.call("create_ai_task_group", request);
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        const Json started = host_.call("start_ai_scheduler");
        EXPECT_EQ(started["value"]["success"], Json(true)) << started.dump();
        return reply["value"]["data"]["subtasks"];
    }

    // Reads the host's database directly from the test process, so it sees what was persisted and
    // not what a reply claims. Without a row the test fails here and the caller gets empty text.
    std::string stored_output(const std::string& id) {
        auto output =
            open_app_database(data_.app_data_dir())
                .query_scalar<std::string>("SELECT output FROM ai_subtasks WHERE id = ?", id);
        EXPECT_TRUE(output.has_value()) << host_.stderr_text();
        return output.value_or("");
    }

    // A missing row gives "?", which is no expected status, so the caller's comparison fails and
    // shows it.
    std::string status_of(const std::string& id) {
        return open_app_database(data_.app_data_dir())
            .query_scalar<std::string>("SELECT status FROM ai_subtasks WHERE id = ?", id)
            .value_or("?");
    }

    // A rejection's bare text.
    Json error_of(const OrderedJson& args) {
        const Json reply = host_.call("generate_transcript", args);
        EXPECT_EQ(reply["ok"], Json(false)) << reply.dump();
        // Stays Json so that comparing it with Json("...") also proves the error is a plain string
        // and not an object.
        return reply["error"];
    }

    TempDataDir data_;
    TempFolder media_;
    const fs::path clip_ = media_.path() / "talk.wav";
    FakeProviders fakes_;
    // The lambda runs while the fixture is being constructed, when fakes_ already has its
    // addresses to give. NO_COLOR keeps colour codes out of the stderr text that failure messages
    // print.
    HeadlessHost host_{headless_program(), [this] {
                           auto env = fakes_.environment();
                           env.emplace_back("NO_COLOR", "1");
                           return env;
                       }()};
};

TEST_F(TranscriptOnTheHost, ATranscribedTalkGetsItsMarkdownTranscript) {
    const Json subtasks = create_group(transcribe_group_request(clip_));
    wait_until_done(subtasks[0]["id"].get<std::string>());
    // A transcription on its own leaves its JSON under an added "origin". The command swaps the
    // ending and keeps the rest: talk.origin.verbose.json becomes talk.origin.transcript.md.
    const fs::path verbose = media_.path() / "talk.origin.verbose.json";
    ASSERT_TRUE(fs::exists(verbose)) << host_.stderr_text();

    const Json reply = host_.call("generate_transcript", transcript_request(verbose));
    ASSERT_EQ(reply["ok"], Json(true)) << reply.dump();
    const fs::path markdown = media_.path() / "talk.origin.transcript.md";
    const Json& value = reply["value"];
    EXPECT_EQ(value["success"], Json(true));
    EXPECT_EQ(value["error"], Json(nullptr));
    EXPECT_EQ(value["data"]["markdown_path"], Json(markdown.string()));
    ASSERT_TRUE(fs::exists(markdown));
    EXPECT_EQ(value["data"]["transcript"]["content"], Json(read_file(markdown)));
    // No reply was queued, so this is the fake's default answer. It lacks the full stop of the
    // transcribed "Hello world.", which tells the model's answer from text that was merely copied
    // through.
    EXPECT_EQ(read_file(markdown), "Hello world");

    // One streamed request: the organize-only prompt and the transcribed text as one user turn.
    const auto sent = fakes_.gemini.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, std::string(kLiteStream) + "?alt=sse");
    const Json body = Json::parse(sent[0].body);
    const std::string golden = read_file(fs::path(TARNWICK_SOURCE_DIR) /
                                         "tests/commands/video_transcript/fixtures/"
                                         "organize_prompt_empty_body.txt");
    // Guards the comparison below: a fixture that was not found would read as empty, and the
    // mismatch would then look like a wrong prompt.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(body["contents"],
              Json::array({{{"role", "user"}, {"parts", {{{"text", golden + "Hello world."}}}}}}));
    EXPECT_FALSE(body.contains("systemInstruction"));
    EXPECT_EQ(host_.wait_exit(), 0);
}

TEST_F(TranscriptOnTheHost, FailuresRejectWithTheBareTextAndWriteNothing) {
    const fs::path verbose = media_.path() / "talk.verbose.json";
    std::ofstream(verbose) << R"({"segments":[{"start":0,"end":1.5,"text":"Hello there."}]})";
    std::ofstream(media_.path() / "empty.verbose.json") << R"({"segments":[]})";

    // This file does not exist either, yet the answer is about its name: the ending is checked
    // before anything is read.
    EXPECT_EQ(error_of(transcript_request(media_.path() / "talk.json")),
              Json("Transcript input must be a .verbose.json file"));
    EXPECT_EQ(error_of(transcript_request(media_.path() / "missing.verbose.json")),
              Json("Failed to read verbose.json: No such file or directory"));
    EXPECT_EQ(error_of(transcript_request(media_.path() / "empty.verbose.json")),
              Json("No segments found in verbose.json"));
    // The argument is decoded before the command runs.
    EXPECT_TRUE(error_of({{"req", {{"video_title", "T"}}}}).is_string());
    // Request counts add up over the whole test. Zero here means that the four rejections above
    // came before any network traffic.
    EXPECT_EQ(fakes_.gemini.request_count(), 0u);

    const std::string refused = "API error (400): provider_status=INVALID_ARGUMENT http_status=400";
    // One refusal is queued for each model on its own path. Three requests in all show that a 400
    // moves on to the next model without a second try, and the message lists the models in the
    // order they were asked.
    for (std::string_view model : {"gemini-3.1-flash-lite", "gemini-3.5-flash", "gemini-2.5-flash"})
        fakes_.gemini.enqueue(
            "POST", "/v1beta/models/" + std::string(model) + ":streamGenerateContent",
            FakeReply::json(400, FakeGemini::error_body(400, "INVALID_ARGUMENT", "bad request")));
    EXPECT_EQ(
        error_of(transcript_request(verbose)),
        Json("Chunk 1/1 failed after trying all 3 models:\n  - Gemini 3.1 Flash-Lite: " + refused +
             "\n  - Gemini 3.5 Flash: " + refused + "\n  - Gemini 2.5 Flash: " + refused));
    EXPECT_EQ(fakes_.gemini.request_count(), 3u);

    // Comes after the model failures because those need the key. The count staying at 3 shows that
    // a missing key is noticed before a request is sent.
    ASSERT_EQ(host_.call("delete_api_key", {{"provider", "gemini"}})["ok"], Json(true));
    EXPECT_EQ(error_of(transcript_request(verbose)), Json("Gemini API key not configured"));
    EXPECT_EQ(fakes_.gemini.request_count(), 3u);

    EXPECT_EQ(transcripts_in(media_.path()), std::vector<std::string>{});
    EXPECT_EQ(host_.wait_exit(), 0);
}

TEST_F(TranscriptOnTheHost, ATranscriptSubtaskFollowsItsTranscription) {
    OrderedJson request = transcribe_group_request(clip_);
    // depends_on_index is a position in this same list: 0 is the transcribe subtask already in the
    // request.
    request["req"]["subtasks"].push_back(
        {{"task_type", "transcript"},
         {"depends_on_index", 0},
         {"options", {{"type", "transcript"}, {"language", "auto"}}}});
    const Json subtasks = create_group(request);
    ASSERT_EQ(subtasks.size(), 2u);
    const std::string transcript_id = subtasks[1]["id"].get<std::string>();
    // Waiting for the dependent subtask is enough: the text checked in its request below can come
    // only from the finished transcription.
    wait_until_done(transcript_id);

    // Within a group that holds a transcript subtask the name carries no "origin", unlike the file
    // from a lone transcription.
    const fs::path markdown = media_.path() / "talk.transcript.md";
    // The executor records a transcript's document under its own record.
    const Json output = Json::parse(stored_output(transcript_id));
    EXPECT_EQ(output["markdown_path"], Json(markdown.string())) << output.dump();
    EXPECT_EQ(status_of(transcript_id), "completed");
    EXPECT_EQ(read_file(markdown), "Hello world");
    const auto sent = fakes_.gemini.requests_to("POST", kLiteStream);
    ASSERT_EQ(sent.size(), 1u);
    // Checks just the tail of the prompt and the text after it; the full wording is compared with
    // the fixture in the first test.
    EXPECT_TRUE(
        Json::parse(sent[0].body)["contents"][0]["parts"][0]["text"].get<std::string>().ends_with(
            "already removed):\nHello world."));
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A chunk whose answer ran into the output limit lacks its end: it is never saved as it came,
// the next model is asked for the whole chunk.
TEST_F(TranscriptOnTheHost, AnAnswerCutOffAtTheTokenLimitGoesToTheNextModel) {
    const fs::path verbose = media_.path() / "talk.verbose.json";
    std::ofstream(verbose) << R"({"segments":[{"start":0,"end":1.5,"text":"Hello there."}]})";
    // The two events join to "Hello there, and then", readable text that could pass for an answer;
    // the MAX_TOKENS reason alone marks it as cut. Nothing is queued for the next model, so it
    // gives the default "Hello world".
    fakes_.gemini.enqueue("POST", std::string(kLiteStream),
                          FakeReply::event_stream({FakeGemini::sse_event("Hello the"),
                                                   FakeGemini::sse_event("re, and then", "MAX_TOKENS",
                                                                         true)}));
    const Json reply = host_.call("generate_transcript", transcript_request(verbose));
    ASSERT_EQ(reply["ok"], Json(true)) << reply.dump();
    EXPECT_EQ(reply["value"]["data"]["transcript"]["content"], Json("Hello world"));
    EXPECT_EQ(read_file(media_.path() / "talk.transcript.md"), "Hello world");
    // One request each: the cut answer is not asked for again from the same model, since the same
    // limit could cut it again.
    EXPECT_EQ(fakes_.gemini.requests_to("POST", kLiteStream).size(), 1u);
    EXPECT_EQ(fakes_.gemini.requests_to("POST", kFlash35Stream).size(), 1u);
    EXPECT_EQ(host_.wait_exit(), 0);
}

// Gemini ends every whole answer with a finish reason: a stream that ends without one, or that
// skipped an event it could not read, lacks part of the transcript. It is never saved; the
// model is asked again, and the whole answer is what is saved.
TEST_F(TranscriptOnTheHost, AnAnswerCutShortIsAskedAgainAndNeverSavedAsWhole) {
    const fs::path verbose = media_.path() / "talk.verbose.json";
    std::ofstream(verbose) << R"({"segments":[{"start":0,"end":1.5,"text":"First part."},)"
                           << R"({"start":2,"end":3,"text":"Second part."},)"
                           << R"({"start":4,"end":5,"text":"Third part."}]})";
    const std::string whole = "First part.\n\nSecond part.\n\nThird part.";
    // The second case does end with STOP, but its middle event is broken JSON. Joining what could
    // be read would give the first and third parts with the second silently gone, so a finish
    // reason alone does not prove an answer whole.
    const std::vector<std::pair<std::string, FakeReply>> cuts = {
        {"no finish reason", FakeReply::event_stream({FakeGemini::sse_event("First part.\n\n"),
                                                      FakeGemini::sse_event("Second part.")})},
        {"an unreadable event",
         FakeReply::event_stream({FakeGemini::sse_event("First part.\n\n"),
                                  "data: {\"candidates\":[{\"content\":{\"parts\":[{\"te\r\n\r\n",
                                  FakeGemini::sse_event("Third part.", "STOP")})},
    };
    for (const auto& [name, cut] : cuts) {
        SCOPED_TRACE(name);
        // Both cases share one host and one fake. Without clearing, the second would count four
        // requests, and a transcript left by the first could pass for its result.
        fakes_.gemini.clear_requests();
        fs::remove(media_.path() / "talk.transcript.md");
        // Replies on one path are served in the order they were queued: the cut answer first, the
        // whole one for the repeated request.
        fakes_.gemini.enqueue("POST", std::string(kLiteStream), cut);
        fakes_.gemini.enqueue("POST", std::string(kLiteStream),
                              FakeReply::event_stream({FakeGemini::sse_event(whole, "STOP")}));
        const Json reply = host_.call("generate_transcript", transcript_request(verbose));
        ASSERT_EQ(reply["ok"], Json(true)) << reply.dump();
        EXPECT_EQ(read_file(media_.path() / "talk.transcript.md"), whole);
        EXPECT_EQ(fakes_.gemini.requests_to("POST", kLiteStream).size(), 2u);
    }
    EXPECT_EQ(host_.wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
