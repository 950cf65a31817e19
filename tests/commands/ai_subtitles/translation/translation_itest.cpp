// A translation group run through a real headless host with the Gemini fake translating: the
// file written, the prompts sent, the progress saved after every batch, the progress events,
// an outage that makes the run wait for Gemini's cooldown and the run that finishes it, and a
// cancel that lands while a batch is under way.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/executor/subtitle_parsers.h"
#include "commands/ai_subtitles/store/translation_progress.h"
#include "commands/subtitle_refine/segment_writers.h"
#include "segmentation/subtitle_segment.h"
#include "subtitles/block_reader.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using segmentation::SubtitleSegment;
using utils::Json;
using utils::OrderedJson;

constexpr std::string_view kGeminiKey = "AIzaTranslationHostKey-0123456789";
constexpr std::string_view kCuesOpen = "## 输入字幕\n\n```json\n";
constexpr std::string_view kCuesClose = "\n```\n\n## 翻译要求";

std::vector<SubtitleSegment> source_cues() {
    std::vector<SubtitleSegment> cues;
    for (int i = 0; i < 60; ++i)
        cues.push_back({2.0 * i, 2.0 * i + 1.5, fmt::format("Line {}", i + 1)});
    return cues;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string prompt_of(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded())
        return {};
    return body["contents"][0]["parts"][0].value("text", std::string());
}

// The cues a translation prompt carries.
Json cues_of(const std::string& prompt) {
    const auto open = prompt.find(kCuesOpen);
    const auto close = prompt.find(kCuesClose);
    if (open == std::string::npos || close == std::string::npos)
        return Json::array();
    const std::size_t from = open + kCuesOpen.size();
    return Json::parse(prompt.substr(from, close - from), nullptr, false);
}

// 1-based number of the batch a prompt is for.
int batch_of(const std::string& prompt) {
    const Json cues = cues_of(prompt);
    if (!cues.is_array() || cues.empty() ||
        !cues[0]["text"].get<std::string>().starts_with("Line "))
        return 0;
    return std::stoi(cues[0]["text"].get<std::string>().substr(5)) / 25 + 1;
}

class TranslationOnTheHost : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(srt_, std::ios::binary)
            << commands::subtitle_refine::segments_to_srt(source_cues());
        fakes_.gemini.accept_only_key(std::string(kGeminiKey));
        // Every cue translated, every time moved by half a second; batch 2's first model
        // answers in a code fence.
        fakes_.gemini.route("POST", "/v1beta/models/*", [this](const RecordedRequest& r) {
            const std::string prompt = prompt_of(r);
            const int batch = batch_of(prompt);
            if (answer_) {
                const Json answer = answer_(cues_of(prompt));
                return FakeReply::event_stream(
                    {FakeGemini::sse_event(answer.dump(), "STOP", true)});
            }
            Json answer = Json::array();
            for (const Json& cue : cues_of(prompt))
                answer.push_back(
                    {{"start", cue["start"].get<double>() + 0.5},
                     {"end", cue["end"].get<double>() + 0.5},
                     {"text", (echo_.load() ? "" : "译 ") + cue["text"].get<std::string>()}});
            std::string text = answer.dump();
            if (batch == 2 && r.path.find("flash-lite") != std::string::npos)
                text = "```json\n" + text + "\n```";
            FakeReply reply = FakeReply::event_stream({FakeGemini::sse_event(text, "STOP", true)});
            reply.never_answer = batch == 2 && hold_batch_two_.load();
            return reply;
        });

        wait_for_database(host_);
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "gemini"}, {"key", kGeminiKey}})["ok"],
                  Json(true));
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    // Creates the group with its glossary and a record of every output write, then starts a
    // scheduler pass.
    // The arguments of a group translating `source` into target_ as formats_.
    OrderedJson translation_request(const fs::path& source) const {
        return {{"req",
                 {{"source_file", source.string()},
                  {"source_type", "subtitle"},
                  {"subtasks", OrderedJson::array({{{"task_type", "translate"},
                                                    {"input",
                                                     {{"type", "subtitle"},
                                                      {"srt_path", source.string()},
                                                      {"source", {{"from", "user"}}}}},
                                                    {"options",
                                                     {{"type", "translate"},
                                                      {"target_language", target_},
                                                      {"output_formats", formats_}}}}})}}}};
    }

    void start_translation() {
        const Json reply = host_.call("create_ai_task_group", translation_request(source_));
        ASSERT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        group_id_ = reply["value"]["data"]["group"]["id"].get<std::string>();
        subtask_id_ = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();

        auto conn = db();
        auto made = conn.execute_batch(fmt::format(
            "INSERT INTO ai_glossary_terms (id, task_group_id, term, translation, keep_original, "
            "notes, created_at) VALUES ('t1', '{0}', 'Tarnwick', '塔恩维克', 0, NULL, 1), "
            "('t2', '{0}', 'GPU', 'GPU', 1, 'graphics hardware', 1);"
            "CREATE TABLE test_outputs (seq INTEGER PRIMARY KEY, value TEXT);"
            "CREATE TRIGGER test_output AFTER UPDATE OF output ON ai_subtasks BEGIN "
            "INSERT INTO test_outputs (value) VALUES (NEW.output); END;",
            group_id_));
        ASSERT_TRUE(made.has_value()) << made.error().text();

        const Json started = host_.call("start_ai_scheduler");
        ASSERT_EQ(started["value"]["success"], Json(true)) << started.dump();
    }

    // Another group for the same file in the same host, run to its end; the first call is
    // start_translation's.
    void start_translation_again(bool again) {
        if (!again) {
            start_translation();
            wait_until_done();
            return;
        }
        const Json reply = host_.call("create_ai_task_group", translation_request(source_));
        ASSERT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        group_id_ = reply["value"]["data"]["group"]["id"].get<std::string>();
        subtask_id_ = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
        const Json started = host_.call("start_ai_scheduler");
        ASSERT_EQ(started["value"]["success"], Json(true)) << started.dump();
        wait_until_done();
    }

    // Waits (bounded) for the subtask's "ai-subtask:check-next".
    void wait_until_done() { wait_until_done(host_); }
    void wait_until_done(HeadlessHost& host) {
        if (!wait_for_subtask_end(host, subtask_id_, 1))
            FAIL() << "the subtask never finished\n" << host.stderr_text();
    }

    std::string row_text(std::string_view column) {
        return db()
            .query_scalar<std::optional<std::string>>(
                fmt::format("SELECT {} FROM ai_subtasks WHERE id = ?", column), subtask_id_)
            .value_or(std::nullopt)
            .value_or("<null>");
    }

    static std::string expected_file() {
        std::vector<SubtitleSegment> expected = source_cues();
        for (SubtitleSegment& cue : expected)
            cue.text = "译 " + cue.text;
        return commands::subtitle_refine::segments_to_srt(expected);
    }

    HeadlessHost::Env host_env() const {
        auto env = fakes_.environment();
        env.emplace_back("NO_COLOR", "1");
        return env;
    }

    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : fakes_.gemini.requests())
            out.push_back(prompt_of(r));
        return out;
    }

    std::vector<std::string> output_writes() {
        std::vector<std::string> out;
        auto rows = db().query_all("SELECT value FROM test_outputs ORDER BY seq");
        EXPECT_TRUE(rows.has_value());
        for (const auto& row : rows.value_or(std::vector<database::Row>{}))
            out.push_back(row.get<std::optional<std::string>>(0).value().value_or("<null>"));
        return out;
    }

    TempDataDir data_;
    TempFolder media_;
    const fs::path srt_ = media_.path() / "talk.srt";
    fs::path source_ = srt_;
    std::vector<std::string> formats_{"srt"};
    std::atomic<bool> hold_batch_two_{false};
    std::atomic<bool> echo_{false};  // answer with the source texts
    // When set, the model's answer to the cues of a prompt (set before the run starts).
    std::function<Json(const Json& cues)> answer_;
    std::string target_ = "zh-TW";
    std::string group_id_;
    std::string subtask_id_;
    FakeProviders fakes_;
    HeadlessHost host_{headless_program(), host_env()};
};

