// The task manager on a real database: reads, status writes with their time columns, the
// conditional claim under contention, creation in one transaction, and the events.

#include "commands/ai_subtitles/store/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/model/create_request.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using commands::ai_subtitles::AiSubtitlesManager;
using commands::ai_subtitles::CreateSubTaskRequest;
using commands::ai_subtitles::CreateTaskGroupRequest;
using commands::ai_subtitles::derive_group_status;
using commands::ai_subtitles::SourceType;
using commands::ai_subtitles::SubTaskError;
using commands::ai_subtitles::SubTaskStatus;
using commands::ai_subtitles::SubTaskType;
using commands::ai_subtitles::TaskGroupMetadata;
using commands::ai_subtitles::TaskGroupStatus;
using utils::Json;

// The fixture's clock stands at this second and no test moves it. Rows are seeded with small times
// such as 100, 500 or 600, so a column that took "now" can't be mistaken for one that kept its
// value.
constexpr std::int64_t kNow = 1'700'000'000;
// The manager puts its own prefix before this text, as in "Subtask not found: " followed by the
// sentence, and the tests compare the whole message.
constexpr std::string_view kNoRows =
    "no rows returned by a query that expected to return at least one row";

// Gives each test managers that share one pool, one clock and one event sink, so what one manager
// writes or announces can be checked through another or through direct column reads.
class ManagerTest : public TaskDbTest {
  protected:
    // `window` may be null, which gives a manager that writes rows but sends no events.
    AiSubtitlesManager manager(core::EventSink* window) {
        return AiSubtitlesManager(pool(), window, clock_);
    }
    AiSubtitlesManager manager() { return manager(&sink_); }

    FakeClock clock_ = FakeClock::at_unix(kNow);
    RecordingSink sink_;
};

// Pins the order in which the rules are tried. Processing wins over everything; a completed
// subtask next to a failed, skipped or cancelled one gives partial; without a completed one, a
// cancelled subtask gives cancelled.
TEST(GroupStatusDerivation, FirstMatchingRuleWins) {
    using S = SubTaskStatus;
    using G = TaskGroupStatus;
    struct Case {
        std::vector<S> statuses;
        G expected;
    };
    // The mixed lists matter most. {Completed, Cancelled, Pending} is partial although work is
    // still pending, while {Completed, Pending} and {Failed, Pending} are queued, because a group
    // counts as completed or failed only when no subtask is left waiting.
    const std::vector<Case> cases = {
        {{S::Completed}, G::Completed},
        {{S::Completed, S::Completed}, G::Completed},
        {{S::Failed}, G::Failed},
        {{S::Skipped}, G::Failed},
        {{S::Failed, S::Skipped}, G::Failed},
        {{S::Cancelled, S::Cancelled}, G::Cancelled},
        {{S::Processing, S::Failed}, G::Processing},
        {{S::Processing, S::Cancelled}, G::Processing},
        {{S::Processing, S::Completed, S::Failed}, G::Processing},
        {{S::Completed, S::Failed}, G::Partial},
        {{S::Completed, S::Skipped}, G::Partial},
        {{S::Completed, S::Cancelled}, G::Partial},
        {{S::Completed, S::Cancelled, S::Pending}, G::Partial},
        {{S::Cancelled, S::Pending}, G::Cancelled},
        {{S::Cancelled, S::Failed}, G::Cancelled},
        {{S::Completed, S::Pending}, G::Queued},
        {{S::Failed, S::Pending}, G::Queued},
        {{S::Skipped, S::Pending}, G::Queued},
        {{S::Pending}, G::Queued},
    };
    // The label spells out the statuses of the case, since the enum values alone would not tell
    // which row of the table failed.
    for (const Case& c : cases) {
        std::string label;
        for (S s : c.statuses)
            label += std::string(commands::ai_subtitles::to_text(s)) + " ";
        EXPECT_EQ(derive_group_status(c.statuses), c.expected) << label;
    }
}

