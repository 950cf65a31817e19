// The task center over the real back end: a plain transcribe group made through the bridge, on
// speech generated at test time and transcribed by the fake Groq service, followed by the page
// from the first event to "Completed"; and the retired Gemini model mapped when the options load.

#include <sqlite3.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "file_manager_stand_in.h"
#include "support/fake_servers.h"

namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing::desktop;

// Runs task groups through the real back end against a fake Groq service and checks them from two
// sides: the list the back end returns and the rows and detail the page draws. Where a test must
// see a running state, it holds the service's answer before starting the work and releases it once
// the page has shown that state. Creating a group only queues it; a scheduler call or a page load
// sets it going. The application is started once for the suite, so groups, theme and stored data
// can carry over from test to test.
constexpr const char* kGroqKey = "gsk_desktop_task_center_key";
// The transcription and burn-in screens stay mounted (hidden) with rows of their own.
constexpr const char* kCenter = "[data-screen=\"task-center\"]";
constexpr const char* kWhisperPath = "/openai/v1/audio/transcriptions";

// The helpers read either the page or the back end and give an empty string when there is nothing
// to read. That lets a poll go on until a row exists instead of failing on the first look.
class TaskCenterDesktop : public GroqDesktopFixture {
  protected:
    // A delay long enough for the page to see the group while it runs.
    static void SetUpTestSuite() { start_with_groq(kGroqKey, 3s); }
    static void TearDownTestSuite() { stop_with_groq(); }

    // Reads the first row of the task center, whichever group it belongs to. Use status_of() when
    // other groups may be listed.
    static std::string row_status() {
        auto v = script(
            "const s = document.querySelector('[data-screen=\"task-center\"] "
            "[data-testid=\"task-row\"] [data-testid=\"task-status\"]'); return s ? "
            "s.textContent : null;");
        return v.is_string() ? v.get<std::string>() : std::string();
    }

    // A missing badge and a blank one both come back as an empty string, so comparing with ""
    // covers either case.
    static std::string badge() {
        auto v = script(
            "const b = document.querySelector('[data-testid=\"task-badge\"]'); return b ? "
            "b.textContent : '';");
        return v.is_string() ? v.get<std::string>() : std::string();
    }

    // The result is an element id to be put into "/element/<id>/click". Callers check for an empty
    // one first, as it would make a broken path.
    static std::string element(const std::string& css) { return find("css selector", css); }

    // A plain transcribe group of speech generated at test time, made without asking for a pass.
    static std::string make_group(const std::string& name) {
        // The name ends up in a file name and inside a single-quoted shell command: "queued" gives
        // queued.wav under the data home. Keep quotes and slashes out of it.
        const fs::path speech = fs::path(data_home()) / (name + ".wav");
        if (system(
                ("espeak-ng -w '" + speech.string() + "' 'Queued words for Tarnwick.'").c_str()) !=
            0)
            return {};
        // The JSON library turns a brace list made only of string-first pairs into an object. The
        // explicit json::array calls keep the single subtask and the single output format as
        // arrays.
        json req = {
            {"source_file", speech.string()},
            {"source_type", "media"},
            {"subtasks", json::array({{{"task_type", "transcribe"},
                                       {"input", {{"type", "media"}, {"path", speech.string()}}},
                                       {"options",
                                        {{"type", "transcribe"},
                                         {"model", "groq:whisper-large-v3-turbo"},
                                         {"language", ""},
                                         {"output_formats", json::array({"srt"})}}}}})}};
        auto created = invoke("create_ai_task_group", {{"req", req}});
        // A refused request gives an empty id, just as failed speech generation does, so callers
        // assert on the id before using it.
        if (created["value"]["success"] != true)
            return {};
        return created["value"]["data"]["group"]["id"].get<std::string>();
    }

    // The group's status as the back end lists it.
    static std::string group_status(const std::string& id) {
        // The list is fetched anew on each call, which makes this fit for polling. An unknown id
        // gives an empty string, which equals no status a test waits for.
        auto listed = invoke("list_ai_task_groups");
        for (const auto& g : listed["value"]["data"])
            if (g["group"]["id"] == id)
                return g["group"]["status"].get<std::string>();
        return {};
    }

    // The row status text of group `id` in the task center.
    static std::string status_of(const std::string& id) {
        // The id travels as a script argument and is set into the selector by the page's template
        // literal, so the C++ side needs no quoting of it.
        auto v = script(
            "const s = document.querySelector(`[data-screen=\"task-center\"] "
            "[data-group-id=\"${arguments[0]}\"] [data-testid=\"task-status\"]`); return s ? "
            "s.textContent : '';",
            json::array({id}));
        return v.is_string() ? v.get<std::string>() : std::string();
    }
};

