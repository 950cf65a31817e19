// Plain transcribe groups through a real headless host when the speech service does not answer
// every chunk: a chunk refused for good fails the run with its span and writes nothing, and the
// retry asks only for that chunk; rate limits with a Retry-After are waited out. The bundled
// ffmpeg cuts recordings of a tone that sounds for 8 s and pauses for 2 s into five-minute
// chunks; the Groq fake answers each chunk with words that name it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "platform/child_process.h"
#include "support/fake_servers.h"
#include "support/golden.h"
#include "support/headless_host.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"
#include "support/tone_clip.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;
using utils::OrderedJson;

constexpr std::string_view kWhisperPath = "/openai/v1/audio/transcriptions";

// Chunk files are "tarnwick_transcribe_chunk_<index>_<uuid>.<ext>".
std::size_t chunk_index_of(const RecordedRequest& request) {
    const std::string name = request.part("file")->filename;
    const std::string_view prefix = "tarnwick_transcribe_chunk_";
    const std::size_t from = name.find(prefix);
    if (from == std::string::npos)
        return 0;  // a single window sends the converted audio itself
    const std::size_t at = from + prefix.size();
    return std::stoul(name.substr(at, name.find('_', at) - at));
}

// The words a chunk is answered with, one every ten seconds while the tone sounds.
std::vector<std::string> words_of(std::size_t chunk) {
    std::vector<std::string> words;
    for (int k = 0; k < 4; ++k)
        words.push_back(fmt::format("c{}w{}", chunk, k));
    return words;
}

FakeReply chunk_answer(const RecordedRequest& request) {
    const std::size_t chunk = chunk_index_of(request);
    Json words = Json::array();
    std::string text;
    const std::vector<std::string> texts = words_of(chunk);
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const double start = 1.0 + 10.0 * static_cast<double>(k);
        words.push_back({{"word", texts[k]}, {"start", start}, {"end", start + 0.5}});
        text += " " + texts[k];
    }
    return FakeReply::json(200, Json({{"text", text}, {"words", words}}).dump());
}

fs::path make_clip(const fs::path& folder, std::string_view name, int seconds) {
    const fs::path clip = folder / name;
    const std::string made = make_paused_tone(clip, seconds);
    EXPECT_TRUE(made.empty()) << made;
    return clip;
}

class ChunkFailuresOnTheHost : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes_.groq.accept_only_key("gsk-gaps");
        fakes_.groq.whisper().set_answer(chunk_answer);
        wait_for_database(host_);
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "groq"}, {"key", "gsk-gaps"}})["ok"],
                  Json(true));
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    std::string create_group(const fs::path& clip) {
        const Json reply = host_.call("create_ai_task_group", transcribe_group_request(clip));
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        return reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
    }

    // Starts a pass and waits (bounded) for the subtask's `nth` "ai-subtask:check-next".
    void run_until_done(const std::string& id, std::size_t nth = 1) {
        const Json started = host_.call("start_ai_scheduler");
        ASSERT_EQ(started["value"]["success"], Json(true)) << started.dump();
        if (!wait_for_subtask_end(host_, id, nth))
            FAIL() << "the subtask never finished\n" << host_.stderr_text();
    }

    std::string column(std::string_view name, const std::string& id) {
        database::Connection conn = db();
        return subtask_column(conn, name, id);
    }

    std::set<std::string> files_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    TempDataDir data_;
    TempFolder media_;
    TempFolder tmp_;
    FakeProviders fakes_;
    HeadlessHost host_{headless_program(), host_environment(fakes_.environment(), tmp_.path())};
};

TEST_F(ChunkFailuresOnTheHost, ARefusedChunkFailsTheRunAndTheRetryAsksOnlyForIt) {
    // 400 s cut into two chunks: the first five minutes and the rest.
    const fs::path clip = make_clip(media_.path(), "talk.wav", 400);
    const fs::path srt = media_.path() / "talk.origin.srt";

    // An uninterrupted run gives the file to compare with.
    const std::string whole = create_group(clip);
    run_until_done(whole);
    ASSERT_EQ(column("status", whole), "completed") << column("error", whole);
    const std::string expected = read_text_file(srt);
    for (std::size_t chunk : {0u, 1u})
        for (const std::string& word : words_of(chunk))
            EXPECT_NE(expected.find(word), std::string::npos) << word;
    fs::remove(srt);
    fs::remove(media_.path() / "talk.origin.verbose.json");

    fakes_.groq.clear_requests();
    fakes_.groq.enqueue_matching("POST", std::string(kWhisperPath), "tarnwick_transcribe_chunk_0_",
                                 FakeWhisper::invalid_request("bad audio", "bad_audio"));
    const std::string id = create_group(clip);
    run_until_done(id);
    EXPECT_EQ(column("status", id), "failed");
    const std::string error = column("error", id);
    EXPECT_NE(error.find("1 of 2 parts failed (00:00"), std::string::npos) << error;
    EXPECT_NE(error.find("error_code=bad_audio"), std::string::npos) << error;
    EXPECT_EQ(files_in(media_.path()), std::set<std::string>{"talk.wav"});

    fakes_.groq.clear_requests();
    const Json retried = host_.call("retry_ai_subtask", {{"subtaskId", id}});
    ASSERT_EQ(retried["ok"], Json(true)) << retried.dump();
    run_until_done(id, 2);
    ASSERT_EQ(column("status", id), "completed") << column("error", id);
    const auto requests = fakes_.groq.requests_to("POST", std::string(kWhisperPath));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(chunk_index_of(requests[0]), 0u);
    EXPECT_EQ(read_text_file(srt), expected);
    // What was kept for the retry is gone with it.
    EXPECT_FALSE(fs::exists(data_.app_data_dir() / "kept_chunks" / id));
    EXPECT_EQ(host_.wait_exit(), 0);
}

