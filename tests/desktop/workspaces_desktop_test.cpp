// The two workspaces over the real back end: a Groq key saved in Settings, generated speech added
// through GTK's own file dialog, transcribed by the fake Groq service and followed under Recent
// Tasks to "Completed" and the file manager; the translation screen refusing an ASS file and a
// cp1252 file as they are added; and the translation screen stopping at a missing Gemini key
// without creating anything.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop_fixture.h"
#include "file_manager_stand_in.h"
#include "support/fake_servers.h"

namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing::desktop;

constexpr const char* kGroqKey = "gsk_desktop_workspaces_key";

class WorkspacesDesktop : public GroqDesktopFixture {
  protected:
    // A delay long enough for the row to show the running phase.
    static void SetUpTestSuite() { start_with_groq(kGroqKey, 2s); }
    static void TearDownTestSuite() { stop_with_groq(); }

    static void show_module(const std::string& id) {
        script("document.querySelector(`[data-module=\"${arguments[0]}\"]`).click(); return true;",
               json::array({id}));
    }

    // Opens the screen's file dialog with a real click and answers GTK's chooser by typing the
    // path into its location field.
    static bool add_through_dialog(const std::string& screen, const fs::path& file) {
        const std::string area =
            fmt::format("//section[@data-screen='{}']//button[@data-testid='drop-area']", screen);
        return answer_file_chooser(find("xpath", area), file, [&] {
            return script(
                       "return !!document.querySelector(`[data-screen=\"${arguments[0]}\"] "
                       "[data-testid=\"file-row\"][data-path=\"${arguments[1]}\"]`);",
                       json::array({screen, file.string()})) == json(true);
        });
    }

    static std::string recent_status() {
        const json v = script(
            "const s = document.querySelector('[data-screen=\"ai-transcribe\"] "
            "[data-testid=\"recent-tasks\"] [data-testid=\"task-status\"]'); return s ? "
            "s.textContent : null;");
        return v.is_string() ? v.get<std::string>() : std::string();
    }
};

TEST_F(WorkspacesDesktop, TranscribesSpeechAddedThroughTheDialog) {
    const fs::path folder = fs::path(data_home()) / "clips";
    fs::create_directories(folder);
    const fs::path wav = folder / "raw.wav";
    const fs::path speech = folder / "speech.m4a";
    ASSERT_EQ(system(fmt::format("espeak-ng -w '{}' 'Hello world, this is Tarnwick.'", wav.string())
                         .c_str()),
              0);
    ASSERT_EQ(system(fmt::format("ffmpeg -v error -y -i '{}' -c:a aac '{}'", wav.string(),
                                 speech.string())
                         .c_str()),
              0);

    show_module("settings");
    ASSERT_TRUE(click("//button[@data-settings-tab='api-keys']"));
    const std::string input = find_shown("//input[@aria-label='Groq Whisper']");
    ASSERT_FALSE(input.empty());
    command("POST", fmt::format("/element/{}/value", input), {{"text", kGroqKey}});
    ASSERT_TRUE(click("//div[@data-provider-row='groq']//button[normalize-space()='Save']"));
    ASSERT_TRUE(page_shows("API key saved"));

    show_module("ai-transcribe");
    ASSERT_TRUE(add_through_dialog("ai-transcribe", speech));
    ASSERT_TRUE(click("//section[@data-screen='ai-transcribe']//*[@data-testid='model-select']"));
    ASSERT_TRUE(click("//*[@role='option'][.//span[normalize-space()='Groq Whisper Turbo']]"));
    ASSERT_TRUE(
        click("//section[@data-screen='ai-transcribe']//button[@role='radio' and "
              "normalize-space()='Fast']"));
    // Subtitles only: the output tab's first choice, alone.
    ASSERT_TRUE(
        click("//section[@data-screen='ai-transcribe']//button[@role='tab' and "
              "normalize-space()='Output']"));
    EXPECT_EQ(script("const q = (id) => document.querySelector(`[data-screen=\"ai-transcribe\"] "
                     "[data-testid=\"${id}\"]`)?.dataset.state; return [q('out-subtitles'), "
                     "q('out-translate'), q('out-transcript'), q('out-burn-in')];"),
              json::array({"checked", "unchecked", "unchecked", "unchecked"}));
    // Groq holds the request until the screen has shown the run.
    groq_->hold("POST", "/openai/v1/audio/transcriptions");
    ASSERT_TRUE(
        click("//section[@data-screen='ai-transcribe']//button[@data-testid='start-button' "
              "and not(@disabled)]"));

    std::set<std::string> seen;
    const auto look = [&] {
        const auto status = recent_status();
        seen.insert(status);
        return status;
    };
    eventually([&] { return look().rfind("Transcribing", 0) == 0; });
    groq_->release();
    EXPECT_TRUE(eventually([&] { return look().find("Completed") != std::string::npos; }))
        << testing::PrintToString(seen);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) {
        return s.rfind("Transcribing", 0) == 0;
    })) << testing::PrintToString(seen);
    EXPECT_EQ(groq_->requests_to("POST", "/openai/v1/audio/transcriptions").size(), 1u);
    // Every file went out: the queue is empty again.
    EXPECT_EQ(script("return document.querySelectorAll('[data-screen=\"ai-transcribe\"] "
                     "[data-testid=\"file-row\"]').length;"),
              json(0));

    const json listed = invoke("list_ai_task_groups");
    ASSERT_EQ(listed["value"]["data"].size(), 1u) << listed;
    const json srt = listed["value"]["data"][0]["subtasks"][0]["output"]["srt_path"];
    ASSERT_TRUE(srt.is_string()) << listed;
    const fs::path srt_path = srt.get<std::string>();
    EXPECT_EQ(srt_path.parent_path(), folder);
    EXPECT_TRUE(fs::exists(srt_path));

    ASSERT_TRUE(eventually([] { return file_manager_->ready(); })) << file_manager_->problem();
    const std::string row =
        find("css selector", "[data-screen=\"ai-transcribe\"] [data-testid=\"task-row\"]");
    ASSERT_FALSE(row.empty());
    hover(row);
    ASSERT_TRUE(
        click("//section[@data-screen='ai-transcribe']//*[@data-testid='task-row']//"
              "button[@aria-label='Reveal in Folder']"));
    EXPECT_TRUE(eventually([] { return !file_manager_->shown().empty(); }));
    EXPECT_EQ(file_manager_->shown(),
              std::vector<std::string>{fmt::format("file://{}", srt_path.string())});
}

