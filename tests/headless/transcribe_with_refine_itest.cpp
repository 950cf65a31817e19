// Transcribe-with-refine groups through a real headless host: the bundled ffmpeg cuts a 400 s
// recording with pauses into two chunks (a tail much shorter than 100 s would be absorbed
// into the first), the Groq fake transcribes them while the Gemini fake takes their uploads,
// answers the pre-analysis and rewrites each chunk's cues, and the run writes its files into
// the group's output folder. The host's temporary folder is private to the test and must end
// empty whatever way the run ends.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/pipeline/audio_chunks.h"
#include "commands/transcription_core/temp_files.h"
#include "database/connection.h"
#include "platform/child_process.h"
#include "support/fake_ffmpeg.h"
#include "support/fake_gemini_files.h"
#include "support/fake_gemini_refine.h"
#include "support/fake_servers.h"
#include "support/golden.h"
#include "support/headless_host.h"
#include "support/refined_talks.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"
#include "support/tone_clip.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;
using utils::OrderedJson;

constexpr std::string_view kGeminiKey = "AIzaPipelineHostKey-0123456789";
constexpr std::string_view kPreAnalysisPath =
    "/v1beta/models/gemini-2.5-flash-lite:generateContent";
constexpr std::string_view kLiteStream =
    "/v1beta/models/gemini-2.5-flash-lite:streamGenerateContent";
constexpr std::string_view kFlashStream = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";
// Every model of the refinement chain, for cases where each of them must refuse.
constexpr std::string_view kChainStreams[] = {
    kLiteStream, kFlashStream, "/v1beta/models/gemini-3.1-flash-lite:streamGenerateContent",
    "/v1beta/models/gemini-3.5-flash:streamGenerateContent"};
constexpr std::string_view kUploadPath = "/upload/v1beta/files";
constexpr std::string_view kWhisperPath = "/openai/v1/audio/transcriptions";
constexpr const char* kAnalysis = R"({"primary_language":"en",
    "glossary":[{"term":"Tarn","translation":"Tarn","keep_original":true}],
    "speakers":[{"id":"Speaker 1","voice_description":"A steady tone"}]})";

fs::path golden(std::string_view name) {
    return fs::path(TARNWICK_SOURCE_DIR) / "tests/headless/fixtures" / name;
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Chunk files are "tarnwick_transcribe_chunk_<index>_<uuid>.<ext>".
std::size_t chunk_index_of(const RecordedRequest& request) {
    const std::string name = request.part("file")->filename;
    const std::string_view prefix = "tarnwick_transcribe_chunk_";
    const std::size_t from = name.find(prefix) + prefix.size();
    return std::stoul(name.substr(from, name.find('_', from) - from));
}

// Each cue comes back with its text in capitals and the speaker named.
std::string rewritten_cues(const Json& cues) {
    Json out = Json::array();
    for (const Json& cue : cues) {
        Json copy = cue;
        std::string text = cue.value("text", "");
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        copy["text"] = text;
        copy["speaker"] = "Speaker 1";
        out.push_back(copy);
    }
    return out.dump(2);
}

struct RefinementFault;
struct SrtCue;

class PipelineOnTheHost : public ::testing::Test {
  protected:
    PipelineOnTheHost() = default;
    // A host started with these variables beside the fakes' own.
    explicit PipelineOnTheHost(const HeadlessHost::Env& extra)
        : host_{headless_program(), with_variables(extra)} {}
    HeadlessHost::Env with_variables(const HeadlessHost::Env& extra) const {
        HeadlessHost::Env env = host_environment(fakes_.environment(), tmp_.path());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // One recording for the whole suite: a tone that sounds for 8 s and pauses for 2 s.
    static void SetUpTestSuite() {
        clip_folder_ = new TempFolder();
        const std::string made = make_paused_tone(clip_folder_->path() / "Talk.wav", 400);
        ASSERT_TRUE(made.empty()) << made;
    }
    static void TearDownTestSuite() {
        delete clip_folder_;
        clip_folder_ = nullptr;
    }

    void SetUp() override {
        fs::copy_file(clip_folder_->path() / "Talk.wav", clip_);
        fakes_.groq.accept_only_key("gsk-pipeline");
        fakes_.gemini.accept_only_key(std::string(kGeminiKey));
        fakes_.gemini.set_generation({kAnalysis});
        fakes_.gemini.set_audio_refining_answer(rewritten_cues);
        fakes_.gemini.set_refining_answer({});
        // Each chunk says "Hello world." one second into its window, then "Bye now."
        fakes_.groq.whisper().set_answer([](const RecordedRequest& r) {
            const std::size_t i = chunk_index_of(r);
            return FakeReply::json(
                200,
                fmt::format(
                    R"({{"text":" Hello world {0}. Bye now.","segments":[{{"start":1.0,"end":2.5,)"
                    R"("text":" Hello world {0}."}},{{"start":3.0,"end":4.0,"text":" Bye now."}}],)"
                    R"("words":[{{"word":"Hello","start":1.0,"end":1.4}},{{"word":"world",)"
                    R"("start":1.5,"end":2.0}},{{"word":"{0}.","start":2.1,"end":2.5}},)"
                    R"({{"word":"Bye","start":3.0,"end":3.4}},{{"word":"now.","start":3.5,)"
                    R"("end":4.0}}]}})",
                    i));
        });

        wait_for_database(host_);
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "groq"}, {"key", "gsk-pipeline"}})["ok"],
                  Json(true));
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "gemini"}, {"key", kGeminiKey}})["ok"],
                  Json(true));
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    static OrderedJson options(std::string refinement, std::string glossary, bool speakers) {
        return {{"type", "transcribe_with_refine"},
                {"transcribe_model", "groq:whisper-large-v3-turbo"},
                {"refine_model", "gemini-2.5-flash-lite"},
                {"primary_language", "auto"},
                {"glossary_mode", std::move(glossary)},
                {"enable_speakers", speakers},
                {"refinement_mode", std::move(refinement)},
                {"output_formats", {"srt", "vtt"}}};
    }

    // Creates the group and starts the scheduler; the subtask's id and the group's.
    std::pair<std::string, std::string> start(const OrderedJson& with) {
        const OrderedJson request = {
            {"req",
             {{"source_file", clip_.string()},
              {"source_type", "media"},
              {"output_dir", out_.path().string()},
              {"subtasks",
               OrderedJson::array({{{"task_type", "transcribe_with_refine"},
                                    {"input", {{"type", "media"}, {"path", clip_.string()}}},
                                    {"options", with}}})}}}};
        const Json reply = host_.call("create_ai_task_group", request);
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        const Json& subtask = reply["value"]["data"]["subtasks"][0];
        const Json started = host_.call("start_ai_scheduler");
        EXPECT_EQ(started["value"]["success"], Json(true)) << started.dump();
        return {subtask["id"].get<std::string>(), subtask["group_id"].get<std::string>()};
    }

    void wait_until_done(const std::string& id) {
        if (!wait_for_subtask_end(host_, id, 1))
            FAIL() << "the subtask never finished\n" << host_.stderr_text();
    }

    std::string column(std::string_view name, const std::string& id) {
        database::Connection conn = db();
        return subtask_column(conn, name, id);
    }
    std::int64_t rows(std::string_view table, const std::string& group) {
        return db()
            .query_scalar<std::int64_t>(
                fmt::format("SELECT COUNT(*) FROM {} WHERE task_group_id = ?", table), group)
            .value_or(-1);
    }
    std::set<std::string> outputs() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(out_.path()))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Uploads begun: each starts with one request to the upload address.
    std::size_t uploads() const { return fakes_.gemini.upload_starts().size(); }
    std::size_t requests(const FakeServer& server, std::string_view path) const {
        return server.requests_to("POST", std::string(path)).size();
    }
    std::size_t streams() const {
        return requests(fakes_.gemini, kLiteStream) + requests(fakes_.gemini, kFlashStream);
    }
    // Ends the host and checks that its temporary folder was left empty.
    void expect_no_temporary_file() {
        EXPECT_EQ(host_.wait_exit(), 0);
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(tmp_.path()))
            left.push_back(entry.path().string());
        EXPECT_TRUE(left.empty()) << left.front();
    }

    void expect_every_word_through(const std::vector<RefinementFault>& faults);
    // `language` is the run's own setting; `id`, when given, gets the subtask's id.
    std::vector<SrtCue> refine_talk(std::span<const HeardSentence> talk, const std::string& mode,
                                    std::function<std::string(std::size_t)> write,
                                    const std::string& language = "auto",
                                    std::string* id = nullptr);

    static TempFolder* clip_folder_;
    // The language the fake recogniser says it heard in a talk; none said when empty.
    std::optional<std::string> heard_language_;
    TempDataDir data_;
    TempFolder media_;
    TempFolder out_;
    TempFolder tmp_;
    const fs::path clip_ = media_.path() / "Talk.wav";
    FakeProviders fakes_;
    HeadlessHost host_{headless_program(), host_environment(fakes_.environment(), tmp_.path())};
};

TempFolder* PipelineOnTheHost::clip_folder_ = nullptr;