TEST_F(ManagerTest, FromDbNeedsTheDatabase) {
    // Empties the global database handle that from_db looks up. The other tests don't go through
    // it to build a manager: they hand the pool over directly.
    database::DB().reset();
    auto m = AiSubtitlesManager::from_db(&sink_);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code, "DB_ERROR");
    EXPECT_EQ(m.error().message, "Failed to get database: Database not initialized");
    EXPECT_FALSE(m.error().details.has_value());
}

// A read of one row treats no match as an error, while the list read further down treats it as a
// normal empty result.
TEST_F(ManagerTest, ReadsOfMissingRowsAreNotFoundWithTheToolkitText) {
    auto m = manager();
    auto subtask = m.get_subtask("nope");
    ASSERT_FALSE(subtask.has_value());
    EXPECT_EQ(subtask.error().code, "NOT_FOUND");
    EXPECT_EQ(subtask.error().message, "Subtask not found: " + std::string(kNoRows));
    auto group = m.get_task_group("nope");
    ASSERT_FALSE(group.has_value());
    EXPECT_EQ(group.error().code, "NOT_FOUND");
    EXPECT_EQ(group.error().message, "Task group not found: " + std::string(kNoRows));

    // Callers can't use this to find out whether a group exists: an unknown id and a group without
    // subtasks both give an empty list.
    auto none = m.get_subtasks_by_group("nope");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(ManagerTest, DamagedColumnsReadAsAbsentButAnUnknownTaskTypeFailsTheWholeList) {
    insert_group("g1");
    // Two columns are damaged and one is sound: "paused" is not a known status and reads as
    // Pending, the broken input JSON reads as no input, and the error must still come through
    // intact.
    insert_subtask({.id = "s1",
                    .group_id = "g1",
                    .status = "paused",
                    .input = "{broken",
                    .error = R"({"code":"X","message":"m"})"});
    auto m = manager();
    auto s1 = m.get_subtask("s1");
    ASSERT_TRUE(s1.has_value()) << s1.error().message;
    EXPECT_EQ(s1->status, SubTaskStatus::Pending);
    EXPECT_FALSE(s1->input.has_value());
    ASSERT_TRUE(s1->error.has_value());
    EXPECT_EQ(s1->error->code, "X");

    // The task type has no fallback. One row with an unknown type makes the list fail as a whole,
    // so s1 is lost from it too, although it has just been read on its own.
    insert_subtask({.id = "s2", .group_id = "g1", .task_type = "dance", .created_at = 101});
    auto list = m.get_subtasks_by_group("g1");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().code, "PARSE_ERROR");
    EXPECT_TRUE(list.error().message.starts_with("Failed to parse subtask: "))
        << list.error().message;
    auto s2 = m.get_subtask("s2");
    ASSERT_FALSE(s2.has_value());
    EXPECT_EQ(s2.error().code, "PARSE_ERROR");
}

// The rows go in as late, b, a. Sorting by time puts "late" last, and b stays before a at second
// 200, which shows that ties follow insertion and not the id.
TEST_F(ManagerTest, SubtasksOfAGroupComeOldestFirstAndInInsertionOrderWithinASecond) {
    insert_group("g1");
    insert_subtask({.id = "late", .group_id = "g1", .created_at = 300});
    insert_subtask({.id = "b", .group_id = "g1", .created_at = 200});
    insert_subtask({.id = "a", .group_id = "g1", .created_at = 200});
    auto list = manager().get_subtasks_by_group("g1");
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> ids;
    for (const auto& s : *list)
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "late"}));
}

