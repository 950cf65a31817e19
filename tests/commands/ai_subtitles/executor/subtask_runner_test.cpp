// The subtask runner with stand-in arms over a real task database: how each way a run can end
// is recorded, announced and followed by a scheduler check; and the real transcribe and refine
// arms up to the point where the engine would start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/ai_subtitles/executor/arm_output_files.h"
#include "commands/ai_subtitles/executor/subtask_arms.h"
#include "commands/ai_subtitles/executor/subtask_runner.h"
#include "commands/ai_subtitles/scheduler/end_retry.h"
#include "commands/ai_subtitles/scheduler/group_cancel.h"
#include "commands/ai_subtitles/scheduler/orphan_recovery.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/scheduler/subtask_launcher.h"
#include "commands/ai_subtitles/scheduler/subtask_retry.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/cooldown_waits.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/progress_reporter.h"
#include "commands/ai_subtitles/store/store_faults.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_burn/output_path.h"
#include "engine/output_files.h"
#include "platform/background_tasks.h"
#include "platform/output_ledger.h"
#include "platform/run_temp_dir.h"
#include "support/gemini_refusals.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
using ai::ArmError;
using ai::ArmOutcome;
using ai::DirectFailure;
using ai::SubtaskArmTable;
using engine::ProgressReporter;
using engine::TranscriptionOutput;
using utils::Json;

constexpr const char* kGroup = "group-0001";
constexpr const char* kId = "abcdef12-3456-7890-abcd-ef1234567890";
// Holds the first eight characters of kId, the form in which the runner's log lines name a
// subtask, so the two constants must change together.
constexpr const char* kTag = "[Sub:Task abcdef12]";

// Puts the same arm in all six slots, so a test need not know which slot the runner picks for the
// type of its subtask.
SubtaskArmTable every_arm(SubtaskArmTable::Arm arm) {
    return SubtaskArmTable{arm, arm, arm, arm, arm, arm};
}

// A result's other files and warning, beside the SRT that `succeeding` sets.
TranscriptionOutput extras(std::optional<std::string> vtt, std::optional<std::string> txt = {},
                           std::optional<std::string> warning = {}) {
    // srt_path is left unset on purpose: `succeeding` fills it in over whatever it is given.
    TranscriptionOutput out;
    if (vtt)
        out.vtt_path = *vtt;
    if (txt)
        out.txt_path = *txt;
    out.warning = std::move(warning);
    return out;
}

// Makes an arm that finishes at once with this primary path. It captures copies, so the arm can be
// kept in a table or a case list after the arguments are gone.
SubtaskArmTable::Arm succeeding(std::string srt_path, TranscriptionOutput extra = {}) {
    return
        [srt_path, extra](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
            TranscriptionOutput out = extra;
            out.srt_path = srt_path;
            // Names a file away from the SRT, so a runner that stored the arm's own value would
            // show up in the comparisons of stored output.
            out.verbose_json_path = "/elsewhere/x.verbose.json";
            return out;
        };
}

// Makes an arm that ends with this error, kind and service detail included; the runner tells a
// cancel from a failure by the kind and the row, so callers choose the kind with care.
SubtaskArmTable::Arm failing(Error error) {
    return [error](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
        return ArmError{error};
    };
}

class SubtaskRunnerTest : public TaskDbTest {
  protected:
    SubtaskRunnerTest() {
        // Follow-up passes may claim dependants; without a runner they go back to pending.
        previous_runner_ = ai::set_subtask_runner(nullptr);
        // Failures recorded by an earlier test could leave the cooldown open, and a run that calls
        // Gemini would then go back to pending without reaching its arm.
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        ai::cooldown_waits().reset();
        insert_group(kGroup);
    }
    ~SubtaskRunnerTest() override {
        // Follow-up passes run in the background, so they must be over before the runner and the
        // shared state are changed under them.
        platform::background_tasks().wait_idle();
        ai::set_subtask_runner(previous_runner_);
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        ai::cooldown_waits().reset();
    }

    // Inserts the row as a pass leaves it once claimed: processing, with a start time. The id is
    // fixed, so a test that loops over cases deletes the old row first. The start time of 100 lets
    // the cooldown tests see that a return to pending keeps it.
    void insert_claimed(std::string_view type = "transcribe",
                        std::optional<std::string> input = std::nullopt,
                        std::optional<std::string> options = std::nullopt) {
        insert_subtask({.id = kId,
                        .group_id = kGroup,
                        .task_type = std::string(type),
                        .status = "processing",
                        .input = std::move(input),
                        .started_at = 100});
        if (options) {
            // Written with a second statement, so a row without options keeps the column as the
            // insert left it.
            auto done =
                pool().execute("UPDATE ai_subtasks SET options = ? WHERE id = ?", *options, kId);
            ASSERT_TRUE(done.has_value());
        }
    }

    ai::SubTask read(std::string_view id = kId) {
        ai::AiSubtitlesManager manager(pool(), nullptr);
        auto s = manager.get_subtask(id);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
        // A failed read is reported by the check above and yields an empty record, so the test
        // goes on to its other checks instead of throwing.
        return s.value_or(ai::SubTask{});
    }

    // Runs the subtask as it stands in the database, then waits until the background tasks are
    // idle. The follow-up check is therefore over before a test looks at the rows, the events or
    // the log. Tests that change the row between reading it and running it call execute_subtask
    // themselves.
    void run(const SubtaskArmTable& arms) {
        ai::execute_subtask(&sink_, read(), arms);
        platform::background_tasks().wait_idle();
    }

    std::string status(std::string_view id = kId) {
        // A missing row or a null status reads as "?", which matches none of the expected
        // statuses.
        return column<std::string>("ai_subtasks", "status", std::string(id)).value_or("?");
    }

    // The runner's own events (a follow-up pass adds group events of its own).
    std::vector<std::string> lifecycle_names() {
        // Keeps the order in which the events were sent, so a test can compare the whole sequence;
        // progress events are among them because they share the prefix.
        std::vector<std::string> out;
        for (const std::string& n : sink_.names())
            if (n.starts_with("ai-subtask:") || n == "ai-subtitles:subtask-completed" ||
                n == "ai-subtitles:subtask-failed" || n == "ai-subtitles:subtask-updated")
                out.push_back(n);
        return out;
    }

    RecordingSink sink_;
    // Captures from the debug level up, so a test can also look for lines below the warnings.
    LogCapture logs_{"debug"};
    ai::SubtaskRunner previous_runner_;
};

TEST_F(SubtaskRunnerTest, CompletionStoresTheOutputReArmsSkippedDependantsAndAnnounces) {
    insert_claimed();
    // Three more rows show how far re-arming goes. The skipped direct dependant becomes pending
    // and the failed one stays failed. The grandchild stays skipped, because the row it depends on
    // is then merely pending, not completed.
    insert_subtask({.id = "dep-skipped",
                    .group_id = kGroup,
                    .status = "skipped",
                    .depends_on = kId,
                    .created_at = 101});
    insert_subtask({.id = "dep-failed",
                    .group_id = kGroup,
                    .status = "failed",
                    .depends_on = kId,
                    .created_at = 102});
    insert_subtask({.id = "grandchild",
                    .group_id = kGroup,
                    .status = "skipped",
                    .depends_on = "dep-skipped",
                    .created_at = 103});

    run(every_arm(succeeding("/m/a.origin.srt", extras("/m/a.origin.vtt"))));

    EXPECT_EQ(status(), "completed");
    // The verbose JSON is the one derived from the SRT, whatever the arm named.
    EXPECT_EQ(column<std::string>("ai_subtasks", "output", kId),
              R"({"type":"transcription","verbose_json_path":"/m/a.origin.verbose.json",)"
              R"("srt_path":"/m/a.origin.srt","vtt_path":"/m/a.origin.vtt"})");
    // Checked for presence alone, since the time is that of the run.
    EXPECT_TRUE(column<std::int64_t>("ai_subtasks", "completed_at", kId).has_value());
    EXPECT_EQ(status("dep-skipped"), "pending");
    EXPECT_EQ(status("dep-failed"), "failed");
    EXPECT_EQ(status("grandchild"), "skipped");
    // The run takes its own entry out of the active set at the end; one left behind would make the
    // subtask look as if it were still running.
    EXPECT_FALSE(ai::active_subtasks().contains(kId));

    // The order is part of the contract: the stored result is announced before the lifecycle
    // event, and the scheduler check comes last, when the row already says completed.
    EXPECT_EQ(lifecycle_names(),
              (std::vector<std::string>{"ai-subtask:started", "ai-subtitles:subtask-completed",
                                        "ai-subtask:completed", "ai-subtask:check-next"}));
    // Compared as text, so the key order counts. A plain transcription plans four phases, with
    // none for refinement, and its refinement options are null.
    EXPECT_EQ(sink_.events("ai-subtask:started")[0].payload,
              R"({"group_id":"group-0001","planned_phases":["preparing","extracting",)"
              R"("transcribing","saving"],"subtask_id":")" +
                  std::string(kId) +
                  R"(","task_type":"transcribe","transcribe_with_refine_options":null})");
    EXPECT_EQ(sink_.events("ai-subtitles:subtask-completed")[0].payload,
              R"({"output":{"type":"transcription","verbose_json_path":)"
              R"("/m/a.origin.verbose.json","srt_path":"/m/a.origin.srt",)"
              R"("vtt_path":"/m/a.origin.vtt"},"subtask_id":")" +
                  std::string(kId) + R"("})");
    // Compared as parsed JSON, so the key order does not matter here, unlike in the payload checks
    // above.
    EXPECT_EQ(sink_.events("ai-subtask:completed")[0].json(),
              Json({{"subtask_id", kId}, {"group_id", kGroup}}));
    EXPECT_EQ(sink_.events("ai-subtask:check-next")[0].json(),
              Json({{"completed_subtask_id", kId}}));
    // The group was refreshed after the completion was stored, before the lifecycle event.
    const auto names = sink_.names();
    // A name that is missing gives the length of the list. If the group event had not been sent,
    // the first comparison would still pass but the second would fail, so the pair also proves
    // that it was sent.
    const auto at = [&](std::string_view n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    EXPECT_LT(at("ai-subtitles:subtask-completed"), at("ai-subtitles:group-updated"));
    EXPECT_LT(at("ai-subtitles:group-updated"), at("ai-subtask:completed"));
    EXPECT_TRUE(logs_.any_line_contains(std::string(kTag) + " \u2713 Transcribe completed in "));
}