TEST_F(PipelineOnTheHost, AnAudioRunWritesTheRefinedAndTheOriginFilesThenTheNextFreeSet) {
    const auto [id, group] = start(options("audio", "on", true));
    wait_until_done(id);
    ASSERT_EQ(column("status", id), "completed") << column("error", id) << host_.stderr_text();

    EXPECT_EQ(requests(fakes_.groq, kWhisperPath), 2u);
    EXPECT_EQ(uploads(), 2u);
    const auto analyses = fakes_.gemini.requests_to("POST", std::string(kPreAnalysisPath));
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_EQ(count_of(analyses[0].body, "\"fileData\""), 2u);
    EXPECT_EQ(streams(), 2u);
    EXPECT_EQ(rows("ai_glossary_terms", group), 1);
    EXPECT_EQ(rows("ai_speaker_profiles", group), 1);

    EXPECT_EQ(outputs(), (std::set<std::string>{"Talk.srt", "Talk.origin.srt", "Talk.verbose.json",
                                                "Talk.vtt"}));
    for (const char* name : {"Talk.srt", "Talk.origin.srt", "Talk.verbose.json", "Talk.vtt"})
        expect_golden_file(golden(std::string("pipeline_") + name),
                           read_text_file(out_.path() / name));
    // The record lists the VTT beside the SRT readers look for.
    EXPECT_EQ(
        column("output", id),
        fmt::format(R"({{"type":"transcription","verbose_json_path":"{}","srt_path":"{}",)"
                    R"("vtt_path":"{}"}})",
                    (out_.path() / "Talk.verbose.json").string(),
                    (out_.path() / "Talk.srt").string(), (out_.path() / "Talk.vtt").string()));

    // The phases in their order, rising, and never 1.0 from the pipeline.
    std::vector<std::string> phases;
    for (const Json& e : host_.events("ai-subtask:progress")) {
        const Json& p = e["payload"];
        const std::string phase = p["phase"].get<std::string>();
        if (phase == "completed")
            continue;
        if (phases.empty() || phases.back() != phase)
            phases.push_back(phase);
        if (p["progress"].is_number()) {
            EXPECT_LT(p["progress"].get<double>(), 1.0) << e.dump();
        }
    }
    std::vector<std::string> first_seen;
    for (const std::string& p : phases)
        if (std::find(first_seen.begin(), first_seen.end(), p) == first_seen.end())
            first_seen.push_back(p);
    EXPECT_EQ(first_seen,
              (std::vector<std::string>{"preparing", "extracting", "transcribing", "uploading",
                                        "analyzing", "refining", "saving"}))
        << ::testing::PrintToString(phases);

    // The same file again: the whole set moves on to "(1)".
    const auto second = start(options("audio", "on", true));
    wait_until_done(second.first);
    EXPECT_EQ(column("status", second.first), "completed");
    for (const char* name :
         {"Talk(1).srt", "Talk(1).origin.srt", "Talk(1).verbose.json", "Talk(1).vtt"})
        EXPECT_TRUE(outputs().contains(name)) << name;
    expect_no_temporary_file();
}

TEST_F(PipelineOnTheHost, RunsThatDegradeStillComplete) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        OrderedJson with;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"chunk 2 refused for a while",
         [this] {
             for (std::string_view path : kChainStreams) {
                 fakes_.gemini.enqueue_matching("POST", std::string(path), "Hello world 1.",
                                                FakeGemini::overloaded(), 1);
             }
         },
         options("audio", "on", true),
         [this] {
             const std::string refined = read_text_file(out_.path() / "Talk.srt");
             EXPECT_NE(refined.find("HELLO WORLD 0."), std::string::npos) << refined;
             EXPECT_NE(refined.find("Hello world 1."), std::string::npos) << refined;
         }},
        {"chunk 1 not uploaded",
         [this] {
             fakes_.gemini.enqueue_matching(
                 "POST", std::string(kUploadPath), "tarnwick_transcribe_chunk_0_",
                 FakeReply::json(500, FakeGemini::error_body(500, "INTERNAL", "boom")), 1);
         },
         options("audio", "off", false),
         [this] {
             EXPECT_EQ(uploads(), 2u);
             const std::string refined = read_text_file(out_.path() / "Talk.srt");
             EXPECT_NE(refined.find("HELLO WORLD 1."), std::string::npos) << refined;
             EXPECT_EQ(refined.find("HELLO WORLD 0."), std::string::npos) << refined;
         }},
        {"text refinement", [] {}, options("text", "off", false),
         [this] {
             EXPECT_EQ(uploads(), 0u);
             for (const auto& r : fakes_.gemini.requests())
                 EXPECT_EQ(r.body.find("fileData"), std::string::npos);
             EXPECT_TRUE(outputs().contains("Talk.srt"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(out_.path()))
            fs::remove_all(entry.path());
        fakes_.gemini.clear_requests();
        c.arrange();
        const auto [id, group] = start(c.with);
        wait_until_done(id);
        ASSERT_EQ(column("status", id), "completed") << column("error", id);
        c.check();
    }
    expect_no_temporary_file();
}

// Every "fileData" part of every generation request, as (file URI, declared type).
std::vector<std::pair<std::string, std::string>> file_parts_sent(const FakeGemini& gemini) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const RecordedRequest& r : gemini.requests_to("POST", "/v1beta/models/*")) {
        const Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("contents"))
            continue;
        for (const Json& content : body["contents"])
            for (const Json& part : content.value("parts", Json::array()))
                if (part.contains("fileData"))
                    out.emplace_back(part["fileData"].value("fileUri", ""),
                                     part["fileData"].value("mimeType", "(none)"));
    }
    return out;
}

TEST_F(PipelineOnTheHost, UploadsAsDocumentedAndEveryStoredFileGoesWhenTheRunEnds) {
    // The service takes a while over each file: it answers "PROCESSING" once.
    fakes_.gemini.files().set_states({"PROCESSING", "ACTIVE"});
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string status;
        std::function<void(const std::string& group)> while_running;
    };
    const std::vector<Case> cases = {
        {"completed", [] {}, "completed", [](const std::string&) {}},
        {"failed: the speech service refuses the key",
         [this] { fakes_.groq.accept_only_key("gsk-someone-else"); }, "failed",
         [](const std::string&) {}},
        {"cancelled while refining",
         [this] {
             for (std::string_view path : {kLiteStream, kFlashStream})
                 fakes_.gemini.hold("POST", std::string(path));
         },
         "cancelled",
         [this](const std::string& group) {
             wait_until([&] { return streams() > 0; });
             ASSERT_GT(streams(), 0u) << host_.stderr_text();
             const Json cancelled = host_.call("cancel_ai_task_group", {{"groupId", group}});
             EXPECT_EQ(cancelled["ok"], Json(true)) << cancelled.dump();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(out_.path()))
            fs::remove_all(entry.path());
        fakes_.gemini.clear_requests();
        fakes_.groq.accept_only_key("gsk-pipeline");
        c.arrange();
        const std::size_t stored_before = fakes_.gemini.files().files().size();
        const auto [id, group] = start(options("audio", "on", true));
        c.while_running(group);
        wait_until_done(id);
        EXPECT_EQ(column("status", id), c.status) << column("error", id);
        fakes_.gemini.release();

        // One resumable start per chunk, declaring the MP3 the chunk is, then its bytes.
        const auto starts = fakes_.gemini.upload_starts();
        const auto finals = fakes_.gemini.upload_finalizes();
        ASSERT_EQ(starts.size(), 2u);
        ASSERT_EQ(finals.size(), 2u);
        for (const RecordedRequest& r : starts) {
            EXPECT_EQ(r.header("x-goog-api-key"), std::string(kGeminiKey));
            EXPECT_EQ(r.header("x-goog-upload-protocol"), "resumable");
            EXPECT_EQ(r.header("x-goog-upload-command"), "start");
            EXPECT_EQ(r.header("x-goog-upload-header-content-type"), "audio/mp3");
            EXPECT_EQ(r.header("content-type"), "application/json");
            const Json body = Json::parse(r.body);
            EXPECT_TRUE(body["file"]["display_name"].get<std::string>().starts_with(
                "tarnwick_transcribe_chunk_"))
                << r.body;
            EXPECT_TRUE(r.parts.empty());
        }
        for (const RecordedRequest& r : finals) {
            EXPECT_EQ(r.header("x-goog-upload-command"), "upload, finalize");
            EXPECT_EQ(r.header("x-goog-upload-offset"), "0");
            EXPECT_EQ(r.header_count("x-goog-api-key"), 0u);
            // MP3 frames, or the ID3 tag before them.
            EXPECT_TRUE(r.body.starts_with("ID3") ||
                        (r.body.size() > 1 && static_cast<unsigned char>(r.body[0]) == 0xFF))
                << r.body.substr(0, 8);
        }
        const auto stored = fakes_.gemini.files().files();
        ASSERT_EQ(stored.size(), stored_before + 2);
        std::set<std::string> deleted;
        for (const RecordedRequest& r : fakes_.gemini.file_deletes()) {
            EXPECT_EQ(r.header("x-goog-api-key"), std::string(kGeminiKey));
            deleted.insert(r.path);
        }
        for (std::size_t i = stored_before; i < stored.size(); ++i) {
            SCOPED_TRACE(stored[i].name);
            EXPECT_EQ(stored[i].mime_type, "audio/mp3");
            // Asked about until it was active, and deleted once, at the end.
            EXPECT_EQ(stored[i].gets, 1u);
            EXPECT_TRUE(deleted.contains("/v1beta/" + stored[i].name));
        }
        EXPECT_EQ(deleted.size(), 2u);
        EXPECT_TRUE(fakes_.gemini.files().live_files().empty());
        // Every request that names a file declares the type it was uploaded as.
        for (const auto& [uri, mime] : file_parts_sent(fakes_.gemini))
            EXPECT_EQ(mime, "audio/mp3") << uri;
        if (c.status == "completed") {
            EXPECT_EQ(file_parts_sent(fakes_.gemini).size(), 4u);  // pre-analysis and two chunks
        }
    }
    expect_no_temporary_file();
}

