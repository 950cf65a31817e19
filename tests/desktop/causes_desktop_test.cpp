// Causes on the task cards in the real window, over the real back end with fake Groq and
// Gemini services: a refinement fallback's card in Japanese and French, Refine again on it
// (no second transcription request, the card then "Completed"), a Groq key refused, a Groq that
// never answers told on the card and the row beside the phase, and a Retry during the Gemini
// cooldown that says when it will run and runs once it has ended.

#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop_fixture.h"
#include "support/fake_servers.h"

namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing;
using namespace tarnwick::testing::desktop;

constexpr const char* kGroqKey = "gsk_desktop_causes_key";
constexpr const char* kGeminiKey = "AIzaDesktopCausesKey-0123456789";
constexpr const char* kWhisperPath = "/openai/v1/audio/transcriptions";
constexpr const char* kDetail = "[data-testid=\"task-detail\"]";
constexpr const char* kCuesOpen = "## 输入字幕\n\n```json\n";
constexpr const char* kCuesClose = "\n```\n\n## 翻译要求";

class CausesDesktop : public DesktopFixture {
  protected:
    static void SetUpTestSuite() {
        groq_ = std::make_unique<FakeGroq>();
        groq_->accept_only_key(kGroqKey);
        gemini_ = std::make_unique<FakeGemini>();
        gemini_->accept_only_key(kGeminiKey);
        setenv("TARNWICK_GROQ_ORIGIN", groq_->origin().c_str(), 1);
        setenv("TARNWICK_GEMINI_ORIGIN", gemini_->origin().c_str(), 1);
        // Long enough to see the waiting card, short enough to see it run.
        setenv("TARNWICK_GEMINI_COOLDOWN_SECONDS",
               std::to_string(std::min<long>(600, std::lround(45 * time_scale()))).c_str(), 1);
        clear_proxy_environment();
        start_app();
    }
    static void TearDownTestSuite() {
        stop_app();
        gemini_.reset();
        groq_.reset();
        unsetenv("TARNWICK_GROQ_ORIGIN");
        unsetenv("TARNWICK_GEMINI_ORIGIN");
        unsetenv("TARNWICK_GEMINI_COOLDOWN_SECONDS");
    }

    static bool save_key(const std::string& provider, const std::string& key) {
        return invoke("save_api_key", {{"provider", provider}, {"key", key}})["value"]["success"] ==
               true;
    }

    // One group of one subtask; its subtask id ("" when it could not be made).
    static std::string make_group(const fs::path& source, const std::string& source_type,
                                  const json& subtask) {
        json req = {{"source_file", source.string()},
                    {"source_type", source_type},
                    {"subtasks", json::array({subtask})}};
        auto created = invoke("create_ai_task_group", {{"req", req}});
        if (created["value"]["success"] != true)
            return {};
        return created["value"]["data"]["subtasks"][0]["id"].get<std::string>();
    }

    // A Groq transcription of `media` to SRT; its subtask id.
    static std::string make_groq_transcription(const fs::path& media) {
        return make_group(media, "media",
                          {{"task_type", "transcribe"},
                           {"input", {{"type", "media"}, {"path", media.string()}}},
                           {"options",
                            {{"type", "transcribe"},
                             {"model", "groq:whisper-large-v3-turbo"},
                             {"language", ""},
                             {"output_formats", json::array({"srt"})}}}});
    }

    static fs::path speech(const std::string& name) {
        const fs::path file = fs::path(data_home()) / (name + ".wav");
        if (!fs::exists(file)) {
            EXPECT_EQ(system(("espeak-ng -w '" + file.string() +
                              "' 'Tarnwick turns speech into subtitles.'")
                                 .c_str()),
                      0);
        }
        return file;
    }

    static json subtask_row(const std::string& id) {
        auto listed = invoke("list_ai_task_groups");
        for (const auto& g : listed["value"]["data"])
            for (const auto& s : g["subtasks"])
                if (s["id"] == id)
                    return s;
        return json();
    }
    static std::string status_of(const std::string& id) {
        const json row = subtask_row(id);
        return row.is_object() ? row.value("status", "") : "";
    }

