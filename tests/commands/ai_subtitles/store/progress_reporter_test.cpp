// The progress reporter of a running subtask: its events, its log lines, the phases its writer
// stores, and its view of the cancel signal.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/progress_reporter.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "engine/progress_codes.h"
#include "platform/background_tasks.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using commands::ai_subtitles::active_subtasks;
using commands::ai_subtitles::CancelReceiver;
using commands::ai_subtitles::progress_payload;
using commands::ai_subtitles::progress_percent_text;
using commands::ai_subtitles::SubtaskProgressReporter;
using utils::Json;

// Checks what a running subtask tells the outside: events in a recording sink, log lines, and
// phases written to its row by a background writer. Events can be read as soon as a report
// returns, but phases can be read only after the reporter is released and the background tasks are
// idle, so tests end with writes_after_release before they look at stored phases. A trigger copies
// phase updates into a side table, which makes repeated writes visible. The log lines show the
// first eight characters of this id.
constexpr const char* kSubtaskId = "0123456789-subtask";
constexpr const char* kGroupId = "group-1";

// Compares the dumped text and not the parsed JSON, so a change in key order, a missing key or a
// differently printed number fails too.
TEST(ProgressPayloadTest, CarriesAllEightKeysInNameOrder) {
    // Holds the four optional arguments. One left out still appears in the payload, as null, so a
    // receiver finds the same keys every time.
    struct Case {
        std::optional<float> progress;
        std::optional<std::string_view> label;
        std::optional<std::uint32_t> step;
        std::optional<std::uint32_t> total;
        std::string expected;
    };
    // The float is widened to double before printing, so 0.3f comes out as 0.30000001192092896.
    // The largest 32-bit step count must come through as 4294967295, without turning negative.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         R"({"current_step":null,"group_id":"g","message":"m","phase":"p","phase_label":null,)"
         R"("progress":null,"subtask_id":"s","total_steps":null})"},
        {0.3f, "phases.saving", 2u, 7u,
         R"({"current_step":2,"group_id":"g","message":"m","phase":"p",)"
         R"("phase_label":"phases.saving","progress":0.30000001192092896,"subtask_id":"s",)"
         R"("total_steps":7})"},
        // No clamping or scaling; a value that is not finite travels as null.
        {1.5f, std::nullopt, 0u, std::numeric_limits<std::uint32_t>::max(),
         R"({"current_step":0,"group_id":"g","message":"m","phase":"p","phase_label":null,)"
         R"("progress":1.5,"subtask_id":"s","total_steps":4294967295})"},
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt, std::nullopt, std::nullopt,
         R"({"current_step":null,"group_id":"g","message":"m","phase":"p","phase_label":null,)"
         R"("progress":null,"subtask_id":"s","total_steps":null})"},
        {std::numeric_limits<float>::infinity(), std::nullopt, std::nullopt, std::nullopt,
         R"({"current_step":null,"group_id":"g","message":"m","phase":"p","phase_label":null,)"
         R"("progress":null,"subtask_id":"s","total_steps":null})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utils::dump_json(
                      progress_payload("s", "g", "p", "m", c.progress, c.label, c.step, c.total)),
                  c.expected);
}

TEST(ProgressPayloadTest, PercentTextOfTheLogLine) {
    // The text begins with a space because it is appended to the log line, and it is empty when
    // there is no progress; a progress of zero still prints " (0%)". Values are rounded, not cut:
    // 0.999 is 99.9 percent and prints as 100.
    const std::vector<std::pair<std::optional<float>, std::string>> cases = {
        {std::nullopt, ""}, {0.45f, " (45%)"},   {0.0f, " (0%)"},
        {1.0f, " (100%)"},  {0.999f, " (100%)"}, {0.05f, " (5%)"},
    };
    for (const auto& [progress, text] : cases)
        EXPECT_EQ(progress_percent_text(progress), text);
}

// Gives each test one subtask in the "processing" state, a sink for its events and a record of the
// phase updates made to its row.
class ProgressReporterTest : public TaskDbTest {
  protected:
    // The trigger fires whenever an UPDATE sets the phase column, even to the value it already
    // has. A needless second write would thus leave a second record, which the phase column alone
    // could not show.
    ProgressReporterTest() {
        insert_group(kGroupId);
        insert_subtask({.id = kSubtaskId, .group_id = kGroupId, .status = "processing"});
        // Every statement that stores a phase, in order.
        exec(
            "CREATE TABLE phase_writes (seq INTEGER PRIMARY KEY, phase TEXT);"
            "CREATE TRIGGER record_phase AFTER UPDATE OF phase ON ai_subtasks "
            "BEGIN INSERT INTO phase_writes (phase) VALUES (NEW.phase); END;");
    }
    // Runs before the sink and the base fixture are destroyed, so a writer still busy with its
    // queue finishes while the database it uses is there.
    ~ProgressReporterTest() override { platform::background_tasks().wait_idle(); }