// Each status write against a row that already holds start and completion times: which
// columns take "now" and which keep their value.
TEST_F(ManagerTest, SubtaskWritesSetExactlyTheirTimeColumns) {
    // The two old times differ from each other and from kNow, so a write that touched the wrong
    // column or swapped the two would show.
    constexpr std::int64_t kOldStart = 500;
    constexpr std::int64_t kOldDone = 600;
    struct Case {
        std::string name;
        std::function<void(AiSubtitlesManager&, const std::string&)> write;
        std::string status;
        std::int64_t started_at;
        std::int64_t completed_at;
    };
    using S = SubTaskStatus;
    // Builds the write for one status. The inner lambda must copy `s`, because it runs long after
    // this call has returned and its parameter is gone.
    auto update = [](S s) {
        return [s](AiSubtitlesManager& m, const std::string& id) {
            ASSERT_TRUE(m.update_subtask_status(id, s, std::nullopt).has_value());
        };
    };
    // Processing renews only the start time; completed, failed and skipped renew only the
    // completion time; pending and cancelled touch neither. Skip behaves like an update to
    // skipped, and a claim like an update to processing, apart from the phase.
    const std::vector<Case> cases = {
        {"update processing", update(S::Processing), "processing", kNow, kOldDone},
        {"update completed", update(S::Completed), "completed", kOldStart, kNow},
        {"update failed", update(S::Failed), "failed", kOldStart, kNow},
        {"update skipped", update(S::Skipped), "skipped", kOldStart, kNow},
        {"update pending", update(S::Pending), "pending", kOldStart, kOldDone},
        {"update cancelled", update(S::Cancelled), "cancelled", kOldStart, kOldDone},
        {"skip",
         [](AiSubtitlesManager& m, const std::string& id) {
             ASSERT_TRUE(m.skip_subtask(id, std::nullopt).has_value());
         },
         "skipped", kOldStart, kNow},
        {"claim",
         [](AiSubtitlesManager& m, const std::string& id) {
             // The result has two layers: an error means the database failed, while the bool says
             // whether this caller got the subtask. Both must be checked, since a lost claim is
             // still a success of the call.
             auto won = m.try_claim_subtask(id);
             ASSERT_TRUE(won.has_value());
             EXPECT_TRUE(*won);
         },
         "processing", kNow, kOldDone},
    };
    insert_group("g1");
    auto m = manager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a row of its own, so no write sees the times left by the one before it.
        const std::string id = "s-" + c.name;
        insert_subtask({.id = id,
                        .group_id = "g1",
                        .phase = "old",
                        .started_at = kOldStart,
                        .completed_at = kOldDone});
        c.write(m, id);
        EXPECT_EQ(column<std::string>("ai_subtasks", "status", id), c.status);
        EXPECT_EQ(column<std::int64_t>("ai_subtasks", "started_at", id), c.started_at);
        EXPECT_EQ(column<std::int64_t>("ai_subtasks", "completed_at", id), c.completed_at);
        // The claim leaves the phase alone; every other write overwrites it (here with NULL).
        EXPECT_EQ(column<std::string>("ai_subtasks", "phase", id),
                  c.name == "claim" ? std::optional<std::string>("old") : std::nullopt);
    }
}

TEST_F(ManagerTest, GroupWritesSetUpdatedAtAlwaysAndCompletedAtOnlyForFinishedStatuses) {
    using G = TaskGroupStatus;
    struct Case {
        G status;
        std::int64_t completed_at;
    };
    constexpr std::int64_t kOldDone = 600;
    // Partial counts as finished and takes a completion time. Cancelled does not: like queued and
    // processing, it leaves the stored 600 alone.
    const std::vector<Case> cases = {
        {G::Completed, kNow},  {G::Partial, kNow},        {G::Failed, kNow},
        {G::Queued, kOldDone}, {G::Processing, kOldDone}, {G::Cancelled, kOldDone},
    };
    auto m = manager();
    for (const Case& c : cases) {
        const std::string id = "g-" + std::string(commands::ai_subtitles::to_text(c.status));
        SCOPED_TRACE(id);
        insert_group(id, 100);
        // Seeds an old completion time, because without one a write that wrongly cleared the
        // column would look the same as one that left it alone. The literal has to match kOldDone.
        exec("UPDATE ai_task_groups SET completed_at = 600 WHERE id = '" + id + "'");
        ASSERT_TRUE(m.update_task_group_status(id, c.status).has_value());
        EXPECT_EQ(column<std::string>("ai_task_groups", "status", id),
                  std::string(commands::ai_subtitles::to_text(c.status)));
        EXPECT_EQ(column<std::int64_t>("ai_task_groups", "updated_at", id), kNow);
        EXPECT_EQ(column<std::int64_t>("ai_task_groups", "completed_at", id), c.completed_at);
        EXPECT_EQ(column<std::int64_t>("ai_task_groups", "created_at", id), 100);
    }
}

