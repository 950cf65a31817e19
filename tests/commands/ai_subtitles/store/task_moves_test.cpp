// The moves of a task row: each one moves a row only from the states its table names, and the
// group's stored status is always the one its subtasks give, also when a cancel races a claim.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/model/subtask_error_builder.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/verbose_json_path.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
using ai::AiSubtitlesManager;

// Tries the manager's moves on rows inserted directly into the test database, then reads the
// columns back to see what was stored. A move reports true when it changed the row and false when
// the row's state, type or missing output rules it out. Moves also reach beyond their own row:
// dependants are skipped or armed again, and the group's stored status is rederived from its
// subtasks. The tests go from single moves over every starting state to reruns in place, stopped
// reruns, dependants, a race between claim and cancel, and recovery after an interruption.
constexpr std::int64_t kNow = 1'700'000'000;
// Each move is tried from all six of these, so a new status has to be added here to be covered.
const std::vector<std::string> kStatuses = {"pending", "processing", "completed",
                                            "failed",  "skipped",    "cancelled"};

class TaskMovesTest : public TaskDbTest {
  protected:
    // Each call builds another manager over the same pool, sink and clock; the tests carry on
    // between them through the database rows.
    AiSubtitlesManager manager() { return AiSubtitlesManager(pool(), &sink_, clock_); }

    // The group's stored status and the one its subtasks give agree.
    void expect_group_follows(const std::string& group) {
        // An ASSERT in this void helper ends only the helper, so the calling test carries on after
        // a failure here.
        auto subtasks = manager().get_subtasks_by_group(group);
        ASSERT_TRUE(subtasks.has_value());
        std::vector<ai::SubTaskStatus> statuses;
        for (const ai::SubTask& s : *subtasks)
            statuses.push_back(s.status);
        // The stored column is read directly and compared with a fresh derivation, so a move that
        // forgot to update the group would show.
        EXPECT_EQ(column<std::string>("ai_task_groups", "status", group),
                  std::string(ai::to_text(ai::derive_group_status(statuses))))
            << group;
    }

    FakeClock clock_ = FakeClock::at_unix(kNow);
    RecordingSink sink_;
};