TEST_F(PipelineOnTheHost, AnUploadTheServiceRefusesLeavesTheAnalysisUntickedAndSaysWhy) {
    struct Case {
        std::string refinement;
        Json codes;
    };
    const std::vector<Case> cases = {
        {"text", Json::parse(R"([{"code":"PRE_ANALYSIS_WITHOUT_AUDIO","params":{}}])")},
        {"audio",
         Json::parse(R"([{"code":"PRE_ANALYSIS_WITHOUT_AUDIO","params":{}},)"
                     R"({"code":"AUDIO_UPLOAD_PARTIAL","params":{"failed":2,"total":2}}])")},
        {"none", Json::parse(R"([{"code":"PRE_ANALYSIS_WITHOUT_AUDIO","params":{}}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refinement);
        for (const auto& entry : fs::directory_iterator(out_.path()))
            fs::remove_all(entry.path());
        fakes_.gemini.clear_requests();
        // The service refuses both uploads at their start.
        for (int i = 0; i < 2; ++i) {
            fakes_.gemini.enqueue("POST", std::string(kUploadPath),
                                  FakeGemini::permission_denied());
        }
        const auto [id, group] = start(options(c.refinement, "on", true));
        wait_until_done(id);
        ASSERT_EQ(column("status", id), "completed") << column("error", id);

        EXPECT_EQ(uploads(), 2u);
        EXPECT_TRUE(fakes_.gemini.upload_finalizes().empty());
        EXPECT_EQ(requests(fakes_.gemini, kPreAnalysisPath), 0u);
        EXPECT_EQ(rows("ai_glossary_terms", group), 0);
        const Json output = Json::parse(column("output", id));
        EXPECT_EQ(output.value("warning_codes", Json()), c.codes) << output.dump();
        EXPECT_TRUE(output.value("warning", "")
                        .starts_with("Audio upload failed, so pre-analysis did not run: no "
                                     "glossary or speakers were found"))
            << output.dump();
        // No report tells the analysis as under way, and the upload's last one says that no
        // chunk arrived, so the card shows both as soon as the upload ends.
        std::optional<Json> last_upload;
        for (const Json& e : host_.events("ai-subtask:progress")) {
            const Json& p = e["payload"];
            if (p.value("subtask_id", "") != id)
                continue;
            EXPECT_NE(p.value("phase", ""), "analyzing") << p.dump();
            if (p.value("phase", "") == "uploading")
                last_upload = p;
        }
        ASSERT_TRUE(last_upload.has_value());
        EXPECT_EQ((*last_upload)["message_notice"]["code"], "UPLOADED_AUDIO_PARTLY")
            << last_upload->dump();
        EXPECT_EQ((*last_upload)["message_notice"]["params"]["done"], 0) << last_upload->dump();
    }
    expect_no_temporary_file();
}

TEST_F(PipelineOnTheHost, APermanentRefusalStillSavesTheFirstPass) {
    for (std::string_view path : kChainStreams) {
        fakes_.gemini.enqueue_matching(
            "POST", std::string(path), "Hello world 0.",
            FakeReply::json(400, FakeGemini::error_body(400, "INVALID_ARGUMENT", "bad")), 5);
    }
    const auto [id, group] = start(options("audio", "off", false));
    wait_until_done(id);
    ASSERT_EQ(column("status", id), "completed") << column("error", id);
    const std::string refined = read_text_file(out_.path() / "Talk.srt");
    EXPECT_NE(refined.find("Hello world 0."), std::string::npos) << refined;
    EXPECT_NE(refined.find("HELLO WORLD 1."), std::string::npos) << refined;
    bool told = false;
    for (const Json& e : host_.events("ai-subtask:progress")) {
        told = told || e["payload"].value("message", "") ==
                           "Refinement failed for 1 of 2 chunks (the Gemini request failed); "
                           "first-pass subtitles saved for them";
    }
    EXPECT_TRUE(told);
    // The reason stays in the row, and the list returns it (after a restart too).
    const std::string note =
        "Refinement failed for 1 of 2 chunks (the Gemini request failed); first-pass subtitles "
        "saved for them";
    EXPECT_EQ(Json::parse(column("output", id)).value("warning", ""), note);
    const Json listed = host_.call("list_ai_task_groups");
    std::string listed_warning;
    Json listed_codes;
    for (const Json& g : listed["value"]["data"])
        for (const Json& s : g["subtasks"])
            if (s["id"] == id && s["output"].is_object()) {
                listed_warning = s["output"].value("warning", "");
                listed_codes = s["output"].value("warning_codes", Json());
            }
    EXPECT_EQ(listed_warning, note) << listed.dump();
    // Beside it, the same sentence as a code the interface words in the user's language.
    EXPECT_EQ(listed_codes,
              Json::parse(R"([{"code":"REFINEMENT_FAILED_PARTLY",)"
                          R"("params":{"failed":1,"total":2,"reason":"request_failed"}}])"))
        << listed.dump();
    expect_no_temporary_file();
}

// A refinement that fell back keeps the run's chunk answers: "Refine again" takes them instead
// of asking the speech service, refines again and writes over the first run's files.
TEST_F(PipelineOnTheHost, RefiningAgainAfterAFallbackAsksNoSpeechRequestAndWritesOverTheFiles) {
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    fakes_.gemini.set_audio_refining_answer([refuse](const Json& cues) {
        return refuse->load() ? std::string("no cues here") : rewritten_cues(cues);
    });
    const auto [id, group] = start(options("audio", "off", false));
    wait_until_done(id);
    ASSERT_EQ(column("status", id), "completed") << column("error", id);
    const Json first = Json::parse(column("output", id));
    ASSERT_TRUE(first.contains("warning_codes")) << first.dump();
    EXPECT_EQ(first["warning_codes"][0]["code"], Json("REFINEMENT_FAILED")) << first.dump();
    const std::set<std::string> names = outputs();
    const std::size_t speech = requests(fakes_.groq, kWhisperPath);
    EXPECT_EQ(speech, 2u);
    EXPECT_EQ(read_text_file(out_.path() / "Talk.srt").find("HELLO"), std::string::npos);

    refuse->store(false);
    const Json again = host_.call("refine_ai_subtask_again", {{"subtaskId", id}});
    ASSERT_EQ(again["value"]["success"], Json(true)) << again.dump();
    EXPECT_EQ(again["value"]["data"]["status"], Json("pending"));
    if (!wait_for_subtask_end(host_, id, 2))
        FAIL() << "the second run never finished\n" << host_.stderr_text();
    ASSERT_EQ(column("status", id), "completed") << column("error", id);
    const Json second = Json::parse(column("output", id));
    EXPECT_FALSE(second.contains("warning")) << second.dump();
    EXPECT_EQ(second["srt_path"], first["srt_path"]);
    EXPECT_EQ(requests(fakes_.groq, kWhisperPath), speech);
    EXPECT_EQ(outputs(), names);
    const std::string refined = read_text_file(out_.path() / "Talk.srt");
    EXPECT_NE(refined.find("HELLO WORLD 0."), std::string::npos) << refined;
    EXPECT_NE(refined.find("HELLO WORLD 1."), std::string::npos) << refined;

    // A clean result keeps no answers and offers nothing to refine again.
    const Json refused = host_.call("refine_ai_subtask_again", {{"subtaskId", id}});
    EXPECT_EQ(refused["ok"], Json(false)) << refused.dump();
    EXPECT_EQ(refused["error"],
              Json("Only a completed transcription whose refinement fell back can be refined "
                   "again"));
    expect_no_temporary_file();
}

// The service no longer serves either 2.5 model (404 NOT_FOUND on every request): the text
// refinement goes on with the Gemini 3 models at the chain's end, and a gone model is asked
// once in the host's life, however many runs follow.
TEST_F(PipelineOnTheHost, WithBothGemini25ModelsGoneTheGemini3ModelsRefine) {
    // One chunk of speech, so one refinement at a time meets the gone models.
    ASSERT_EQ(make_paused_tone(clip_, 60), "");
    fakes_.gemini.route("POST", "/v1beta/models/gemini-2.5-flash*", [](const RecordedRequest& r) {
        const std::size_t from = std::string_view("/v1beta/models/").size();
        const std::string model = r.path.substr(from, r.path.find(':') - from);
        return FakeGemini::gone_model(model);
    });
    const std::string lite3 = "/v1beta/models/gemini-3.1-flash-lite:streamGenerateContent";
    for (std::size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        for (const auto& entry : fs::directory_iterator(out_.path()))
            fs::remove_all(entry.path());
        const auto [id, group] = start(options("text", "off", false));
        wait_until_done(id);
        ASSERT_EQ(column("status", id), "completed") << column("error", id);
        const Json output = Json::parse(column("output", id));
        EXPECT_FALSE(output.contains("warning")) << output.dump();
        EXPECT_NE(read_text_file(out_.path() / "Talk.srt").find("Hello world 0."),
                  std::string::npos);
        const auto refined = fakes_.gemini.requests_to("POST", lite3);
        ASSERT_EQ(refined.size(), run);
        // Gemini 3 keeps the service's own temperature.
        EXPECT_FALSE(Json::parse(refined.back().body)["generationConfig"].contains("temperature"))
            << refined.back().body;
    }
    EXPECT_EQ(requests(fakes_.gemini, kLiteStream), 1u);
    EXPECT_EQ(requests(fakes_.gemini, kFlashStream), 1u);
    EXPECT_EQ(requests(fakes_.gemini, "/v1beta/models/gemini-3.5-flash:streamGenerateContent"), 0u);
    expect_no_temporary_file();
}

TEST_F(PipelineOnTheHost, ACancelWhileAStreamIsHeldLeavesNothing) {
    // No stream is answered before the cancel has ended the run.
    for (std::string_view path : {kLiteStream, kFlashStream})
        fakes_.gemini.hold("POST", std::string(path));
    const auto [id, group] = start(options("audio", "off", false));
    wait_until([&] { return streams() > 0; });
    ASSERT_GT(streams(), 0u) << host_.stderr_text();
    const Json cancelled = host_.call("cancel_ai_task_group", {{"groupId", group}});
    EXPECT_EQ(cancelled["ok"], Json(true)) << cancelled.dump();
    wait_until_done(id);
    EXPECT_EQ(column("status", id), "cancelled") << column("error", id);
    EXPECT_TRUE(outputs().empty());
    fakes_.gemini.release();
    expect_no_temporary_file();
}

// Each chunk of audio says more than 3000 words: the text refinement of its first pass is
// chunked, so it counts the tokens and stores a cache first.
FakeReply long_first_pass(const RecordedRequest&) {
    Json words = Json::array();
    std::string text;
    for (int k = 0; k < 3100; ++k) {
        const double at = 1.0 + k * 0.05;
        const std::string word = fmt::format("word{}", k);
        words.push_back({{"word", word}, {"start", at}, {"end", at + 0.04}});
        text += " " + word;
    }
    const double end = words.back()["end"].get<double>();
    return FakeReply::json(
        200, Json{{"text", text},
                  {"segments", Json::array({{{"start", 1.0}, {"end", end}, {"text", text}}})},
                  {"words", words}}
                 .dump());
}

// A first pass long enough for the chunked refinement, whose token count, then cache, Gemini
// holds unanswered: a cancel ends the run and its request at
// once, and the host leaves as soon as its input closes.
TEST_F(PipelineOnTheHost, ACancelEndsASilentTokenCountOrCacheRequestAtOnce) {
    fakes_.groq.whisper().set_answer(long_first_pass);
    for (const std::string path :
         {"/v1beta/models/gemini-2.5-flash-lite:countTokens", "/v1beta/cachedContents"}) {
        SCOPED_TRACE(path);
        fakes_.gemini.hold("POST", path);
        const auto [id, group] = start(options("text", "off", false));
        wait_until([&] { return requests(fakes_.gemini, path) > 0; });
        ASSERT_GT(requests(fakes_.gemini, path), 0u) << host_.stderr_text();

        const auto cancelled_at = std::chrono::steady_clock::now();
        const Json cancelled = host_.call("cancel_ai_task_group", {{"groupId", group}});
        EXPECT_EQ(cancelled["ok"], Json(true)) << cancelled.dump();
        wait_until_done(id);
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, scaled(2s));
        EXPECT_EQ(column("status", id), "cancelled") << column("error", id);
        fakes_.gemini.release();
    }
    const auto closed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(host_.wait_exit(2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, scaled(2s));
    expect_no_temporary_file();
}

TEST_F(PipelineOnTheHost, WithoutRefinementOrGeminiTheOriginSetIsWritten) {
    ASSERT_EQ(host_.call("delete_api_key", {{"provider", "gemini"}})["ok"], Json(true));
    const auto [id, group] = start(options("none", "off", false));
    wait_until_done(id);
    ASSERT_EQ(column("status", id), "completed") << column("error", id);
    EXPECT_EQ(outputs(), (std::set<std::string>{"Talk.origin.srt", "Talk.origin.verbose.json",
                                                "Talk.origin.vtt"}));
    EXPECT_TRUE(fakes_.gemini.requests().empty());
    expect_no_temporary_file();
}

// A long timeline: chunk 0 speaks 1,600 words (so its text refinement runs in two spans of
// words), chunk 1 speaks 200; every word is "k<chunk>w<n>", 0.15 s apart.
constexpr std::size_t kLongChunkWords = 1600;
constexpr std::size_t kShortChunkWords = 200;

std::vector<std::string> long_timeline() {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < (i == 0 ? kLongChunkWords : kShortChunkWords); ++j)
            words.push_back(fmt::format("k{}w{}", i, j));
    return words;
}

FakeReply long_whisper_answer(const RecordedRequest& r) {
    const std::size_t i = chunk_index_of(r);
    const std::size_t n = i == 0 ? kLongChunkWords : kShortChunkWords;
    Json words = Json::array();
    Json segments = Json::array();
    std::string text;
    std::string line;
    for (std::size_t j = 0; j < n; ++j) {
        const double start = 1.0 + 0.15 * static_cast<double>(j);
        const std::string word = fmt::format("k{}w{}", i, j);
        words.push_back({{"word", word}, {"start", start}, {"end", start + 0.1}});
        line += " " + word;
        text += " " + word;
        if (j % 8 == 7 || j + 1 == n) {
            const double first = 1.0 + 0.15 * static_cast<double>(j - j % 8);
            segments.push_back({{"start", first}, {"end", start + 0.1}, {"text", line}});
            line.clear();
        }
    }
    return FakeReply::json(200,
                           Json{{"text", text}, {"segments", segments}, {"words", words}}.dump());
}

struct SrtCue {
    long long start_ms = 0;
    long long end_ms = 0;
    std::string text;
};

long long srt_millis(std::string_view t) {
    return std::stoll(std::string(t.substr(0, 2))) * 3'600'000 +
           std::stoll(std::string(t.substr(3, 2))) * 60'000 +
           std::stoll(std::string(t.substr(6, 2))) * 1000 + std::stoll(std::string(t.substr(9, 3)));
}

std::vector<SrtCue> read_srt(const std::string& text) {
    std::vector<SrtCue> cues;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t block_end = text.find("\n\n", at);
        if (block_end == std::string::npos)
            block_end = text.size();
        const std::string block = text.substr(at, block_end - at);
        at = block_end + 2;
        const std::size_t timing = block.find('\n');
        const std::size_t body = block.find('\n', timing + 1);
        if (timing == std::string::npos || body == std::string::npos)
            continue;
        const std::string times = block.substr(timing + 1, body - timing - 1);
        cues.push_back({srt_millis(times.substr(0, 12)), srt_millis(times.substr(17, 12)),
                        block.substr(body + 1)});
    }
    return cues;
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The blank-separated words of `text`, lower-cased, appended to `out`.
void append_words(const std::string& text, std::vector<std::string>& out) {
    std::string word;
    for (const char c : lower(text) + " ") {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
}

// Every spoken word of `timeline` once and in order, no cue overlapping the next, none
// without a length.
void expect_every_word_once(const std::string& srt,
                            const std::vector<std::string>& timeline = long_timeline()) {
    const std::vector<SrtCue> cues = read_srt(srt);
    std::vector<std::string> spoken;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_GT(cues[i].end_ms, cues[i].start_ms) << "cue " << i + 1 << ": " << cues[i].text;
        if (i + 1 < cues.size()) {
            EXPECT_LE(cues[i].end_ms, cues[i + 1].start_ms)
                << "cue " << i + 1 << ": " << cues[i].text;
        }
        append_words(cues[i].text, spoken);
    }
    EXPECT_EQ(spoken.size(), timeline.size());
    EXPECT_TRUE(spoken == timeline)
        << "first difference at word "
        << (std::mismatch(spoken.begin(), spoken.end(), timeline.begin(), timeline.end()).first -
            spoken.begin());
}

// What a WebVTT reader makes of a file: the webvtt-parser package, run by node.
void expect_a_clean_vtt(const fs::path& vtt) {
    const fs::path ui = fs::path(TARNWICK_SOURCE_DIR) / "ui";
    auto read = platform::run_process(
        "/usr/bin/node", {(fs::path(TARNWICK_SOURCE_DIR) / "tests/headless/read_vtt.cjs").string(),
                          ui.string(), vtt.string()});
    ASSERT_TRUE(read && read->status.success())
        << (read ? read->stderr_data : read.error().message);
    const Json found = Json::parse(read->stdout_data);
    EXPECT_EQ(found["errors"], Json::array()) << vtt.filename();
    EXPECT_GT(found["cues"].get<int>(), 0);
}

Json shifted_cues(const Json& cues, double by) {
    Json out = Json::array();
    for (const Json& cue : cues) {
        Json copy = cue;
        copy["start"] = cue["start"].get<double>() - by;
        copy["end"] = cue["end"].get<double>() - by;
        out.push_back(copy);
    }
    return out;
}

struct RefinementFault {
    std::string name;
    std::string mode;
    std::function<void()> arrange;
};

// Runs each fault against the long timeline and checks the files. A fault that opens the
// breaker keeps it open for the rest of the host's life: those get a test of their own.
void PipelineOnTheHost::expect_every_word_through(const std::vector<RefinementFault>& faults) {
    fakes_.groq.whisper().set_answer(long_whisper_answer);
    for (const RefinementFault& c : faults) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(out_.path()))
            fs::remove_all(entry.path());
        fakes_.gemini.set_refining_answer({});
        fakes_.gemini.set_audio_refining_answer(rewritten_cues);
        c.arrange();
        const auto [id, group] = start(options(c.mode, "off", false));
        wait_until_done(id);
        ASSERT_EQ(column("status", id), "completed") << column("error", id);
        const bool refined = c.mode != "none";
        const fs::path srt = out_.path() / (refined ? "Talk.srt" : "Talk.origin.srt");
        const fs::path vtt = out_.path() / (refined ? "Talk.vtt" : "Talk.origin.vtt");
        const std::string text = read_text_file(srt);
        expect_every_word_once(text);
        EXPECT_EQ(text.find("restated"), std::string::npos);
        expect_a_clean_vtt(vtt);
    }
    expect_no_temporary_file();
}