    // The page in `language`, the task center shown and the detail of the subtask's group open.
    static bool open_detail(const std::string& subtask_id, const std::string& language) {
        script("localStorage.setItem('i18nextLng', arguments[0]); return true;",
               json::array({language}));
        if (!reload())
            return false;
        script("document.querySelector('[data-module=\"task-center\"]').click(); return true;");
        const std::string group = subtask_row(subtask_id).value("group_id", "");
        const std::string row_css =
            fmt::format("[data-screen=\"task-center\"] [data-group-id=\"{}\"]", group);
        std::string row;
        if (!eventually([&] { return !(row = find("css selector", row_css)).empty(); }))
            return false;
        command("POST", "/element/" + row + "/click");
        return eventually([] { return !find("css selector", kDetail).empty(); });
    }

    // A real click on a card's button named `label`; false when it is not there.
    static bool click_card_button(const std::string& id, const std::string& label) {
        return click(fmt::format("//*[@data-testid='task-detail']//*[@data-subtask-id='{}']"
                                 "//button[@aria-label='{}']",
                                 id, label));
    }

    // The status text of the subtask's row in the task center (behind an open detail too).
    static std::string row_status(const std::string& id) {
        const json v = script(
            "const r = document.querySelector(`[data-screen=\"task-center\"] "
            "[data-group-id=\"${arguments[0]}\"] [data-testid=\"task-status\"]`); "
            "return r ? r.textContent : null;",
            json::array({subtask_row(id).value("group_id", "")}));
        return v.is_string() ? v.get<std::string>() : "<none>";
    }

    static inline std::unique_ptr<FakeGroq> groq_;
    static inline std::unique_ptr<FakeGemini> gemini_;
};