// Thirteen moves from six states give 78 combinations. A combination outside the from list must
// return false and leave the status as it was.
TEST_F(TaskMovesTest, EachMoveLeavesOnlyTheStatesItsTableNames) {
    using Move = std::function<bool(AiSubtitlesManager&, const std::string&)>;
    const ai::SubTaskOutput output = ai::transcription_output_for("/out/a.srt");
    const ai::SubTaskError error = ai::build_subtask_error(Error("boom"));
    struct Case {
        std::string move;
        Move run;
        std::vector<std::string> from;  // the states it moves
        std::string to;
        std::string task_type = "transcribe";      // of the row it is tried on
        // Stays empty except for the two moves that rerun a completed row, which are refused
        // without an output.
        std::optional<std::string> output = std::nullopt;
    };
    // True only when the call succeeded and a row moved; an error and a refusal both read as
    // false.
    const auto value = [](auto result) { return result.has_value() && *result; };
    // Completing is accepted from cancelled too, so a run that finishes after its row was
    // cancelled still ends as completed. Retry refuses a processing row unless its last argument
    // is true, which opens all six states. The phase and output moves keep the row processing, so
    // there the returned value is what tells acceptance from refusal.
    const std::vector<Case> cases = {
        {"claim",
         [&](auto& m, auto& id) { return value(m.try_claim_subtask(id)); },
         {"pending"},
         "processing"},
        {"return to pending",
         [&](auto& m, auto& id) { return value(m.return_to_pending(id, std::nullopt)); },
         {"processing"},
         "pending"},
        {"complete",
         [&](auto& m, auto& id) { return value(m.complete_subtask(id, output)); },
         {"processing", "cancelled"},
         "completed"},
        {"fail",
         [&](auto& m, auto& id) { return value(m.fail_subtask(id, error)); },
         {"processing"},
         "failed"},
        {"skip",
         [&](auto& m, auto& id) { return value(m.skip_subtask(id, error)); },
         {"pending", "processing"},
         "skipped"},
        {"cancel",
         [&](auto& m, auto& id) {
             // This form also takes rows still waiting to be claimed.
             return value(m.cancel_subtask(id, "cancelled_by_user", "{}", kNow,
                                           AiSubtitlesManager::CancelFrom::PendingOrProcessing));
         },
         {"pending", "processing"},
         "cancelled"},
        {"cancel a run's own",
         [&](auto& m, auto& id) {
             // The run's own cancel takes only a processing row, so it cannot cancel one that has
             // gone back to pending.
             return value(m.cancel_subtask(id, "cancelled", "{}", kNow,
                                           AiSubtitlesManager::CancelFrom::Processing));
         },
         {"processing"},
         "cancelled"},
        {"retry",
         [&](auto& m, auto& id) { return value(m.retry_subtask(id, std::nullopt, false)); },
         {"pending", "completed", "failed", "skipped", "cancelled"},
         "pending"},
        {"retry a run that ended unstored",
         [&](auto& m, auto& id) { return value(m.retry_subtask(id, std::nullopt, true)); },
         kStatuses, "pending"},
        {"record phase",
         [&](auto& m, auto& id) { return value(m.record_phase(id, "saving")); },
         {"processing"},
         "processing"},
        {"store run output",
         [&](auto& m, auto& id) { return value(m.store_run_output(id, "{}")); },
         {"processing"},
         "processing"},
        {"refine again",
         [&](auto& m, auto& id) { return value(m.refine_again(id)); },
         {"completed"},
         "pending",
         "transcribe_with_refine",
         output.to_json_text()},
        {"translate rest",
         [&](auto& m, auto& id) { return value(m.translate_rest(id)); },
         {"completed"},
         "pending",
         "translate",
         output.to_json_text()},
    };
    auto m = manager();
    // Numbers the rows across both loops, from g0 and s0 to g77 and s77, so no combination sees
    // rows left by another.
    int n = 0;
    for (const Case& c : cases) {
        for (const std::string& from : kStatuses) {
            SCOPED_TRACE(c.move + " from " + from);
            const std::string group = "g" + std::to_string(n);
            const std::string id = "s" + std::to_string(n++);
            insert_group(group);
            insert_subtask(
                {.id = id, .group_id = group, .task_type = c.task_type, .status = from,
                 .output = c.output});
            // A second subtask keeps the group's derivation from being trivial.
            insert_subtask({.id = id + "-done", .group_id = group, .status = "completed"});
            const bool allowed = std::find(c.from.begin(), c.from.end(), from) != c.from.end();
            EXPECT_EQ(c.run(m, id), allowed);
            EXPECT_EQ(column<std::string>("ai_subtasks", "status", id), allowed ? c.to : from);
            // The group was inserted directly, not derived from its rows, so its status is
            // compared only after a move that changed the subtask's status.
            if (allowed && from != c.to)
                expect_group_follows(group);
        }
    }
}

// Refine again and Translate the rest both run a completed row again over its own files.
TEST_F(TaskMovesTest, RunningAgainInPlaceKeepsTheOutputItWritesOverAndMovesNothingElse) {
    const std::string output = ai::transcription_output_for("/out/a.srt").to_json_text();
    using Move = ai::ManagerResult<bool> (AiSubtitlesManager::*)(std::string_view) const;
    // Both moves share one signature, so a member pointer lets the table pair each with rows it
    // must accept and rows it must refuse.
    const Move refine = &AiSubtitlesManager::refine_again;
    const Move rest = &AiSubtitlesManager::translate_rest;
    struct Case {
        std::string id;
        Move move;
        std::string task_type;
        std::optional<std::string> output;
        bool moves;
    };
    // Each move accepts exactly one row here. The others lack an output or have the wrong type,
    // for example refine_again on a plain "transcribe" row.
    const std::vector<Case> cases = {
        {"twr", refine, "transcribe_with_refine", output, true},
        {"twr-no-output", refine, "transcribe_with_refine", std::nullopt, false},
        {"plain", refine, "transcribe", output, false},
        {"translation", refine, "translate", output, false},
        {"rest", rest, "translate", output, true},
        {"rest-no-output", rest, "translate", std::nullopt, false},
        {"rest-of-twr", rest, "transcribe_with_refine", output, false},
    };
    insert_group("g");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The old error and phase are filled in so that clearing them on a move, and keeping them
        // on a refusal, can be seen.
        insert_subtask({.id = c.id,
                        .group_id = "g",
                        .task_type = c.task_type,
                        .status = "completed",
                        .output = c.output,
                        .error = R"({"code":"X","message":"old"})",
                        .phase = "saving"});
        auto moved = (manager().*c.move)(c.id);
        // A refusal is a successful call that returns false, so a value is expected in every case.
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(*moved, c.moves);
        EXPECT_EQ(column<std::string>("ai_subtasks", "status", c.id),
                  c.moves ? "pending" : "completed");
        // The output stays the same text whether or not the row moved, and stays absent where
        // there was none.
        EXPECT_EQ(column<std::string>("ai_subtasks", "output", c.id), c.output);
        EXPECT_EQ(column<std::string>("ai_subtasks", "phase", c.id).has_value(), !c.moves);
        EXPECT_EQ(column<std::string>("ai_subtasks", "error", c.id).has_value(), !c.moves);
    }
    // The group now holds two pending rows, "twr" and "rest", and five completed ones.
    expect_group_follows("g");
}