// What the output column holds depends on the type of the subtask: the same arm result, with its
// path in srt_path, is stored as a transcription, translation, transcript or burn-in record. The
// whole text is compared, so an added or reordered key fails the case.
TEST_F(SubtaskRunnerTest, StoredOutputByTypeAndPath) {
    struct Case {
        std::string type;
        std::optional<std::string> input;
        // The path that the arm returns in srt_path, whatever kind of file it is: an SRT, a
        // Markdown file or a video.
        std::string primary;
        std::string output;
    };
    const std::vector<Case> cases = {
        // A translation and a transcript store records of their own type, naming no verbose
        // JSON they never wrote.
        {"translate", std::nullopt, "/m/a.fr.srt",
         R"({"type":"translation","translated_srt_path":"/m/a.fr.srt","target_language":""})"},
        {"transcript", std::nullopt, "/m/a.md",
         R"({"type":"transcript","markdown_path":"/m/a.md"})"},
        // Only a trailing ".srt" names the verbose JSON.
        {"transcribe", std::nullopt, "/m/x.srt.d/a.srt",
         R"({"type":"transcription","verbose_json_path":"/m/x.srt.d/a.verbose.json",)"
         R"("srt_path":"/m/x.srt.d/a.srt"})"},
        {"burn_in",
         R"({"type":"subtitle_burn","video_path":"/v/a.mp4","subtitle_path":"/s/a.srt"})",
         "/v/a.burned.mp4",
         R"({"type":"subtitle_burn","output_video_path":"/v/a.burned.mp4",)"
         R"("video_path":"/v/a.mp4","subtitle_path":"/s/a.srt"})"},
        // Inputs that can no longer be resolved leave the two paths empty.
        {"burn_in", R"({"type":"media","path":"/v/a.mp4"})", "/v/a.burned.mp4",
         R"({"type":"subtitle_burn","output_video_path":"/v/a.burned.mp4",)"
         R"("video_path":"","subtitle_path":""})"},
    };
    for (const Case& c : cases) {
        // The cases share one id, so the row of the case before has to go first.
        exec("DELETE FROM ai_subtasks");
        insert_claimed(c.type, c.input);
        run(every_arm(succeeding(c.primary)));
        EXPECT_EQ(status(), "completed") << c.type;
        EXPECT_EQ(column<std::string>("ai_subtasks", "output", kId), c.output) << c.primary;
    }
}

// A transcription whose refinement fell back keeps its chunk answers for refining again; a
// translation or burn-in made from such a first pass says so in its own warning.
TEST_F(SubtaskRunnerTest, AFallbackKeepsItsAnswersAndWhatIsMadeFromItSaysSo) {
    // This folder lies outside the database, so clearing the rows between cases leaves it alone;
    // the test creates it for each case and removes it at the end.
    const auto kept = ai::kept_chunks_folder_of(kId);
    ASSERT_TRUE(kept.has_value());
    // Three dependency outputs to build on: a transcription that fell back, one with no warning,
    // and a translation already marked as made from a first pass. The third lets the burn-in case
    // show that the mark travels over more than one step.
    const std::string fell_back =
        R"({"type":"transcription","verbose_json_path":"/m/a.verbose.json","srt_path":"/m/a.srt",)"
        R"("warning":"w","warning_codes":[{"code":"REFINEMENT_FAILED","params":{"reason":"unavailable"}}]})";
    const std::string clean =
        R"({"type":"transcription","verbose_json_path":"/m/a.verbose.json","srt_path":"/m/a.srt"})";
    const std::string made_from =
        R"({"type":"translation","translated_srt_path":"/m/a.fr.srt","target_language":"",)"
        R"("warning":"w","warning_codes":[{"code":"MADE_FROM_FIRST_PASS","params":{}}]})";
    struct Case {
        std::string name;
        std::string type;
        std::optional<std::string> dependency_output;  // completed dependency "dep"
        std::optional<std::string> warning_code;       // of the run's own result
        std::vector<std::string> stored_codes;
        // Whether the folder of chunk answers must still exist after the run.
        bool answers_kept;
    };
    // REFINEMENT_FAILED and REFINEMENT_FAILED_PARTLY leave something to refine again, so the
    // answers stay. FIRST_PASS_WORDS_KEPT is stored as a warning too, but the folder goes, as it
    // does after a clean run. A dependant of a fallback gets MADE_FROM_FIRST_PASS although its own
    // arm returned no warning.
    const std::vector<Case> cases = {
        {"a fallback",
         "transcribe_with_refine",
         std::nullopt,
         "REFINEMENT_FAILED",
         {"REFINEMENT_FAILED"},
         true},
        {"a partial fallback",
         "transcribe_with_refine",
         std::nullopt,
         "REFINEMENT_FAILED_PARTLY",
         {"REFINEMENT_FAILED_PARTLY"},
         true},
        {"words kept only",
         "transcribe_with_refine",
         std::nullopt,
         "FIRST_PASS_WORDS_KEPT",
         {"FIRST_PASS_WORDS_KEPT"},
         false},
        {"a clean refinement", "transcribe_with_refine", std::nullopt, std::nullopt, {}, false},
        {"a translation of a fallback",
         "translate",
         fell_back,
         std::nullopt,
         {"MADE_FROM_FIRST_PASS"},
         false},
        {"a burn-in of such a translation",
         "burn_in",
         made_from,
         std::nullopt,
         {"MADE_FROM_FIRST_PASS"},
         false},
        {"a translation of a clean result", "translate", clean, std::nullopt, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM ai_subtasks");
        // Created again for each case, because a run that does not need the answers removes the
        // folder, and the next case must start with one to keep or lose.
        std::filesystem::create_directories(*kept);
        insert_claimed(c.type);
        if (c.dependency_output) {
            insert_subtask({.id = "dep",
                            .group_id = kGroup,
                            .task_type = "transcribe_with_refine",
                            .status = "completed",
                            .output = c.dependency_output});
            // insert_claimed takes no dependency, so the link is written afterwards, before the
            // run reads the row.
            exec(std::string("UPDATE ai_subtasks SET depends_on = 'dep' WHERE id = '") + kId + "'");
        }
        TranscriptionOutput extra;
        if (c.warning_code) {
            // Text and code are set together, as a result that fell back carries both; a clean
            // case leaves both empty.
            extra.warning = "what fell back";
            utils::Notice notice;
            notice.code = *c.warning_code;
            extra.warning_codes.push_back(notice);
        }
        run(every_arm(succeeding("/m/a.srt", extra)));
        ASSERT_EQ(status(), "completed");
        // The value is there once the row is completed, which the assertion above has made sure
        // of.
        const Json output = Json::parse(column<std::string>("ai_subtasks", "output", kId).value());
        std::vector<std::string> codes;
        // A missing key counts as an empty list, so the clean cases compare equal to no codes.
        for (const Json& n : output.value("warning_codes", Json::array()))
            codes.push_back(n["code"].get<std::string>());
        EXPECT_EQ(codes, c.stored_codes) << output.dump();
        // The readable warning and the codes must come and go together; one without the other
        // fails here.
        EXPECT_EQ(output.contains("warning"), !c.stored_codes.empty()) << output.dump();
        EXPECT_EQ(std::filesystem::exists(*kept), c.answers_kept);
    }
    std::filesystem::remove_all(*kept);
}

// "Refine again" runs from a row that still holds its fallback: a run that fails puts that
// result back, told, a run that is cancelled puts it back as it was, and its answers stay for
// the next try; any other failed run is failed.
TEST_F(SubtaskRunnerTest, ARefineAgainThatFailsPutsTheEarlierResultBackWithTheFailureTold) {
    const auto kept = ai::kept_chunks_folder_of(kId);
    ASSERT_TRUE(kept.has_value());
    const std::string earlier =
        R"({"type":"transcription","verbose_json_path":"/m/a.verbose.json","srt_path":"/m/a.srt",)"
        R"("first_pass_kept":true,"warning":"Refinement failed (unavailable).",)"
        R"("warning_codes":[{"code":"REFINEMENT_FAILED","params":{"reason":"unavailable"}}]})";
    // Sets up the state that marks a second refinement: the row is processing while its output
    // still holds the earlier result. The assertion inside ends the lambda alone. The answers
    // folder gets a file each time, so that its survival can be checked after the run.
    const auto claim_refining_again = [&](const std::string& output) {
        exec("DELETE FROM ai_subtasks");
        insert_claimed("transcribe_with_refine");
        ASSERT_TRUE(pool().execute("UPDATE ai_subtasks SET output = ? WHERE id = ?", output, kId));
        std::filesystem::create_directories(*kept);
        std::ofstream(*kept / "0.json") << "{}";
    };
    // Gemini's refusal of a wrong key, as its error reader makes it of the answer: its detail
    // names the service and the status.
    const Error refused = gemini_answer_error(
        FakeGemini::refused_key(), services::gemini::Address::model,
        "Gemini API error (400): provider_status=INVALID_ARGUMENT http_status=400 "
        "reason=API_KEY_INVALID");

    claim_refining_again(earlier);
    // An error with no service detail, so the note is built from the error's own text.
    run(every_arm(failing(Error("Failed to write output files: No space left on device"))));
    ASSERT_EQ(status(), "completed");
    // The row ends completed, so the failure is told in the warning and the error column stays
    // empty.
    EXPECT_FALSE(column<std::string>("ai_subtasks", "error", kId).has_value());
    Json output = Json::parse(column<std::string>("ai_subtasks", "output", kId).value());
    EXPECT_EQ(output["srt_path"], "/m/a.srt");
    EXPECT_EQ(output["first_pass_kept"], true);
    // The earlier warning comes first and the note about this try is added behind it, ending with
    // what happened to the result.
    EXPECT_EQ(output["warning"],
              "Refinement failed (unavailable). Refining again failed: Failed to write output "
              "files: No space left on device; the earlier result was kept.");
    ASSERT_EQ(output["warning_codes"].size(), 2u) << output.dump();
    EXPECT_EQ(output["warning_codes"][0]["code"], "REFINEMENT_FAILED");
    EXPECT_EQ(output["warning_codes"][1]["code"], "REFINE_AGAIN_FAILED");
    EXPECT_TRUE(std::filesystem::exists(*kept));
    // Taken now, while the sink holds the events of one run; the later runs in this test add to
    // the same list.
    const auto names = lifecycle_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ai-subtask:failed"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ai-subtask:completed"), 1);

    // A second failure replaces the first one's note; the service is named where it is known.
    claim_refining_again(output.dump());
    run(every_arm(failing(refused)));
    ASSERT_EQ(status(), "completed");
    output = Json::parse(column<std::string>("ai_subtasks", "output", kId).value());
    EXPECT_EQ(output["warning"],
              "Refinement failed (unavailable). Refining again failed: Gemini API error (400): "
              "provider_status=INVALID_ARGUMENT http_status=400 reason=API_KEY_INVALID - Invalid "
              "API key (Gemini); the earlier result was kept.");
    ASSERT_EQ(output["warning_codes"].size(), 2u) << output.dump();
    // The parameters come from the error's service detail: the refused key becomes UNAUTHORIZED,
    // and the provider is named because the error carries one.
    EXPECT_EQ(output["warning_codes"][1]["params"],
              Json({{"error_code", "UNAUTHORIZED"}, {"provider", "gemini"}}))
        << output.dump();

    // Cancelled while it refines: the earlier result is back as it was, with no failure told,
    // and its answers stay.
    claim_refining_again(earlier);
    run(every_arm(failing(Error("Cancelled", ErrorKind::cancelled))));
    ASSERT_EQ(status(), "completed");
    // Compared with the very text that was stored before the run, so even a reordered key would
    // show.
    EXPECT_EQ(column<std::string>("ai_subtasks", "output", kId), earlier);
    EXPECT_FALSE(column<std::string>("ai_subtasks", "error", kId).has_value());
    EXPECT_TRUE(std::filesystem::exists(*kept));

    // A plain retry's row holds no result: its failure is a failure.
    claim_refining_again(earlier);
    // Takes away the earlier result and leaves the rest of the set-up alone, so the stored output
    // is the one thing that separates this failure from the two that ended completed.
    exec(std::string("UPDATE ai_subtasks SET output = NULL WHERE id = '") + kId + "'");
    run(every_arm(failing(refused)));
    EXPECT_EQ(status(), "failed");
    std::filesystem::remove_all(*kept);
}