// The old model name is planted in storage and the page reloaded so that it loads those options.
// The log entry is the evidence, polled because it may come after the reload has returned.
TEST_F(TaskCenterDesktop, MapsTheRetiredModelWhenTheOptionsLoad) {
    script(R"JS(localStorage.setItem("ai-subtitles-storage", JSON.stringify({
      state: { translateOptions: { model: "gemini-3.1-flash-lite-preview", targetLanguage: "fr-FR" } },
      version: 2 })); return true;)JS");
    ASSERT_TRUE(reload());
    EXPECT_TRUE(eventually([] {
        return log_text().find("migrated_legacy_model") != std::string::npos;
    })) << log_text();
}

TEST_F(TaskCenterDesktop, FollowsAPlainTranscribeGroupToCompletion) {
    const fs::path speech = fs::path(data_home()) / "speech.wav";
    ASSERT_EQ(
        system(("espeak-ng -w '" + speech.string() + "' 'Hello world, this is Tarnwick.'").c_str()),
        0);
    ASSERT_EQ(invoke("save_api_key", {{"provider", "groq"}, {"key", kGroqKey}})["value"]["success"],
              true);
    // The task center is opened before the group exists and is not reloaded afterwards, so the row
    // has to reach a page that is already showing.
    script("document.querySelector('[data-module=\"task-center\"]').click(); return true;");

    // No screen makes this type; the page follows every group all the same.
    json req = {
        {"source_file", speech.string()},
        {"source_type", "media"},
        {"subtasks", json::array({{{"task_type", "transcribe"},
                                   {"input", {{"type", "media"}, {"path", speech.string()}}},
                                   {"options",
                                    {{"type", "transcribe"},
                                     {"model", "groq:whisper-large-v3-turbo"},
                                     {"language", ""},
                                     {"output_formats", json::array({"srt"})}}}}})}};
    // Groq holds the request until the page has shown the group running.
    groq_->hold("POST", kWhisperPath);
    // The hold is in place before the group is created, so no request can slip through before the
    // page has been watched.
    auto created = invoke("create_ai_task_group", {{"req", req}});
    ASSERT_EQ(created["value"]["success"], true) << created;
    const auto group_id = created["value"]["data"]["group"]["id"].get<std::string>();
    ASSERT_EQ(invoke("start_ai_scheduler")["ok"], true);

    EXPECT_TRUE(eventually([&] {
        return script(
                   "return !!document.querySelector('[data-screen=\"task-center\"] "
                   "[data-group-id=\"' + arguments[0] + '\"]');",
                   json::array({group_id})) == json(true);
    }));
    // The source is a full path, but the row must show the file name alone.
    EXPECT_EQ(script("return document.querySelector('[data-screen=\"task-center\"] "
                     "[data-testid=\"task-name\"]').textContent;"),
              "speech.wav");
    // While Groq holds the request the row shows the live phase and the badge counts the group.
    std::set<std::string> seen;
    // Both sets keep every value met while polling, so a state that was shown briefly still counts
    // after the row has moved on.
    std::set<std::string> badges;
    const auto look = [&] {
        const auto status = row_status();
        seen.insert(status);
        badges.insert(badge());
        return status;
    };
    // The result is left unchecked on purpose: even if the phase never shows, Groq must be
    // released so that the run can end. The sets are checked further down. Searching with rfind
    // from position 0 is a prefix test, so text after "Transcribing" is allowed.
    eventually([&] { return look().rfind("Transcribing", 0) == 0 && badges.count("1"); });
    groq_->release();
    EXPECT_TRUE(eventually([&] { return look().find("Completed") != std::string::npos; }))
        << row_status();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) {
        return s.rfind("Transcribing", 0) == 0;
    })) << testing::PrintToString(seen);
    EXPECT_TRUE(badges.count("1")) << testing::PrintToString(badges);
    // regex_match needs the whole text to fit: a date, a time without seconds and the bare word.
    // "Completed with warnings" would fail here.
    EXPECT_TRUE(
        std::regex_match(row_status(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2} Completed)")))
        << row_status();
    EXPECT_EQ(badge(), "");
    // One subtask must mean one upload; a second request would show that the held one had been
    // sent again.
    EXPECT_EQ(groq_->requests_to("POST", "/openai/v1/audio/transcriptions").size(), 1u);

    // "Reveal in Folder" from the row's hover actions reaches the file manager with the SRT.
    auto listed = invoke("list_ai_task_groups");
    // The path is taken by position, first group and first subtask, so this group must head the
    // back end's list. A test placed earlier that leaves a group behind could change that.
    const auto srt = listed["value"]["data"][0]["subtasks"][0]["output"]["srt_path"];
    ASSERT_TRUE(srt.is_string()) << listed;
    ASSERT_TRUE(eventually([] { return file_manager_->ready(); })) << file_manager_->problem();
    const auto row = element(fmt::format("{} [data-testid=\"task-row\"]", kCenter));
    ASSERT_FALSE(row.empty());
    hover(row);
    std::string reveal;
    // The poll also stores the element id, so the button that ended the wait is the one clicked.
    EXPECT_TRUE(eventually([&] {
        reveal = element(fmt::format(
            "{} [data-testid=\"task-row\"] button[aria-label=\"Reveal in Folder\"]", kCenter));
        return !reveal.empty();
    }));
    // A WebDriver click needs the button to be visible and uncovered, which click() called from a
    // script does not. This is why the row is hovered first.
    command("POST", "/element/" + reveal + "/click");
    EXPECT_TRUE(eventually([] { return !file_manager_->shown().empty(); }));
    // Comparing the whole list also proves that the file manager was asked once and for nothing
    // else.
    EXPECT_EQ(file_manager_->shown(), std::vector<std::string>{"file://" + srt.get<std::string>()});
    // A click on the row itself opens the detail, so this shows that the button's click did not
    // count as one on the row.
    EXPECT_EQ(script("return !!document.querySelector('[data-testid=\"task-detail\"]');"),
              json(false));
}