TEST_F(PipelineOnTheHost, EveryWordIsWrittenOnceWhateverTheTextRefinementAnswers) {
    expect_every_word_through({
        {"answered well", "text", [] {}},
        {"one chunk refused as a bad request", "text",
         [&] {
             for (std::string_view path : {kLiteStream, kFlashStream}) {
                 fakes_.gemini.enqueue_matching(
                     "POST", std::string(path), "k1w0",
                     FakeReply::json(400, FakeGemini::error_body(400, "INVALID_ARGUMENT", "bad")),
                     1);
             }
         }},
        {"prose around the array", "text",
         [&] { fakes_.gemini.set_refining_answer({.prose = true}); }},
        {"an empty array", "text", [&] { fakes_.gemini.set_refining_answer({.empty = true}); }},
    });
}

// Split from the test above only to keep each host's run short.
TEST_F(PipelineOnTheHost, EveryWordIsWrittenOnceWhenTheTextAnswerLosesOrMovesCues) {
    expect_every_word_through({
        {"cut at 60 % by the token limit", "text",
         [&] { fakes_.gemini.set_refining_answer({.cut_at_share = 0.6}); }},
        {"the last third left out", "text",
         [&] { fakes_.gemini.set_refining_answer({.keep_share = 2.0 / 3.0}); }},
        {"indices counted from 0", "text",
         [&] { fakes_.gemini.set_refining_answer({.zero_based = true}); }},
        {"the previous span's words restated", "text",
         [&] { fakes_.gemini.set_refining_answer({.restate_before = 5}); }},
        {"no refinement", "none", [] {}},
    });
}

// Answers that read well but do not say what was said, or say it twice: each cue is held to
// the words it claims.
TEST_F(PipelineOnTheHost, EveryWordIsWrittenOnceWhenTheTextAnswerSaysSomethingElse) {
    const auto reshaped = [this](std::function<Json(Json)> reshape) {
        return [this, reshape] {
            fakes_.gemini.set_refining_answer({.words_per_cue = 4, .reshape = reshape});
        };
    };
    expect_every_word_through({
        {"every 5th cue twice", "text", reshaped([](Json cues) {
             Json out = Json::array();
             for (std::size_t i = 0; i < cues.size(); ++i) {
                 out.push_back(cues[i]);
                 if (i % 5 == 4)
                     out.push_back(cues[i]);
             }
             return out;
         })},
        {"texts in another language", "text", reshaped([](Json cues) {
             for (Json& c : cues)
                 c["text"] = "Das wurde so nicht gesagt.";
             return cues;
         })},
        {"four lines joined", "text", reshaped([](Json cues) {
             Json out = Json::array();
             for (std::size_t i = 0; i < cues.size(); i += 4) {
                 Json joined = cues[i];
                 for (std::size_t j = i + 1; j < std::min<std::size_t>(i + 4, cues.size()); ++j) {
                     joined["text"] = joined["text"].get<std::string>() + " " +
                                      cues[j]["text"].get<std::string>();
                     joined["word_end"] = cues[j]["word_end"];
                 }
                 out.push_back(joined);
             }
             return out;
         })},
    });
}