// The payloads are compared as exact text, so key order counts, and a missing phase must be sent
// as null and not dropped.
TEST_F(ManagerTest, StatusWritesEmitTheirEventsWithAlphabeticalKeys) {
    insert_group("g1");
    insert_subtask({.id = "s1", .group_id = "g1"});
    auto m = manager();
    ASSERT_TRUE(m.update_subtask_status("s1", SubTaskStatus::Processing, "transcribing"));
    ASSERT_TRUE(m.update_subtask_status("s1", SubTaskStatus::Pending, std::nullopt));
    // This one call sends two events. s1 is the only subtask of g1, so once it is skipped the
    // group derives to failed, and that is announced after the subtask. The plain updates above
    // send only their subtask event.
    ASSERT_TRUE(m.skip_subtask("s1", std::nullopt));
    ASSERT_TRUE(m.update_task_group_status("g1", TaskGroupStatus::Failed));
    // The write matches no row, yet it succeeds and is announced. An event is therefore no proof
    // that the group exists.
    ASSERT_TRUE(m.update_task_group_status("no-such-group", TaskGroupStatus::Queued));
    ASSERT_TRUE(m.try_claim_subtask("s1").has_value());  // not pending: false, and no event

    const auto events = sink_.events();
    // Two updates send one event each, the skip two and the group writes one each, which makes
    // six. The size must hold before the loop below indexes into the list.
    ASSERT_EQ(events.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ai-subtitles:subtask-updated",
         R"({"phase":"transcribing","status":"processing","subtask_id":"s1"})"},
        {"ai-subtitles:subtask-updated", R"({"phase":null,"status":"pending","subtask_id":"s1"})"},
        {"ai-subtitles:subtask-updated", R"({"phase":null,"status":"skipped","subtask_id":"s1"})"},
        // The skip is a move: its group is derived with it.
        {"ai-subtitles:group-updated", R"({"group_id":"g1","status":"failed"})"},
        {"ai-subtitles:group-updated", R"({"group_id":"g1","status":"failed"})"},
        {"ai-subtitles:group-updated", R"({"group_id":"no-such-group","status":"queued"})"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].name, expected[i].first) << i;
        EXPECT_EQ(events[i].payload, expected[i].second) << i;
    }
}

// Runs a subtask write, a refresh and a delete without a sink. The final count shows that the
// delete still reached the database, so the missing window silences only the events.
TEST_F(ManagerTest, AManagerWithoutAWindowWorksAndEmitsNothing) {
    insert_group("g1");
    insert_subtask({.id = "s1", .group_id = "g1"});
    auto m = manager(nullptr);
    EXPECT_TRUE(m.update_subtask_status("s1", SubTaskStatus::Completed, std::nullopt));
    EXPECT_TRUE(m.refresh_task_group_status("g1"));
    EXPECT_TRUE(m.delete_task_group("g1"));
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_task_groups"), 0);
}

TEST_F(ManagerTest, SkipKeepsTheStoredErrorUnlessGivenOne) {
    insert_group("g1");
    const std::string old_error = R"({"code":"OLD","message":"kept"})";
    // The phase and completion time are set beforehand to show that a skip clears the first and
    // renews the second, even when it leaves the error alone.
    insert_subtask(
        {.id = "s1", .group_id = "g1", .error = old_error, .phase = "refining", .completed_at = 5});
    insert_subtask({.id = "s2", .group_id = "g1", .error = old_error});
    auto m = manager();
    ASSERT_TRUE(m.skip_subtask("s1", std::nullopt));
    EXPECT_EQ(column<std::string>("ai_subtasks", "error", "s1"), old_error);
    EXPECT_EQ(column<std::string>("ai_subtasks", "phase", "s1"), std::nullopt);
    EXPECT_EQ(column<std::int64_t>("ai_subtasks", "completed_at", "s1"), kNow);

    SubTaskError why;
    why.code = "GEMINI_UNAVAILABLE";
    why.message = "cooldown";
    // A given error replaces the stored one outright; nothing of OLD is merged in.
    ASSERT_TRUE(m.skip_subtask("s2", why));
    EXPECT_EQ(column<std::string>("ai_subtasks", "error", "s2"), why.to_json_text());
}

