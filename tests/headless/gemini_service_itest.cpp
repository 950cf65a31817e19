// Translations run end to end through a real headless host against a Gemini fake that answers
// as the service documents itself: quota errors with their RetryInfo and QuotaFailure details,
// models that are gone (404 NOT_FOUND), answers in several parts, withheld content. Each case
// is a host of its own, since a host remembers for its life which models are gone or used up.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/connection.h"
#include "services/gemini/quota_reset.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"
#include "utils/clock.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using utils::Json;
using utils::OrderedJson;

constexpr std::string_view kKey = "AIzaHeadlessServiceKey";

std::string stream_path(std::string_view model) {
    return "/v1beta/models/" + std::string(model) + ":streamGenerateContent";
}

FakeReply quota_429(std::string_view model, std::string_view quota_id, std::string_view delay) {
    return FakeReply::json(
        429, FakeGemini::quota_error_body("You exceeded your current quota. Please retry in 3.2s.",
                                          quota_id, delay, model));
}
constexpr std::string_view kPerMinute = FakeGemini::kPerMinuteQuota;
constexpr std::string_view kPerDay = FakeGemini::kPerDayQuota;

// The translation in two parts, with a thought and a signature part as Gemini 3 models send.
FakeReply two_part_answer(std::string_view finish = "STOP") {
    const std::string event =
        R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"thinking","thought":true},)"
        R"({"text":"[{\"start\":0.5,\"end\":2,\"text\":\"Bonjour\"},","thoughtSignature":"c2ln"},)"
        R"({"text":"{\"start\":2.5,\"end\":4,\"text\":\"Le monde\"}]"}]},"finishReason":")" +
        std::string(finish) +
        R"("}],"usageMetadata":{"promptTokenCount":9,"totalTokenCount":20}})" + "\r\n\r\n";
    return FakeReply::event_stream({event});
}

OrderedJson translate_group(const fs::path& subtitle) {
    OrderedJson subtask = {
        {"task_type", "translate"},
        {"input",
         {{"type", "subtitle"}, {"srt_path", subtitle.string()}, {"source", {{"from", "user"}}}}},
        {"options", {{"type", "translate"}, {"target_language", "fr"}}}};
    return {{"req",
             {{"source_file", subtitle.string()},
              {"source_type", "subtitle"},
              {"metadata", OrderedJson::object()},
              {"output_dir", nullptr},
              {"selection_count", 1},
              {"subtasks", OrderedJson::array({subtask})}}}};
}

struct RunEnd {
    std::string status;
    std::string error;
    std::vector<Json> progress;  // the payloads of the run's progress events, in order
    std::string output;
};

class GeminiServiceOnTheHost : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(srt_) << "1\n00:00:00,500 --> 00:00:02,000\nHello\n\n"
                               "2\n00:00:02,500 --> 00:00:04,000\nWorld\n";
        fakes_.gemini.accept_only_key(std::string(kKey));
    }

    RunEnd translate() { return translate(fakes_); }
    RunEnd translate(FakeProviders& fakes, std::string_view key = kKey) {
        TempDataDir data;
        HeadlessHost host(headless_program(), fakes.environment());
        wait_for_database(host);
        EXPECT_EQ(host.call("save_api_key", {{"provider", "gemini"}, {"key", key}})["ok"],
                  Json(true));
        const Json reply = host.call("create_ai_task_group", translate_group(srt_));
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        const std::string id = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
        EXPECT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
        EXPECT_TRUE(wait_for_subtask_end(host, id, 1)) << host.stderr_text();
        auto db = open_app_database(data.app_data_dir());
        RunEnd run{subtask_column(db, "status", id),
                   subtask_column(db, "error", id),
                   {},
                   subtask_column(db, "output", id)};
        for (const Json& event : host.events("ai-subtask:progress"))
            run.progress.push_back(event["payload"]);
        host.close_input();
        EXPECT_EQ(host.wait_exit(), 0);
        return run;
    }

    std::vector<RecordedRequest> asked(std::string_view model) const {
        return asked(fakes_, model);
    }
    static std::vector<RecordedRequest> asked(const FakeProviders& fakes, std::string_view model) {
        return fakes.gemini.requests_to("POST", stream_path(model));
    }

    TempFolder media_;
    const fs::path srt_ = media_.path() / "talk.srt";
    FakeProviders fakes_;
};