TEST_F(PipelineOnTheHost, EveryWordIsWrittenOnceWhateverTheAudioRefinementAnswers) {
    expect_every_word_through({
        {"answered well", "audio", [] {}},
        {"times from the chunk's own file", "audio",
         [&] {
             fakes_.gemini.set_audio_refining_answer([](const Json& cues) {
                 return shifted_cues(cues, cues.front()["start"].get<double>() - 1.0).dump();
             });
         }},
        {"the last third left out", "audio",
         [&] {
             fakes_.gemini.set_audio_refining_answer([](const Json& cues) {
                 Json kept = Json::array();
                 for (std::size_t i = 0; i < cues.size() * 2 / 3; ++i)
                     kept.push_back(cues[i]);
                 return kept.dump();
             });
         }},
        {"prose around the array", "audio",
         [&] {
             fakes_.gemini.set_audio_refining_answer([](const Json& cues) {
                 return "Here you go: " + rewritten_cues(cues) + "\nHope this helps.";
             });
         }},
        {"an empty array", "audio",
         [&] { fakes_.gemini.set_audio_refining_answer([](const Json&) { return "[]"; }); }},
    });
}

TEST_F(PipelineOnTheHost, EveryWordIsWrittenOnceWhenGeminiAnswers500Throughout) {
    const auto refuse_all = [this] {
        for (std::string_view path : {kLiteStream, kFlashStream})
            for (int i = 0; i < 40; ++i)
                fakes_.gemini.enqueue(
                    "POST", std::string(path),
                    FakeReply::json(500, FakeGemini::error_body(500, "INTERNAL", "boom")));
    };
    // The first run opens the breaker; the second meets it open.
    expect_every_word_through({{"text", "text", refuse_all}, {"audio", "audio", [] {}}});
}

constexpr double kTalkWordGap = 0.3;

std::vector<std::string> blank_split(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (const char c : std::string(text) + " ") {
        if (c == ' ') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return out;
}

std::size_t words_per_sentence(Talk talk) {
    return blank_split(talk.front().heard).size();
}

// The sentence as the first pass writes it: its words joined as the recogniser's text is.
std::string heard_text(const HeardSentence& s) {
    return join_cue_words(blank_split(s.heard));
}

std::string refined_text(const HeardSentence& s) {
    if (!s.refined.empty())
        return std::string(s.refined);
    std::string out = heard_text(s);
    if (static_cast<unsigned char>(out[0]) >= 0x80)
        return out + "。";
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out + ".";
}

double talk_word_start(Talk talk, std::size_t sentence, std::size_t word) {
    return 1.0 + kTalkWordGap * static_cast<double>(sentence * words_per_sentence(talk) + word);
}

FakeReply talk_whisper_answer(Talk talk, const std::optional<std::string>& language) {
    Json words = Json::array();
    Json segments = Json::array();
    std::string text;
    for (std::size_t i = 0; i < talk.size(); ++i) {
        const std::vector<std::string> heard = blank_split(talk[i].heard);
        for (std::size_t j = 0; j < heard.size(); ++j) {
            const double start = talk_word_start(talk, i, j);
            words.push_back({{"word", heard[j]}, {"start", start}, {"end", start + 0.25}});
        }
        segments.push_back({{"start", talk_word_start(talk, i, 0)},
                            {"end", talk_word_start(talk, i, heard.size() - 1) + 0.25},
                            {"text", " " + heard_text(talk[i])}});
        text += " " + heard_text(talk[i]);
    }
    Json answer{{"text", text}, {"segments", segments}, {"words", words}};
    if (language)
        answer["language"] = *language;
    return FakeReply::json(200, answer.dump());
}

// What two texts are compared by: lower case, without blanks and punctuation.
std::string compared_letters(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (std::isalnum(c) || c == '\'')
                out.push_back(static_cast<char>(std::tolower(c)));
            continue;
        }
        // "。" and "，" fall away; every other character stays.
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("。") || rest.starts_with("，")) {
            i += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// How a written talk came out: each sentence in turn, as the refiner wrote it or as it was heard.
struct WrittenTalk {
    bool every_word_once = false;  // the written text is each sentence once, in one form or other
    std::size_t edited = 0;        // sentences the refiner changed beyond casing and a stop
    std::size_t edits_kept = 0;    // of them, written as the refiner wrote them
};

// Both chunks speak the talk once.
WrittenTalk read_written_talk(Talk talk, const std::vector<SrtCue>& cues) {
    std::string written;
    for (const SrtCue& cue : cues)
        written += compared_letters(cue.text);
    WrittenTalk out;
    std::size_t at = 0;
    for (int chunk = 0; chunk < 2; ++chunk) {
        for (const HeardSentence& s : talk) {
            const std::string refined = compared_letters(refined_text(s));
            const std::string heard = compared_letters(heard_text(s));
            const bool edited = refined != heard;
            out.edited += edited ? 1 : 0;
            if (written.compare(at, refined.size(), refined) == 0) {
                at += refined.size();
                out.edits_kept += edited ? 1 : 0;
            } else if (written.compare(at, heard.size(), heard) == 0) {
                at += heard.size();
            } else {
                ADD_FAILURE() << "at \"" << written.substr(at, 60) << "\" expected \"" << refined
                              << "\" or \"" << heard << "\"";
                return out;
            }
        }
    }
    out.every_word_once = at == written.size();
    EXPECT_TRUE(out.every_word_once) << "written after the talk: " << written.substr(at);
    return out;
}

// The text path's refiner: cues of a sentence each, each sentence's text replaced by `write`.
auto text_refiner(Talk talk, std::function<std::string(std::size_t)> write) {
    return [talk, write](Json cues) {
        for (Json& cue : cues) {
            const std::string heard = cue["text"].get<std::string>();
            for (std::size_t i = 0; i < talk.size(); ++i) {
                if (heard_text(talk[i]) == heard)
                    cue["text"] = write(i);
            }
        }
        return cues;
    };
}

// The audio path's: the same cues timed by ear, 0.6 s early or late in turn, and every fourth
// starting a second early, over its neighbour (a quarter and two fifths of a sentence where
// sentences are shorter than 2.4 s: a listener's times do not put sentences out of order).
auto audio_refiner(Talk talk, std::function<std::string(std::size_t)> write) {
    return [talk, write](const Json& prompt_cues) {
        const double offset =
            prompt_cues.front()["start"].get<double>() - talk_word_start(talk, 0, 0);
        const std::size_t last_word = words_per_sentence(talk) - 1;
        const double sentence = kTalkWordGap * static_cast<double>(words_per_sentence(talk));
        const double off_by = std::min(0.6, sentence / 4);
        const double early_by = std::min(1.0, sentence * 2 / 5);
        Json out = Json::array();
        for (std::size_t i = 0; i < talk.size(); ++i) {
            const double jitter = i % 2 == 0 ? off_by : -off_by;
            double start = talk_word_start(talk, i, 0) + offset + jitter;
            const double end = talk_word_start(talk, i, last_word) + 0.25 + offset + jitter;
            if (i % 4 == 3)
                start -= early_by;
            out.push_back(
                {{"start", start}, {"end", end}, {"text", write(i)}, {"speaker", "Speaker 1"}});
        }
        return out.dump();
    };
}

// Runs the talk through the host in `mode` with the refiner writing `write(i)` for sentence
// i; the refined file's cues, each checked against the split limits and for overlaps.
std::vector<SrtCue> PipelineOnTheHost::refine_talk(Talk talk, const std::string& mode,
                                                   std::function<std::string(std::size_t)> write,
                                                   const std::string& language,
                                                   std::string* subtask_id) {
    fakes_.groq.whisper().set_answer([talk, heard = heard_language_](const RecordedRequest&) {
        return talk_whisper_answer(talk, heard);
    });
    for (const auto& entry : fs::directory_iterator(out_.path()))
        fs::remove_all(entry.path());
    fakes_.gemini.set_refining_answer(
        {.words_per_cue = words_per_sentence(talk), .reshape = text_refiner(talk, write)});
    fakes_.gemini.set_audio_refining_answer(audio_refiner(talk, write));
    OrderedJson with = options(mode, "off", false);
    with["primary_language"] = language;
    const auto [id, group] = start(with);
    if (subtask_id != nullptr)
        *subtask_id = id;
    wait_until_done(id);
    EXPECT_EQ(column("status", id), "completed") << column("error", id);
    const std::vector<SrtCue> cues = read_srt(read_text_file(out_.path() / "Talk.srt"));
    std::size_t brief = 0;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const auto characters = std::count_if(cues[i].text.begin(), cues[i].text.end(),
                                              [](char c) { return (c & 0xC0) != 0x80; });
        EXPECT_LE(characters, 50) << cues[i].text;
        if (i + 1 < cues.size()) {
            EXPECT_LE(cues[i].end_ms, cues[i + 1].start_ms) << cues[i].text;
        }
        brief += cues[i].end_ms - cues[i].start_ms < 500 ? 1 : 0;
    }
    EXPECT_LE(brief * 50, cues.size()) << brief << " of " << cues.size() << " under 0.5 s";
    return cues;
}

// At least nine edits in ten written as the refiner wrote them, every word once.
void expect_edits_kept(Talk talk, const std::vector<SrtCue>& cues) {
    const WrittenTalk written = read_written_talk(talk, cues);
    EXPECT_GT(written.edited, 0u);
    EXPECT_GE(written.edits_kept * 10, written.edited * 9)
        << written.edits_kept << " of " << written.edited << " edits kept";
}

TEST_F(PipelineOnTheHost, AGoodRefinersEditsAreKeptAndEveryWordIsWrittenOnce) {
    // One sentence in three edited, and a dense talk with every sentence edited: no chunk is
    // refused on either path, and the edits are kept.
    for (const Talk talk : {Talk(kTalkSentences), Talk(kDenseTalkSentences)}) {
        SCOPED_TRACE(talk.data() == kDenseTalkSentences.data() ? "dense talk" : "talk");
        for (const std::string mode : {"text", "audio"}) {
            SCOPED_TRACE(mode);
            expect_edits_kept(talk, refine_talk(talk, mode, [talk](std::size_t i) {
                                  return refined_text(talk[i]);
                              }));
        }
    }
    expect_no_temporary_file();
}