// A transcript lists its TXT beside its Markdown only when the file is there; a degraded
// result keeps its warning in the row, for the list after a restart too.
TEST_F(SubtaskRunnerTest, TheStoredOutputListsEveryFileAndKeepsTheWarning) {
    insert_claimed("transcript");
    // The arm names a TXT that does not exist on disk, so the stored record leaves it out.
    run(every_arm(succeeding("/m/a.transcript.md", extras({}, "/m/a.transcript.txt"))));
    EXPECT_EQ(column<std::string>("ai_subtasks", "output", kId),
              R"({"type":"transcript","markdown_path":"/m/a.transcript.md"})");
    TempFolder written;
    const std::filesystem::path txt = written.path() / "a.transcript.txt";
    // The temporary stream closes at the end of the statement, so the file is on disk when the run
    // looks for it.
    std::ofstream(txt) << "text";
    exec("DELETE FROM ai_subtasks");
    insert_claimed("transcript");
    // The same Markdown path as before, now with a TXT that exists; the one difference in the
    // stored text is the added txt_path.
    run(every_arm(succeeding("/m/a.transcript.md", extras({}, txt.string()))));
    EXPECT_EQ(column<std::string>("ai_subtasks", "output", kId),
              R"({"type":"transcript","markdown_path":"/m/a.transcript.md","txt_path":")" +
                  txt.string() + R"("})");

    exec("DELETE FROM ai_subtasks");
    insert_claimed("transcribe_with_refine");
    const std::string note =
        "Refinement failed (Gemini is unavailable); first-pass subtitles saved";
    run(every_arm(succeeding("/m/a.srt", extras({}, {}, note))));
    EXPECT_EQ(status(), "completed");
    // Goes through the manager and not the raw column, which shows that the warning is also read
    // back from the row and not just written to it.
    const ai::SubTask row = read();
    ASSERT_TRUE(row.output.has_value());
    EXPECT_EQ(row.output->warning, note);
    EXPECT_EQ(row.output->transcription()->srt_path, "/m/a.srt");
    // The sink still holds the completions of the two earlier runs, so the last one is looked at.
    EXPECT_NE(sink_.events("ai-subtitles:subtask-completed").back().payload.find(note),
              std::string::npos);
}

// After the user's cancel the row is the cancel's: a run that fails, or reports progress on
// its way out, stores nothing over it and shows no progress, and the stop is no fault in the
// log. A run that finished (its output returned, so published) is stored completed over the
// cancel: its files are the row's, not left behind in the user's folder for nobody.
TEST_F(SubtaskRunnerTest, AfterTheCancelOnlyAFinishedRunReachesTheRow) {
    struct Case {
        std::string name;
        std::optional<std::string> error;  // none: the arm completes
    };
    for (const Case& c : {Case{"completes", std::nullopt}, Case{"fails", "ffmpeg failed"},
                          Case{"stops", "Cancelled"}}) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM ai_subtasks");
        sink_.clear();
        logs_.clear();
        insert_claimed();
        // Plays the user's cancel while the arm works: first the signal to the run, then the row
        // as the cancel leaves it. It goes on to report progress and an error, as an arm on its
        // way out may do, and neither must reach the row or the window.
        auto arm = [&](core::EventSink* w, const ai::SubTask& t,
                       ProgressReporter& reporter) -> ArmOutcome {
            ai::cancel_group_subtasks(kGroup);
            exec("UPDATE ai_subtasks SET status = 'cancelled', phase = 'cancelled_by_user'");
            reporter.report_phase("saving", "Saving...", 0.9f, std::nullopt, std::nullopt,
                                  std::nullopt);
            reporter.report_error("Cancelled");
            if (c.error)
                return ArmError{Error(*c.error)};
            return succeeding("/m/a.origin.srt")(w, t, reporter);
        };
        run(every_arm(arm));
        // One flag decides all the checks below: output, completed event and status go with a
        // finished run, and their absence with a stopped one.
        const bool finished = !c.error;
        EXPECT_EQ(status(), finished ? "completed" : "cancelled");
        EXPECT_EQ(column<std::string>("ai_subtasks", "output", kId).has_value(), finished);
        EXPECT_TRUE(sink_.events("ai-subtask:progress").empty());
        EXPECT_EQ(sink_.events("ai-subtask:completed").empty(), !finished);
        // Holds in the three cases: a failure after the cancel counts as part of the cancel and is
        // not announced as a failure.
        EXPECT_TRUE(sink_.events("ai-subtask:failed").empty());
        EXPECT_FALSE(logs_.any_line_contains("ERROR")) << ::testing::PrintToString(logs_.lines());
        EXPECT_FALSE(ai::active_subtasks().contains(kId));
    }
}

// What a run published is owned or gone: a cancel that wins over the arm (it stopped on the
// cancel), or a row gone while the arm ran, removes the files the arm had made; a finished
// run's files stay with its completed row.
TEST_F(SubtaskRunnerTest, APublishedOutputIsOwnedByItsRowOrRemoved) {
    // The three ways in which a run that has made a file can end: with its completed row, stopped
    // by the cancel, or finished with no row left to own the file.
    enum class End { Finished, StoppedOnCancel, RowGone };
    for (const End end : {End::Finished, End::StoppedOnCancel, End::RowGone}) {
        SCOPED_TRACE(static_cast<int>(end));
        TempFolder out;
        const std::filesystem::path made = out.path() / "clip.srt";
        exec("DELETE FROM ai_subtasks");
        insert_claimed();
        auto arm = [&](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
            std::string error;
            // The file is created through the engine, as real outputs are. In the stopped case the
            // error carries no path, so the result cannot tell the runner what to remove; it has
            // to know from the creation itself.
            EXPECT_EQ(engine::create_exclusive(made, error), engine::CreateOutcome::Created);
            // The signal is sent in the three cases, the finished one included, so a completed
            // output has to hold out against a cancel that came too late.
            ai::cancel_group_subtasks(kGroup);
            // Here the arm still returns its output, but there is no row to store it in, so the
            // file must go.
            if (end == End::RowGone)
                exec("DELETE FROM ai_subtasks");
            if (end == End::StoppedOnCancel)
                return ArmError{Error("Cancelled", ErrorKind::cancelled)};
            TranscriptionOutput output;
            output.srt_path = made;
            return output;
        };
        run(every_arm(arm));
        EXPECT_EQ(std::filesystem::exists(made), end == End::Finished);
        // With the row gone there is no status to read.
        if (end != End::RowGone) {
            EXPECT_EQ(status(), end == End::Finished ? "completed" : "cancelled");
        }
    }
}