TEST_F(CausesDesktop, AFallbackReadsInTheUsersLanguageAndRefineAgainRefinesWithoutTranscribing) {
    ASSERT_TRUE(save_key("groq", kGroqKey));
    ASSERT_TRUE(save_key("gemini", kGeminiKey));
    // Gemini's scripted "Hello world" is no refinement: the run falls back to its first pass.
    gemini_->set_generation({"Hello", " world"});
    const fs::path media = speech("fallback");
    const std::string id = make_group(
        media, "media",
        {{"task_type", "transcribe_with_refine"},
         {"input", {{"type", "media"}, {"path", media.string()}}},
         {"options",
          {{"type", "transcribe_with_refine"},
           {"transcribe_model", "groq:whisper-large-v3-turbo"},
           {"refine_model", "gemini-2.5-flash-lite"},
           {"primary_language", "auto"},
           {"glossary_mode", "off"},
           {"enable_speakers", false},
           {"refinement_mode", "text"},
           {"output_formats", json::array({"srt"})}}}});
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(invoke("start_ai_scheduler")["ok"], true);
    ASSERT_TRUE(eventually([&] { return status_of(id) == "completed"; })) << status_of(id);
    const json first = subtask_row(id)["output"];
    ASSERT_TRUE(first.contains("warning_codes")) << first;
    const std::size_t transcriptions = groq_->requests_to("POST", kWhisperPath).size();
    EXPECT_EQ(transcriptions, 1u);

    struct Case {
        std::string language;
        std::string status;
        std::vector<std::string> cause;  // pieces of the worded warning
    };
    const std::vector<Case> cases = {
        {"ja-JP", "完了（警告あり）", {"調整に失敗しました", "最初の文字起こしの字幕を保存しました"}},
        {"fr-FR",
         "Terminée avec des avertissements",
         {"L'affinage a échoué", "les sous-titres du premier passage ont été enregistrés"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(open_detail(id, c.language));
        EXPECT_EQ(card_text(id, "subtask-status"), c.status);
        // Screen readers and fonts follow the page's lang.
        EXPECT_EQ(script("return document.documentElement.lang;"),
                  c.language.substr(0, c.language.find('-')));
        // The worded cause comes first; the back end's English stays folded under "Details".
        const std::string worded = card_text(id, "subtask-warning", "> p");
        for (const std::string& piece : c.cause)
            EXPECT_NE(worded.find(piece), std::string::npos) << worded;
        EXPECT_EQ(worded.find("Refinement failed"), std::string::npos) << worded;
        EXPECT_TRUE(save_screenshot("causes_fallback_" + c.language + ".png"));
    }

    // Refine again, with Gemini answering now: no transcription request, and "Completed".
    gemini_->set_refining_answer({});
    ASSERT_TRUE(open_detail(id, "en-US"));
    EXPECT_EQ(card_text(id, "subtask-status"), "Completed with warnings");
    ASSERT_TRUE(click_card_button(id, "Refine again"));
    EXPECT_TRUE(eventually([&] {
        return status_of(id) == "completed" && !subtask_row(id)["output"].contains("warning");
    })) << subtask_row(id);
    EXPECT_TRUE(eventually([&] { return card_text(id, "subtask-status") == "Completed"; }))
        << card_text(id, "subtask-status");
    EXPECT_EQ(card_text(id, "subtask-warning"), "<none>");
    EXPECT_EQ(groq_->requests_to("POST", kWhisperPath).size(), transcriptions);
    EXPECT_EQ(subtask_row(id)["output"]["srt_path"], first["srt_path"]);
}

TEST_F(CausesDesktop, AGroqRefusalNamesGroqAndLinksToItsKey) {
    ASSERT_TRUE(save_key("groq", "gsk_refused_by_groq"));
    const fs::path media = speech("refused");
    const std::string id = make_groq_transcription(media);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(invoke("start_ai_scheduler")["ok"], true);
    ASSERT_TRUE(eventually([&] { return status_of(id) == "failed"; })) << status_of(id);
    ASSERT_TRUE(open_detail(id, "en-US"));
    EXPECT_EQ(card_text(id, "subtask-error").find("Groq refused the API key"), 0u)
        << card_text(id, "subtask-error");
    EXPECT_EQ(card_text(id, "subtask-key-link"), "Open the Groq key in Settings");
    EXPECT_TRUE(save_screenshot("causes_groq_refused.png"));
    // The link leads to Settings, the dialog closing behind it.
    ASSERT_TRUE(click("//*[@data-testid='subtask-key-link']"));
    EXPECT_TRUE(eventually([] { return find("css selector", kDetail).empty(); }));
    ASSERT_TRUE(save_key("groq", kGroqKey));
}

// The request's own two minutes run out with no answer: the card and the row say so beside
// the phase (its count and the wait both), within two and a half minutes of the start.
TEST_F(CausesDesktop, ASilentGroqIsToldOnTheCardAndTheRowBesideThePhase) {
    ASSERT_TRUE(save_key("groq", kGroqKey));
    groq_->hold("POST", kWhisperPath);
    const fs::path media = speech("silent");
    const std::string id = make_groq_transcription(media);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(open_detail(id, "en-US"));
    ASSERT_EQ(invoke("start_ai_scheduler")["ok"], true);
    constexpr const char* kSilence = "No answer from Groq for 2 min; trying again (2/4)";
    std::string card;
    EXPECT_TRUE(eventually(
        [&] {
            card = card_text(id, "subtask-progress-message");
            return card.find(kSilence) != std::string::npos;
        },
        150s))
        << card;
    EXPECT_EQ(card, std::string("Transcribing (0/1) \u00b7 ") + kSilence);
    EXPECT_TRUE(eventually([&] { return row_status(id) == card; })) << row_status(id);
    EXPECT_TRUE(save_screenshot("causes_groq_silent.png"));

    ASSERT_EQ(invoke("cancel_ai_task_group", {{"groupId", subtask_row(id).value("group_id", "")}})
                  ["ok"],
              true);
    groq_->release();
    EXPECT_TRUE(eventually([&] { return status_of(id) == "cancelled"; })) << status_of(id);
}

// A translation whose failures open Gemini's cooldown waits for its end: its card says when it
// starts again, and it does, with nobody clicking.
TEST_F(CausesDesktop, ATranslationThatMeetsTheCooldownSaysWhenItRunsAndRunsAfterIt) {
    ASSERT_TRUE(save_key("gemini", kGeminiKey));
    // Gemini translates every cue it is sent; three 503s from each of the four models first
    // hold every model, and so Gemini as a whole.
    gemini_->route("POST", "/v1beta/models/*", [](const RecordedRequest& r) {
        const json body = json::parse(r.body, nullptr, false);
        std::string prompt;
        if (body.is_object())
            prompt = body["contents"][0]["parts"][0].value("text", std::string());
        const auto open = prompt.find(kCuesOpen);
        const auto close = prompt.find(kCuesClose);
        json answer = json::array();
        if (open != std::string::npos && close != std::string::npos) {
            const std::size_t from = open + std::string_view(kCuesOpen).size();
            const json cues = json::parse(prompt.substr(from, close - from), nullptr, false);
            for (const json& cue : cues.is_array() ? cues : json::array())
                answer.push_back({{"start", cue["start"]},
                                  {"end", cue["end"]},
                                  {"text", "Bonjour " + cue.value("text", std::string())}});
        }
        return FakeReply::event_stream({FakeGemini::sse_event(answer.dump(), "STOP", true)});
    });
    gemini_->enqueue_matching("POST", "/v1beta/models/*", "", FakeGemini::overloaded(), 12);
    const fs::path srt = fs::path(data_home()) / "talk.srt";
    std::ofstream(srt) << "1\n00:00:01,000 --> 00:00:02,000\nHello there\n\n";
    const std::string id =
        make_group(srt, "subtitle",
                   {{"task_type", "translate"},
                    {"input",
                     {{"type", "subtitle"},
                      {"srt_path", srt.string()},
                      {"source", {{"from", "user"}}}}},
                    {"options", {{"type", "translate"}, {"target_language", "fr"}}}});
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(invoke("start_ai_scheduler")["ok"], true);
    ASSERT_TRUE(eventually([&] {
        return status_of(id) == "pending" &&
               invoke("get_gemini_cooldown")["value"]["data"]["resume_at"].is_number();
    })) << status_of(id);

    ASSERT_TRUE(open_detail(id, "en-US"));
    // The card says when the step will start, and nobody clicks.
    std::string note;
    EXPECT_TRUE(eventually([&] {
        note = card_text(id, "subtask-cooldown");
        return note != "<none>";
    })) << card_text(id, "subtask-status");
    EXPECT_TRUE(save_screenshot("causes_cooldown_waits.png"));
    EXPECT_NE(note.find("this step starts by itself at "), std::string::npos) << note;
    EXPECT_EQ(status_of(id), "pending");
    // The waiting step is no spinner and nothing of the run before it is ticked.
    EXPECT_EQ(script("const c = document.querySelector(`[data-testid=\"task-detail\"] "
                     "[data-subtask-id=\"${arguments[0]}\"]`); "
                     "return c ? c.querySelectorAll('.animate-spin, [data-status=\"completed\"]')"
                     ".length : -1;",
                     json::array({id})),
              0);
    EXPECT_TRUE(eventually([&] { return status_of(id) == "completed"; })) << status_of(id);
    EXPECT_TRUE(eventually([&] { return card_text(id, "subtask-status") == "Completed"; }))
        << card_text(id, "subtask-status");
    EXPECT_EQ(card_text(id, "subtask-cooldown"), "<none>");

    // One Tab puts the first card button's tooltip up; one Escape then closes the detail too.
    const auto press = [](const char* key) {
        command("POST", "/actions",
                {{"actions", json::array({{{"type", "key"},
                                           {"id", "keyboard"},
                                           {"actions", json::array({{{"type", "keyDown"},
                                                                     {"value", key}},
                                                                    {{"type", "keyUp"},
                                                                     {"value", key}}})}}})}});
    };
    ASSERT_TRUE(open_detail(id, "en-US"));
    press("\uE004");
    EXPECT_TRUE(eventually([] {
        return !find("css selector", "[data-radix-popper-content-wrapper] [data-state$='-open']")
                    .empty();
    }));
    press("\uE00C");
    EXPECT_TRUE(eventually([] { return find("css selector", kDetail).empty(); }));
}

}  // namespace TARNWICK_UNITY_ID