TEST_F(GeminiServiceOnTheHost, APerMinuteQuotaWaitsWhatTheServiceAskedThenCompletes) {
    const std::string lite = "gemini-2.5-flash-lite";
    fakes_.gemini.enqueue("POST", stream_path(lite), quota_429(lite, kPerMinute, "3s"));
    fakes_.gemini.enqueue("POST", stream_path(lite), two_part_answer());
    const RunEnd run = translate();
    EXPECT_EQ(run.status, "completed") << run.error;
    const auto sent = asked(lite);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[1].received_at - sent[0].received_at, std::chrono::seconds(3));
    EXPECT_TRUE(asked("gemini-2.5-flash").empty());

    // The card says so while the wait lasts, as it does for the speech services, and drops
    // it when the request goes out again.
    const auto noticed = std::find_if(run.progress.begin(), run.progress.end(),
                                      [](const Json& p) { return p.contains("notice"); });
    ASSERT_NE(noticed, run.progress.end());
    const auto told = static_cast<std::size_t>(noticed - run.progress.begin());
    const Json& wait = run.progress[told];
    EXPECT_EQ(wait["phase"], "translating");
    EXPECT_EQ(wait["notice"]["code"], "GEMINI_RATE_LIMIT_WAIT");
    EXPECT_EQ(wait["notice"]["params"]["model"], lite);
    const std::string time = wait["notice"]["params"].value("time", "");
    EXPECT_EQ(time.size(), 8u) << time;
    EXPECT_EQ(wait["message"],
              "Translating subtitles (1/1) - Gemini asked to wait; resuming at " + time);
    ASSERT_LT(told + 1, run.progress.size());
    EXPECT_EQ(run.progress[told + 1]["phase"], "translating");
    EXPECT_EQ(run.progress[told + 1]["message"], "Translating subtitles (1/1)");
    EXPECT_FALSE(run.progress[told + 1].contains("notice"));
}

// The event with the finish reason is the answer's end: a connection broken or held open after
// it asks nothing again and keeps nobody waiting.
TEST_F(GeminiServiceOnTheHost, AnAnswerWithItsFinishIsWholeWhateverTheConnectionDoesAfter) {
    const std::string lite = "gemini-2.5-flash-lite";
    struct Case {
        std::string name;
        FakeReply reply;
    };
    FakeReply broken = two_part_answer();
    broken.drop_after = 0;
    FakeReply held = two_part_answer();
    held.pieces.push_back(": keep-alive\n\n");
    held.gap = std::chrono::seconds(30);
    const std::vector<Case> cases = {{"reset after the finish", broken},
                                     {"held open after the finish", held}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProviders fakes;
        fakes.gemini.accept_only_key(std::string(kKey));
        fakes.gemini.enqueue("POST", stream_path(lite), c.reply);
        fakes.gemini.enqueue("POST", stream_path(lite), two_part_answer());
        const RunEnd run = translate(fakes);
        const auto done = std::chrono::steady_clock::now();
        EXPECT_EQ(run.status, "completed") << run.error;
        const auto sent = asked(fakes, lite);
        ASSERT_EQ(sent.size(), 1u);
        // The host's own end is in this too.
        EXPECT_LT(done - sent[0].received_at, std::chrono::seconds(2));
    }
}

// The service answers a wrong key 400 INVALID_ARGUMENT with the reason API_KEY_INVALID: the
// row says the key is wrong and which service refused it, after one request.
TEST_F(GeminiServiceOnTheHost, AWrongKeyFailsTheSubtaskAsAnInvalidGeminiKey) {
    const RunEnd run = translate(fakes_, "AIzaNotTheRightKey");
    EXPECT_EQ(run.status, "failed");
    EXPECT_NE(run.error.find("Invalid API key (Gemini)"), std::string::npos) << run.error;
    EXPECT_EQ(fakes_.gemini.requests().size(), 1u);
}

