// The two workspaces over the real back end: a Groq key saved in Settings, generated speech added
// through GTK's own file dialog, transcribed by the fake Groq service and followed under Recent
// Tasks to "Completed" and the file manager; and the translation screen stopping at a missing
// Gemini key without creating anything.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_fixture.h"
#include "file_manager_stand_in.h"
#include "support/fake_servers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing::desktop;

// Pieces joined into one text (no temporary of "literal" + std::string).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts)
        out += p;
    return out;
}

constexpr const char* kGroqKey = "gsk_desktop_workspaces_key";
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

class WorkspacesDesktop : public DesktopFixture {
  protected:
    static void SetUpTestSuite() {
        groq_ = std::make_unique<tarnwick::testing::FakeGroq>();
        groq_->accept_only_key(kGroqKey);
        // Long enough for the row to show the running phase.
        groq_->whisper().set_delay(2s);
        setenv("TARNWICK_GROQ_ORIGIN", groq_->origin().c_str(), 1);
        file_manager_ = std::make_unique<FileManagerStandIn>();
        for (const char* name :
             {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"})
            unsetenv(name);
        start_app();
    }

    static void TearDownTestSuite() {
        stop_app();
        file_manager_.reset();
        groq_.reset();
        unsetenv("TARNWICK_GROQ_ORIGIN");
    }

    static std::string find(const std::string& using_, const std::string& value) {
        const json found = command("POST", "/element", {{"using", using_}, {"value", value}});
        return found.is_object() && found.contains(kElementKey)
                   ? found[kElementKey].get<std::string>()
                   : "";
    }

    static bool click(const std::string& xpath) {
        bool clicked = false;
        eventually(
            [&] {
                const std::string id = find("xpath", xpath);
                clicked =
                    !id.empty() && command("POST", cat({"/element/", id, "/click"})).is_null();
                return clicked;
            },
            5s);
        return clicked;
    }

    static bool page_shows(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return eventually(
            [&] {
                return script("return document.body.innerText.includes(arguments[0]);",
                              json::array({text})) == json(true);
            },
            limit);
    }

    static void show_module(const std::string& id) {
        script("document.querySelector(`[data-module=\"${arguments[0]}\"]`).click(); return true;",
               json::array({id}));
    }

    // Opens the screen's file dialog with a real click and answers GTK's chooser by typing the
    // path into its location field.
    static bool add_through_dialog(const std::string& screen, const fs::path& file) {
        const std::string area =
            cat({"//section[@data-screen='", screen, "']//button[@data-testid='drop-area']"});
        const std::string id = find("xpath", area);
        if (id.empty())
            return false;
        const auto windows = [] {
            return run_capture("xdotool search --onlyvisible --name '.' 2>/dev/null");
        };
        std::set<std::string> before;
        {
            std::istringstream lines(windows());
            for (std::string w; std::getline(lines, w);)
                before.insert(w);
        }
        script("arguments[0].click(); return true;", json::array({json{{kElementKey, id}}}));
        // GTK's chooser is the one new visible window.
        std::string window;
        const bool opened = eventually(
            [&] {
                std::istringstream lines(windows());
                for (std::string w; std::getline(lines, w);)
                    if (!w.empty() && !before.count(w))
                        window = w;
                return !window.empty();
            },
            10s);
        if (!opened) {
            ADD_FAILURE() << "no dialog window appeared";
            return false;
        }
        std::this_thread::sleep_for(500ms);
        run_capture(cat({"xdotool windowfocus --sync ", window, " 2>&1"}));
        run_capture("xdotool key --clearmodifiers ctrl+l 2>&1");
        run_capture(cat({"xdotool type --delay 5 '", file.string(), "' 2>&1"}));
        std::this_thread::sleep_for(300ms);
        run_capture("xdotool key --clearmodifiers Return 2>&1");
        return eventually(
            [&] {
                return script(
                           "return !!document.querySelector(`[data-screen=\"${arguments[0]}\"] "
                           "[data-testid=\"file-row\"][data-path=\"${arguments[1]}\"]`);",
                           json::array({screen, file.string()})) == json(true);
            },
            10s);
    }

    static std::string recent_status() {
        const json v = script(
            "const s = document.querySelector('[data-screen=\"ai-transcribe\"] "
            "[data-testid=\"recent-tasks\"] [data-testid=\"task-status\"]'); return s ? "
            "s.textContent : null;");
        return v.is_string() ? v.get<std::string>() : std::string();
    }

    static inline std::unique_ptr<tarnwick::testing::FakeGroq> groq_;
    static inline std::unique_ptr<FileManagerStandIn> file_manager_;
};

TEST_F(WorkspacesDesktop, TranscribesSpeechAddedThroughTheDialog) {
    const fs::path folder = fs::path(data_home()) / "clips";
    fs::create_directories(folder);
    const fs::path wav = folder / "raw.wav";
    const fs::path speech = folder / "speech.m4a";
    ASSERT_EQ(
        system(cat({"espeak-ng -w '", wav.string(), "' 'Hello world, this is Tarnwick.'"}).c_str()),
        0);
    ASSERT_EQ(
        system(cat({"ffmpeg -v error -y -i '", wav.string(), "' -c:a aac '", speech.string(), "'"})
                   .c_str()),
        0);

    show_module("settings");
    ASSERT_TRUE(click("//button[@data-settings-tab='api-keys']"));
    std::string input;
    ASSERT_TRUE(eventually(
        [&] {
            input = find("xpath", "//input[@aria-label='Groq Whisper']");
            return !input.empty();
        },
        5s));
    command("POST", cat({"/element/", input, "/value"}), {{"text", kGroqKey}});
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
    ASSERT_TRUE(
        click("//section[@data-screen='ai-transcribe']//button[@data-testid='start-button' "
              "and not(@disabled)]"));

    std::set<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
            const auto status = recent_status();
            seen.insert(status);
            return status.find("Completed") != std::string::npos;
        },
        40s))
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

    ASSERT_TRUE(eventually([] { return file_manager_->ready(); }, 5s)) << file_manager_->problem();
    const std::string row =
        find("css selector", "[data-screen=\"ai-transcribe\"] [data-testid=\"task-row\"]");
    ASSERT_FALSE(row.empty());
    command("POST", "/actions",
            {{"actions", json::array({{{"type", "pointer"},
                                       {"id", "mouse"},
                                       {"parameters", {{"pointerType", "mouse"}}},
                                       {"actions", json::array({{{"type", "pointerMove"},
                                                                 {"duration", 0},
                                                                 {"origin", {{kElementKey, row}}},
                                                                 {"x", 0},
                                                                 {"y", 0}}})}}})}});
    ASSERT_TRUE(
        click("//section[@data-screen='ai-transcribe']//*[@data-testid='task-row']//"
              "button[@aria-label='Show in Folder']"));
    EXPECT_TRUE(eventually([] { return !file_manager_->shown().empty(); }, 10s));
    EXPECT_EQ(file_manager_->shown(),
              std::vector<std::string>{cat({"file://", srt_path.string()})});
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
    EXPECT_TRUE(eventually(
        [] {
            return script(
                       "const n = document.querySelector('[data-screen=\"ai-translate\"] "
                       "[data-testid=\"api-key-prompt\"]'); return !!n && "
                       "n.textContent.includes('Gemini API key needs to be set up');") ==
                   json(true);
        },
        10s));
    // The start found the issue: the next press shakes the notice.
    ASSERT_TRUE(
        click("//section[@data-screen='ai-translate']//button[@data-testid='start-button']"));
    EXPECT_TRUE(eventually(
        [] {
            return script(
                       "return !!document.querySelector('[data-screen=\"ai-translate\"] "
                       "[data-testid=\"api-key-prompt\"][data-shaking=\"true\"]');") == json(true);
        },
        3s));
    EXPECT_EQ(invoke("list_ai_task_groups")["value"]["data"].size(), groups_before);
    EXPECT_EQ(script("return document.querySelectorAll('[data-screen=\"ai-translate\"] "
                     "[data-testid=\"file-row\"]').length;"),
              json(1));
}

}  // namespace