// "Translate the rest" writes the finished file over the translation its row keeps: a cancel
// that wins after that write, or a row gone meanwhile, leaves the user's file (earlier or
// finished, never missing). A translation that wrote a new file leaves nothing.
TEST_F(SubtaskRunnerTest, AStoppedTranslationKeepsTheFileItWroteOverAndRemovesANewOne) {
    // The finished ending is left out, since this test is about runs whose result does not reach a
    // row.
    enum class End { StoppedOnCancel, RowGone };
    struct Case {
        std::string name;
        // True when the row already keeps a translation and the arm writes over that file; false
        // when the arm makes a new one.
        bool in_place;
        End end;
    };
    const std::vector<Case> cases = {
        {"in place, cancelled", true, End::StoppedOnCancel},
        {"in place, row gone", true, End::RowGone},
        {"new file, cancelled", false, End::StoppedOnCancel},
        {"new file, row gone", false, End::RowGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder out;
        const std::filesystem::path earlier_file = out.path() / "talk.en.srt";
        const std::string earlier_text = "1\n00:00:00,000 --> 00:00:01,000\nLigne\n\n";
        const std::string finished_text = "1\n00:00:00,000 --> 00:00:01,000\nLine\n\n";
        exec("DELETE FROM ai_subtasks");
        insert_claimed("translate");
        if (c.in_place) {
            std::ofstream(earlier_file, std::ios::binary) << earlier_text;
            // The output that an unfinished translation leaves in its row. Its path is the file
            // the arm writes over, which makes the file the user's and not something this run
            // made.
            const Json unfinished = {
                {"type", "translation"},
                {"translated_srt_path", earlier_file.string()},
                {"target_language", "en"},
                {"warning", "1 of 1 lines came back untranslated, also when asked again"},
                {"warning_codes", Json::array({{{"code", "TRANSLATION_UNFINISHED"},
                                                {"params", {{"count", 1}, {"total", 1}}}}})}};
            ASSERT_TRUE(pool().execute("UPDATE ai_subtasks SET output = ? WHERE id = ?",
                                       unfinished.dump(), kId));
        }
        std::filesystem::path written;
        auto arm = [&](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
            // Written as the translate arm writes each kind of run.
            if (c.in_place) {
                // The two branches differ in how they write: this one replaces the content of an
                // existing file, the other creates files under a new name. What is removed after
                // the cancel depends on that difference.
                EXPECT_TRUE(engine::write_text_file(earlier_file, finished_text));
                written = earlier_file;
            } else {
                auto files =
                    ai::write_new_output_files(out.path(), "talk", {{".en.srt", finished_text}}, 1);
                EXPECT_TRUE(files.has_value());
                // The fallback holds one empty path, so taking the first element stays valid even
                // when the write failed and the check above has reported it.
                written = files.value_or(std::vector<std::filesystem::path>{{}})[0];
            }
            ai::cancel_group_subtasks(kGroup);
            if (c.end == End::RowGone)
                exec("DELETE FROM ai_subtasks");
            if (c.end == End::StoppedOnCancel)
                return ArmError{Error("Cancelled", ErrorKind::cancelled)};
            // Reached just when the row is gone: the arm finished, but nothing can own its output.
            TranscriptionOutput output;
            output.srt_path = written;
            return output;
        };
        run(every_arm(arm));
        // Lists the names in the folder, hidden ones included, so a leftover temporary file fails
        // the comparison as well.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(out.path()))
            names.push_back(entry.path().filename().string());
        if (c.in_place) {
            EXPECT_EQ(names, std::vector<std::string>{"talk.en.srt"});
            std::ifstream in(earlier_file, std::ios::binary);
            // The write was over before the cancel, so the finished text is there; putting the
            // earlier text back is not expected.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), finished_text);
        } else {
            EXPECT_EQ(names, std::vector<std::string>{}) << written;
        }
        if (c.end == End::StoppedOnCancel) {
            EXPECT_EQ(status(), "cancelled");
        }
    }
}

// A run replaced by a newer one of the same subtask (a retry while it still unwound) ends
// without a word to the row and leaves the newer run's entry alone.
TEST_F(SubtaskRunnerTest, ARunThatIsNoLongerCurrentWritesNothingAndKeepsTheNewerEntry) {
    // Covers a run that stops, one that fails and one that completes; an older run must be silent
    // in the three.
    for (const std::optional<std::string>& error :
         {std::optional<std::string>("Cancelled"), std::optional<std::string>("Network is down"),
          std::optional<std::string>()}) {
        SCOPED_TRACE(error.value_or("(completes)"));
        exec("DELETE FROM ai_subtasks");
        // Drops entries and signals of the case before, so the registration below starts from an
        // empty set.
        ai::active_subtasks().reset();
        sink_.clear();
        insert_claimed();
        const ai::SubTask claimed = read();
        // Registers by hand to keep the receiver, because the test must hand the old run its own
        // one after a newer registration has taken its place.
        const ai::CancelReceiver old_run =
            ai::register_active_subtask(claimed.id, claimed.group_id);
        std::optional<ai::CancelReceiver> new_run;
        auto arm = [&](core::EventSink* w, const ai::SubTask& t,
                       ProgressReporter& reporter) -> ArmOutcome {
            // A second registration of the same id while the first run is still in its arm makes
            // the newer entry the current one, as a quick retry would.
            new_run = ai::register_active_subtask(claimed.id, claimed.group_id);
            if (error)
                return ArmError{Error(*error)};
            return succeeding("/m/a.origin.srt")(w, t, reporter);
        };
        ai::run_registered_subtask(&sink_, claimed, old_run, every_arm(arm));
        platform::background_tasks().wait_idle();
        // The row is still processing, which now belongs to the newer run; a status written by the
        // old one would end work that has just begun.
        EXPECT_EQ(status(), "processing");
        EXPECT_FALSE(column<std::string>("ai_subtasks", "output", kId).has_value());
        EXPECT_FALSE(column<std::string>("ai_subtasks", "error", kId).has_value());
        // The start was announced before the replacement. Nothing follows it, not even the
        // scheduler check that other endings send.
        EXPECT_EQ(lifecycle_names(), std::vector<std::string>{"ai-subtask:started"});
        ASSERT_TRUE(new_run.has_value());
        // The old run must not remove the entry by id alone, or the newer run could no longer be
        // cancelled.
        EXPECT_TRUE(ai::active_subtasks().contains(kId));
        // No newer run really works here, so the test takes its entry out itself.
        ai::unregister_active_subtask(kId, *new_run);
    }
}

// A cancel that lands after the pass claimed the subtask and before its run started reaches
// the run through the pass's entry: the run does not start, and the row and the group keep
// the cancel's state.
TEST_F(SubtaskRunnerTest, ACancelBetweenTheClaimAndTheStartStopsTheRun) {
    insert_claimed();
    exec("UPDATE ai_task_groups SET status = 'processing'");
    // Claims the subtask as a pass does, which leaves an entry before any run has registered. The
    // cancel below finds that entry, hence the one signal in its log line.
    ASSERT_TRUE(ai::active_subtasks().claim_subtask(kId, kGroup).has_value());
    ASSERT_TRUE(ai::cancel_ai_task_group(&sink_, kGroup).has_value());
    EXPECT_TRUE(
        logs_.has_message("[Sub:Cancel] Task group group-00 cancelled | 1 subtask(s) "
                          "stopped, 1 signal(s) sent"));
    bool ran = false;
    auto arm = [&ran](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
        ran = true;
        return ArmError{Error("should not run")};
    };

    // The run joins the entry that was already signalled, so it ends at its first check and the
    // arm is not called.
    run(every_arm(arm));

    EXPECT_FALSE(ran);
    EXPECT_EQ(status(), "cancelled");
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", kGroup), "cancelled");
    EXPECT_FALSE(ai::active_subtasks().contains(kId));
    EXPECT_TRUE(logs_.has_message(std::string(kTag) + " Skipped - cancelled before start"));
    const auto names = lifecycle_names();
    // A run that was stopped before its start must not be announced as started, or the window
    // would show work that no later event ends.
    EXPECT_EQ(std::count(names.begin(), names.end(), "ai-subtask:started"), 0);
}

// Media that is no regular file, or an output folder that takes no file, fails the run
// before the arm does any paid work, under a code of its own: the input's with no Retry (a
// FIFO stays one), the folder's with one (once the folder is mended).
TEST_F(SubtaskRunnerTest, AnUnusableInputOrOutputFolderFailsTheRunAtOnceWithItsCode) {
    // Real files of each kind are made here: two pipes, a small media file, a readable subtitle
    // and one of random bytes. The good ones pair with a bad one in the burn-in cases, so just one
    // input is at fault each time.
    TempFolder media;
    const std::filesystem::path fifo = media.path() / "clip.mp4";
    // Nothing writes to this pipe, so an ordinary open for reading would block; the input has to
    // be judged by its file type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path subtitle_fifo = media.path() / "pipe.srt";
    ASSERT_EQ(::mkfifo(subtitle_fifo.c_str(), 0600), 0);
    std::ofstream(media.path() / "a.mp4") << "media";
    std::ofstream(media.path() / "a.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHi\n";
    std::ofstream(media.path() / "noise.srt", std::ios::binary)
        << std::string("\xff\xfe\x00\xd8\x81", 5);
    // A burn-in's video and subtitle meet the same checks as the other inputs.
    const auto burn = [](const std::filesystem::path& video, const std::filesystem::path& srt) {
        return Json({{"type", "subtitle_burn"},
                     {"video_path", video.string()},
                     {"subtitle_path", srt.string()}})
            .dump();
    };
    struct Case {
        std::string name;
        std::string output_dir;  // empty: beside the media
        std::string type;
        std::string input;
        std::string code;
        // Whether a retry can help: true for the folder, which may be mended, and false for the
        // inputs.
        bool recoverable;
        std::string message_start;
    };
    const std::string media_input =
        Json({{"type", "media"}, {"path", (media.path() / "a.mp4").string()}}).dump();
    const std::vector<Case> cases = {
        {"a pipe as media", "", "transcribe",
         Json({{"type", "media"}, {"path", fifo.string()}}).dump(), "INPUT_NOT_REGULAR_FILE", false,
         "clip.mp4 is not a regular file"},
        // sysfs takes no new file, not even from root.
        {"a folder that takes no file", "/sys/kernel", "transcribe", media_input,
         "OUTPUT_FOLDER_NOT_WRITABLE", true, "The output folder cannot be written: "},
        {"a pipe as a burn-in's video", "", "burn_in", burn(fifo, media.path() / "a.srt"),
         "INPUT_NOT_REGULAR_FILE", false, "clip.mp4 is not a regular file"},
        {"a pipe as a burn-in's subtitle", "", "burn_in",
         burn(media.path() / "a.mp4", subtitle_fifo), "INPUT_NOT_REGULAR_FILE", false,
         "pipe.srt is not a regular file"},
        {"random bytes as a burn-in's subtitle", "", "burn_in",
         burn(media.path() / "a.mp4", media.path() / "noise.srt"), "SUBTITLE_NOT_UTF8", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is there on Linux with sysfs mounted; elsewhere the case is passed over, as
        // the path would fail for another reason.
        if (c.output_dir == "/sys/kernel" && !std::filesystem::is_directory("/sys/kernel"))
            continue;  // no sysfs
        exec("DELETE FROM ai_subtasks");
        // Written for each case, so the output folder of one does not carry over; an empty object
        // means that the group names no folder.
        exec("UPDATE ai_task_groups SET metadata = '" +
             (c.output_dir.empty() ? std::string("{}")
                                   : R"({"output_dir":")" + c.output_dir + R"("})") +
             "'");
        insert_claimed(c.type, c.input);
        bool ran = false;
        auto arm = [&ran](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
            // Set by the arm, which must not run: the check has to come before work that costs
            // time or money.
            ran = true;
            return ArmError{Error("should not run")};
        };

        run(every_arm(arm));

        EXPECT_FALSE(ran);
        EXPECT_EQ(status(), "failed");
        const Json error =
            Json::parse(column<std::string>("ai_subtasks", "error", kId).value_or("{}"));
        EXPECT_EQ(error.value("code", ""), c.code);
        // The default is the opposite of what is expected, so a missing key fails the check
        // instead of passing by chance.
        EXPECT_EQ(error.value("is_recoverable", !c.recoverable), c.recoverable);
        // An empty start matches any message, so that case rests on its code alone.
        EXPECT_TRUE(error.value("message", "").starts_with(c.message_start)) << error.dump();
    }
}

// A completion the database refuses for a while (a full disk, another program's lock) is
// tried again with growing waits; one it still refuses is remembered, holds no lane, keeps
// the answers for a retry and is stored by the next pass once the database takes it.
TEST_F(SubtaskRunnerTest, ACompletionThatCannotBeStoredIsRetriedThenRememberedUntilItCanBe) {
    const auto kept = ai::kept_chunks_folder_of(kId);
    ASSERT_TRUE(kept.has_value());
    struct Case {
        std::string name;
        // How many final writes are refused. Two are used up by the first tries and the next one
        // goes through; a hundred outlast the tries that a run makes.
        std::size_t refusals;
        std::string status_after_run;
    };
    for (const Case& c : {Case{"refused twice, then stored", 2, "completed"},
                          Case{"refused every time", 100, "processing"}}) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM ai_subtasks");
        sink_.clear();
        logs_.clear();
        reset_final_writes();
        // Records the waits between tries in place of the fixture's own sleeper. It lives inside
        // the loop body, so the pointer set on the next line has to be replaced before the case
        // ends.
        FakeSleeper sleeper;
        ai::final_write_retry().sleeper = &sleeper;
        std::filesystem::create_directories(*kept);
        insert_claimed();
        // Must come after the claimed row is in place and before the run, so that the refusals
        // meet the run's completion.
        ai::store_faults().fail_final_writes(c.refusals, "database or disk is full");

        run(every_arm(succeeding("/m/a.origin.srt")));

        EXPECT_EQ(status(), c.status_after_run);
        const bool stored = c.status_after_run == "completed";
        // One wait follows each refusal that is tried again: two refusals cost two waits. A run
        // that is refused every time gives up after five and leaves the end in memory.
        EXPECT_EQ(sleeper.waits().size(), stored ? 2u : 5u);
        EXPECT_EQ(ai::unstored_ends().contains(kId), !stored);
        // The answers go only once the row says completed.
        EXPECT_EQ(std::filesystem::exists(*kept), !stored);
        const auto names = lifecycle_names();
        // The completion is announced once it is stored and not before; a refused write is not
        // announced as a failure either, since the work itself succeeded.
        EXPECT_EQ(std::count(names.begin(), names.end(), "ai-subtask:completed"), stored ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "ai-subtask:failed"), 0);
        // Put back before the retrier is watched below and before the local sleeper goes out of
        // scope.
        ai::final_write_retry().sleeper = &final_write_sleeper_;
        if (stored)
            continue;
        EXPECT_TRUE(logs_.has_message(std::string(kTag) +
                                      " Failed to record completion: Failed to complete subtask: "
                                      "database or disk is full; kept in memory until it can be "
                                      "stored"));
        // The row holds no lane while it waits...
        ai::AiSubtitlesManager manager(pool(), nullptr);
        // The row still says processing, yet it counts for no lane, so other subtasks can start
        // while the end waits.
        EXPECT_TRUE(manager.processing_resource_usage().value().empty());
        // ...and it is stored on its own once the database takes it, with no pass or command
        // asking, its end announced and a scheduler check sent for the queue behind it.
        EXPECT_TRUE(ai::unstored_end_retrier_running());
        // From here the writes go through; the test sends nothing else and just waits for the
        // background retrier to notice.
        ai::store_faults().reset();
        // The retrier works on its own schedule, so these checks poll. Status, memory entry, event
        // and scheduler check are waited for one by one, because they need not appear at the same
        // moment.
        ASSERT_TRUE(wait_until([&] { return status() == "completed"; }));
        EXPECT_TRUE(wait_until([&] { return !ai::unstored_ends().contains(kId); }));
        EXPECT_FALSE(std::filesystem::exists(*kept));
        EXPECT_TRUE(wait_until([&] {
            const auto now = lifecycle_names();
            return std::count(now.begin(), now.end(), "ai-subtask:completed") == 1;
        }));
        EXPECT_TRUE(wait_until([&] { return !sink_.events(ai::kCheckNextEvent).empty(); }));
        // The retrier must stop once nothing is left to store; waiting for it also keeps it from
        // reaching into what runs after this test.
        EXPECT_TRUE(wait_until([] { return !ai::unstored_end_retrier_running(); }));
    }
}

// The output ledgers this process holds now.
std::vector<std::filesystem::path> own_output_ledgers() {
    std::vector<std::filesystem::path> out;
    if (const auto dir = platform::existing_run_temp_dir()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(*dir, ec))
            if (e.path().filename().string().starts_with("outputs-"))
                out.push_back(e.path());
    }
    return out;
}