TEST_F(TranslationOnTheHost, ASubtitleFileIsTranslatedBatchByBatch) {
    start_translation();
    wait_until_done();

    // 60 cues at the input's times, whatever times the model wrote.
    const fs::path written = media_.path() / "talk.zh-TW.srt";
    ASSERT_TRUE(fs::exists(written)) << host_.stderr_text();
    EXPECT_EQ(read_file(written), expected_file());

    // Batch 1, batch 2 twice (fenced, then the second model), batch 3.
    const auto sent = fakes_.gemini.requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].path, "/v1beta/models/gemini-2.5-flash-lite:streamGenerateContent");
    EXPECT_EQ(sent[2].path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
    const std::vector<std::string> sent_prompts = prompts();
    std::vector<int> batches;
    for (const std::string& prompt : sent_prompts) {
        batches.push_back(batch_of(prompt));
        EXPECT_NE(prompt.find("\"term\": \"Tarnwick\""), std::string::npos);
        EXPECT_NE(prompt.find("\"term\": \"GPU\""), std::string::npos);
        EXPECT_EQ(prompt.find("notes"), std::string::npos);
    }
    EXPECT_EQ(batches, (std::vector<int>{1, 2, 2, 3}));
    EXPECT_EQ(sent_prompts[0].find("前序译文"), std::string::npos);
    EXPECT_NE(sent_prompts[1].find("：\n1. 译 Line 21\n2. 译 Line 22\n3. 译 Line 23\n"
                                   "4. 译 Line 24\n5. 译 Line 25\n\n## 输入字幕"),
              std::string::npos)
        << sent_prompts[1];

    // One compact record after each batch, then the output record.
    const std::vector<std::string> writes = output_writes();
    ASSERT_EQ(writes.size(), 4u);
    for (int b = 0; b < 3; ++b) {
        auto record = commands::ai_subtitles::TranslationProgress::from_json_text(writes[b]);
        ASSERT_TRUE(record.has_value()) << writes[b];
        EXPECT_EQ(record->last_completed_batch, b);
        EXPECT_EQ(record->to_json_text(), writes[b]);
    }
    EXPECT_FALSE(commands::ai_subtitles::is_translation_progress_record(writes[3]));
    EXPECT_EQ(Json::parse(writes[3])["translated_srt_path"], Json(written.string()));

    std::vector<double> progress;
    for (const Json& e : host_.events("ai-subtask:progress"))
        if (e["payload"].value("subtask_id", "") == subtask_id_)
            progress.push_back(e["payload"]["progress"].get<double>());
    const std::vector<double> expected_progress = {0.3, 0.5, 0.5, 0.6, 0.7, 0.9};
    ASSERT_EQ(progress.size(), expected_progress.size());
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_NEAR(progress[i], expected_progress[i], 1e-6) << i;
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A file's own timing overlaps on purpose (a sign over two lines, two speakers at once, a cue
// out of order, top and bottom lines): every translated cue keeps its times and its place
// settings, in both files written.
TEST_F(TranslationOnTheHost, TheFilesOwnTimesAndPlacesAreKept) {
    source_ = media_.path() / "signs.vtt";
    formats_ = {"srt", "vtt"};
    const std::string source =
        "WEBVTT\n\n"
        "00:00:01.000 --> 00:00:09.000 line:0 align:center\nSIGN: Station\n\n"
        "00:00:02.000 --> 00:00:04.000\nFirst line\n\n"
        "00:00:05.000 --> 00:00:08.000\nSecond line\n\n"
        "00:00:10.000 --> 00:00:12.500 align:start\nAnn speaks\n\n"
        "00:00:10.000 --> 00:00:12.500 align:end\nBen speaks\n\n"
        "00:00:16.000 --> 00:00:24.000 line:10%\nTop caption\n\n"
        "00:00:15.000 --> 00:00:16.500\nOut of order\n\n"
        "00:00:17.000 --> 00:00:19.000\nUnder it\n\n"
        "00:00:20.000 --> 00:00:22.000\nAnd again\n";
    std::ofstream(source_, std::ios::binary) << source;
    start_translation();
    wait_until_done();

    const std::vector<SubtitleSegment> read = commands::ai_subtitles::parse_vtt_to_segments(source);
    ASSERT_EQ(read.size(), 9u);
    const std::string srt = read_file(media_.path() / "signs.zh-TW.srt");
    const std::string vtt = read_file(media_.path() / "signs.zh-TW.vtt");
    for (const auto& written : {commands::ai_subtitles::parse_srt_to_segments(srt),
                                commands::ai_subtitles::parse_vtt_to_segments(vtt)}) {
        ASSERT_EQ(written.size(), read.size()) << srt << vtt << host_.stderr_text();
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_DOUBLE_EQ(written[i].start, read[i].start) << i;
            EXPECT_DOUBLE_EQ(written[i].end, read[i].end) << i;
            EXPECT_EQ(written[i].text, "译 " + read[i].text) << i;
        }
    }
    EXPECT_EQ(commands::ai_subtitles::parse_vtt_cue_settings(vtt),
              commands::ai_subtitles::parse_vtt_cue_settings(source));
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A model that answers with the source texts did not translate: no batch is taken, each is
// asked of each model once, and the run fails saying so.
TEST_F(TranslationOnTheHost, AnAnswerInTheSourceLanguageFailsTheRun) {
    echo_ = true;
    std::vector<SubtitleSegment> sentences;
    for (int i = 0; i < 30; ++i)
        sentences.push_back({2.0 * i, 2.0 * i + 1.5, fmt::format("This is sentence {}.", i + 1)});
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(sentences);
    start_translation();
    wait_until_done();
    EXPECT_EQ(row_text("status"), "failed");
    EXPECT_NE(row_text("error").find("NotTranslated: the model did not translate"),
              std::string::npos)
        << row_text("error");
    EXPECT_FALSE(fs::exists(media_.path() / "talk.zh-TW.srt"));
    EXPECT_NE(row_text("error").find("All 2 batches failed."), std::string::npos);
    // One request a batch to each of the chain's four models.
    EXPECT_EQ(fakes_.gemini.requests().size(), 8u);
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A French film translated to English: an English scene (the first batch, before anything is
// translated), the cast names and the closing site line alone in its batch come back as they
// are, and are right. Every line is in the file.
TEST_F(TranslationOnTheHost, LinesAlreadyRightAreKept) {
    target_ = "en";
    std::vector<SubtitleSegment> cues;
    const auto add = [&cues](std::string text) {
        const double at = 2.0 * static_cast<double>(cues.size());
        cues.push_back({at, at + 1.5, std::move(text)});
    };
    for (int i = 0; i < 25; ++i)
        add(fmt::format("Where were you on the night of the {}th?", i + 1));
    for (int i = 0; i < 25; ++i)
        add(fmt::format("Ligne française numéro {}", i + 1));
    for (int i = 0; i < 25; ++i)
        add(fmt::format("Jean-Pierre Dupont{} Marie Lefèvre", i));
    add("Downloaded From www.AllSubs.org");
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(cues);
    answer_ = [](const Json& batch) {
        Json out = Json::array();
        for (const Json& cue : batch) {
            std::string text = cue["text"].get<std::string>();
            if (text.starts_with("Ligne française numéro "))
                text = "French line number " +
                       text.substr(std::string("Ligne française numéro ").size());
            out.push_back({{"start", cue["start"]}, {"end", cue["end"]}, {"text", text}});
        }
        return out;
    };
    start_translation();
    wait_until_done();
    EXPECT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();
    const auto written =
        commands::ai_subtitles::parse_srt_to_segments(read_file(media_.path() / "talk.en.srt"));
    ASSERT_EQ(written.size(), cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const bool french = cues[i].text.starts_with("Ligne");
        EXPECT_EQ(written[i].text.starts_with("French line number"), french) << i;
        if (!french) {
            EXPECT_EQ(written[i].text, cues[i].text) << i;
        }
    }
    // The English batch is asked of the chain's four models, then once more when it may be
    // right; the other three batches once each. The language identifier finds the English
    // lines in English: nothing is left to ask again.
    EXPECT_EQ(fakes_.gemini.requests().size(), 8u);
    // Lines kept as they were, English, names and the site, are named for a look; none is
    // offered as left untranslated.
    const Json output = Json::parse(row_text("output"), nullptr, false);
    ASSERT_EQ(output["warning_codes"].size(), 1u) << output.dump();
    EXPECT_EQ(output["warning_codes"][0]["code"], "TRANSLATION_LINES_UNCHANGED") << output.dump();
    EXPECT_EQ(output["warning_codes"][0]["params"]["count"], 51) << output.dump();
    EXPECT_EQ(output["warning_codes"][0]["params"]["total"], 76) << output.dump();
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A line in each of three batches every model withholds (song lyrics, say), the first batch's
// too: each is found alone and kept in the source language, named by one warning of its own;
// they do not make the translation read as unfinished.
TEST_F(TranslationOnTheHost, LinesEveryModelWithholdsHaveOneWarningOfTheirOwn) {
    std::vector<SubtitleSegment> cues;
    for (int i = 0; i < 75; ++i)
        cues.push_back({2.0 * i, 2.0 * i + 1.5, fmt::format("Line {}", i + 1)});
    const std::vector<std::string> lyrics = {"and i will always love you, my darling",
                                             "every breath you take, every move you make",
                                             "we will, we will rock you, sing it now"};
    for (std::size_t k = 0; k < lyrics.size(); ++k)
        cues[4 + 28 * k].text = lyrics[k];
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(cues);
    fakes_.gemini.route("POST", "/v1beta/models/*", [lyrics](const RecordedRequest& r) {
        const Json asked = cues_of(prompt_of(r));
        Json answer = Json::array();
        for (const Json& cue : asked) {
            const std::string text = cue["text"].get<std::string>();
            if (std::find(lyrics.begin(), lyrics.end(), text) != lyrics.end())
                return FakeReply::event_stream(
                    {FakeGemini::sse_event("[{\"start\":", "RECITATION", true)});
            answer.push_back(
                {{"start", cue["start"]}, {"end", cue["end"]}, {"text", "译 " + text}});
        }
        return FakeReply::event_stream({FakeGemini::sse_event(answer.dump(), "STOP", true)});
    });
    start_translation();
    wait_until_done();
    ASSERT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();
    const auto written =
        commands::ai_subtitles::parse_srt_to_segments(read_file(media_.path() / "talk.zh-TW.srt"));
    ASSERT_EQ(written.size(), cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const bool withheld = std::find(lyrics.begin(), lyrics.end(), cues[i].text) != lyrics.end();
        EXPECT_EQ(written[i].text, withheld ? cues[i].text : "译 " + cues[i].text) << i;
    }
    const Json output = Json::parse(row_text("output"), nullptr, false);
    ASSERT_EQ(output["warning_codes"].size(), 1u) << output.dump();
    EXPECT_EQ(output["warning_codes"][0]["code"], "TRANSLATION_LINES_WITHHELD") << output.dump();
    EXPECT_EQ(output["warning_codes"][0]["params"]["count"], 3) << output.dump();
    EXPECT_EQ(output.dump().find("HTTP 200"), std::string::npos) << output.dump();
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A film of 1,332 cues, its answers moved by half a second: one request a batch (and one more
// for the fenced answer of batch 2), every cue in the file at its own time.
TEST_F(TranslationOnTheHost, AFilmCompletesWithEveryTimeKept) {
    std::vector<SubtitleSegment> cues;
    for (int i = 0; i < 1332; ++i)
        cues.push_back({2.0 * i, 2.0 * i + 1.5, fmt::format("Line {}", i + 1)});
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(cues);
    start_translation();
    wait_until_done();
    ASSERT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();
    EXPECT_LE(fakes_.gemini.requests().size(), 100u);
    const auto written =
        commands::ai_subtitles::parse_srt_to_segments(read_file(media_.path() / "talk.zh-TW.srt"));
    ASSERT_EQ(written.size(), cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(written[i].text, "译 " + cues[i].text) << i;
        EXPECT_EQ(written[i].start, cues[i].start) << i;
        EXPECT_EQ(written[i].end, cues[i].end) << i;
    }
    EXPECT_EQ(host_.wait_exit(), 0);
}

// The first model answers some batches in a third language (Chinese for Swedish, English for
// Japanese): the language identifier tells them, the next model is asked, and the file holds
// the target language only, every time kept.
struct WrongLanguageCase {
    std::string target;
    std::string right;  // the target's sentence, {} the cue's number
    std::string wrong;  // the first model's, in another language
    std::vector<int> wrong_batches;
};

class WrongLanguageOnTheHost : public TranslationOnTheHost {
  protected:
    void expect_caught(const WrongLanguageCase& c) {
        std::vector<SubtitleSegment> cues;
        for (int i = 0; i < 300; ++i)
            cues.push_back({2.0 * i, 2.0 * i + 1.5,
                            fmt::format("Je ne sais pas ce que tu veux dire, ligne {}.", i + 1)});
        std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(cues);
        const auto number = [](const Json& cue) {
            return std::stoi(cue["text"].get<std::string>().substr(42));
        };
        fakes_.gemini.route("POST", "/v1beta/models/*", [c, number](const RecordedRequest& r) {
            const Json asked = cues_of(prompt_of(r));
            const bool lite = r.path.find("gemini-2.5-flash-lite") != std::string::npos;
            const int batch = (number(asked[0]) - 1) / 25 + 1;
            const bool wrong = lite && std::find(c.wrong_batches.begin(), c.wrong_batches.end(),
                                                 batch) != c.wrong_batches.end();
            Json answer = Json::array();
            for (const Json& cue : asked)
                answer.push_back(
                    {{"start", cue["start"]},
                     {"end", cue["end"]},
                     {"text", fmt::format(fmt::runtime(wrong ? c.wrong : c.right), number(cue))}});
            return FakeReply::event_stream({FakeGemini::sse_event(answer.dump(), "STOP", true)});
        });
        target_ = c.target;
        start_translation();
        wait_until_done();
        ASSERT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();
        EXPECT_EQ(fakes_.gemini.requests().size(), 12u + c.wrong_batches.size());
        const auto written = commands::ai_subtitles::parse_srt_to_segments(
            read_file(media_.path() / ("talk." + c.target + ".srt")));
        ASSERT_EQ(written.size(), cues.size());
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_EQ(written[i].text, fmt::format(fmt::runtime(c.right), i + 1)) << i;
            EXPECT_EQ(written[i].start, cues[i].start) << i;
            EXPECT_EQ(written[i].end, cues[i].end) << i;
        }
        EXPECT_EQ(host_.wait_exit(), 0);
    }
};

TEST_F(WrongLanguageOnTheHost, ChineseForASwedishTarget) {
    expect_caught({"sv",
                   "Jag vet inte vad du menar, rad {}.",
                   "我真的不知道你是什么意思，第{}行。",
                   {4, 5, 6}});
}

TEST_F(WrongLanguageOnTheHost, EnglishForAJapaneseTarget) {
    expect_caught({"ja",
                   "本当に何を言っているのか分かりません、{}行目。",
                   "I really do not know what you mean by that, line {}.",
                   {12}});
}

// French to Chinese: the cast names and the site line, alone in its batch, stay in Latin
// letters once the dialogue is translated, and the warning names them.
TEST_F(TranslationOnTheHost, NamesKeptInAnotherScript) {
    target_ = "zh-TW";
    std::vector<SubtitleSegment> cues;
    const auto add = [&cues](std::string text) {
        const double at = 2.0 * static_cast<double>(cues.size());
        cues.push_back({at, at + 1.5, std::move(text)});
    };
    for (int i = 0; i < 25; ++i)
        add(fmt::format("Ligne française numéro {}", i + 1));
    for (int i = 0; i < 25; ++i)
        add(fmt::format("Jean-Pierre Dupont{} Marie Lefèvre", i));
    add("Downloaded From www.AllSubs.org");
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(cues);
    answer_ = [](const Json& batch) {
        Json out = Json::array();
        for (const Json& cue : batch) {
            std::string text = cue["text"].get<std::string>();
            if (text.starts_with("Ligne française numéro "))
                text = "法語第" + text.substr(std::string("Ligne française numéro ").size()) + "行";
            out.push_back({{"start", cue["start"]}, {"end", cue["end"]}, {"text", text}});
        }
        return out;
    };
    start_translation();
    wait_until_done();
    EXPECT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();
    const auto written =
        commands::ai_subtitles::parse_srt_to_segments(read_file(media_.path() / "talk.zh-TW.srt"));
    ASSERT_EQ(written.size(), cues.size());
    for (std::size_t i = 25; i < cues.size(); ++i)
        EXPECT_EQ(written[i].text, cues[i].text) << i;
    EXPECT_EQ(written[0].text, "法語第1行");
    // One request a batch.
    EXPECT_EQ(fakes_.gemini.requests().size(), 3u);
    const Json output = Json::parse(row_text("output"), nullptr, false);
    ASSERT_EQ(output["warning_codes"].size(), 1u) << output.dump();
    EXPECT_EQ(output["warning_codes"][0]["code"], "TRANSLATION_LINES_UNCHANGED");
    const std::string lines = output["warning_codes"][0]["params"].value("lines", "");
    EXPECT_TRUE(lines.starts_with("\u201CJean-Pierre Dupont0 Marie Lef\u00E8vre\u201D, ") &&
                lines.ends_with(", \u2026"))
        << lines;
    EXPECT_EQ(output["warning"],
              "26 of 51 lines came back unchanged from the translation and were kept: " + lines);
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A capability-tester file of italic, bold, underlined and coloured lines and words: lines
// wrapped whole are sent bare and wrapped again, tags inside a line go to the model, which is
// told to keep them, and come back where they still fit their source.
TEST_F(TranslationOnTheHost, StyledLinesAndWordsKeepTheirMarkup) {
    source_ = media_.path() / "capability_tester.srt";
    fs::copy_file(fs::path(TARNWICK_SOURCE_DIR) /
                      "tests/commands/ai_subtitles/translation/fixtures/capability_tester.srt",
                  source_);
    formats_ = {"srt", "vtt"};
    answer_ = [](const Json& batch) {
        Json out = Json::array();
        for (const Json& cue : batch) {
            std::string text = "译 " + cue["text"].get<std::string>();
            // The model loses a close here and makes up a tag there.
            if (text.find("green") != std::string::npos)
                text.erase(text.find("</font>"), 7);
            if (text.starts_with("译 Plain"))
                text = "<i>" + text + "</i>";
            out.push_back({{"start", cue["start"]}, {"end", cue["end"]}, {"text", text}});
        }
        return out;
    };
    start_translation();
    wait_until_done();
    ASSERT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();

    ASSERT_EQ(prompts().size(), 1u);
    const std::string prompt = prompts()[0];
    EXPECT_NE(prompt.find("7. **标签保留**"), std::string::npos) << prompt;
    std::vector<std::string> sent;
    for (const Json& cue : cues_of(prompt))
        sent.push_back(cue["text"].get<std::string>());
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "Plain text, no markup.",
                        "An italic line: a voice off screen.",
                        "A bold line, said loudly.",
                        "An underlined line for a sign.",
                        "A yellow line for a second speaker.",
                        "Only one <i>word</i> is italic here.",
                        "Some <b>bold</b> and some <i>italic</i> words.",
                        "<i>An italic first line</i>\nand a plain second line.",
                        "A whole line with <b>bold</b> inside it.",
                        "A <font color=\"#00ff00\">green</font> word and a <u>line</u> under one.",
                    }));

    const std::vector<std::string> expected = {
        "译 Plain text, no markup.",
        "<i>译 An italic line: a voice off screen.</i>",
        "<b>译 A bold line, said loudly.</b>",
        "<u>译 An underlined line for a sign.</u>",
        "<font color=\"#ffff00\">译 A yellow line for a second speaker.</font>",
        "译 Only one <i>word</i> is italic here.",
        "译 Some <b>bold</b> and some <i>italic</i> words.",
        "译 <i>An italic first line</i>\nand a plain second line.",
        "<i>译 A whole line with <b>bold</b> inside it.</i>",
        "译 A green word and a line under one.",
    };
    for (const std::string_view format : {"srt", "vtt"}) {
        SCOPED_TRACE(format);
        const std::string written =
            read_file(media_.path() / fmt::format("capability_tester.zh-TW.{}", format));
        const subtitles::BlockOptions as_written{.keep_markup = true, .line_joiner = "\n"};
        std::vector<std::string> texts;
        for (const subtitles::Cue& cue : format == "srt" ? subtitles::read_srt(written, as_written)
                                                         : subtitles::read_vtt(written, as_written))
            texts.push_back(cue.text);
        EXPECT_EQ(texts, expected);
    }
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A model that merges the two cues of a sentence in batches 2, 5 and 8 of 12, and in batch 5
// also splits a long one (the count kept): the file is written on the first run with every cue
// holding its own translation.
TEST_F(TranslationOnTheHost, MergedAndSplitCuesAreTranslatedWhereTheyStand) {
    std::vector<SubtitleSegment> cues;
    for (int i = 0; i < 300; ++i)
        cues.push_back({2.0 * i, 2.0 * i + 1.5, fmt::format("Line {}", i + 1)});
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(cues);
    answer_ = [](const Json& batch) {
        const int first = std::stoi(batch[0]["text"].get<std::string>().substr(5));
        const int number = (first - 1) / 25 + 1;
        Json out = Json::array();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Json& cue = batch[i];
            const std::string text = "译 " + cue["text"].get<std::string>();
            const bool merge = (number == 2 || number == 5 || number == 8) && batch.size() == 25;
            if (merge && i == 2) {
                out.push_back({{"start", cue["start"]},
                               {"end", batch[3]["end"]},
                               {"text", text + " 译 " + batch[3]["text"].get<std::string>()}});
                continue;
            }
            if (merge && i == 3)
                continue;
            if (merge && number == 5 && i == 9) {
                const double start = cue["start"].get<double>();
                const double end = cue["end"].get<double>();
                const double middle = (start + end) / 2.0;
                out.push_back({{"start", start}, {"end", middle}, {"text", "译 Line"}});
                out.push_back({{"start", middle},
                               {"end", end},
                               {"text", cue["text"].get<std::string>().substr(5)}});
                continue;
            }
            out.push_back({{"start", cue["start"]}, {"end", cue["end"]}, {"text", text}});
        }
        return out;
    };
    start_translation();
    wait_until_done();
    EXPECT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();
    std::vector<SubtitleSegment> expected = cues;
    for (SubtitleSegment& cue : expected)
        cue.text = "译 " + cue.text;
    EXPECT_EQ(read_file(media_.path() / "talk.zh-TW.srt"),
              commands::subtitle_refine::segments_to_srt(expected));
    EXPECT_EQ(fakes_.gemini.requests().size(), 12u);
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A model that answers every batch one cue short is not translating: the run fails within 12
// requests instead of asking every batch of every model in halves.
TEST_F(TranslationOnTheHost, AModelThatAnswersNothingRightFailsFast) {
    std::vector<SubtitleSegment> cues;
    for (int i = 0; i < 300; ++i)
        cues.push_back({2.0 * i, 2.0 * i + 1.5, fmt::format("Line {}", i + 1)});
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(cues);
    answer_ = [](const Json& batch) {
        Json out = Json::array();
        for (std::size_t i = 0; i + 1 < batch.size(); ++i)
            out.push_back({{"start", batch[i]["start"]},
                           {"end", batch[i]["end"]},
                           {"text", "译 " + batch[i]["text"].get<std::string>()}});
        return out;
    };
    start_translation();
    wait_until_done();
    EXPECT_EQ(row_text("status"), "failed");
    EXPECT_NE(row_text("error").find("Translation stopped after 3 batches"), std::string::npos)
        << row_text("error");
    // Two batches and one further on, each asked once of each model of the chain: asked
    // again, a model mostly answers as it did.
    EXPECT_LE(fakes_.gemini.requests().size(), 12u);
    EXPECT_FALSE(fs::exists(media_.path() / "talk.zh-TW.srt"));
    EXPECT_EQ(host_.wait_exit(), 0);
}

// Every model answers the first one, two or three batches one cue short at times of no cue,
// and their halves right: the first run asks a batch further on before it would stop, then the
// hard ones again in halves, and completes.
TEST_F(TranslationOnTheHost, AHardOpeningIsSplitInTheFirstRun) {
    std::vector<SubtitleSegment> cues;
    for (int i = 0; i < 300; ++i)
        cues.push_back({2.0 * i, 2.0 * i + 1.5, fmt::format("Line {}", i + 1)});
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(cues);
    auto hard_batches = std::make_shared<std::atomic<int>>(1);
    answer_ = [hard_batches](const Json& batch) {
        const int first = std::stoi(batch[0]["text"].get<std::string>().substr(5));
        const bool hard = batch.size() == 25 && first <= 25 * hard_batches->load();
        Json out = Json::array();
        for (std::size_t i = 0; i + (hard ? 1 : 0) < batch.size(); ++i)
            out.push_back({{"start", batch[i]["start"].get<double>() + (hard ? 1000.0 : 0.0)},
                           {"end", batch[i]["end"].get<double>() + (hard ? 1000.0 : 0.0)},
                           {"text", "译 " + batch[i]["text"].get<std::string>()}});
        return out;
    };
    for (const int hard : {1, 2, 3}) {
        SCOPED_TRACE(hard);
        hard_batches->store(hard);
        fakes_.gemini.clear_requests();
        fs::remove(media_.path() / "talk.zh-TW.srt");
        start_translation_again(hard > 1);
        ASSERT_EQ(row_text("status"), "completed") << row_text("error");
        // Each hard batch costs the chain's four models and two halves; the one asked further
        // on and the others one each.
        EXPECT_LE(fakes_.gemini.requests().size(), 12u + 6u * static_cast<std::size_t>(hard));
        const auto written = commands::ai_subtitles::parse_srt_to_segments(
            read_file(media_.path() / "talk.zh-TW.srt"));
        ASSERT_EQ(written.size(), cues.size());
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_EQ(written[i].text, "译 " + cues[i].text) << i;
            EXPECT_EQ(written[i].start, cues[i].start) << i;
        }
    }
    EXPECT_EQ(host_.wait_exit(), 0);
}

// A model that echoes every batch after the first, also when asked again, leaves the row
// completed with lines unfinished; "Translate the rest" then sends only those lines and
// finishes the same file, every time kept. A finished translation has no rest to translate.
TEST_F(TranslationOnTheHost, TranslateTheRestSendsOnlyTheLinesLeftUntranslated) {
    target_ = "en";
    const std::string french = "Ligne française numéro ";
    std::vector<SubtitleSegment> cues;
    for (int i = 0; i < 60; ++i)
        cues.push_back({2.0 * i, 2.0 * i + 1.5, french + std::to_string(i + 1)});
    // A voice off screen in italics, one translated at once and one left: both keep them.
    const auto italic = [](const std::string& text) { return "<i>" + text + "</i>"; };
    std::vector<SubtitleSegment> styled = cues;
    styled[2].text = italic(styled[2].text);
    styled[29].text = italic(styled[29].text);
    std::ofstream(srt_, std::ios::binary) << commands::subtitle_refine::segments_to_srt(styled);
    const auto number_of = [french](const Json& cue) {
        return std::stoi(cue["text"].get<std::string>().substr(french.size()));
    };
    auto finish = std::make_shared<std::atomic<bool>>(false);
    answer_ = [finish, french, number_of](const Json& batch) {
        Json out = Json::array();
        for (const Json& cue : batch) {
            const int n = number_of(cue);
            const bool translate = finish->load() || n <= 25;
            out.push_back({{"start", cue["start"]},
                           {"end", cue["end"]},
                           {"text", translate ? "French line number " + std::to_string(n)
                                              : cue["text"].get<std::string>()}});
        }
        return out;
    };
    start_translation();
    wait_until_done();
    ASSERT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();
    const Json first = Json::parse(row_text("output"), nullptr, false);
    ASSERT_EQ(first["warning_codes"].size(), 1u) << first.dump();
    EXPECT_EQ(first["warning_codes"][0]["code"], "TRANSLATION_UNFINISHED") << first.dump();
    EXPECT_EQ(first["warning_codes"][0]["params"]["count"], 35) << first.dump();
    EXPECT_EQ(first["warning_codes"][0]["params"]["total"], 60) << first.dump();
    // The lines left are named, the first of them quoted.
    EXPECT_NE(first["warning_codes"][0]["params"]["lines"].get<std::string>().find(
                  "\u201CLigne fran\u00E7aise num\u00E9ro 26\u201D"),
              std::string::npos)
        << first.dump();

    fakes_.gemini.clear_requests();
    finish->store(true);
    const Json again = host_.call("translate_ai_subtask_rest", {{"subtaskId", subtask_id_}});
    ASSERT_EQ(again["value"]["success"], Json(true)) << again.dump();
    EXPECT_EQ(again["value"]["data"]["status"], Json("pending"));
    if (!wait_for_subtask_end(host_, subtask_id_, 2))
        FAIL() << "the second run never finished\n" << host_.stderr_text();
    ASSERT_EQ(row_text("status"), "completed") << row_text("error") << host_.stderr_text();
    const Json second = Json::parse(row_text("output"), nullptr, false);
    EXPECT_FALSE(second.contains("warning_codes")) << second.dump();
    EXPECT_EQ(second["translated_srt_path"], first["translated_srt_path"]);

    std::vector<int> sent;
    for (const std::string& prompt : prompts())
        for (const Json& cue : cues_of(prompt))
            sent.push_back(number_of(cue));
    std::vector<int> rest;
    for (int n = 26; n <= 60; ++n)
        rest.push_back(n);
    EXPECT_EQ(sent, rest);

    const std::string file = read_file(media_.path() / "talk.en.srt");
    const auto written = commands::ai_subtitles::parse_srt_to_segments(file);
    ASSERT_EQ(written.size(), cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(written[i].text, "French line number " + std::to_string(i + 1)) << i;
        EXPECT_EQ(written[i].start, cues[i].start) << i;
        EXPECT_EQ(written[i].end, cues[i].end) << i;
    }
    for (const std::string line : {"French line number 3", "French line number 30"})
        EXPECT_NE(file.find(italic(line)), std::string::npos) << line << "\n" << file;
    // Finished in place: no second file, nothing left under a hidden name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(media_.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"talk.en.srt", "talk.srt"}));

    const Json refused = host_.call("translate_ai_subtask_rest", {{"subtaskId", subtask_id_}});
    EXPECT_EQ(refused["ok"], Json(false)) << refused.dump();
    EXPECT_EQ(refused["error"],
              Json("Only a completed translation with lines left untranslated can translate the "
                   "rest"));
    EXPECT_EQ(host_.wait_exit(), 0);
}

TEST_F(TranslationOnTheHost, AnOutageMakesTheRunWaitAndTheNextStartSendsOnlyWhatFailed) {
    // Batch 2 meets three 503s from each of the four models: each is held in turn, then
    // Gemini as a whole, and batch 3 is refused.
    fakes_.gemini.enqueue_matching("POST", "/v1beta/models/*", "Line 26", FakeGemini::overloaded(),
                                   12);
    start_translation();
    wait_until_done();

    // The cooldown opened during the run: it waits for its end as pending, nothing failed.
    EXPECT_EQ(row_text("status"), "pending");
    EXPECT_EQ(row_text("error"), "<null>");
    EXPECT_TRUE(host_.call("get_gemini_cooldown")["value"]["data"]["resume_at"].is_number());
    EXPECT_FALSE(host_.events("ai-subtitles:gemini-cooldown").empty());
    EXPECT_FALSE(fs::exists(media_.path() / "talk.zh-TW.srt"));
    auto kept = commands::ai_subtitles::TranslationProgress::from_json_text(row_text("output"));
    ASSERT_TRUE(kept.has_value()) << row_text("output");
    EXPECT_EQ(kept->completed_batches, 1u);
    ASSERT_EQ(host_.wait_exit(), 0);

    // The next start (with a closed breaker) runs the waiting row with Gemini healthy, without
    // a retry: batches 2 and 3 only.
    fakes_.gemini.clear_requests();
    HeadlessHost again(headless_program(), host_env());
    wait_for_database(again);
    ASSERT_EQ(again.call("start_ai_scheduler")["value"]["success"], Json(true));
    wait_until_done(again);

    EXPECT_EQ(row_text("status"), "completed") << again.stderr_text();
    std::vector<int> batches;
    for (const std::string& prompt : prompts())
        batches.push_back(batch_of(prompt));
    // Batch 2 fenced by the first model, then the second; batch 3.
    EXPECT_EQ(batches, (std::vector<int>{2, 2, 3}));
    EXPECT_EQ(read_file(media_.path() / "talk.zh-TW.srt"), expected_file());
    EXPECT_EQ(again.wait_exit(), 0);
}

// A translation whose failures open the Gemini cooldown, and one created while it runs, wait
// for it as pending (the page is told when it ends) and start when it ends, with no other call.
TEST_F(TranslationOnTheHost, ARunThatMeetsTheCooldownAndNewWorkWaitForItAndRunWhenItEnds) {
    ASSERT_EQ(host_.wait_exit(), 0);  // its data folder goes to a host with a short cooldown
    // Long enough to outlast the run's waits while it holds the four models one by one.
    const long cooldown = std::lround(std::min(600.0, 20.0 * time_scale()));
    HeadlessHost::Env env = host_env();
    env.emplace_back("TARNWICK_GEMINI_COOLDOWN_SECONDS", std::to_string(cooldown));
    HeadlessHost host(headless_program(), env);
    wait_for_database(host);
    const auto create = [&](const fs::path& source) {
        const Json reply = host.call("create_ai_task_group", translation_request(source));
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        return reply["value"]["data"]["subtasks"][0].value("id", std::string());
    };
    // Three 503s in batch 2 from each model hold every model, and so Gemini.
    fakes_.gemini.enqueue_matching("POST", "/v1beta/models/*", "Line 26", FakeGemini::overloaded(),
                                   12);
    subtask_id_ = create(srt_);
    ASSERT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
    wait_until_done(host);
    auto conn = db();
    ASSERT_EQ(subtask_column(conn, "status", subtask_id_), "pending") << host.stderr_text();

    const fs::path other_srt = media_.path() / "other.srt";
    fs::copy_file(srt_, other_srt);
    const std::string fresh = create(other_srt);
    ASSERT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
    const Json told = host.call("get_gemini_cooldown");
    ASSERT_TRUE(told["value"]["data"]["resume_at"].is_number()) << told.dump();
    // Neither is failed or skipped: both wait, and the page heard when they will run.
    EXPECT_EQ(subtask_column(conn, "status", subtask_id_), "pending");
    EXPECT_EQ(subtask_column(conn, "error", subtask_id_), "<none>");
    EXPECT_EQ(subtask_column(conn, "status", fresh), "pending");
    EXPECT_EQ(subtask_column(conn, "error", fresh), "<none>");
    const auto cooldown_events = host.events("ai-subtitles:gemini-cooldown");
    ASSERT_FALSE(cooldown_events.empty());
    EXPECT_EQ(cooldown_events.back()["payload"]["resume_at"], told["value"]["data"]["resume_at"]);

    ASSERT_TRUE(wait_for_subtask_end(host, subtask_id_, 2)) << host.stderr_text();
    ASSERT_TRUE(wait_for_subtask_end(host, fresh, 1)) << host.stderr_text();
    EXPECT_EQ(subtask_column(conn, "status", subtask_id_), "completed") << host.stderr_text();
    EXPECT_EQ(subtask_column(conn, "status", fresh), "completed") << host.stderr_text();
    EXPECT_EQ(read_file(media_.path() / "talk.zh-TW.srt"), expected_file());
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(TranslationOnTheHost, ACancelDuringAHeldBatchEndsTheRunAndSendsNothingMore) {
    hold_batch_two_ = true;
    start_translation();
    ASSERT_TRUE(fakes_.gemini.wait_for_requests(2)) << host_.stderr_text();
    const std::size_t writes_before = output_writes().size();
    const auto cancel_at = std::chrono::steady_clock::now();
    const Json cancelled = host_.call("cancel_ai_task_group", {{"groupId", group_id_}});
    ASSERT_EQ(cancelled["ok"], Json(true)) << cancelled.dump();
    // The held answer stays unsent until the fake stops: a run that ignores the cancel would
    // not end within this wait.
    wait_until_done();
    const auto took = std::chrono::steady_clock::now() - cancel_at;
    std::cerr << "run over " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the cancel\n";
    ASSERT_EQ(host_.wait_exit(), 0);

    std::vector<int> batches;
    for (const std::string& prompt : prompts())
        batches.push_back(batch_of(prompt));
    EXPECT_EQ(batches, (std::vector<int>{1, 2}));
    EXPECT_EQ(row_text("status"), "cancelled");
    // Batch 1's record stays; nothing was written over it after the cancel.
    EXPECT_EQ(output_writes().size(), writes_before);
    auto kept = commands::ai_subtitles::TranslationProgress::from_json_text(row_text("output"));
    ASSERT_TRUE(kept.has_value()) << row_text("output");
    EXPECT_EQ(kept->last_completed_batch, 0);
    EXPECT_FALSE(fs::exists(media_.path() / "talk.zh-TW.srt"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