// A Refine again that is stopped, by a cancel or by the app's end, goes back to the completed
// result it was refining, its output (and warning) and completion time as they were; a row
// of the same type without an output is an ordinary run and is cancelled.
TEST_F(TaskMovesTest, AStoppedRefineAgainGoesBackToTheResultItWasRefining) {
    using Stop = std::function<void(AiSubtitlesManager&, const std::string& id,
                                    const std::string& group)>;
    const auto one = [](AiSubtitlesManager::CancelFrom from) -> Stop {
        // The state is captured by value because the returned function outlives the call to one().
        return [from](auto& m, auto& id, auto&) {
            // The cancel reports true even though the row ends up completed: it did stop the
            // rerun.
            ASSERT_TRUE(m.cancel_subtask(id, "cancelled_by_user", "{}", kNow, from).value_or(false));
        };
    };
    struct Case {
        std::string stop;
        std::string from;
        Stop run;
    };
    const std::vector<Case> cases = {
        {"a cancel while it waits", "pending", one(AiSubtitlesManager::CancelFrom::PendingOrProcessing)},
        {"a cancel while it runs", "processing", one(AiSubtitlesManager::CancelFrom::PendingOrProcessing)},
        {"the run's own cancel", "processing", one(AiSubtitlesManager::CancelFrom::Processing)},
        {"the group's cancel", "pending",
         [](auto& m, auto&, auto& group) {
             ASSERT_TRUE(m.cancel_group(group, "cancelled_by_user", "{}", kNow).has_value());
         }},
        {"the group's cancel while it runs", "processing",
         [](auto& m, auto&, auto& group) {
             auto done = m.cancel_group(group, "cancelled_by_user", "{}", kNow);
             ASSERT_TRUE(done.has_value());
             // The restored row counts as stopped although its status becomes completed, not
             // cancelled.
             EXPECT_EQ(done->stopped, 1u);
         }},
        {"an interruption", "processing",
         [](auto& m, auto&, auto&) {
             auto done = m.recover_interrupted(R"({"code":"INTERRUPTED"})");
             ASSERT_TRUE(done.has_value());
             // Recovery is not limited to one group, so a count of 1 also relies on the earlier
             // cases having left no processing row behind.
             EXPECT_EQ(*done, 1u);
         }},
    };
    ai::SubTaskOutput earlier = ai::transcription_output_for("/out/a.srt");
    // The warning and its code are part of the stored text, so the exact comparison below also
    // shows that they survive.
    earlier.warning = "Refinement failed; first-pass subtitles saved.";
    earlier.warning_codes.push_back(utils::Notice{"REFINEMENT_FAILED"});
    const std::string output = earlier.to_json_text();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        const std::string group = "rg" + std::to_string(n);
        const std::string id = "r" + std::to_string(n++);
        insert_group(group);
        // A waiting or running row of this type that already holds an output is what marks a
        // Refine again. The completion time 500 is far from kNow, so a stop that stamped the
        // current time would be noticed.
        insert_subtask({.id = id,
                        .group_id = group,
                        .task_type = "transcribe_with_refine",
                        .status = c.from,
                        .output = output,
                        .phase = c.from == "processing" ? std::optional<std::string>("refining")
                                                        : std::nullopt,
                        .completed_at = 500});
        // The sink is shared by all cases, so events of the previous one must go before this one's
        // are counted.
        sink_.clear();
        auto m = manager();
        c.run(m, id, group);
        EXPECT_EQ(column<std::string>("ai_subtasks", "status", id), "completed");
        EXPECT_EQ(column<std::string>("ai_subtasks", "output", id), output);
        EXPECT_FALSE(column<std::string>("ai_subtasks", "error", id).has_value());
        EXPECT_FALSE(column<std::string>("ai_subtasks", "phase", id).has_value());
        EXPECT_EQ(column<std::int64_t>("ai_subtasks", "completed_at", id), 500);
        EXPECT_EQ(column<std::string>("ai_task_groups", "status", group), "completed");
        // The interruption is found at start-up, before any window listens.
        if (c.stop != "an interruption") {
            const auto told = sink_.events(ai::kSubtaskUpdatedEvent);
            // Exactly one event is sent, and it already carries the final status, so listeners are
            // not told of a cancelled state in between.
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].json()["status"], "completed");
        }
    }

    // An ordinary run of the same type holds no output: it is cancelled.
    insert_group("plain");
    insert_subtask({.id = "p", .group_id = "plain", .task_type = "transcribe_with_refine",
                    .status = "processing"});
    ASSERT_TRUE(manager().cancel_group("plain", "cancelled_by_user", "{}", kNow).has_value());
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", "p"), "cancelled");
}