TEST_F(TaskCenterDesktop, QueuedWorkStartsWhenThePageLoadsAgain) {
    ASSERT_EQ(invoke("save_api_key", {{"provider", "groq"}, {"key", kGroqKey}})["value"]["success"],
              true);
    const auto id = make_group("queued");
    ASSERT_FALSE(id.empty());
    // Nothing asks for a pass: the group waits.
    std::this_thread::sleep_for(tarnwick::testing::scaled(1500ms));
    EXPECT_EQ(group_status(id), "queued");
    // As after a restart: the page loads, reads the list and the queue moves.
    ASSERT_TRUE(reload());
    script("document.querySelector('[data-module=\"task-center\"]').click(); return true;");
    // The test never calls the scheduler, so completion here comes from the page load. The back
    // end is asked first and the row second, which tells a stuck queue from a page that missed the
    // news.
    EXPECT_TRUE(eventually([&] { return group_status(id) == "completed"; })) << group_status(id);
    EXPECT_TRUE(eventually([&] { return status_of(id).find("Completed") != std::string::npos; }))
        << status_of(id);
    for (const auto* theme : {"light", "dark"}) {
        ASSERT_TRUE(use_theme(theme));
        script("document.querySelector('[data-module=\"task-center\"]').click(); return true;");
        ASSERT_TRUE(eventually([&] { return !status_of(id).empty(); }));
        // There is no state to poll for before the picture is taken, so a short fixed pause lets
        // the window finish drawing.
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(save_screenshot(fmt::format("task_center_{}.png", theme)));
    }
    // The application outlives this test, so the light theme is put back for the ones that follow.
    ASSERT_TRUE(use_theme("light"));
}