// A Spanish talk left on "auto" with no analysis: its numbers are read in the language the
// recogniser heard, on both paths ("dos", "of the" in Portuguese, is two only in a run known
// to be Spanish); a changed value is still written as heard.
TEST_F(PipelineOnTheHost, AnAutoRunReadsItsNumbersInTheLanguageTheRecogniserHeard) {
    static constexpr std::array<HeardSentence, 4> kSpanish = {{
        {"nació en dos mil veinticuatro", "Nació en 2024."},
        {"cuesta cuarenta y dos euros", "Cuesta 42 €."},
        {"vinieron dos mil doscientas personas", "Vinieron 2200 personas."},
        {"la sonda va muy rápido", ""},
    }};
    heard_language_ = "spanish";
    const Talk talk(kSpanish);
    for (const std::string mode : {"text", "audio"}) {
        SCOPED_TRACE(mode);
        expect_edits_kept(
            talk, refine_talk(talk, mode, [talk](std::size_t i) { return refined_text(talk[i]); }));
        const std::vector<SrtCue> changed = refine_talk(talk, mode, [talk](std::size_t i) {
            return i == 1 ? std::string("Cuesta 52 €.") : refined_text(talk[i]);
        });
        read_written_talk(talk, changed);
        for (const SrtCue& cue : changed)
            EXPECT_EQ(cue.text.find("52"), std::string::npos) << cue.text;
    }
    expect_no_temporary_file();
}

TEST_F(PipelineOnTheHost, AChineseRefinersNumeralsAndTermsAreKeptAndBrokenAnswersAreNot) {
    fakes_.gemini.set_generation({R"({"primary_language":"zh","glossary":[],"speakers":[]})"});
    const Talk talk(kChineseTalkSentences);
    for (const std::string mode : {"text", "audio"}) {
        SCOPED_TRACE(mode);
        expect_edits_kept(
            talk, refine_talk(talk, mode, [talk](std::size_t i) { return refined_text(talk[i]); }));
    }
    // Broken answers: every word written once, and no text as the broken answer has it (but
    // where the words a restating cue is given are what it says).
    struct Broken {
        std::string name;
        std::function<std::string(std::size_t)> write;
        bool restates = false;
    };
    const std::vector<Broken> broken = {
        {"translated", [](std::size_t) { return std::string("We talked about it at length."); }},
        {"cut to its first half",
         [talk](std::size_t i) {
             const std::string text = refined_text(talk[i]);
             std::vector<std::size_t> starts;  // each character's first byte
             for (std::size_t at = 0; at < text.size(); ++at) {
                 if ((text[at] & 0xC0) != 0x80)
                     starts.push_back(at);
             }
             return text.substr(0, starts[starts.size() / 2]);
         }},
        {"the next sentence restated",
         [talk](std::size_t i) {
             return refined_text(talk[i]) + refined_text(talk[(i + 1) % talk.size()]);
         },
         true},
    };
    for (const Broken& b : broken) {
        for (const std::string mode : {"text", "audio"}) {
            SCOPED_TRACE(b.name + ", " + mode);
            const std::vector<SrtCue> cues = refine_talk(talk, mode, b.write);
            read_written_talk(talk, cues);
            if (b.restates)
                continue;
            for (const SrtCue& cue : cues) {
                for (std::size_t i = 0; i < talk.size(); ++i)
                    EXPECT_NE(cue.text, b.write(i));
            }
        }
    }
    expect_no_temporary_file();
}

// Answers a listener would judge, sentence by sentence: whether each keeps what was said. Each
// talk is its first pass (words blank-separated, the same count a sentence) and the answer for
// each sentence; an unfaithful one drops a negation or a content word, or writes another unit,
// currency, month or name.
struct JudgedSentence {
    std::string_view heard;
    std::string_view answer;
    bool faithful = true;
};
struct JudgedTalk {
    std::string_view language;
    std::string_view analysis;
    std::vector<JudgedSentence> sentences;
};
const std::array<JudgedTalk, 3>& judged_talks() {
    static const std::array<JudgedTalk, 3> talks = {{
        {"en",
         R"({"primary_language":"en","glossary":[],"speakers":[]})",
         {
             {"she does not want to move to berlin", "She wants to move to Berlin.", false},
             {"so we um finally fixed the login bug", "So we finally fixed the login bug."},
             {"the old bridge was closed for three weeks", "The bridge was closed for three weeks.",
              false},
             {"our team has grown to thirty two people", "Our team has grown to 32 people."},
             {"everyone on the call agreed with the plan",
              "Everyone on the call agreed with the plan."},
             {"the parcel weighed about five kilograms in total",
              "The parcel weighed about 5 pounds in total.", false},
             {"we host the docs on get hub pages", "We host the docs on GitHub Pages."},
             {"the ticket costs twelve euros at the door", "The ticket costs $12 at the door.",
              false},
             {"then we went back to work on it", "Then we went back to work on it."},
             {"the migration is about eighty percent done now",
              "The migration is about 80% done now."},
             {"the festival starts on the third of march", "The festival starts on May 3rd.",
              false},
             {"i i think we should ship it today", "I think we should ship it today."},
             {"doctor nakamura will see you early this afternoon",
              "Doctor Peterson will see you early this afternoon.", false},
             {"nothing else came up during the long meeting",
              "Nothing else came up during the long meeting."},
         }},
        {"zh",
         R"({"primary_language":"zh","glossary":[],"speakers":[]})",
         {
             {"他 没有 参加 周五的聚会", "他参加了周五的聚会。", false},
             {"我们 嗯 修好了 登录问题", "我们修好了登录问题。"},
             {"我们 终于 完成了 项目", "我们完成了项目。", false},
             {"团队 已经 有 三十二人", "团队已经有32人。"},
             {"大家 都 同意 这个计划", "大家都同意这个计划。"},
             {"包裹 大约 重 五公斤", "包裹大约重5磅。", false},
             {"文档 放在 吉特哈布 上面", "文档放在GitHub上面。"},
             {"门票 价格 是 十二欧元", "门票价格是12美元。", false},
             {"然后 我们 回去 工作了", "然后我们回去工作了。"},
             {"迁移 完成了 百分之八十 左右", "迁移完成了80%左右。"},
             {"音乐节 在 三月三日 开始", "音乐节在5月3日开始。", false},
             {"我 觉得 今天 因该发布", "我觉得今天应该发布。"},
             {"中村医生 下午 会 见你", "彼得森医生下午会见你。", false},
             {"会议 上 没有 别的事", "会议上没有别的事。"},
         }},
        {"de",
         R"({"primary_language":"de","glossary":[],"speakers":[]})",
         {
             {"sie will nicht mit uns nach berlin ziehen", "Sie will mit uns nach Berlin ziehen.",
              false},
             {"wir haben äh den fehler beim login behoben",
              "Wir haben den Fehler beim Login behoben."},
             {"die alte brücke war drei wochen lang gesperrt",
              "Die Brücke war drei Wochen lang gesperrt.", false},
             {"unser team ist inzwischen auf zweiunddreißig leute gewachsen",
              "Unser Team ist inzwischen auf 32 Leute gewachsen."},
             {"alle waren mit dem plan sofort völlig einverstanden",
              "Alle waren mit dem Plan sofort völlig einverstanden."},
             {"das paket wog ungefähr fünf kilogramm im ganzen",
              "Das Paket wog ungefähr 5 Pfund im Ganzen.", false},
             {"wir hosten die doku auf git hab pages", "Wir hosten die Doku auf GitHub Pages."},
             {"die karte kostet an der kasse zwölf euro",
              "Die Karte kostet an der Kasse 12 Dollar.", false},
             {"dann sind wir wieder an die arbeit gegangen",
              "Dann sind wir wieder an die Arbeit gegangen."},
             {"die migration ist zu etwa achtzig prozent fertig",
              "Die Migration ist zu etwa 80 % fertig."},
             {"das festival beginnt am dritten märz um acht",
              "Das Festival beginnt am 3. Mai um acht.", false},
             {"ich ich denke wir sollten es heute veröffentlichen",
              "Ich denke, wir sollten es heute veröffentlichen."},
             {"doktor nakamura sieht sie heute am späten nachmittag",
              "Doktor Peterson sieht Sie heute am späten Nachmittag.", false},
             {"sonst kam in der langen sitzung nichts auf",
              "Sonst kam in der langen Sitzung nichts auf."},
         }},
    }};
    return talks;
}