// The videos in `folder`, by name.
std::vector<std::string> burned_videos(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (!e.path().filename().string().starts_with("."))
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A burn-in has published its video, but the database refuses its completion until the run
// is over, so the completion waits in memory and is noted beside the run's ledger. When the
// host is killed, or quits, before it is stored, the next start stores it from that note:
// the row completed, the video where it was, nothing to retry; one whose video was replaced
// since is left to recovery, and the retry publishes under the name an uninterrupted run
// takes. Stored in time, the video stays and no note of it is left.
TEST_F(SubtaskRunnerTest, AVideoWhoseCompletionWaitsInMemoryIsStoredByTheNextStart) {
    TempFolder out;
    // The same folder, stem and extension serve each run, so the names of the outputs differ just
    // when the wanted one is already taken.
    const commands::subtitle_burn::OutputName name{out.path(), "clip", "mp4"};
    const std::filesystem::path first = out.path() / "clip.burned.mp4";
    // Renders under a hidden name and publishes it as the burn-in does.
    auto publishing = [&](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
        // The content is written under the hidden name first, so the visible name appears with a
        // complete file behind it.
        const std::filesystem::path finished = out.path() / ".clip.burned.mp4.render.mp4";
        std::ofstream(finished, std::ios::binary) << "video";
        auto published = commands::subtitle_burn::publish_output(finished, name, 1'700'000'000);
        // A publish that fails is passed on as a direct failure; the assertions on the row and the
        // folder after the run would then show it.
        if (!published)
            return DirectFailure{published.error()};
        TranscriptionOutput output;
        output.srt_path = *published;
        return output;
    };
    // How the process goes on after the refused completion: it is killed, it quits in order, it is
    // killed and the video is replaced, or it lives on and stores the end itself.
    enum class End { Killed, Quit, Replaced, Stored };
    for (const End end : {End::Killed, End::Quit, End::Replaced, End::Stored}) {
        SCOPED_TRACE(end == End::Killed     ? "killed before the completion is stored"
                     : end == End::Quit     ? "quit before the completion is stored"
                     : end == End::Replaced ? "killed, and the video replaced since"
                                            : "stored later");
        exec("DELETE FROM ai_subtasks");
        // The folder outlasts the cases, so the last video is removed to free its name; otherwise
        // the next publish would have to take another one. Removing a file that is not there is no
        // error.
        std::filesystem::remove(first);
        reset_final_writes();
        FakeSleeper sleeper;
        ai::final_write_retry().sleeper = &sleeper;
        insert_claimed("burn_in");
        // Far more refusals than the run and the retrier use up here, so the end stays in memory
        // until the test lifts the fault.
        ai::store_faults().fail_final_writes(1000, "database is locked");

        run(every_arm(publishing));
        ai::final_write_retry().sleeper = &final_write_sleeper_;
        // The starting point of the four endings: the video is published, the row still says
        // processing, and the end is known in memory and in the note beside the ledger.
        ASSERT_TRUE(ai::unstored_ends().contains(kId));
        ASSERT_EQ(status(), "processing");
        ASSERT_EQ(burned_videos(out.path()), std::vector<std::string>{"clip.burned.mp4"});

        if (end == End::Stored) {
            ai::store_faults().reset();
            ASSERT_TRUE(wait_until([&] { return !ai::unstored_ends().contains(kId); }));
            EXPECT_EQ(status(), "completed");
            // Once the row is completed it owns the video, so the ledger has to go; one left
            // behind would offer the file to a later sweep.
            EXPECT_TRUE(own_output_ledgers().empty());
            EXPECT_TRUE(ai::completed_subtask_owns_output(pool(), kId, first));
            EXPECT_EQ(burned_videos(out.path()), std::vector<std::string>{"clip.burned.mp4"});
            // The retrier has to be idle before the next case sets up new faults and ends.
            EXPECT_TRUE(wait_until([] { return !ai::unstored_end_retrier_running(); }));
            continue;
        }
        // A quit removes the run folder once its last try to store has failed too.
        if (end == End::Quit)
            platform::remove_run_temp_dir();
        // The process ends: its run folder stays as it is, under the name of a process that
        // is gone, and what it held in memory is lost.
        TempFolder root;
        // The copy stands under another root with the name of a process that is no longer running,
        // so the clean-up takes it for a stale folder and leaves the test's own run folder out of
        // it.
        const std::filesystem::path dead = root.path() / platform::run_temp_dir_name(2147483646, 1);
        std::filesystem::create_directory(dead);
        for (const std::filesystem::path& ledger : own_output_ledgers())
            std::filesystem::copy_file(ledger, dead / ledger.filename());
        // Memory is cleared before the database takes writes again. In the other order the retrier
        // could store the completion itself, and the next start would have nothing left to prove.
        ai::unstored_ends().reset();
        ai::store_faults().reset();
        EXPECT_TRUE(wait_until([] { return !ai::unstored_end_retrier_running(); }));

        if (end == End::Replaced) {
            // Renames a different file over the published name: the path stays the same, but the
            // file behind it is no longer the one that was noted.
            std::ofstream(out.path() / ".other", std::ios::binary) << "another video";
            std::filesystem::rename(out.path() / ".other", first);
        }

        // The next start: the noted ends, the sweep, then recovery.
        std::vector<platform::NotedOutput> noted;
        std::vector<platform::NotedEnd> ends;
        // Reads the notes out of the dead process's folder: the outputs it had made and the ends
        // it had not stored. One folder is found, the one built above.
        EXPECT_EQ(platform::remove_stale_run_temp_dirs(root.path(), &noted, &ends), 1u);
        // The order of these steps matters. The noted ends come first, so that a completed row
        // owns its video before the sweep asks who does. Recovery comes last, because it would
        // otherwise cancel the processing row that the note was about to complete.
        EXPECT_TRUE(ai::store_noted_ends(pool(), ends));
        platform::remove_unowned_outputs(
            noted, [&](std::string_view owner, const std::filesystem::path& path) {
                return ai::completed_subtask_owns_output(pool(), owner, path);
            });
        platform::drop_adopted_output_ledgers();
        ai::recover_orphan_processing_tasks(pool());
        // Holds for the replaced video too: the file now under that name is not the one the run
        // made, so the sweep must leave it.
        EXPECT_EQ(burned_videos(out.path()), std::vector<std::string>{"clip.burned.mp4"});
        if (end != End::Replaced) {
            EXPECT_EQ(status(), "completed");
            EXPECT_TRUE(ai::completed_subtask_owns_output(pool(), kId, first));
            continue;
        }
        // The note no longer fits the file on disk, so the end was not stored from it and recovery
        // closed the row.
        EXPECT_EQ(status(), "cancelled");
        // Takes the other video away, so the name is free for the retry.
        std::filesystem::remove(first);

        // The retry runs with a database that takes its completion.
        exec("DELETE FROM ai_subtasks");
        insert_claimed("burn_in");
        // With the faults lifted, the same arm publishes under the first name again, which shows
        // that no leftover of the dead run still holds it.
        run(every_arm(publishing));
        EXPECT_EQ(status(), "completed");
        EXPECT_EQ(burned_videos(out.path()), std::vector<std::string>{"clip.burned.mp4"});
        EXPECT_TRUE(ai::completed_subtask_owns_output(pool(), kId, first));
    }
}

TEST_F(SubtaskRunnerTest, ACompletionWhoseRowVanishedAnnouncesNothing) {
    insert_claimed();
    insert_subtask({.id = "dep", .group_id = kGroup, .status = "skipped", .depends_on = kId});
    // Read before the run, since the record is still needed after its row has been deleted.
    const ai::SubTask claimed = read();
    // The group is deleted while the arm runs.
    auto arm = [this](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
        // Deleting the group takes its subtasks along, as the count of zero below confirms, so the
        // run comes back to a row that no longer exists.
        exec("DELETE FROM ai_task_groups");
        TranscriptionOutput out;
        out.srt_path = "/m/a.origin.srt";
        return out;
    };
    ai::execute_subtask(&sink_, claimed, every_arm(arm));
    platform::background_tasks().wait_idle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_subtasks"), 0);
    // No completion is announced for a row that is gone, but the scheduler check is still sent, as
    // the finished run has freed its place.
    EXPECT_EQ(lifecycle_names(),
              (std::vector<std::string>{"ai-subtask:started", "ai-subtask:check-next"}));
}

// A run that ends with an error is a cancel if the error is of the cancelled kind or if the row
// already says cancelled; otherwise it is a failure. So "Cancelled" with the kind `other` on a
// processing row ends failed, while "Network is down" on a cancelled row stays cancelled.
TEST_F(SubtaskRunnerTest, ArmErrorsEndAsCancelledOrFailedByKindAndRowStatus) {
    struct Case {
        std::string error;
        ErrorKind kind;
        std::string row_status;  // set while the arm runs
        std::string final_status;
        bool failure_announced;
    };
    const std::vector<Case> cases = {
        {"Cancelled", ErrorKind::cancelled, "processing", "cancelled", false},
        {"Subtitle burn-in was cancelled", ErrorKind::cancelled, "processing", "cancelled", false},
        {"Cancelled", ErrorKind::other, "cancelled", "cancelled", false},
        {"Network is down", ErrorKind::unavailable, "cancelled", "cancelled", false},
        // The text never decides: a failure that merely reads like a cancel is a failure.
        {"Cancelled", ErrorKind::other, "processing", "failed", true},
        {"Cancelled by the service", ErrorKind::unavailable, "processing", "failed", true},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM ai_subtasks");
        sink_.clear();
        logs_.clear();
        insert_claimed();
        const std::string row_status = c.row_status;
        auto arm = [&, row_status](core::EventSink*, const ai::SubTask&,
                                   ProgressReporter&) -> ArmOutcome {
            // Writes the row as the cancel command leaves it, completely, so the checks below can
            // tell whether the runner put something of its own over it.
            if (row_status == "cancelled")
                exec(
                    "UPDATE ai_subtasks SET status = 'cancelled', phase = 'cancelled_by_user', "
                    "error = '{\"code\":\"CANCELLED\",\"message\":\"Task was cancelled by "
                    "user\"}', completed_at = 5");
            return ArmError{Error(c.error, c.kind)};
        };
        run(every_arm(arm));
        // Set after the run, so it labels the checks and not the messages of the run itself.
        SCOPED_TRACE(c.error + " / " + c.row_status);
        EXPECT_EQ(status(), c.final_status);
        const auto names = lifecycle_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "ai-subtask:failed"),
                  c.failure_announced ? 1 : 0);
        // Both endings free a lane, so the check for the next subtask comes last in either case.
        EXPECT_EQ(names.back(), "ai-subtask:check-next");
        EXPECT_FALSE(ai::active_subtasks().contains(kId));
        if (c.final_status == "cancelled") {
            EXPECT_TRUE(
                logs_.any_line_contains(std::string(kTag) + " Transcribe cancelled after "));
            // These values are the same whether the cancel command wrote them during the arm or
            // the runner did at the end, so a reader of the row cannot tell the two apart.
            EXPECT_EQ(column<std::string>("ai_subtasks", "phase", kId), "cancelled_by_user");
            EXPECT_EQ(column<std::string>("ai_subtasks", "error", kId),
                      R"({"code":"CANCELLED","message":"Task was cancelled by user"})");
        } else {
            EXPECT_TRUE(
                logs_.any_line_contains(std::string(kTag) + " \u2717 Transcribe failed after "));
            EXPECT_TRUE(logs_.any_line_contains(" | Error: " + c.error));
        }
    }
}