TEST_F(GeminiServiceOnTheHost, QuotasOfTheDayAndGoneModelsMoveToTheNextModel) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, FakeReply>> refusals;  // model, its answer
        std::string answered_by;                                  // empty: none
        std::string error_part;                                   // of a failed run
    };
    const std::vector<std::string> chain = {"gemini-2.5-flash-lite", "gemini-2.5-flash",
                                            "gemini-3.1-flash-lite", "gemini-3.5-flash"};
    const std::vector<Case> cases = {
        {"the first model's day is used up",
         {{chain[0], quota_429(chain[0], kPerDay, "20s")}},
         chain[1],
         ""},
        {"both 2.5 models are gone",
         {{chain[0], FakeGemini::gone_model(chain[0])},
          {chain[1], FakeGemini::gone_model(chain[1])}},
         chain[2],
         ""},
        {"every model's day is used up",
         {{chain[0], quota_429(chain[0], kPerDay, "1s")},
          {chain[1], quota_429(chain[1], kPerDay, "1s")},
          {chain[2], quota_429(chain[2], kPerDay, "1s")},
          {chain[3], quota_429(chain[3], kPerDay, "1s")}},
         "",
         "The daily quota of Gemini models gemini-2.5-flash-lite, gemini-2.5-flash, "
         "gemini-3.1-flash-lite and gemini-3.5-flash is used up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProviders fakes;
        fakes.gemini.accept_only_key(std::string(kKey));
        for (const auto& [model, refusal] : c.refusals)
            // A second request to the model would get the same: the queue holds spares.
            for (int i = 0; i < 3; ++i)
                fakes.gemini.enqueue("POST", stream_path(model), refusal);
        if (!c.answered_by.empty())
            fakes.gemini.enqueue("POST", stream_path(c.answered_by), two_part_answer());
        const RunEnd run = translate(fakes);
        if (c.answered_by.empty()) {
            EXPECT_EQ(run.status, "failed");
            EXPECT_NE(run.error.find(c.error_part), std::string::npos) << run.error;
            // Gemini's quota, final until its reset at midnight Pacific time, which the row
            // keeps for the card.
            const Json row = Json::parse(run.error);
            EXPECT_EQ(row["code"], "QUOTA_EXCEEDED");
            EXPECT_EQ(row["provider"], "gemini");
            EXPECT_EQ(row["is_recoverable"], Json(false));
            const auto reset = utils::unix_seconds(
                services::gemini::daily_quota_reset(std::chrono::system_clock::now()));
            ASSERT_TRUE(row.contains("retry_at")) << run.error;
            EXPECT_NEAR(row["retry_at"].get<double>(), static_cast<double>(reset), 120.0);
        } else {
            EXPECT_EQ(run.status, "completed") << run.error;
            EXPECT_EQ(asked(fakes, c.answered_by).size(), 1u);
        }
        // A model that refused for the day, or is gone, was asked once.
        for (const auto& [model, refusal] : c.refusals)
            EXPECT_EQ(asked(fakes, model).size(), 1u) << model;
    }
}