// The subtask is cancelled while its request hangs at the service, then retried from the detail
// once the service answers again. The order matters: hold, start, see it run, cancel, see it
// canceled, release, retry.
TEST_F(TaskCenterDesktop, CancelShowsCanceledAndRetryRunsTheSubtaskAgain) {
    script("document.querySelector('[data-module=\"task-center\"]').click(); return true;");
    // Groq holds the request until the cancel has shown.
    groq_->hold("POST", kWhisperPath);
    const auto id = make_group("cancelled");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(invoke("start_ai_scheduler")["ok"], true);
    // Waiting for the running phase makes sure that work in progress is cancelled, not a group
    // still in the queue.
    ASSERT_TRUE(eventually([&] { return status_of(id).rfind("Transcribing", 0) == 0; }))
        << status_of(id);

    // Rows of earlier tests may still be listed, so every lookup below is tied to this group's id.
    const std::string row_css = fmt::format("{} [data-group-id=\"{}\"]", kCenter, id);
    const auto row = element(row_css);
    ASSERT_FALSE(row.empty());
    // The new row may have appeared under a pointer that has not moved since: move it off first.
    hover(element("[data-module=\"settings\"]"));
    hover(row);
    std::string cancel;
    ASSERT_TRUE(eventually([&] {
        cancel = element(row_css + " button[aria-label=\"Cancel Task\"]");
        return !cancel.empty();
    }));
    command("POST", "/element/" + cancel + "/click");
    // The pointer stays on the row, and the row says what happened.
    EXPECT_TRUE(eventually([&] {
        // textContent also returns hidden text, so the computed visibility has to be checked
        // separately. Only the end of the text is compared, which leaves room for a time in front
        // of it.
        return script(
                   "const s = document.querySelector(arguments[0] + ' "
                   "[data-testid=\"task-status\"]');"
                   "return !!s && getComputedStyle(s).visibility !== 'hidden' && "
                   "s.textContent.endsWith('Canceled');",
                   json::array({row_css})) == json(true);
    })) << status_of(id);
    // Releasing only now means that a late answer meets a subtask already cancelled. The retry
    // below also needs the service to respond again.
    groq_->release();

    // The row is looked up again because an earlier element id goes stale if the page has replaced
    // the node.
    command("POST", "/element/" + element(row_css) + "/click");
    const std::string card = "[data-testid=\"task-detail\"] [data-testid=\"subtask-card\"]";
    ASSERT_TRUE(eventually([&] { return !element(card).empty(); }));
    // A progress event sent before the cancel and heard after it moves nothing.
    std::this_thread::sleep_for(tarnwick::testing::scaled(1s));
    // A spinner still turning would mean that the detail takes the cancelled subtask for a running
    // one.
    EXPECT_EQ(script("return document.querySelectorAll('[data-testid=\"task-detail\"] "
                     ".animate-spin').length;"),
              json(0));
    EXPECT_TRUE(save_screenshot("task_detail_light.png"));
    const auto retry = element(card + " button[aria-label=\"Retry\"]");
    ASSERT_FALSE(retry.empty());
    command("POST", "/element/" + retry + "/click");
    // The test does not call the scheduler again, so Retry itself has to get the work moving.
    EXPECT_TRUE(eventually([&] { return group_status(id) == "completed"; })) << group_status(id);
    EXPECT_TRUE(eventually([&] {
        return script(
                   "const s = document.querySelector('[data-testid=\"task-detail\"] "
                   "[data-testid=\"subtask-status\"]'); return s ? s.textContent : '';") ==
               json("Completed");
    }));

    ASSERT_TRUE(use_theme("dark"));
    script("document.querySelector('[data-module=\"task-center\"]').click(); return true;");
    ASSERT_TRUE(eventually([&] { return !element(row_css).empty(); }));
    // The detail is opened afresh for the dark picture, and each step waits for the one before it
    // to show.
    command("POST", "/element/" + element(row_css) + "/click");
    ASSERT_TRUE(eventually([&] { return !element(card).empty(); }));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(save_screenshot("task_detail_dark.png"));
    ASSERT_TRUE(use_theme("light"));
}