// A quit that arrives while the arm runs signals it like a cancel, but nothing is recorded: the
// row stays "processing" for the next start's recovery, whatever error the stopped work gives.
// A run that still completes is recorded as usual.
TEST_F(SubtaskRunnerTest, AQuitDuringTheRunLeavesTheRowToRecovery) {
    struct Case {
        std::optional<std::string> error;  // none: the arm completes
        std::string final_status;
    };
    for (const Case& c :
         {Case{"Cancelled", "processing"}, Case{"ffmpeg failed: signal 9", "processing"},
          Case{std::nullopt, "completed"}}) {
        SCOPED_TRACE(c.error.value_or("(completes)"));
        exec("DELETE FROM ai_subtasks");
        // Clears the quit of the case before; without it the set would still be quitting, and this
        // run would be stopped before its arm.
        ai::active_subtasks().reset();
        sink_.clear();
        logs_.clear();
        insert_claimed();
        bool signalled = false;
        auto arm = [&](core::EventSink* w, const ai::SubTask& t,
                       ProgressReporter& reporter) -> ArmOutcome {
            // One entry is signalled, that of this run, which shows that it is registered while
            // its arm works.
            EXPECT_EQ(ai::active_subtasks().cancel_all_for_quit(), 1u);
            // Read after the signal, so it shows that the arm sees a quit in the same way as a
            // cancel.
            signalled = reporter.is_cancelled();
            if (c.error)
                return ArmError{Error(*c.error)};
            return succeeding("/m/a.origin.srt")(w, t, reporter);
        };
        run(every_arm(arm));
        EXPECT_TRUE(signalled);
        EXPECT_EQ(status(), c.final_status);
        EXPECT_FALSE(ai::active_subtasks().contains(kId));
        if (c.error) {
            // The start is the last event: no failure, no cancel and no scheduler check, since
            // nothing new should begin while the process ends.
            EXPECT_EQ(lifecycle_names(), std::vector<std::string>{"ai-subtask:started"});
            EXPECT_TRUE(logs_.any_line_contains(std::string(kTag) + " Transcribe stopped by quit"));
            EXPECT_FALSE(column<std::string>("ai_subtasks", "error", kId).has_value());
        }
    }
    // Once quitting, a run that only now registers is stopped before it starts.
    exec("DELETE FROM ai_subtasks");
    sink_.clear();
    insert_claimed();
    bool arm_ran = false;
    run(every_arm([&](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
        arm_ran = true;
        return ArmError{Error("unexpected")};
    }));
    EXPECT_FALSE(arm_ran);
    // The row stays claimed although its arm was not called, so recovery treats it like work that
    // was cut off.
    EXPECT_EQ(status(), "processing");
}

// Nothing but the error's kind says that this run was cancelled: the row is still processing when
// the arm returns. The runner therefore writes the cancel itself, with a completion time, and
// announces the change.
TEST_F(SubtaskRunnerTest, ACancelledExitStoresTheCancelWhenTheCommandHasNotYet) {
    insert_claimed();
    run(every_arm(failing(Error("Cancelled", ErrorKind::cancelled))));
    EXPECT_EQ(status(), "cancelled");
    EXPECT_TRUE(column<std::int64_t>("ai_subtasks", "completed_at", kId).has_value());
    const auto updated = sink_.events("ai-subtitles:subtask-updated");
    ASSERT_FALSE(updated.empty());
    // The first update is the one that matters, and its exact text is compared, key order
    // included.
    EXPECT_EQ(updated[0].payload, R"({"phase":"cancelled_by_user","status":"cancelled",)"
                                  R"("subtask_id":")" +
                                      std::string(kId) + R"("})");
}