// Withheld content goes to the chain's next model; content every model withholds is asked in
// parts until each withheld line stands alone, and the film completes with it untranslated,
// never stored as the 200 it came in.
TEST_F(GeminiServiceOnTheHost, WithheldContentGoesToTheNextModelThenStandsAlone) {
    const std::string lite = "gemini-2.5-flash-lite";
    const std::string flash = "gemini-2.5-flash";
    fakes_.gemini.enqueue("POST", stream_path(lite), two_part_answer("PROHIBITED_CONTENT"));
    fakes_.gemini.enqueue("POST", stream_path(flash), two_part_answer());
    const RunEnd answered = translate();
    EXPECT_EQ(answered.status, "completed") << answered.error;
    EXPECT_EQ(asked(lite).size(), 1u);
    EXPECT_EQ(asked(flash).size(), 1u);

    fakes_.gemini.clear_requests();
    fakes_.gemini.route("POST", "/v1beta/models/*",
                        [](const RecordedRequest&) { return two_part_answer("RECITATION"); });
    const RunEnd withheld = translate();
    // Nothing of the file was translated: it fails with the service's reason, never as the
    // 200 it came in.
    EXPECT_EQ(withheld.status, "failed") << withheld.output;
    EXPECT_NE(withheld.error.find("Gemini refused to translate this file (RECITATION)"),
              std::string::npos)
        << withheld.error;
    EXPECT_NE(withheld.error.find("\"code\":\"TRANSLATION_REFUSED\""), std::string::npos)
        << withheld.error;
    EXPECT_EQ(withheld.error.find("HTTP 200"), std::string::npos) << withheld.error;
    // Two models withholding it is enough: the others are not asked.
    EXPECT_TRUE(asked("gemini-3.1-flash-lite").empty());
    EXPECT_TRUE(asked("gemini-3.5-flash").empty());
    EXPECT_LE(asked(lite).size() + asked(flash).size(), 2u * 1u + 4u);
}

// The cues of a translation prompt, as the prompt writes them.
Json prompt_cues(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded())
        return Json::array();
    const std::string prompt = body["contents"][0]["parts"][0].value("text", std::string());
    constexpr std::string_view open = "## 输入字幕\n\n```json\n";
    const auto from = prompt.find(open);
    const auto to = prompt.find("\n```\n\n## ");
    if (from == std::string::npos || to == std::string::npos)
        return Json::array();
    const std::size_t at = from + open.size();
    return Json::parse(prompt.substr(at, to - at), nullptr, false);
}

FakeReply withheld_reply(std::string_view reason, bool prompt_refused) {
    if (prompt_refused)
        return FakeReply::event_stream({"data: {\"promptFeedback\":{\"blockReason\":\"" +
                                        std::string(reason) + "\"}}\r\n\r\n"});
    return two_part_answer(reason);
}

// A file every answer of which is withheld (a finish reason, or the prompt itself refused)
// fails with the reason at a bounded cost, whatever its length, and writes nothing; one line
// withheld in a film of 1,332 cues leaves the film complete with that line named.
TEST_F(GeminiServiceOnTheHost, AFileTheServiceWithholdsWholeFailsWithItsReason) {
    struct Reason {
        std::string reason;
        bool prompt_refused;
    };
    const std::vector<Reason> reasons = {
        {"SAFETY", false}, {"LANGUAGE", false}, {"RECITATION", false}, {"SAFETY", true}};
    const auto write_cues = [this](std::size_t n) {
        std::ofstream out(srt_, std::ios::trunc);
        for (std::size_t i = 0; i < n; ++i)
            out << i + 1 << "\n"
                << fmt::format("00:{:02}:{:02},000 --> 00:{:02}:{:02},500\n", (2 * i) / 60 % 60,
                               (2 * i) % 60, (2 * i + 1) / 60 % 60, (2 * i + 1) % 60)
                << "Line " << i + 1 << "\n\n";
    };
    for (const std::size_t cues : {7u, 100u, 1332u}) {
        const std::size_t batches = (cues + 24) / 25;
        write_cues(cues);
        for (const Reason& r : reasons) {
            SCOPED_TRACE(
                fmt::format("{} cues, {}{}", cues, r.reason, r.prompt_refused ? " (prompt)" : ""));
            FakeProviders fakes;
            fakes.gemini.accept_only_key(std::string(kKey));
            fakes.gemini.route("POST", "/v1beta/models/*", [r](const RecordedRequest&) {
                return withheld_reply(r.reason, r.prompt_refused);
            });
            const RunEnd run = translate(fakes);
            EXPECT_EQ(run.status, "failed") << run.output;
            EXPECT_NE(run.error.find("Gemini refused to translate this file (" + r.reason + ")"),
                      std::string::npos)
                << run.error;
            EXPECT_NE(run.error.find("\"code\":\"TRANSLATION_REFUSED\""), std::string::npos)
                << run.error;
            EXPECT_LE(fakes.gemini.requests().size(), 2 * batches + 4);
            EXPECT_FALSE(fs::exists(media_.path() / "talk.fr.srt"));
        }
    }

    // One line of the film withheld wherever it is asked.
    const std::string line = "Line 700";
    fakes_.gemini.clear_requests();
    fakes_.gemini.route("POST", "/v1beta/models/*", [line](const RecordedRequest& request) {
        const Json asked = prompt_cues(request);
        Json answer = Json::array();
        for (const Json& cue : asked) {
            const std::string text = cue["text"].get<std::string>();
            if (text == line)
                return withheld_reply("SAFETY", false);
            answer.push_back({{"start", cue["start"]},
                              {"end", cue["end"]},
                              {"text", "Ligne " + text.substr(5)}});
        }
        return FakeReply::event_stream({FakeGemini::sse_event(answer.dump(), "STOP", true)});
    });
    const RunEnd film = translate();
    EXPECT_EQ(film.status, "completed") << film.error;
    EXPECT_LE(fakes_.gemini.requests().size(), 2u * 54u + 4u);
    EXPECT_NE(film.output.find("TRANSLATION_LINES_WITHHELD"), std::string::npos) << film.output;
    EXPECT_NE(film.output.find(line), std::string::npos) << film.output;
    std::ifstream written(media_.path() / "talk.fr.srt");
    std::stringstream text;
    text << written.rdbuf();
    EXPECT_NE(text.str().find("Ligne 1332"), std::string::npos);
    EXPECT_NE(text.str().find(line + "\n"), std::string::npos);
}