// Rows as a finished run leaves them (a fallback, a failure, a skip, an interruption), read by a
// page that loads again as after a restart: the detail says what went wrong in the real window,
// one Escape closes it, and Ctrl+, does nothing behind it.
TEST_F(TaskCenterDesktop, TheDetailSaysWhatWentWrongAfterAReload) {
    const std::string db = data_home() + "/org.tarnwick.app/tarnwick.db";
    sqlite3* handle = nullptr;
    // SQLite creates a database that does not exist, so a wrong path would pass here and show up
    // only as a missing table at the inserts.
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK) << db;
    // The running application uses the same database. With this timeout a lock is waited on for up
    // to five seconds instead of failing the insert at once.
    sqlite3_busy_timeout(handle, 5000);
    // The four subtasks form a chain through depends_on: why-b waits for why-x, which waits for
    // why-t, and why-d hangs on why-t as well. Only why-t completed, and with a warning, so the
    // group is "partial".
    const char* rows = R"SQL(
      INSERT INTO ai_task_groups (id, source_file, source_type, status, created_at, updated_at)
        VALUES ('why', '/m/demo clip.mp4', 'media', 'partial', 4000000000, 4000000000);
      INSERT INTO ai_subtasks (id, group_id, task_type, status, depends_on, output, error, created_at)
        VALUES
        ('why-t', 'why', 'transcribe_with_refine', 'completed', NULL,
         '{"type":"transcription","verbose_json_path":"/o/demo clip(1).verbose.json","srt_path":"/o/demo clip(1).srt","warning":"Refinement failed (Gemini is temporarily unavailable); first-pass subtitles saved"}',
         NULL, 1),
        ('why-x', 'why', 'translate', 'failed', 'why-t', NULL,
         '{"code":"UNKNOWN_ERROR","message":"the file is not UTF-8 text; save it as UTF-8","user_message":"Processing failed: the file is not UTF-8 text; save it as UTF-8","is_recoverable":false}',
         2),
        ('why-b', 'why', 'burn_in', 'skipped', 'why-x', NULL, NULL, 3),
        ('why-d', 'why', 'transcript', 'cancelled', 'why-t', NULL,
         '{"code":"INTERRUPTED","message":"Task was interrupted when the app closed previously","is_recoverable":true}',
         4);
    )SQL";
    char* problem = nullptr;
    const int written = sqlite3_exec(handle, rows, nullptr, nullptr, &problem);
    // The message is copied before it is freed, and a null one becomes an empty string because
    // std::string must not be built from null. The assertion comes last so that a failed insert
    // still closes the database.
    const std::string why = problem != nullptr ? problem : "";
    sqlite3_free(problem);
    sqlite3_close(handle);
    ASSERT_EQ(written, SQLITE_OK) << why;

    // The rows went straight into the database and past the back end, so no event announces them;
    // the page has to read the list again.
    ASSERT_TRUE(reload());
    script("document.querySelector('[data-module=\"task-center\"]').click(); return true;");
    const std::string row_css = fmt::format("{} [data-group-id=\"why\"]", kCenter);
    ASSERT_TRUE(eventually([&] { return !element(row_css).empty(); }));
    command("POST", "/element/" + element(row_css) + "/click");
    const std::string detail = "[data-testid=\"task-detail\"]";
    ASSERT_TRUE(eventually([&] { return !element(detail).empty(); }));
    // The stored status is plain "completed"; the warning inside the output is what changes the
    // wording.
    EXPECT_EQ(card_text("why-t", "subtask-status"), "Completed with warnings");
    EXPECT_EQ(card_text("why-t", "subtask-warning"),
              "Refinement failed (Gemini is temporarily unavailable); first-pass subtitles saved");
    EXPECT_EQ(card_text("why-t", "subtask-output-name"), "demo clip(1).srt");
    // The refining phase shows as failed although the subtask completed, since the first pass was
    // saved. A missing card or phase gives null, which fails the comparison instead of raising a
    // script error.
    EXPECT_EQ(script("return document.querySelector('[data-subtask-id=\"why-t\"] "
                     "[data-phase=\"refining\"]')?.dataset.status ?? null;"),
              json("failed"));
    // This is the stored "message", without the "Processing failed:" prefix that "user_message"
    // carries.
    EXPECT_EQ(card_text("why-x", "subtask-error-detail"),
              "the file is not UTF-8 text; save it as UTF-8");
    // The reason is found through depends_on: why-b points to why-x, a translate subtask that
    // failed.
    EXPECT_EQ(card_text("why-b", "subtask-skip-reason"), "Waits for Translate, which failed");
    // The text differs from the stored message, so the page words an interruption itself.
    EXPECT_EQ(card_text("why-d", "subtask-error"), "Interrupted when Tarnwick closed");
    EXPECT_TRUE(save_screenshot("task_detail_what_went_wrong.png"));

    // Real key presses: Ctrl+, behind the dialog does nothing; one Escape closes it.
    const auto press = [&](json keys) {
        json actions = json::array();
        for (const auto& k : keys)
            actions.push_back({{"type", "keyDown"}, {"value", k}});
        // Keys are let go in reverse order. For Ctrl and comma that gives Ctrl down, comma down,
        // comma up, Ctrl up, so Ctrl is still held while the comma is pressed.
        for (auto k = keys.rbegin(); k != keys.rend(); ++k)
            actions.push_back({{"type", "keyUp"}, {"value", *k}});
        command(
            "POST", "/actions",
            {{"actions", json::array({{{"type", "key"}, {"id", "keys"}, {"actions", actions}}})}});
    };
    press(json::array({"\uE009", ","}));
    // Nothing should happen, so there is no change to poll for; the pause gives a wrong reaction
    // time to appear.
    std::this_thread::sleep_for(tarnwick::testing::scaled(300ms));
    EXPECT_FALSE(element(detail).empty());
    // The same keys open Settings when no dialog is up, so the task center must still be the
    // module on display.
    EXPECT_EQ(script("return "
                     "getComputedStyle(document.querySelector('[data-module-wrapper=\"task-"
                     "center\"]')).display;"),
              json("contents"));
    // Escape is sent a single time, so a detail that needed a second press would stay open and
    // fail the poll.
    press(json::array({"\uE00C"}));
    EXPECT_TRUE(eventually([&] { return element(detail).empty(); }));
}

}  // namespace TARNWICK_UNITY_ID