    // By default the reporter has a database, no known phase and an empty cancel receiver; a test
    // passes just what it wants to differ.
    std::shared_ptr<SubtaskProgressReporter> reporter(
        std::optional<std::string> initial_phase = std::nullopt, bool with_db = true,
        CancelReceiver cancel = {}) {
        return std::make_shared<SubtaskProgressReporter>(
            &sink_, kSubtaskId, kGroupId, cancel, std::move(initial_phase),
            with_db ? std::optional(pool()) : std::nullopt);
    }

    // Reports a phase with fixed text and no progress, for tests where only the phase matters.
    static void report(SubtaskProgressReporter& r, std::string_view phase) {
        r.report_phase(phase, "working", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }

    // The writer ends once the reporter is gone and its queue drained.
    std::vector<std::string> writes_after_release(std::shared_ptr<SubtaskProgressReporter> r) {
        // The caller must move its pointer in. If it kept a copy, this reset would not destroy the
        // reporter, and the writer would go on waiting for phases.
        r.reset();
        platform::background_tasks().wait_idle();
        std::vector<std::string> out;
        auto rows = pool().query_all("SELECT phase FROM phase_writes ORDER BY seq");
        EXPECT_TRUE(rows.has_value());
        // A failed query gives an empty list after the EXPECT has recorded it, and a NULL phase
        // shows up as "?" instead of vanishing from the comparison.
        for (const auto& row : rows.value_or(std::vector<database::Row>{}))
            out.push_back(row.get<std::string>(0).value_or("?"));
        return out;
    }

    // Reporters get a plain pointer to this, so they must be gone before the fixture is.
    RecordingSink sink_;
};

TEST_F(ProgressReporterTest, StoresAPhaseOnlyWhenItChanges) {
    struct Case {
        std::optional<std::string> initial;
        std::vector<std::string> reported;
        std::vector<std::string> written;
    };
    // The comparison is with the phase just before, not with all phases seen: "extracting",
    // "transcribing", "extracting" gives three writes, while "transcribing" twice in a row gives
    // one.
    const std::vector<Case> cases = {
        {std::nullopt, {"transcribing", "transcribing"}, {"transcribing"}},
        {std::nullopt,
         {"extracting", "transcribing", "extracting"},
         {"extracting", "transcribing", "extracting"}},
        // The row's own phase at the start counts as already stored.
        {"transcribing", {"transcribing", "saving"}, {"saving"}},
        {std::nullopt,
         {"converting", "analyzing", "extracting", "transcribing", "transcribing", "saving",
          "completed"},
         {"converting", "analyzing", "extracting", "transcribing", "saving", "completed"}},
    };
    for (const Case& c : cases) {
        // Clearing the phase fires the trigger as well, so the record has to be emptied after the
        // update, not before. The row's phase is NULL here even in the third case, so what counts
        // as stored is the initial phase handed to the reporter.
        exec("UPDATE ai_subtasks SET phase = NULL; DELETE FROM phase_writes;");
        sink_.clear();
        auto r = reporter(c.initial);
        for (const std::string& phase : c.reported)
            report(*r, phase);
        EXPECT_EQ(writes_after_release(std::move(r)), c.written);
        // Every report is an event, repeats included.
        EXPECT_EQ(sink_.events(commands::ai_subtitles::kProgressEvent).size(), c.reported.size());
    }
    // The last case ended with "completed", and the writer keeps the order of the reports, so that
    // is what the row holds.
    EXPECT_EQ(column<std::string>("ai_subtasks", "phase", kSubtaskId), "completed");
}

TEST_F(ProgressReporterTest, EmitsTheProgressEventAndTheDebugLine) {
    // The progress lines are logged at debug level, so the capture has to be opened at that level.
    LogCapture logs("debug");
    auto r = reporter();
    r->report_phase("transcribing", "Transcribing speech...", 0.45f, "phases.transcribing", 3u, 9u);
    r->report_phase("saving", "Saving results...", std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
    // Read while the reporter is still alive and without waiting, since events are sent during the
    // call itself and not by the background writer.
    const auto events = sink_.events(commands::ai_subtitles::kProgressEvent);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload,
              R"({"current_step":3,"group_id":"group-1","message":"Transcribing speech...",)"
              R"("phase":"transcribing","phase_label":"phases.transcribing",)"
              R"("progress":0.44999998807907104,"subtask_id":"0123456789-subtask",)"
              R"("total_steps":9})");
    // Progress left out travels as null, and the log line for "saving" then has no percentage.
    EXPECT_EQ(events[1].json()["progress"], Json(nullptr));
    EXPECT_TRUE(
        logs.has_message("[Sub:Task 01234567] transcribing - Transcribing speech... (45%)"));
    EXPECT_TRUE(logs.has_message("[Sub:Task 01234567] saving - Saving results..."));
}

// A message that comes with its code carries it beside the English, which the log keeps; a
// wait's notice and a message's code travel under keys of their own.
TEST_F(ProgressReporterTest, AWordedMessageCarriesItsCodeBesideTheEnglish) {
    LogCapture logs("debug");
    auto r = reporter();
    // The helper returns the English text together with its code: 2 of 5 gives "Refining subtitles
    // (2/5)" and the parameters done 2 and total 5.
    r->report_progress("refining",
                       engine::counted_progress_text(engine::progress_codes::kRefiningParts,
                                                     "Refining subtitles", 2, 5),
                       0.8f, "phases.refining", 2u, 5u);
    // Says what the wait is for. It is separate from the code of the phase's message, and the
    // payload has to keep the two apart.
    utils::Notice silence{"SPEECH_NO_ANSWER"};
    silence.params["provider"] = "Groq";
    // The text shown differs from the counted one by its " - no answer" ending, yet it is paired
    // with the words of the counted message, so message_notice must equal that of the report
    // before it.
    r->report_wait(
        "refining",
        engine::ProgressText{"Refining subtitles (2/5) - no answer",
                             engine::counted_progress_text(engine::progress_codes::kRefiningParts,
                                                           "Refining subtitles", 2, 5)
                                 .words},
        0.8f, "phases.refining", 2u, 5u, silence);
    r->report_phase("saving", "Saving results...", std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
    const auto events = sink_.events(commands::ai_subtitles::kProgressEvent);
    ASSERT_EQ(events.size(), 3u);
    // A wait carries the phase's own message beside what it waits for.
    const Json waiting = events[1].json();
    EXPECT_EQ(waiting["message"], "Refining subtitles (2/5) - no answer");
    EXPECT_EQ(waiting["notice"], Json({{"code", "SPEECH_NO_ANSWER"}, {"params", {{"provider", "Groq"}}}}));
    EXPECT_EQ(waiting["message_notice"],
              Json({{"code", "REFINING_PARTS"}, {"params", {{"done", 2}, {"total", 5}}}}));
    const Json worded = events[0].json();
    EXPECT_EQ(worded["message"], "Refining subtitles (2/5)");
    EXPECT_EQ(worded["message_notice"],
              Json({{"code", "REFINING_PARTS"}, {"params", {{"done", 2}, {"total", 5}}}}));
    // Unlike the eight fixed keys, which are null when unset, these two are left out altogether
    // when there is nothing to carry.
    EXPECT_FALSE(worded.contains("notice"));
    EXPECT_FALSE(events[2].json().contains("message_notice"));
    EXPECT_TRUE(logs.has_message("[Sub:Task 01234567] refining - Refining subtitles (2/5) (80%)"));
}

TEST_F(ProgressReporterTest, APhaseReportedAfterTheRowLeftProcessingChangesNothing) {
    // The update itself is recorded by the trigger, so the record is cleared afterwards; otherwise
    // "cancelled_by_user" would count as a write of the reporter.
    exec(
        "UPDATE ai_subtasks SET status = 'cancelled', phase = 'cancelled_by_user';"
        "DELETE FROM phase_writes;");
    auto r = reporter();
    report(*r, "saving");
    // The reporter was given no initial phase, so "saving" is a change to it. The write has no
    // effect because the row is no longer "processing", and a late report cannot overwrite the
    // reason for the cancellation.
    EXPECT_TRUE(writes_after_release(std::move(r)).empty());
    EXPECT_EQ(column<std::string>("ai_subtasks", "phase", kSubtaskId), "cancelled_by_user");
    // The state of the row holds back the stored phase but not the event.
    EXPECT_EQ(sink_.events(commands::ai_subtitles::kProgressEvent).size(), 1u);
}

TEST_F(ProgressReporterTest, WithoutADatabaseReportsStillGoOut) {
    LogCapture logs("debug");
    // Leaving the database out on purpose is a normal way to run: phases are not persisted, and no
    // warning about the writer is logged.
    auto r = reporter(std::nullopt, /*with_db=*/false);
    EXPECT_FALSE(r->persists_phases());
    report(*r, "converting");
    report(*r, "analyzing");
    EXPECT_TRUE(writes_after_release(std::move(r)).empty());
    EXPECT_EQ(sink_.events(commands::ai_subtitles::kProgressEvent).size(), 2u);
    EXPECT_FALSE(logs.any_line_contains("Phase persistence worker unavailable"));
}

TEST_F(ProgressReporterTest, ForRunWarnsOnceWhenTheDatabaseIsMissing) {
    LogCapture logs("debug");
    // for_run looks up the database itself instead of being handed a pool, so the handle must be
    // gone before the call.
    database::DB().reset();
    commands::ai_subtitles::SubTask subtask;
    subtask.id = kSubtaskId;
    subtask.group_id = kGroupId;
    auto r = SubtaskProgressReporter::for_run(&sink_, subtask, {});
    EXPECT_FALSE(r->persists_phases());
    report(*r, "converting");
    EXPECT_TRUE(logs.has_message(
        "[Sub:Task 01234567] Failed to get database for phase persistence, continuing without "
        "persisted phase: Database not initialized"));
    // The warning goes to the log alone; the single event is the "converting" report.
    EXPECT_EQ(sink_.events().size(), 1u);
}

TEST_F(ProgressReporterTest, AFailedPhaseWriteIsLoggedAndLaterPhasesAreStillStored) {
    LogCapture logs("debug");
    // Refuses one phase value and lets the others through. As it fires before the update and
    // aborts it, the recording trigger never sees "saving".
    exec(
        "CREATE TRIGGER refuse_saving BEFORE UPDATE OF phase ON ai_subtasks "
        "WHEN NEW.phase = 'saving' BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    auto r = reporter();
    report(*r, "saving");
    report(*r, "completed");
    // One failed write does not end the writer: the next phase in the queue is still stored. The
    // log is checked after this call because the failure is logged from the background.
    EXPECT_EQ(writes_after_release(std::move(r)), std::vector<std::string>{"completed"});
    EXPECT_TRUE(logs.has_message("[Sub:Task 01234567] Failed to persist phase saving: disk full"));
}

TEST_F(ProgressReporterTest, CancellationIsStickyAndNeverSeenWithoutASignal) {
    // Registers the run under its group, which is how cancel_group reaches it. The reporter gets a
    // subscription of its own, not this receiver.
    CancelReceiver rx = active_subtasks().register_subtask(kSubtaskId, kGroupId);
    auto r = reporter(std::nullopt, true, rx.subscribe());
    EXPECT_FALSE(r->is_cancelled());
    active_subtasks().cancel_group(kGroupId);
    EXPECT_TRUE(r->is_cancelled());
    EXPECT_TRUE(r->is_cancelled());  // one poller cannot swallow it for the others

    // An entry removed without a signal closes the channel: not a cancellation.
    CancelReceiver quiet = active_subtasks().register_subtask("other", kGroupId);
    auto q = reporter(std::nullopt, false, quiet.subscribe());
    active_subtasks().unregister_subtask("other", quiet);
    EXPECT_FALSE(q->is_cancelled());
    // A reporter of no run is never cancelled.
    EXPECT_FALSE(reporter(std::nullopt, false)->is_cancelled());
}

TEST_F(ProgressReporterTest, StreamChunksAndErrors) {
    LogCapture logs("debug");
    auto r = reporter();
    // Metadata left out appears as null in the payload, while the second chunk's object is passed
    // on as it is.
    r->report_refined_chunk("segment", "Hello there", std::nullopt);
    r->report_refined_chunk("progress", "", Json{{"chunk", 2}, {"done", true}});
    r->report_error("chunk 3 failed");
    const auto events = sink_.events();
    ASSERT_EQ(events.size(), 2u);  // an error is only logged
    EXPECT_EQ(events[0].name, commands::ai_subtitles::kStreamChunkEvent);
    EXPECT_EQ(events[0].payload,
              R"({"chunk_type":"segment","content":"Hello there","group_id":"group-1",)"
              R"("metadata":null,"subtask_id":"0123456789-subtask"})");
    EXPECT_EQ(events[1].json()["metadata"], Json({{"chunk", 2}, {"done", true}}));
    EXPECT_TRUE(logs.has_message("[Sub:Task 01234567] Error: chunk 3 failed"));
    // Chunks and errors leave the phase alone, so nothing was recorded for the row.
    EXPECT_TRUE(writes_after_release(std::move(r)).empty());
}

TEST_F(ProgressReporterTest, ConcurrentReportersHandEachChangeOverOnce) {
    // Four threads share one reporter and report the same phase 200 times each. Comparing with the
    // last phase and queueing the new one must act as one step, or two threads could both see a
    // change and write it twice.
    auto r = reporter();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&r] {
            for (int i = 0; i < 200; ++i)
                report(*r, "transcribing");
        });
    // The threads hold r by reference, so all of them must have ended before it is moved away
    // below.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(writes_after_release(std::move(r)), std::vector<std::string>{"transcribing"});
    // 4 times 200 reports give 800 events: repeats are dropped for the database but not for the
    // sink, which here takes calls from several threads at once.
    EXPECT_EQ(sink_.events().size(), 800u);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