// Two ways out of an arm other than a returned arm error. Both end as a stored failure with the
// same events. The log differs: the line with the elapsed time is written for an escaping
// exception, not for a direct failure.
TEST_F(SubtaskRunnerTest, DirectFailuresAndEscapingExceptionsAreStoredAsFailures) {
    struct Case {
        SubtaskArmTable::Arm arm;
        std::string message;
        bool failed_after_line;
    };
    const std::vector<Case> cases = {
        {[](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
             return DirectFailure{Error("Missing input file path")};
         },
         "Missing input file path", false},
        {[](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
             // An exception must not leave the runner: its text becomes the message of the stored
             // error, and the events and the scheduler check follow as usual.
             throw std::runtime_error("unexpected end of subtitles");
         },
         "unexpected end of subtitles", true},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM ai_subtasks");
        sink_.clear();
        logs_.clear();
        insert_claimed();
        run(every_arm(c.arm));
        EXPECT_EQ(status(), "failed");
        const Json error =
            Json::parse(column<std::string>("ai_subtasks", "error", kId).value_or("{}"));
        EXPECT_EQ(error["message"], c.message);
        EXPECT_EQ(logs_.any_line_contains(" failed after "), c.failed_after_line) << c.message;
        // The stored failure is announced before the lifecycle event, in the same order as for a
        // completion.
        EXPECT_EQ(lifecycle_names(),
                  (std::vector<std::string>{"ai-subtask:started", "ai-subtitles:subtask-failed",
                                            "ai-subtask:failed", "ai-subtask:check-next"}));
    }
}

TEST_F(SubtaskRunnerTest, ACancelBeforeTheFirstCheckProducesNothing) {
    insert_claimed();
    // A phase the runner would not write at the start, so an overwrite would be visible
    // afterwards.
    exec("UPDATE ai_subtasks SET phase = 'extracting'");
    const ai::SubTask claimed = read();
    const ai::CancelReceiver rx = ai::register_active_subtask(claimed.id, claimed.group_id);
    // Sends the signal alone and leaves the row as it is. The run has to stop on its receiver, not
    // on a status that it reads from the database.
    ai::cancel_group_subtasks(kGroup);
    bool arm_ran = false;
    auto arm = [&](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
        arm_ran = true;
        return ArmError{Error("should not run")};
    };
    ai::run_registered_subtask(&sink_, claimed, rx, every_arm(arm));
    platform::background_tasks().wait_idle();

    EXPECT_FALSE(arm_ran);
    // Not a single event, the scheduler check included, in contrast to a run that ended after its
    // start.
    EXPECT_TRUE(sink_.events().empty());
    // The run leaves the row alone; writing the cancelled state is left to whoever sent the
    // signal.
    EXPECT_EQ(status(), "processing");
    EXPECT_EQ(column<std::string>("ai_subtasks", "phase", kId), "extracting");
    EXPECT_FALSE(ai::active_subtasks().contains(kId));
    EXPECT_TRUE(logs_.has_message(std::string(kTag) + " Skipped - cancelled before start"));
}

TEST_F(SubtaskRunnerTest, ASubtaskWhoseRowIsGoneIsTreatedAsCancelledBeforeStart) {
    insert_claimed();
    const ai::SubTask claimed = read();
    exec("DELETE FROM ai_task_groups");
    // The arm would succeed, so a completion event would give away a run that went on without its
    // row.
    ai::execute_subtask(&sink_, claimed, every_arm(succeeding("/m/a.srt")));
    platform::background_tasks().wait_idle();
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_FALSE(ai::active_subtasks().contains(kId));
    EXPECT_TRUE(logs_.has_message(std::string(kTag) + " Skipped - cancelled before start"));
}

TEST_F(SubtaskRunnerTest, ACooldownAtTheStartReturnsOnlyWorkThatCallsGeminiToPending) {
    auto& breaker = commands::gemini_circuit_breaker::gemini_circuit_breaker();
    // Three failures are enough to open the cooldown, which the assertion below confirms before
    // anything depends on it.
    for (int i = 0; i < 3; ++i)
        breaker.record_failure(Error("Gemini connection failed", ErrorKind::unavailable));
    ASSERT_TRUE(breaker.is_cooldown_active());

    struct Case {
        std::string type;
        std::string display;
        // Whether the run must go back to pending. It follows from what the subtask would call: a
        // refinement or a glossary brings Gemini in, while speech recognition alone and a burn-in
        // do not.
        bool waits;
        std::optional<std::string> options{};
    };
    // Builds the options of the combined task with just the two choices that decide whether Gemini
    // is needed; speakers stay off, so they have no part in the answer.
    const auto pipeline = [](std::string_view refinement, std::string_view glossary) {
        return std::string(R"({"type":"transcribe_with_refine","refinement_mode":")") +
               std::string(refinement) + R"(","glossary_mode":")" + std::string(glossary) +
               R"(","enable_speakers":false})";
    };
    const std::vector<Case> cases = {
        {"refine", "Refine", true},
        {"transcript", "Transcript", true},
        {"translate", "Translate", true},
        {"transcribe", "Transcribe", false},
        {"transcribe_with_refine", "TranscribeWithRefine", true, pipeline("text", "off")},
        {"transcribe_with_refine", "TranscribeWithRefine", true, pipeline("none", "on")},
        // Speech alone: only the speech lane's rule holds it.
        {"transcribe_with_refine", "TranscribeWithRefine", false, pipeline("none", "off")},
        {"burn_in", "BurnIn", false},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM ai_subtasks");
        sink_.clear();
        logs_.clear();
        insert_claimed(c.type, std::nullopt, c.options);
        run(every_arm(succeeding("/m/a.srt")));
        SCOPED_TRACE(c.type + " " + c.options.value_or(""));
        const auto names = lifecycle_names();
        // A run that waits is not announced as started, but it does send the scheduler check, so
        // that other work can use its place.
        EXPECT_EQ(std::count(names.begin(), names.end(), "ai-subtask:started"), c.waits ? 0 : 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "ai-subtask:check-next"), 1);
        if (!c.waits) {
            EXPECT_EQ(status(), "completed");
            continue;
        }
        // Back to pending with its earlier start, no error: it runs once the cooldown ends.
        EXPECT_EQ(status(), "pending");
        // Still the value from the insert, so the wait does not look like a new start.
        EXPECT_EQ(column<std::int64_t>("ai_subtasks", "started_at", kId), 100);
        EXPECT_FALSE(column<std::string>("ai_subtasks", "error", kId).has_value());
        EXPECT_TRUE(sink_.events("ai-subtask:skipped").empty());
        EXPECT_TRUE(logs_.has_message(std::string(kTag) + " " + c.display +
                                      " waits: Gemini cooldown is active"));
    }
}