// A stream Gemini holds open and silent, before its head or after it: a cancel ends the run and
// its request at once, so the host leaves as soon as its input closes; a quit ends it as soon.
TEST_F(GeminiServiceOnTheHost, ASilentStreamEndsWithTheCancelOrTheQuit) {
    using namespace std::chrono_literals;
    FakeReply no_head;
    no_head.never_answer = true;
    // A comment line, then nothing for longer than any case lasts.
    const FakeReply quiet_body = FakeReply::event_stream({": ping\r\n\r\n", "late"}, 150s);
    for (const auto& [shape, reply] : {std::pair{"no head", no_head}, {"quiet body", quiet_body}}) {
        for (const bool quit : {false, true}) {
            SCOPED_TRACE(std::string(shape) + (quit ? ", quit" : ", cancel"));
            FakeProviders fakes;
            fakes.gemini.accept_only_key(std::string(kKey));
            fakes.gemini.route("POST", "/v1beta/models/*",
                               [reply](const RecordedRequest&) { return reply; });
            TempDataDir data;
            HeadlessHost host(headless_program(), fakes.environment());
            wait_for_database(host);
            ASSERT_EQ(host.call("save_api_key", {{"provider", "gemini"}, {"key", kKey}})["ok"],
                      Json(true));
            const Json created = host.call("create_ai_task_group", translate_group(srt_));
            const Json& subtask = created["value"]["data"]["subtasks"][0];
            const std::string id = subtask["id"].get<std::string>();
            ASSERT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
            ASSERT_TRUE(fakes.gemini.wait_for_requests(1)) << host.stderr_text();

            const auto stopped = std::chrono::steady_clock::now();
            if (quit) {
                host.signal(SIGTERM);
                EXPECT_EQ(host.wait_exit(2s), 128 + SIGTERM);
                continue;
            }
            const Json cancelled =
                host.call("cancel_ai_task_group", {{"groupId", subtask["group_id"]}});
            EXPECT_EQ(cancelled["value"]["success"], Json(true)) << cancelled.dump();
            // The host leaves only once no run is left: the request ended with the cancel.
            EXPECT_EQ(host.wait_exit(2s), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, scaled(2s));
            auto db = open_app_database(data.app_data_dir());
            EXPECT_EQ(subtask_column(db, "status", id), "cancelled");
            EXPECT_EQ(fakes.gemini.requests().size(), 1u);
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