// One completed and one failed subtask derive to partial, and as partial is a finished status, the
// refresh also stamps the completion time.
TEST_F(ManagerTest, RefreshDerivesAndStoresTheGroupStatus) {
    insert_group("g1");
    insert_subtask({.id = "s1", .group_id = "g1", .status = "completed"});
    insert_subtask({.id = "s2", .group_id = "g1", .status = "failed", .created_at = 101});
    insert_group("empty");
    auto m = manager();
    ASSERT_TRUE(m.refresh_task_group_status("g1"));
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", "g1"), "partial");
    EXPECT_EQ(column<std::int64_t>("ai_task_groups", "completed_at", "g1"), kNow);

    // A group without subtasks is left exactly as it is.
    sink_.clear();
    // The sink was cleared just before, so anything the refresh of g1 sent can't hide an event
    // from this one. The untouched 100 shows that not even updated_at is written.
    ASSERT_TRUE(m.refresh_task_group_status("empty"));
    EXPECT_EQ(column<std::int64_t>("ai_task_groups", "updated_at", "empty"), 100);
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(ManagerTest, AFailedWriteReportsItsErrorAndEmitsNothing) {
    insert_group("g1");
    insert_subtask({.id = "s1", .group_id = "g1"});
    // The triggers refuse any update of either table, so each call fails inside the database with
    // a text that can be recognised afterwards.
    exec(
        "CREATE TRIGGER no_subtask_updates BEFORE UPDATE ON ai_subtasks "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER no_group_updates BEFORE UPDATE ON ai_task_groups "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto m = manager();
    struct Case {
        std::string prefix;
        api_response::ApiError error;
    };
    // All four calls run while this table is being built, before the loop starts, so the check for
    // an empty sink after the loop covers every one of them.
    const std::vector<Case> cases = {
        {"Failed to update subtask status: ",
         m.update_subtask_status("s1", SubTaskStatus::Failed, std::nullopt).error()},
        {"Failed to skip subtask: ", m.skip_subtask("s1", std::nullopt).error()},
        {"Failed to claim subtask: ", m.try_claim_subtask("s1").error()},
        {"Failed to update task group status: ",
         m.update_task_group_status("g1", TaskGroupStatus::Completed).error()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code, "DB_ERROR");
        EXPECT_TRUE(c.error.message.starts_with(c.prefix)) << c.error.message;
        EXPECT_NE(c.error.message.find("refused"), std::string::npos) << c.error.message;
    }
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", "s1"), "pending");
}

// The claim has to test and change the status in one step. If it read the row first and wrote it
// later, two threads could both see it pending and both win.
TEST_F(ManagerTest, EightThreadsClaimingOneSubtaskGiveExactlyOneWinner) {
    insert_group("g1");
    insert_subtask({.id = "s1", .group_id = "g1"});
    constexpr int kThreads = 8;
    std::atomic<int> wins{0};
    std::atomic<int> errors{0};
    // Holds every thread until all eight have built their manager, so the claims fall as close
    // together as possible. The count must equal the number of threads, or they would wait
    // forever.
    std::barrier start(kThreads);
    {
        // The inner scope is needed: its end destroys the jthreads, which joins them, so the
        // counters, the row and the events are read only after every claim has finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                // Each thread has its own manager, but they all share the fixture's pool, clock
                // and sink.
                auto m = manager();
                start.arrive_and_wait();
                auto won = m.try_claim_subtask("s1");
                // Losing is a value of false and not an error, so this counter catches only calls
                // that failed, for instance on a locked database.
                if (!won)
                    ++errors;
                else if (*won)
                    ++wins;
            });
        }
    }
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", "s1"), "processing");
    // Only the winning claim moved a row, and its group with it.
    const auto events = sink_.events();
    // The winner sends a group event and no subtask event, and the seven losers send nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"group_id":"g1","status":"processing"})");
    // An unknown id looks the same as a subtask someone else has taken: the call succeeds and
    // gives false.
    auto missing = manager().try_claim_subtask("no-such-subtask");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
}