TEST_F(ChunkFailuresOnTheHost, RateLimitsWithARetryAfterAreWaitedOut) {
    // Twenty minutes: four chunks, so the fourth request is refused and then more.
    const fs::path clip = make_clip(media_.path(), "long.wav", 1200);
    std::atomic<int> seen{0};
    fakes_.groq.whisper().set_answer([&seen](const RecordedRequest& r) {
        if (++seen % 4 == 0) {
            return FakeWhisper::groq_rate_limited("tokens", "3s", 3);
        }
        return chunk_answer(r);
    });
    const std::string id = create_group(clip);
    run_until_done(id);
    ASSERT_EQ(column("status", id), "completed") << column("error", id);

    const std::string srt = read_text_file(media_.path() / "long.origin.srt");
    for (std::size_t chunk = 0; chunk < 4; ++chunk)
        for (const std::string& word : words_of(chunk))
            EXPECT_NE(srt.find(word), std::string::npos) << word;

    // The fake's log: after each refusal no request came before the 3 s were up.
    const auto requests = fakes_.groq.requests_to("POST", std::string(kWhisperPath));
    ASSERT_EQ(requests.size(), 5u);
    const auto refused_at = requests[3].received_at;
    EXPECT_GE(requests[4].received_at - refused_at, 2900ms);
    EXPECT_EQ(chunk_index_of(requests[4]), chunk_index_of(requests[3]));
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A cancel while every request is held by a 30 s Retry-After: no request after it, the run's
// entry goes at once (its end is announced), and the retry is taken without waiting.
TEST_F(ChunkFailuresOnTheHost, ACancelDuringRateLimitHoldsStopsAtOnceAndTheRetryIsTaken) {
    const fs::path clip = make_clip(media_.path(), "held.wav", 400);
    fakes_.groq.whisper().set_answer(
        [](const RecordedRequest&) { return FakeWhisper::groq_rate_limited("tokens", "30s", 30); });
    // Both chunks are asked before either hears the 429: answered at once, the first one's
    // hold would keep the second from asking until it ends.
    fakes_.groq.hold("POST", std::string(kWhisperPath));
    const std::string id = create_group(clip);
    ASSERT_EQ(host_.call("start_ai_scheduler")["ok"], Json(true));
    ASSERT_TRUE(fakes_.groq.wait_for_requests(2)) << host_.stderr_text();
    fakes_.groq.release();

    ASSERT_EQ(host_.call("cancel_ai_task_group", {{"groupId", column("group_id", id)}})["ok"],
              Json(true));
    const auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_subtask_end(host_, id, 1)) << host_.stderr_text();
    // Well short of the 30 s the service asked for, at any scale.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, scaled(2s));
    EXPECT_EQ(fakes_.groq.request_count(), 2u);
    EXPECT_EQ(column("status", id), "cancelled");

    // The retry is taken at once, and the run it starts asks again and completes.
    fakes_.groq.whisper().set_answer(chunk_answer);
    const Json retried = host_.call("retry_ai_subtask", {{"subtaskId", id}});
    ASSERT_EQ(retried["ok"], Json(true)) << retried.dump();
    ASSERT_EQ(host_.call("start_ai_scheduler")["ok"], Json(true));
    ASSERT_TRUE(wait_for_subtask_end(host_, id, 2)) << host_.stderr_text();
    EXPECT_EQ(column("status", id), "completed") << column("error", id);
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A speech service that takes the upload and never answers: when the request's two minutes
// are up and it is tried again, the progress says so with the code the card and the row word
// ("No answer from Groq for 2 min; trying again (2/4)"), well within two and a half minutes.
// A cancel while the next attempt is held ends the run as cancelled at once.
TEST_F(ChunkFailuresOnTheHost, ASilentServiceIsToldWithinTwoAndAHalfMinutesAndACancelEndsIt) {
    const fs::path clip = make_clip(media_.path(), "silent.wav", 60);
    fakes_.groq.hold("POST", std::string(kWhisperPath));
    const std::string id = create_group(clip);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(host_.call("start_ai_scheduler")["ok"], Json(true));

    const auto told = [&]() -> std::optional<Json> {
        for (const Json& event : host_.events("ai-subtask:progress")) {
            const Json& payload = event["payload"];
            if (payload.contains("notice") && payload["notice"]["code"] == "SPEECH_NO_ANSWER")
                return payload;
        }
        return std::nullopt;
    };
    std::optional<Json> silence;
    while (!(silence = told()) && std::chrono::steady_clock::now() - started < scaled(150s))
        std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(silence.has_value()) << host_.stderr_text();
    EXPECT_EQ((*silence)["notice"]["params"],
              Json({{"provider", "Groq"}, {"minutes", 2}, {"attempt", 2}, {"attempts", 4}}));
    EXPECT_EQ((*silence)["message"],
              "Transcribing (0/1) - no answer from Groq for 2 min; trying again (2/4)");
    EXPECT_EQ((*silence)["phase"], "transcribing");
    ASSERT_TRUE(fakes_.groq.wait_for_requests(2)) << host_.stderr_text();

    ASSERT_EQ(host_.call("cancel_ai_task_group", {{"groupId", column("group_id", id)}})["ok"],
              Json(true));
    const auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_subtask_end(host_, id, 1)) << host_.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, scaled(2s));
    EXPECT_EQ(column("status", id), "cancelled");
    EXPECT_EQ(column("error", id), R"({"code":"CANCELLED","message":"Task was cancelled by user"})");
    EXPECT_EQ(fakes_.groq.request_count(), 2u);
    fakes_.groq.release();
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A group deleted while its requests are slow: the transfers are aborted and nothing of the
// run is kept for a retry that can never come.
TEST_F(ChunkFailuresOnTheHost, ADeleteDuringSlowRequestsKeepsNothing) {
    const fs::path clip = make_clip(media_.path(), "slow.wav", 400);
    // No request is answered before the delete has ended the run.
    fakes_.groq.hold("POST", std::string(kWhisperPath));
    const std::string id = create_group(clip);
    ASSERT_EQ(host_.call("start_ai_scheduler")["ok"], Json(true));
    ASSERT_TRUE(fakes_.groq.wait_for_requests(2)) << host_.stderr_text();
    const std::string group = [&] {
        database::Connection conn = db();
        return subtask_column(conn, "group_id", id);
    }();
    ASSERT_EQ(host_.call("delete_ai_task_group", {{"groupId", group}})["ok"], Json(true));
    ASSERT_TRUE(wait_for_subtask_end(host_, id, 1)) << host_.stderr_text();
    EXPECT_FALSE(fs::exists(data_.app_data_dir() / "kept_chunks" / id));
    EXPECT_EQ(fakes_.groq.request_count(), 2u);
    fakes_.groq.release();
    EXPECT_EQ(host_.wait_exit(), 0);
}