// Neither file can ever be translated: each is refused as it is added, with the back end's
// reason, and neither stays on the list. A toast lasts five seconds, which a poll through the
// driver can miss on a loaded machine, so the page records every toast it shows.
TEST_F(WorkspacesDesktop, TranslationRefusesAnAssAndACp1252FileWhenAdded) {
    const fs::path folder = fs::path(data_home()) / "refused";
    fs::create_directories(folder);
    const fs::path ass = folder / "styled.ass";
    std::ofstream(ass) << "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, "
                          "End, Style, Text\nDialogue: 0,0:00:00.00,0:00:01.00,Default,Hello\n";
    const fs::path latin = folder / "latin.srt";
    std::ofstream(latin, std::ios::binary) << "1\n00:00:00,000 --> 00:00:01,000\nCaf\xe9 cr\xe8me\n";

    show_module("ai-translate");
    script(
        "window.__toasts = [];"
        "new MutationObserver(() => { for (const t of document.querySelectorAll("
        "'[data-testid=\"toaster\"] [role=\"status\"]')) if (!window.__toasts.includes("
        "t.textContent)) window.__toasts.push(t.textContent); })"
        ".observe(document.body, {subtree: true, childList: true, characterData: true});"
        " return true;");
    const auto toasted = [](const std::string& text) {
        return script("return window.__toasts.some((t) => t.includes(arguments[0]));",
                      json::array({text})) == json(true);
    };
    const auto listed = [](const fs::path& file) {
        return script(
                   "return !!document.querySelector(`[data-screen=\"ai-translate\"] "
                   "[data-testid=\"file-row\"][data-path=\"${arguments[0]}\"]`);",
                   json::array({file.string()})) == json(true);
    };
    const std::string area =
        "//section[@data-screen='ai-translate']//button[@data-testid='drop-area']";

    ASSERT_TRUE(answer_file_chooser(find("xpath", area), ass,
                                    [&] { return toasted("styled.ass cannot be translated"); }));
    EXPECT_TRUE(toasted("ASS/SSA subtitle files are not translated; convert the file to SRT or "
                        "WebVTT first"));
    EXPECT_FALSE(listed(ass));

    ASSERT_TRUE(answer_file_chooser(find_shown(area), latin,
                                    [&] { return toasted("latin.srt cannot be translated"); }));
    EXPECT_TRUE(toasted("the file is not UTF-8 text; save it as UTF-8"));
    EXPECT_TRUE(eventually([&] { return !listed(latin); }));
    EXPECT_TRUE(save_screenshot("translate_refused.png"));
}

TEST_F(WorkspacesDesktop, TranslationStopsAtTheMissingGeminiKey) {
    const fs::path srt = fs::path(data_home()) / "lines.srt";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
    const auto groups_before = invoke("list_ai_task_groups")["value"]["data"].size();

    show_module("ai-translate");
    ASSERT_TRUE(add_through_dialog("ai-translate", srt));
    ASSERT_TRUE(
        click("//section[@data-screen='ai-translate']//button[@data-testid='start-button' "
              "and not(@disabled)]"));
    EXPECT_TRUE(eventually([] {
        return script(
                   "const n = document.querySelector('[data-screen=\"ai-translate\"] "
                   "[data-testid=\"api-key-prompt\"]'); return !!n && "
                   "n.textContent.includes('Gemini API key needs to be set up');") == json(true);
    }));
    // The start found the issue: the next press shakes the notice. The shake lasts 500 ms, which
    // a poll through the driver can miss on a loaded machine, so the page records it.
    script(
        "window.__sawShake = false;"
        "new MutationObserver(() => { if (document.querySelector('[data-screen=\"ai-translate\"] "
        "[data-testid=\"api-key-prompt\"][data-shaking=\"true\"]')) window.__sawShake = true; })"
        ".observe(document.body, {subtree: true, childList: true, attributes: true,"
        " attributeFilter: ['data-shaking']}); return true;");
    ASSERT_TRUE(
        click("//section[@data-screen='ai-translate']//button[@data-testid='start-button']"));
    EXPECT_TRUE(
        eventually([] { return script("return window.__sawShake === true;") == json(true); }));
    EXPECT_EQ(invoke("list_ai_task_groups")["value"]["data"].size(), groups_before);
    EXPECT_EQ(script("return document.querySelectorAll('[data-screen=\"ai-translate\"] "
                     "[data-testid=\"file-row\"]').length;"),
              json(1));
}

}  // namespace TARNWICK_UNITY_ID