TEST_F(TaskMovesTest, CompletingAndFailingCarryTheirDependantsAlong) {
    insert_group("g1");
    insert_subtask({.id = "a", .group_id = "g1", .status = "processing"});
    insert_subtask({.id = "b", .group_id = "g1", .status = "pending", .depends_on = "a"});
    // Depends on "a" as well but is already completed, so the failure of "a" must not touch it.
    insert_subtask({.id = "c", .group_id = "g1", .status = "completed", .depends_on = "a"});
    auto m = manager();
    // Only the pending dependant is skipped.
    ASSERT_TRUE(m.fail_subtask("a", ai::build_subtask_error(Error("boom"))).value_or(false));
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", "b"), "skipped");
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", "c"), "completed");
    expect_group_follows("g1");

    // A retried run that completes arms the skipped dependant again.
    ASSERT_TRUE(m.retry_subtask("a", std::nullopt, false).value_or(false));
    // The claim is needed because a retry leaves the row pending, and completing does not accept a
    // pending row. Here "a" goes from failed through pending and processing to completed.
    ASSERT_TRUE(m.try_claim_subtask("a").value_or(false));
    ASSERT_TRUE(
        m.complete_subtask("a", ai::transcription_output_for("/out/a.srt")).value_or(false));
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", "b"), "pending");
    expect_group_follows("g1");
    // With "a" and "c" completed and "b" pending again, the group has work waiting and none
    // running.
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", "g1"), "queued");
}

// A cancel landing at the claim, in either order: the group ends as its subtasks say, never
// "processing" over cancelled subtasks.
TEST_F(TaskMovesTest, ACancelRacingTheClaimNeverLeavesTheGroupProcessing) {
    // The order of the two threads is left to the scheduler, so many rounds are run to meet both
    // orders.
    constexpr int kRounds = 150;
    for (int i = 0; i < kRounds; ++i) {
        const std::string group = "race-" + std::to_string(i);
        insert_group(group);
        insert_subtask({.id = group + "-a", .group_id = group});
        // The result is ignored because the claim may rightly lose: once the cancel has landed,
        // the row is no longer pending.
        std::thread claim([&] { (void)manager().try_claim_subtask(group + "-a"); });
        std::thread cancel(
            [&] { (void)manager().cancel_group(group, "cancelled_by_user", "{}", kNow); });
        claim.join();
        cancel.join();
        // Both orders end here: a claim that came first leaves a processing row, which the cancel
        // also takes, and a claim that comes second is refused.
        EXPECT_EQ(column<std::string>("ai_subtasks", "status", group + "-a"), "cancelled");
        EXPECT_EQ(column<std::string>("ai_task_groups", "status", group), "cancelled");
    }
}

TEST_F(TaskMovesTest, RecoveryCancelsInterruptedRowsAndDerivesTheirGroups) {
    insert_group("g1");
    // Stored as processing although its only subtask is completed, so there is no interrupted row
    // in it and only rederiving the group can correct it.
    insert_group("stale", 100, std::nullopt, "processing");
    insert_subtask({.id = "a", .group_id = "g1", .status = "processing"});
    insert_subtask({.id = "b", .group_id = "g1", .status = "pending", .depends_on = "a"});
    insert_subtask({.id = "z", .group_id = "stale", .status = "completed"});
    auto moved = manager().recover_interrupted(R"({"code":"INTERRUPTED"})");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    // Counts only the interrupted row "a", not its skipped dependant "b" nor the corrected group
    // "stale".
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", "a"), "cancelled");
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", "b"), "skipped");
    // One cancelled and one skipped subtask together give a cancelled group.
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", "g1"), "cancelled");
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", "stale"), "completed");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