// Gemini's cooldown opens while a run works (its own failures open it): a run that failed on
// Gemini goes back to pending to wait for the end, twice; failing into a third cooldown, it is
// stored as the cooldown's failure naming Gemini. A translation's transfer that names no
// service failed on Gemini too; a transcription's failure that is not Gemini's is its own.
TEST_F(SubtaskRunnerTest, ACooldownThatOpensDuringARunMakesItWaitThenFailsAsTheCooldown) {
    // Builds an error of the unavailable kind with or without a named service. The name is moved
    // into the detail first and tested there, because the parameter is no longer usable by then.
    const auto failure = [](std::string provider, std::string text) {
        ServiceDetail d;
        d.provider = std::move(provider);
        d.http_status = d.provider.empty() ? 0 : 503;
        return Error(std::move(text), ErrorKind::unavailable, d);
    };
    // The run's own failures open the cooldown before it ends.
    const auto failing_into_cooldown = [](Error error) -> SubtaskArmTable::Arm {
        return [error](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
            auto& breaker = commands::gemini_circuit_breaker::gemini_circuit_breaker();
            for (int i = 0; i < 3; ++i)
                breaker.record_failure(Error("Gemini connection failed", ErrorKind::unavailable));
            return ArmError{error};
        };
    };
    // An empty error column reads as JSON null, so the waiting rounds can be compared without a
    // special case.
    const auto error_of = [&] {
        return Json::parse(column<std::string>("ai_subtasks", "error", kId).value_or("null"));
    };
    constexpr std::string_view kRefineOptions =
        R"({"type":"transcribe_with_refine","refinement_mode":"text",)"
        R"("glossary_mode":"off","enable_speakers":false})";
    struct Case {
        std::string name;
        std::string type;
        Error error;
        // How often the run goes back to pending before its error is stored: two for a failure on
        // Gemini, none for a failure of another service.
        int waits;
        std::string code;
        Json provider;
    };
    const std::vector<Case> cases = {
        {"gemini's 503", "translate",
         failure("gemini", "API error (503): The model is overloaded."), 2, "GEMINI_UNAVAILABLE",
         "gemini"},
        {"a transfer naming no service", "translate",
         failure("", "Network connection failed: timed out"), 2, "GEMINI_UNAVAILABLE", "gemini"},
        {"gemini's 503 in a transcription", "transcribe_with_refine",
         failure("gemini", "API error (503): The model is overloaded."), 2, "GEMINI_UNAVAILABLE",
         "gemini"},
        {"the speech service's 503", "transcribe_with_refine",
         failure("groq", "Groq API error (503)"), 0, "SPEECH_SERVICE_UNAVAILABLE", "groq"},
        {"a transcription's transfer naming no service", "transcribe_with_refine",
         failure("", "Network connection failed: timed out"), 0, "NETWORK_ERROR", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM ai_subtasks");
        insert_claimed(
            c.type, std::nullopt,
            c.type == "translate" ? std::nullopt : std::optional<std::string>(kRefineOptions));
        // One round more than the waits: with 2, rounds 1 and 2 end pending and round 3 fails;
        // with 0, the first round already fails.
        for (int run_number = 1; run_number <= c.waits + 1; ++run_number) {
            SCOPED_TRACE(run_number);
            // The breaker is closed again before the round, or the check at the start would send
            // the row back without running its arm. The count of waits is kept elsewhere and goes
            // on from round to round.
            commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
            // Claims the row again by hand, in place of the scheduler, and leaves its other
            // columns as the last round left them.
            exec("UPDATE ai_subtasks SET status = 'processing'");
            run(every_arm(failing_into_cooldown(c.error)));
            if (run_number <= c.waits) {
                ASSERT_EQ(status(), "pending");
                // A wait is not a failure, so the row carries no error while it is pending.
                EXPECT_EQ(error_of(), Json(nullptr));
                EXPECT_EQ(column<std::int64_t>("ai_subtasks", "started_at", kId), 100);
            }
        }
        ASSERT_EQ(status(), "failed");
        EXPECT_EQ(error_of()["code"], c.code);
        // A missing provider and one stored as null count as the same here; the transfer that
        // names no service expects either.
        EXPECT_EQ(error_of().value("provider", Json(nullptr)), c.provider);
    }
    // Closed before the log is checked, so the last case leaves no cooldown open.
    commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
    EXPECT_TRUE(logs_.has_message(std::string(kTag) +
                                  " Translate waits: Gemini cooldown opened during the run | "
                                  "Error: API error (503): The model is overloaded."));
}

// The waits are the run's: one cancelled while it waited and started again by the user gets
// its own two.
TEST_F(SubtaskRunnerTest, ARetryAfterACancelDuringACooldownWaitWaitsAfresh) {
    ServiceDetail d;
    d.provider = "gemini";
    d.http_status = 503;
    // Names Gemini in its detail, which makes the failure one that waits for the cooldown.
    const Error overloaded("API error (503): The model is overloaded.", ErrorKind::unavailable, d);
    const auto arms = every_arm(
        [overloaded](core::EventSink*, const ai::SubTask&, ProgressReporter&) -> ArmOutcome {
            auto& breaker = commands::gemini_circuit_breaker::gemini_circuit_breaker();
            for (int i = 0; i < 3; ++i)
                breaker.record_failure(Error("Gemini connection failed", ErrorKind::unavailable));
            return ArmError{overloaded};
        });
    // One round: the cooldown is closed, the row claimed by hand, and the arm then opens the
    // cooldown again and fails.
    const auto fail_into_cooldown = [&] {
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        exec("UPDATE ai_subtasks SET status = 'processing'");
        run(arms);
    };
    insert_claimed("translate");
    fail_into_cooldown();
    ASSERT_EQ(status(), "pending");
    exec("UPDATE ai_subtasks SET status = 'cancelled'");
    // The retry puts the cancelled row back to pending and must also forget the wait that was
    // already used.
    ASSERT_TRUE(ai::retry_ai_subtask(&sink_, std::string(kId)).has_value());
    ASSERT_EQ(status(), "pending");
    // One wait was used before the cancel. Had it still counted, the second round here would be
    // the third wait and end failed; both staying pending shows a new count.
    for (int wait = 1; wait <= 2; ++wait) {
        SCOPED_TRACE(wait);
        fail_into_cooldown();
        EXPECT_EQ(status(), "pending");
    }
    // The fresh allowance of two is used up, so this round is stored as a failure.
    fail_into_cooldown();
    EXPECT_EQ(status(), "failed");
    commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
}

TEST_F(SubtaskRunnerTest, TheStartedEventNamesTheTypeAndTheRefinementChoices) {
    insert_claimed("transcribe_with_refine", R"({"type":"media","path":"/m/a.mp4"})",
                   R"({"type":"transcribe_with_refine","refinement_mode":"audio",)"
                   R"("glossary_mode":"off","enable_speakers":true})");
    const Json payload = ai::started_payload(read());
    // The event writes the type in lower case without underscores, unlike the stored
    // "transcribe_with_refine"; a listener has to know both forms.
    EXPECT_EQ(payload["task_type"], "transcribewithrefine");
    EXPECT_EQ(
        payload["transcribe_with_refine_options"],
        Json({{"enable_speakers", true}, {"glossary_mode", "off"}, {"refinement_mode", "audio"}}));
    // Refining from audio adds uploading, analyzing and refining between the transcription and the
    // saving.
    EXPECT_EQ(payload["planned_phases"], Json({"preparing", "extracting", "transcribing",
                                               "uploading", "analyzing", "refining", "saving"}));
    // A copy in memory with its type changed is enough, as the payload is built from the record
    // and not from the row.
    ai::SubTask burn = read();
    burn.task_type = ai::SubTaskType::BurnIn;
    burn.options.reset();
    EXPECT_EQ(ai::started_payload(burn)["task_type"], "burnin");
    EXPECT_EQ(ai::started_payload(burn)["transcribe_with_refine_options"], Json(nullptr));
    EXPECT_EQ(ai::started_payload(burn)["planned_phases"],
              Json({"preparing_video", "probing", "rendering", "verifying", "saving"}));
}

TEST(ElapsedTextTest, SecondsBelowAMinuteThenMinutes) {
    using std::chrono::milliseconds;
    // The unit is chosen from the exact time and the rounding comes after. So 59.97 seconds is
    // still below a minute and prints as "60.0s", while 60 seconds prints as "1.0min" and 150
    // seconds as "2.5min".
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {milliseconds(12340), "12.3s"},  {milliseconds(59970), "60.0s"},
        {milliseconds(60000), "1.0min"}, {milliseconds(150000), "2.5min"},
        {milliseconds(0), "0.0s"},
    };
    for (const auto& [elapsed, text] : cases)
        EXPECT_EQ(ai::elapsed_text(elapsed), text);
}

TEST(TranscribeArmOptionsTest, TheEngineGetsTheSubtasksOptionsOrItsDefaults) {
    struct Case {
        std::optional<std::string> options;
        std::string model;
        std::vector<std::string> formats;
        std::optional<std::string> language;
        std::optional<std::string> prompt;
    };
    // Options of another kind, here a translation's, are ignored and the defaults apply, the same
    // as with no options. Given options are not topped up: an empty list of formats stays empty
    // and does not turn into "srt", and "auto" is passed on as the language.
    const std::vector<Case> cases = {
        {std::nullopt, "groq:whisper-large-v3-turbo", {"srt"}, std::nullopt, std::nullopt},
        {R"({"type":"translate","model":"m","target_language":"fr","output_formats":["vtt"]})",
         "groq:whisper-large-v3-turbo",
         {"srt"},
         std::nullopt,
         std::nullopt},
        {R"({"type":"transcribe","model":"openai:whisper-1","language":"",)"
         R"("output_formats":["srt","vtt"],"prompt":"names"})",
         "openai:whisper-1",
         {"srt", "vtt"},
         std::nullopt,
         "names"},
        {R"({"type":"transcribe","model":"groq:x","language":"auto","output_formats":[]})",
         "groq:x",
         {},
         "auto",
         std::nullopt},
    };
    for (const Case& c : cases) {
        ai::SubTask subtask;
        if (c.options) {
            // Parsed from the text form, so the cases use the same reading of options as a stored
            // row would need.
            auto parsed = ai::SubTaskOptions::from_json_text(*c.options);
            ASSERT_TRUE(parsed.has_value()) << *c.options;
            subtask.options = *parsed;
        }
        const auto options = ai::transcription_options_for(subtask, "/out");
        EXPECT_EQ(options.model, c.model);
        EXPECT_EQ(options.output_formats, c.formats);
        EXPECT_EQ(options.language, c.language);
        EXPECT_EQ(options.prompt, c.prompt);
        // The folder comes from the argument and not from the options, so it is the same in each
        // case.
        EXPECT_EQ(options.output_dir, std::filesystem::path("/out"));
    }
}

// Calls the real arms directly, without the runner around them, so the outcome itself can be
// examined. The reporter has no window to send to.
class RealArmsTest : public SubtaskRunnerTest {
  protected:
    ai::SubtaskProgressReporter reporter_{nullptr, kId, kGroup, {}, std::nullopt, std::nullopt};
};

TEST_F(RealArmsTest, TheTranscribeArmFailsDirectlyBeforeTheEngineStarts) {
    TempFolder folder;
    // The braces close the stream at once. The result is a regular file where the second case
    // needs a folder, so "a-file/out" cannot be created and the output folder is unavailable.
    const auto blocker = folder.path() / "a-file";
    { std::ofstream(blocker) << "x"; }
    struct Case {
        std::string input;
        std::optional<std::string> metadata;
        std::string error;
        // Whether the missing input is also written to the log; a folder that cannot be used gives
        // its error without that line.
        bool logged;
    };
    const std::vector<Case> cases = {
        {R"({"type":"subtitle","srt_path":"/s/a.srt","source":{"from":"user"}})", std::nullopt,
         "Missing input file path", true},
        {R"({"type":"media","path":"/m/a.mp4"})",
         R"({"output_dir":")" + (blocker / "out").string() + R"("})",
         "Output folder is unavailable", false},
    };
    for (const Case& c : cases) {
        // Removing the group takes the old subtask with it, so both can be inserted again, this
        // time with the metadata of the case.
        exec("DELETE FROM ai_task_groups");
        logs_.clear();
        insert_group(kGroup, 100, c.metadata);
        insert_claimed("transcribe", c.input);
        const ArmOutcome outcome = ai::run_transcribe_arm(nullptr, read(), reporter_);
        const auto* direct = std::get_if<DirectFailure>(&outcome);
        // Ends the test if the outcome is of another kind, before the pointer is used.
        ASSERT_NE(direct, nullptr) << c.error;
        EXPECT_EQ(direct->error.message, c.error);
        EXPECT_EQ(logs_.has_message("[AI Subtitles] No input path for transcribe subtask"),
                  c.logged);
    }
}

// The input is resolved first and the refusal comes second. A row with a subtitle therefore learns
// that this kind of subtask is deprecated, while one without input gets the message about the
// missing path.
TEST_F(RealArmsTest, TheRefineArmAlwaysFailsDirectly) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {R"({"type":"subtitle","srt_path":"/s/a.srt","source":{"from":"user"}})",
         "Refine subtask is deprecated. Please use TranscribeWithRefine workflow."},
        {std::nullopt, "Failed to get input subtitle file path"},
    };
    for (const auto& [input, error] : cases) {
        exec("DELETE FROM ai_subtasks");
        insert_claimed("refine", input);
        const ArmOutcome outcome = ai::run_refine_arm(nullptr, read(), reporter_);
        const auto* direct = std::get_if<DirectFailure>(&outcome);
        ASSERT_NE(direct, nullptr);
        EXPECT_EQ(direct->error.message, error);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