// ---- creation -------------------------------------------------------------------------

CreateSubTaskRequest sub(SubTaskType type, std::optional<std::uint64_t> depends_on = {}) {
    // Everything else keeps its default, which is why the creation test finds NULL in the input
    // and options columns. `depends_on` is a position in the request list, not an id.
    CreateSubTaskRequest r;
    r.task_type = type;
    r.depends_on_index = depends_on;
    return r;
}

TEST_F(ManagerTest, CreationWritesEveryRowThenAnnouncesThemInOrder) {
    // Creation itself is lenient about indexes. Where check_create_request refuses a subtask that
    // points to itself or past the end, the manager stores it without a dependency: here index 0
    // on the first entry and index 5 in a list of four.
    std::vector<CreateSubTaskRequest> subs = {
        sub(SubTaskType::TranscribeWithRefine, 0),  // itself: no dependency
        sub(SubTaskType::Translate, 0), sub(SubTaskType::BurnIn, 1),
        sub(SubTaskType::Transcript, 5),  // beyond the list: no dependency
    };
    TaskGroupMetadata meta;
    meta.language = "en";
    auto m = manager();
    auto created =
        m.create_task_group_with_subtasks("/videos/a.mp4", SourceType::Media, meta, subs);
    ASSERT_TRUE(created.has_value()) << created.error().message;

    const auto& g = created->group;
    // The id is generated during creation, so only its length can be compared.
    EXPECT_EQ(g.id.size(), 36u);
    EXPECT_EQ(g.status, TaskGroupStatus::Queued);
    EXPECT_EQ(g.created_at, kNow);
    EXPECT_EQ(g.updated_at, kNow);
    ASSERT_EQ(created->subtasks.size(), 4u);
    const auto& s = created->subtasks;
    // Positions have become ids: the second subtask holds the id of the first, the third that of
    // the second, while the two unusable indexes are gone.
    EXPECT_EQ(s[0].depends_on, std::nullopt);
    EXPECT_EQ(s[1].depends_on, s[0].id);
    EXPECT_EQ(s[2].depends_on, s[1].id);
    EXPECT_EQ(s[3].depends_on, std::nullopt);

    // What the reply says is what was stored.
    EXPECT_EQ(m.get_task_group(g.id).value(), g);
    EXPECT_EQ(m.get_subtasks_by_group(g.id).value(), s);
    // Only the metadata field that was set is stored; unset ones are left out and not written as
    // null.
    EXPECT_EQ(column<std::string>("ai_task_groups", "metadata", g.id), R"({"language":"en"})");
    EXPECT_EQ(column<std::string>("ai_subtasks", "input", s[0].id), std::nullopt);
    EXPECT_EQ(column<std::string>("ai_subtasks", "options", s[0].id), std::nullopt);

    const auto events = sink_.events();
    // One event for the group and one for each of the four subtasks. The group comes first, so the
    // subtask at position i is found at event i + 1.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].name, "ai-subtitles:group-created");
    EXPECT_EQ(events[0].json(),
              Json::parse(utils::dump_json(utils::OrderedJson{{"group", g.to_json()}})));
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(events[i + 1].name, "ai-subtitles:subtask-created");
        EXPECT_EQ(events[i + 1].payload,
                  utils::dump_json(utils::OrderedJson{{"subtask", s[i].to_json()}}));
    }
}