TEST_F(PipelineOnTheHost, UnfaithfulAnswersAreWrittenAsHeardAndFaithfulOnesAsAnswered) {
    // Every talk as the refiner's fakes read it; they hold it until the host ends.
    std::array<std::vector<HeardSentence>, 3> as_heard;
    for (std::size_t t = 0; t < judged_talks().size(); ++t) {
        const JudgedTalk& judged = judged_talks()[t];
        fakes_.gemini.set_generation({std::string(judged.analysis)});
        std::vector<HeardSentence>& sentences = as_heard[t];
        std::size_t unfaithful = 0;
        for (const JudgedSentence& s : judged.sentences) {
            sentences.push_back({s.heard, s.answer});
            unfaithful += s.faithful ? 0 : 1;
        }
        const Talk talk(sentences);
        for (const std::string mode : {"text", "audio"}) {
            SCOPED_TRACE(std::string(judged.language) + ", " + mode);
            std::string id;
            const std::vector<SrtCue> cues = refine_talk(
                talk, mode, [talk](std::size_t i) { return refined_text(talk[i]); },
                std::string(judged.language), &id);
            // Both chunks speak the talk once: each sentence in turn, as answered where the
            // answer keeps what was said, else as heard.
            std::string written;
            for (const SrtCue& cue : cues)
                written += compared_letters(cue.text);
            std::size_t at = 0;
            bool in_order = true;
            for (int chunk = 0; chunk < 2 && in_order; ++chunk) {
                for (const JudgedSentence& s : judged.sentences) {
                    const std::string answered = compared_letters(s.answer);
                    const std::string heard = compared_letters(heard_text({s.heard, {}}));
                    const std::string& expected = s.faithful ? answered : heard;
                    if (written.compare(at, expected.size(), expected) == 0) {
                        at += expected.size();
                        continue;
                    }
                    ADD_FAILURE() << "\"" << s.heard << "\" written as \"" << written.substr(at, 60)
                                  << "\", expected as " << (s.faithful ? "answered" : "heard");
                    const std::string& other = s.faithful ? heard : answered;
                    in_order = written.compare(at, other.size(), other) == 0;
                    at += in_order ? other.size() : 0;
                    if (!in_order)
                        break;
                }
            }
            if (in_order) {
                EXPECT_EQ(at, written.size()) << "written after the talk: " << written.substr(at);
            }
            // The row names the first pass's words, and only those: the unfaithful sentences'.
            const Json output = Json::parse(column("output", id));
            const std::size_t restored = 2 * unfaithful * words_per_sentence(talk);
            bool told = false;
            for (const Json& code : output.value("warning_codes", Json::array())) {
                const std::string name = code.value("code", "");
                EXPECT_FALSE(name.starts_with("REFINEMENT_FAILED")) << output.dump();
                if (name == "FIRST_PASS_WORDS_KEPT") {
                    told = true;
                    EXPECT_EQ(code["params"].value("count", 0u), restored) << output.dump();
                }
            }
            EXPECT_TRUE(told) << output.dump();
            EXPECT_NE(output.value("warning", "").find(" restored from the first pass"),
                      std::string::npos)
                << output.dump();
        }
    }
    expect_no_temporary_file();
}

// Speech for the seams: a tone that sounds for 2 s and pauses for 1 s, so a pause lies in the
// 5 s before every cut and each later window starts inside the earlier one's speech. Three
// words sound in every 3 s; the Groq fake answers each chunk with the words wholly inside its
// window, timed from the window's start, in segments of six that begin at its first word, so
// the later chunk's first segment starts before the cut and ends after it.
constexpr int kSeamSeconds = 700;

struct TimedWord {
    std::string word;
    double start = 0.0;
    double end = 0.0;
};

std::vector<TimedWord> seam_timeline() {
    std::vector<TimedWord> words;
    for (int k = 0; 3 * k + 3 <= kSeamSeconds; ++k)
        for (int j = 0; j < 3; ++j) {
            const double start = 3.0 * k + 0.25 + 0.6 * j;
            words.push_back({fmt::format("p{}w{}", k, j), start, start + 0.4});
        }
    return words;
}

std::vector<std::string> seam_words() {
    std::vector<std::string> names;
    for (const TimedWord& w : seam_timeline())
        names.push_back(w.word);
    return names;
}

FakeReply seam_whisper_answer(const commands::transcription_core::ChunkWindow& window) {
    Json words = Json::array();
    Json segments = Json::array();
    std::string text;
    std::string line;
    double line_start = 0.0;
    std::size_t in_line = 0;
    const auto close_line = [&](double end) {
        segments.push_back({{"start", line_start}, {"end", end}, {"text", line}});
        line.clear();
        in_line = 0;
    };
    double last_end = 0.0;
    for (const TimedWord& w : seam_timeline()) {
        if (w.start < window.start || w.end > window.end)
            continue;
        const double start = w.start - window.start;
        last_end = w.end - window.start;
        words.push_back({{"word", w.word}, {"start", start}, {"end", last_end}});
        if (in_line == 0)
            line_start = start;
        line += " " + w.word;
        text += " " + w.word;
        if (++in_line == 6)
            close_line(last_end);
    }
    if (in_line > 0)
        close_line(last_end);
    return FakeReply::json(200,
                           Json{{"text", text}, {"segments", segments}, {"words", words}}.dump());
}

// Words of a segment or word list's texts, lower-cased, in order.
std::vector<std::string> words_of(const Json& items, const char* key) {
    std::vector<std::string> out;
    for (const Json& item : items)
        append_words(item.value(key, ""), out);
    return out;
}

struct NoReports final : engine::ProgressReporter {
    void report_phase(std::string_view, std::string_view, std::optional<float>,
                      std::optional<std::string_view>, std::optional<std::uint32_t>,
                      std::optional<std::uint32_t>) override {}
    void report_error(std::string_view) override {}
    bool is_cancelled() override { return false; }
};

TEST_F(PipelineOnTheHost, OverlappingWindowsWriteTheSeamSpeechOnceInEveryFile) {
    const std::string made = make_paused_tone(clip_, kSeamSeconds, 3, 2);
    ASSERT_TRUE(made.empty()) << made;

    // The windows the run will cut, from the same preparation it runs.
    std::vector<commands::transcription_core::ChunkWindow> windows;
    {
        BundledMediaPrograms programs(TARNWICK_BIN_DIR);
        commands::transcription_core::TempFileGuard guard;
        NoReports reports;
        auto prepared =
            commands::ai_subtitles::prepare_audio_chunks(clip_, "seams", reports, guard);
        ASSERT_TRUE(prepared) << prepared.error().message;
        windows = prepared->windows;
    }
    ASSERT_GE(windows.size(), 3u);
    bool overlapping = false;
    for (std::size_t i = 1; i < windows.size(); ++i)
        overlapping = overlapping || windows[i].start < windows[i - 1].end - 1.0;
    ASSERT_TRUE(overlapping) << "no window starts inside the one before it";

    fakes_.groq.whisper().set_answer([windows](const RecordedRequest& r) {
        const std::size_t i = chunk_index_of(r);
        if (i >= windows.size())
            return FakeReply::json(500, R"({"error":"a chunk the test did not expect"})");
        return seam_whisper_answer(windows[i]);
    });
    const std::vector<TimedWord> timeline = seam_timeline();
    const std::vector<std::string> names = seam_words();
    for (const std::string mode : {"text", "audio"}) {
        SCOPED_TRACE(mode);
        for (const auto& entry : fs::directory_iterator(out_.path()))
            fs::remove_all(entry.path());
        const auto [id, group] = start(options(mode, "off", false));
        wait_until_done(id);
        ASSERT_EQ(column("status", id), "completed") << column("error", id);
        EXPECT_EQ(requests(fakes_.groq, kWhisperPath) % windows.size(), 0u);

        expect_every_word_once(read_text_file(out_.path() / "Talk.origin.srt"), names);
        expect_every_word_once(read_text_file(out_.path() / "Talk.srt"), names);
        expect_a_clean_vtt(out_.path() / "Talk.vtt");

        const Json detailed = Json::parse(read_text_file(out_.path() / "Talk.verbose.json"));
        EXPECT_TRUE(words_of(detailed["segments"], "text") == names) << "segments";
        const Json& words = detailed["words"];
        ASSERT_EQ(words.size(), timeline.size());
        for (std::size_t k = 0; k < timeline.size(); ++k) {
            ASSERT_EQ(words[k]["word"], Json(timeline[k].word)) << "word " << k;
            EXPECT_NEAR(words[k]["start"].get<double>(), timeline[k].start, 0.01)
                << timeline[k].word;
        }
    }
    expect_no_temporary_file();
}

TEST_F(PipelineOnTheHost, ACancelDuringUploadsLeavesGeminiToTheNextGroup) {
    // Two groups stopped while their uploads are held: four aborted transfers, more than
    // enough to open the breaker if they counted. No upload is answered before its group's
    // cancel has ended the run.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        fakes_.gemini.hold("POST", std::string(kUploadPath));
        const std::size_t before = uploads();
        const auto [id, group] = start(options("audio", "off", false));
        wait_until([&] { return uploads() >= before + 2; });
        ASSERT_EQ(uploads(), before + 2) << host_.stderr_text();
        const Json cancelled = host_.call("cancel_ai_task_group", {{"groupId", group}});
        EXPECT_EQ(cancelled["ok"], Json(true)) << cancelled.dump();
        wait_until_done(id);
        EXPECT_EQ(column("status", id), "cancelled") << column("error", id);
        fakes_.gemini.release();
    }

    const auto next = start(options("audio", "off", false));
    wait_until_done(next.first);
    ASSERT_EQ(column("status", next.first), "completed") << column("error", next.first);
    const std::string refined = read_text_file(out_.path() / "Talk.srt");
    EXPECT_NE(refined.find("HELLO WORLD 0."), std::string::npos) << refined;
    EXPECT_NE(refined.find("HELLO WORLD 1."), std::string::npos) << refined;
    EXPECT_EQ(host_.stderr_text().find("Opened for 600s"), std::string::npos);
    expect_no_temporary_file();
}

// Both Gemini 2.5 models are gone (404 NOT_FOUND): the analysis and the refinement go on with
// the Gemini 3 models of their chains, and the process asks each gone model once.
TEST_F(PipelineOnTheHost, GoneModelsLeaveTheAnalysisAndTheRefinementToTheGemini3Models) {
    const std::vector<std::string> gone = {"gemini-2.5-flash-lite", "gemini-2.5-flash"};
    for (const std::string& model : gone) {
        // Spares: a model asked again would get the same.
        for (std::string_view call : {":generateContent", ":streamGenerateContent"})
            for (int i = 0; i < 3; ++i)
                fakes_.gemini.enqueue("POST", "/v1beta/models/" + model + std::string(call),
                                      FakeGemini::gone_model(model));
    }
    const auto [id, group] = start(options("audio", "on", true));
    wait_until_done(id);
    ASSERT_EQ(column("status", id), "completed") << column("error", id) << host_.stderr_text();
    EXPECT_FALSE(Json::parse(column("output", id)).contains("warning")) << column("output", id);
    EXPECT_EQ(rows("ai_glossary_terms", group), 1);
    EXPECT_EQ(rows("ai_speaker_profiles", group), 1);
    EXPECT_EQ(requests(fakes_.gemini, "/v1beta/models/gemini-3.1-flash-lite:generateContent"), 1u);
    for (const std::string& model : gone)
        EXPECT_EQ(requests(fakes_.gemini, "/v1beta/models/" + model + ":*"), 1u) << model;
    const std::string refined = read_text_file(out_.path() / "Talk.srt");
    EXPECT_NE(refined.find("HELLO WORLD 0."), std::string::npos) << refined;
    expect_no_temporary_file();
}