// One data folder, one owner: a second host on the folder of a running one refuses, opens no
// database and recovers nothing, and the first one's run is stored as it ends.
TEST_F(ChunkFailuresOnTheHost, ASecondHostOnTheSameDataFolderRefusesAndTheFirstRunIsStored) {
    const fs::path clip = make_clip(media_.path(), "shared.wav", 400);
    fakes_.groq.whisper().set_delay(1s);
    const std::string id = create_group(clip);
    ASSERT_EQ(host_.call("start_ai_scheduler")["ok"], Json(true));
    ASSERT_TRUE(fakes_.groq.wait_for_requests(1)) << host_.stderr_text();

    HeadlessHost second{headless_program(), host_environment(fakes_.environment(), tmp_.path())};
    const auto refused = [&] {
        return second.stderr_text().find("Tarnwick is already running with this data folder") !=
               std::string::npos;
    };
    wait_until(refused);
    EXPECT_TRUE(refused()) << second.stderr_text();
    const Json listed = second.call("list_ai_task_groups");
    EXPECT_EQ(listed["ok"], Json(false)) << listed.dump();
    second.close_input();
    EXPECT_EQ(second.wait_exit(), 0);
    // The second host touched nothing: the run is still going, or (on a slow machine) has
    // already stored its completion; never interrupted by the second host's recovery.
    const std::string meanwhile = column("status", id);
    EXPECT_TRUE(meanwhile == "processing" || meanwhile == "completed")
        << meanwhile << " " << column("error", id);

    ASSERT_TRUE(wait_for_subtask_end(host_, id, 1)) << host_.stderr_text();
    EXPECT_EQ(column("status", id), "completed") << column("error", id);
    EXPECT_EQ(host_.wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