TEST_F(ManagerTest, AFailedSubtaskRowLeavesNoRowsAndSendsNoEvents) {
    // The trigger counts the group's rows already inserted, so the first two subtasks go in and
    // the third fails. By then the group and two subtasks are written, which gives the rollback
    // something to undo.
    exec(
        "CREATE TRIGGER fail_third_subtask BEFORE INSERT ON ai_subtasks "
        "WHEN (SELECT COUNT(*) FROM ai_subtasks WHERE group_id = NEW.group_id) >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    std::vector<CreateSubTaskRequest> subs = {sub(SubTaskType::TranscribeWithRefine),
                                              sub(SubTaskType::Translate, 0),
                                              sub(SubTaskType::BurnIn, 1)};
    auto created =
        manager().create_task_group_with_subtasks("/v.mp4", SourceType::Media, std::nullopt, subs);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().code, "CREATE_SUBTASK_FAILED");
    EXPECT_EQ(created.error().message, "Failed to create subtask: disk full");
    ASSERT_TRUE(created.error().details.has_value());
    // The details are dumped and parsed again so they can be examined as plain Json.
    const Json details = Json::parse(utils::dump_json(*created.error().details));
    ASSERT_TRUE(details.contains("group_id"));
    // The error still carries the id that was generated for the group, although the rollback has
    // left no group stored under it.
    EXPECT_EQ(details["group_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(details.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_task_groups"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_subtasks"), 0);
    // Events may go out only once the whole creation has succeeded; otherwise listeners would hear
    // of a group that was rolled back.
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(ManagerTest, AFailedGroupRowIsADatabaseError) {
    // Here the very first insert fails. Unlike a failing subtask row, this gives the general
    // DB_ERROR code and no details.
    exec(
        "CREATE TRIGGER no_groups BEFORE INSERT ON ai_task_groups "
        "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
    auto created = manager().create_task_group_with_subtasks(
        "/v.mp4", SourceType::Media, std::nullopt, std::vector{sub(SubTaskType::Transcribe)});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().code, "DB_ERROR");
    EXPECT_EQ(created.error().message, "Failed to create task group: read-only");
    EXPECT_FALSE(created.error().details.has_value());
    EXPECT_TRUE(sink_.events().empty());
}

// ---- listing and deletion -------------------------------------------------------------

TEST_F(ManagerTest, ListingIsNewestFirstWithLaterInsertsFirstWithinASecond) {
    // The groups go in out of time order. same-1 and same-2 share second 200, and the later insert
    // must come first, the reverse of the rule for subtasks within a group.
    insert_group("old", 100);
    insert_group("same-1", 200);
    insert_group("same-2", 200);
    insert_group("empty", 150);
    // o2 is inserted before o1 but created later, so the listing must sort subtasks by time and
    // not hand them over as inserted.
    insert_subtask({.id = "o2", .group_id = "old", .created_at = 120});
    insert_subtask({.id = "o1", .group_id = "old", .created_at = 110});
    insert_subtask({.id = "a", .group_id = "same-1", .created_at = 200});
    auto m = manager();

    auto groups = m.list_task_groups();
    ASSERT_TRUE(groups.has_value());
    std::vector<std::string> ids;
    for (const auto& g : *groups)
        ids.push_back(g.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"same-2", "same-1", "empty", "old"}));

    // The one-snapshot listing gives what the per-group reads give.
    auto listed = m.list_task_groups_with_subtasks();
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(listed->size(), groups->size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
        EXPECT_EQ((*listed)[i].group, (*groups)[i]);
        EXPECT_EQ((*listed)[i].subtasks, m.get_subtasks_by_group((*groups)[i].id).value());
    }
    // Position 3 is "old", with its two subtasks oldest first, and position 2 is "empty", which
    // must stay in the listing with no subtasks rather than drop out.
    EXPECT_EQ((*listed)[3].subtasks.size(), 2u);
    EXPECT_EQ((*listed)[3].subtasks[0].id, "o1");
    EXPECT_TRUE((*listed)[2].subtasks.empty());
}

TEST_F(ManagerTest, ListingFailsOnOneUnknownTaskType) {
    insert_group("g1", 100);
    insert_group("g2", 200);
    insert_subtask({.id = "ok", .group_id = "g2"});
    // The stored text is matched by exact case, so the capital T alone makes this type unknown.
    // The failure also takes down g2, whose only subtask is sound.
    insert_subtask({.id = "bad", .group_id = "g1", .task_type = "Transcribe"});
    auto listed = manager().list_task_groups_with_subtasks();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().code, "PARSE_ERROR");
    EXPECT_TRUE(listed.error().message.starts_with("Failed to parse subtask: "));
}