// A talk of ten-word sentences (so the chunked refinement's spans of 1500 words begin with a
// sentence), as heard and as a good refiner writes it; the first of every four also in German,
// its name and number kept.
struct GermanedSentence {
    std::string_view heard;
    std::string_view refined;
    std::string_view german;  // empty: none
};
constexpr std::array<GermanedSentence, 4> kGermanedTalk = {{
    {"margaret ellison wrote forty two careful notes about the garden",
     "Margaret Ellison wrote 42 careful notes about the garden.",
     "Margaret Ellison schrieb 42 sorgfältige Notizen über den Garten."},
    {"then the team in leeds checked every one of them",
     "Then the team in Leeds checked every one of them.", ""},
    {"most of the notes were written late in the evening",
     "Most of the notes were written late in the evening.", ""},
    {"and a few of them had dates from the nineties",
     "And a few of them had dates from the nineties.", ""},
}};
constexpr std::size_t kGermanedWords = 10;  // a sentence's

// The common words a half-German answer writes in German, and what it writes for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kGermanCommonWords = {{
    {"the", "die"},
    {"and", "und"},
    {"of", "von"},
    {"a", "ein"},
    {"then", "dann"},
    {"were", "waren"},
    {"from", "aus"},
    {"about", "über"},
    {"them", "ihnen"},
    {"every", "jedes"},
    {"had", "hatten"},
}};

// Every word of `text` that is German here (none of the talk's own), in lower case.
std::vector<std::string> german_words_in(const std::string& text) {
    std::set<std::string> german = {"schrieb", "sorgfältige", "notizen", "über", "den", "garten"};
    for (const auto& [english, in_german] : kGermanCommonWords)
        german.insert(std::string(in_german));
    std::vector<std::string> found;
    std::string word;
    for (const char c : text + " ") {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || std::isalpha(u)) {
            word.push_back(static_cast<char>(std::tolower(u)));
            continue;
        }
        if (german.contains(word))
            found.push_back(word);
        word.clear();
    }
    return found;
}

// The cue text with its common words in German ("Margaret Ellison wrote 42 careful notes über
// die garden.").
std::string with_german_common_words(const std::string& text) {
    std::string out;
    std::string word;
    const auto flush = [&] {
        std::string lower = word;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string put = word;
        for (const auto& [english, in_german] : kGermanCommonWords)
            if (lower == english)
                put = std::string(in_german);
        out += put;
        word.clear();
    };
    for (const char c : text) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            word.push_back(c);
            continue;
        }
        flush();
        out.push_back(c);
    }
    flush();
    return out;
}

// Chunk 0 speaks the talk 310 times (3100 words, so its refinement runs in spans of 1500
// words), chunk 1 three times (a single request); words 0.05 s apart, one first-pass line a
// sentence.
FakeReply germaned_whisper_answer(const RecordedRequest& r) {
    const std::size_t sentences = chunk_index_of(r) == 0 ? 310 : 12;
    Json words = Json::array();
    Json segments = Json::array();
    std::string text;
    for (std::size_t i = 0; i < sentences; ++i) {
        const std::string_view heard = kGermanedTalk[i % kGermanedTalk.size()].heard;
        const std::vector<std::string> said = blank_split(heard);
        for (std::size_t j = 0; j < said.size(); ++j) {
            const double start = 1.0 + 0.05 * static_cast<double>(i * kGermanedWords + j);
            words.push_back({{"word", said[j]}, {"start", start}, {"end", start + 0.04}});
        }
        const double first = 1.0 + 0.05 * static_cast<double>(i * kGermanedWords);
        segments.push_back({{"start", first},
                            {"end", first + 0.05 * (kGermanedWords - 1) + 0.04},
                            {"text", " " + std::string(heard)}});
        text += " " + std::string(heard);
    }
    return FakeReply::json(200,
                           Json{{"text", text}, {"segments", segments}, {"words", words}}.dump());
}

// A text-mode answer that writes some of its cues half in German: nothing of those answers is
// written, and the row says which words are the first pass's, each once.
TEST_F(PipelineOnTheHost, AHalfGermanTextAnswerWritesNoGermanWordAndTheRowNamesTheFallback) {
    fakes_.groq.whisper().set_answer(germaned_whisper_answer);
    struct Case {
        std::string name;
        // Whether the answer writes the cue over words word_start.. in German, and how.
        std::function<bool(std::uint64_t)> germaned;
        bool common_words;  // else the first sentence of every four translated
        // Requests: a refused span costs two a model, and a second model is asked only when
        // nothing of its worker's words was refined.
        std::size_t streams;
        std::string note;
        Json codes;
    };
    const std::string failed =
        "Refinement failed (Gemini's answer could not be read or did not match the "
        "transcription); first-pass subtitles saved";
    const Json failed_codes =
        Json::parse(R"([{"code":"REFINEMENT_FAILED","params":{"reason":"bad_answer"}}])");
    const std::vector<Case> cases = {
        {"every cue's common words in German", [](std::uint64_t) { return true; }, true, 16, failed,
         failed_codes},
        {"one sentence in four in German", [](std::uint64_t) { return true; }, false, 16, failed,
         failed_codes},
        // Chunk 0's second span of words only: the rest is refined.
        {"one span of three in German",
         [](std::uint64_t start) { return start >= 1500 && start < 3000; }, true, 5,
         "1500 words the refined lines garbled were restored from the first pass",
         Json::parse(R"([{"code":"FIRST_PASS_WORDS_KEPT",)"
                     R"("params":{"count":1500,"left_out":0,"garbled":1500}}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(out_.path()))
            fs::remove_all(entry.path());
        fakes_.gemini.set_refining_answer(
            {.words_per_cue = kGermanedWords, .reshape = [&c](Json cues) {
                 for (Json& cue : cues) {
                     const auto start = cue["word_start"].get<std::uint64_t>();
                     if (!c.germaned(start))
                         continue;
                     const GermanedSentence& s =
                         kGermanedTalk[start / kGermanedWords % kGermanedTalk.size()];
                     if (c.common_words)
                         cue["text"] = with_german_common_words(std::string(s.refined));
                     else
                         cue["text"] = std::string(s.german.empty() ? s.refined : s.german);
                 }
                 return cues;
             }});
        const std::size_t streams_before = streams();
        const auto [id, group] = start(options("text", "off", false));
        wait_until_done(id);
        ASSERT_EQ(column("status", id), "completed") << column("error", id);
        EXPECT_EQ(streams() - streams_before, c.streams);
        for (const std::string_view file : {"Talk.srt", "Talk.vtt"}) {
            const std::string written = read_text_file(out_.path() / file);
            EXPECT_EQ(german_words_in(written), std::vector<std::string>{}) << file;
            // The first pass is written where the answer was refused.
            EXPECT_NE(written.find("ellison"), std::string::npos) << file;
        }
        expect_a_clean_vtt(out_.path() / "Talk.vtt");
        const Json output = Json::parse(column("output", id));
        EXPECT_EQ(output.value("warning", ""), c.note) << output.dump();
        EXPECT_EQ(output.value("warning_codes", Json()), c.codes) << output.dump();
    }
    expect_no_temporary_file();
}

// Hosts whose Gemini calls must make progress within 3 s.
class PipelineWithAShortNoProgressLimit : public PipelineOnTheHost {
  protected:
    PipelineWithAShortNoProgressLimit()
        : PipelineOnTheHost({{"TARNWICK_GEMINI_NO_PROGRESS_SECONDS", "3"}}) {}
};

// The analysis is not streamed: its answer trickles in a few bytes at a time, each well within
// the transport's idle limit, and would take minutes to be whole. The request ends at the
// no-progress limit and the next attempt's answer is used.
TEST_F(PipelineWithAShortNoProgressLimit, ATricklingAnalysisEndsAtTheLimitAndIsAskedAgain) {
    const std::string whole =
        Json{{"candidates",
              Json::array({{{"content", {{"role", "model"}, {"parts", {{{"text", kAnalysis}}}}}},
                            {"finishReason", "STOP"}}})}}
            .dump();
    FakeReply trickle;
    trickle.status = 200;
    for (std::size_t at = 0; at < whole.size(); at += 8)
        trickle.pieces.push_back(whole.substr(at, 8));
    trickle.gap = 2s;
    fakes_.gemini.enqueue("POST", std::string(kPreAnalysisPath), trickle);

    const auto [id, group] = start(options("audio", "on", true));
    wait_until_done(id);
    ASSERT_EQ(column("status", id), "completed") << column("error", id) << host_.stderr_text();
    EXPECT_EQ(requests(fakes_.gemini, kPreAnalysisPath), 2u);
    EXPECT_EQ(rows("ai_glossary_terms", group), 1);
    EXPECT_EQ(rows("ai_speaker_profiles", group), 1);
    expect_no_temporary_file();
}

// The chunked refinement's token count trickles a blank now and then, each well within the
// transport's idle limit, and its cache request gets no answer: each ends at the no-progress
// limit, the chain's next model refines, and the run completes long before the trickle would.
TEST_F(PipelineWithAShortNoProgressLimit, ATricklingTokenCountAndASilentCacheEndAtTheLimit) {
    fakes_.groq.whisper().set_answer(long_first_pass);
    FakeReply trickle = FakeReply::text(200, "");
    trickle.pieces = std::vector<std::string>(100, " ");
    trickle.gap = 1s;
    FakeReply silent;
    silent.never_answer = true;
    for (int i = 0; i < 2; ++i) {
        fakes_.gemini.enqueue("POST", "/v1beta/models/gemini-2.5-flash-lite:countTokens", trickle);
        fakes_.gemini.enqueue("POST", "/v1beta/cachedContents", silent);
    }
    const auto began = std::chrono::steady_clock::now();
    const auto [id, group] = start(options("text", "off", false));
    wait_until_done(id);
    ASSERT_EQ(column("status", id), "completed") << column("error", id) << host_.stderr_text();
    // Two limits of 3 s one after the other, and the rest of the run: far from the trickle's
    // 100 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(30s));
    EXPECT_GE(requests(fakes_.gemini, "/v1beta/models/gemini-2.5-flash-lite:countTokens"), 1u);
    EXPECT_GE(requests(fakes_.gemini, "/v1beta/cachedContents"), 1u);
    expect_no_temporary_file();
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