// The listing says which of its reads failed, so the list command logs only a failed group
// query: the group query failing fails the groups, a subtask row that does not read the
// subtasks.
TEST_F(ManagerTest, AFailedListingSaysWhichReadFailed) {
    // The callbacks throw away what they are given, because this test looks only at the error that
    // read_task_list returns.
    struct NoReader : ai::AiSubtitlesManager::TaskListReader {
        void groups(std::vector<ai::TaskGroup>&&) override {}
        void subtask(std::size_t, ai::SubTask&&) override {}
    };
    using Read = ai::AiSubtitlesManager::TaskListRead;
    insert_group("g1", 100);
    insert_subtask({.id = "bad", .group_id = "g1", .task_type = "Transcribe"});
    NoReader reader;
    auto subtasks_failed = manager().read_task_list(reader);
    ASSERT_FALSE(subtasks_failed.has_value());
    EXPECT_EQ(subtasks_failed.error().read, Read::subtasks);
    EXPECT_TRUE(subtasks_failed.error().error.message.starts_with("Failed to parse subtask: "));

    // With the table renamed, the group query itself fails. The unreadable subtask row is still
    // there, yet the error must now name the groups read.
    exec("ALTER TABLE ai_task_groups RENAME TO gone_groups;");
    auto groups_failed = manager().read_task_list(reader);
    ASSERT_FALSE(groups_failed.has_value());
    EXPECT_EQ(groups_failed.error().read, Read::groups);
    EXPECT_EQ(groups_failed.error().error.code, "DB_ERROR");
    EXPECT_TRUE(groups_failed.error().error.message.starts_with("Failed to list task groups: "))
        << groups_failed.error().error.message;
}

TEST_F(ManagerTest, DeleteCascadesAndAnnouncesEvenAnUnknownId) {
    insert_group("g1");
    insert_subtask({.id = "s1", .group_id = "g1"});
    // These rows hang on the group directly and not on a subtask, so the cascade has to reach
    // three tables.
    exec(
        "INSERT INTO ai_glossary_terms (id, task_group_id, term, created_at) "
        "VALUES ('t1', 'g1', 'Tarnwick', 1);"
        "INSERT INTO ai_speaker_profiles (id, task_group_id, speaker_id, created_at) "
        "VALUES ('p1', 'g1', 'A', 1);");
    auto m = manager();
    ASSERT_TRUE(m.delete_task_group("g1"));
    // Deleting an id that matches nothing is a success and is announced like any other delete.
    ASSERT_TRUE(m.delete_task_group("unknown"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_subtasks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_glossary_terms"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_speaker_profiles"), 0);
    const auto events = sink_.events();
    // Only the groups are announced; the subtask and the other rows removed with g1 send no events
    // of their own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "ai-subtitles:group-deleted");
    EXPECT_EQ(events[0].payload, R"({"group_id":"g1"})");
    EXPECT_EQ(events[1].payload, R"({"group_id":"unknown"})");
}

TEST_F(ManagerTest, DeleteRemovesTheChunkAnswersItsSubtasksKept) {
    insert_group("g1");
    insert_group("g2");
    insert_subtask({.id = "s1", .group_id = "g1"});
    insert_subtask({.id = "s2", .group_id = "g1", .status = "failed"});
    insert_subtask({.id = "s3", .group_id = "g2", .status = "failed"});
    // Chunk answers are files in a folder named after the subtask, so the database cascade can't
    // remove them and the delete has to do it separately.
    const std::filesystem::path kept = database::get_app_data_dir().value() / "kept_chunks";
    for (const char* id : {"s1", "s2", "s3"}) {
        std::filesystem::create_directories(kept / id);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the delete runs.
        std::ofstream(kept / id / "chunk_0.json") << "{}";
    }
    ASSERT_TRUE(manager().delete_task_group("g1"));
    // Both folders of g1 go, whether the subtask was marked failed or left at its default status,
    // while s3 is just as failed but belongs to g2 and keeps its file.
    EXPECT_FALSE(std::filesystem::exists(kept / "s1"));
    EXPECT_FALSE(std::filesystem::exists(kept / "s2"));
    EXPECT_TRUE(std::filesystem::exists(kept / "s3" / "chunk_0.json"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
