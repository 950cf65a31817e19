// The scheduler pass: lanes, dependencies, the Gemini cooldown, claims that cannot launch, the
// follow-up passes after each run, and a randomised run of many groups.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "commands/ai_subtitles/model/scheduler_resources.h"
#include "commands/ai_subtitles/model/task_rows.h"
#include "commands/ai_subtitles/scheduler/gemini_lane.h"
#include "commands/ai_subtitles/scheduler/scheduler_fixture.h"
#include "commands/ai_subtitles/store/run_lanes.h"
#include "support/log_capture.h"
#include "support/soak_checks.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using ai::SchedulerResource;

constexpr const char* kTwrNone =
    R"({"type":"transcribe_with_refine","refinement_mode":"none","glossary_mode":"off","enable_speakers":false})";

ai::SubTask twr_with(std::optional<std::string> options_json,
                     ai::SubTaskType type = ai::SubTaskType::TranscribeWithRefine) {
    ai::SubTask s;
    s.id = "s1";
    s.task_type = type;
    if (options_json) {
        auto opts = ai::SubTaskOptions::from_json_text(*options_json);
        EXPECT_TRUE(opts.has_value()) << *options_json;
        if (opts)
            s.options = *opts;
    }
    return s;
}

TEST(SchedulerResources, LanesByTypeAndTheSpeechOnlyRule) {
    struct Case {
        ai::SubTaskType type;
        std::optional<std::string> options;
        std::string lanes;
    };
    const Case cases[] = {
        {ai::SubTaskType::Transcribe, std::nullopt, "speech"},
        {ai::SubTaskType::Refine, std::nullopt, "gemini"},
        {ai::SubTaskType::Transcript, std::nullopt, "gemini"},
        {ai::SubTaskType::Translate, std::nullopt, "gemini"},
        {ai::SubTaskType::BurnIn, std::nullopt, "local_media"},
        {ai::SubTaskType::TranscribeWithRefine, kTwrNone, "speech"},
        {ai::SubTaskType::TranscribeWithRefine, std::nullopt, "speech,gemini"},
        {ai::SubTaskType::TranscribeWithRefine,
         R"({"type":"transcribe_with_refine","refinement_mode":"audio","glossary_mode":"off","enable_speakers":false})",
         "speech,gemini"},
        {ai::SubTaskType::TranscribeWithRefine,
         R"({"type":"transcribe_with_refine","refinement_mode":"None","glossary_mode":"off","enable_speakers":false})",
         "speech,gemini"},
        {ai::SubTaskType::TranscribeWithRefine,
         R"({"type":"transcribe_with_refine","refinement_mode":"none","glossary_mode":"auto","enable_speakers":false})",
         "speech,gemini"},
        {ai::SubTaskType::TranscribeWithRefine,
         R"({"type":"transcribe_with_refine","refinement_mode":"none","glossary_mode":"off","enable_speakers":true})",
         "speech,gemini"},
        // Options of another kind never give the speech-only lane.
        {ai::SubTaskType::TranscribeWithRefine, R"({"type":"transcribe"})", "speech,gemini"},
    };
    for (const Case& c : cases) {
        const auto lanes = ai::scheduler_resources_for_subtask(twr_with(c.options, c.type));
        EXPECT_EQ(ai::format_scheduler_resources(lanes), c.lanes)
            << ai::to_text(c.type) << " " << c.options.value_or("no options");
    }
}

TEST(SchedulerResources, AvailabilityCountsOnlyNonZeroLanes) {
    const std::vector<SchedulerResource> both{SchedulerResource::Speech, SchedulerResource::Gemini};
    EXPECT_TRUE(ai::scheduler_resources_available(both, {}));
    EXPECT_TRUE(ai::scheduler_resources_available({}, {{SchedulerResource::Speech, 1}}));
    EXPECT_TRUE(ai::scheduler_resources_available(
        both, {{SchedulerResource::Speech, 0}, {SchedulerResource::LocalMedia, 2}}));
    EXPECT_FALSE(ai::scheduler_resources_available(both, {{SchedulerResource::Gemini, 1}}));
}

class SchedulerPassTest : public SchedulerTest {
  protected:
    void SetUp() override { insert_group("g1"); }

    void add(const std::string& id, const std::string& type, std::int64_t created_at,
             std::optional<std::string> depends_on = std::nullopt, std::string status = "pending",
             std::string group = "g1") {
        SubtaskRow row;
        row.id = id;
        row.group_id = group;
        row.task_type = type;
        row.status = status;
        row.depends_on = depends_on;
        row.created_at = created_at;
        insert_subtask(row);
    }
    void set_options(const std::string& id, const std::string& json) {
        exec("UPDATE ai_subtasks SET options = '" + json + "' WHERE id = '" + id + "'");
    }
};

TEST_F(SchedulerPassTest, NothingPendingRepliesSoAndLogs) {
    LogCapture logs("debug");
    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");
    EXPECT_TRUE(logs.has_message("[Sub:Pool] Checking for pending tasks"));
    EXPECT_TRUE(logs.has_message("[Sub:Pool] No schedulable pending tasks"));
}

TEST_F(SchedulerPassTest, ThreeLanesStartInOnePassOldestFirst) {
    add("burn-0001-x", "burn_in", 103);
    add("tran-0001-x", "transcribe", 101);
    add("trsl-0001-x", "translate", 102);
    LogCapture logs("debug");

    EXPECT_EQ(pass_text(), "Started processing subtasks: tran-0001-x,trsl-0001-x,burn-0001-x");
    ASSERT_TRUE(runner_.wait_claims(3));
    for (const char* id : {"tran-0001-x", "trsl-0001-x", "burn-0001-x"})
        EXPECT_EQ(status(id), "processing") << id;
    EXPECT_EQ(group_status("g1"), "processing");
    EXPECT_EQ(sink_.events(ai::kGroupUpdatedEvent).size(), 3u);  // once after every claim
    EXPECT_TRUE(logs.has_message("[Sub:Pool] Starting BurnIn task | Subtask: burn-000"));
    EXPECT_TRUE(logs.has_message(
        "[Sub:Pool] Dispatching Translate subtask trsl-000 on resource lane(s): gemini"));
    EXPECT_TRUE(logs.has_message(
        "[Sub:Pool] Claimed Transcribe subtask tran-000 on resource lane(s): speech"));
    EXPECT_TRUE(runner_.lane_violations().empty());
}

TEST_F(SchedulerPassTest, AQuittingProcessClaimsNothing) {
    add("tran-0001-x", "transcribe", 101);
    ai::active_subtasks().cancel_all_for_quit();
    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");
    EXPECT_EQ(status("tran-0001-x"), "pending");
}

TEST_F(SchedulerPassTest, SecondTranscribeWaitsForTheSpeechLaneThenFollows) {
    add("first-0001", "transcribe", 101);
    add("second-001", "transcribe", 102);
    LogCapture logs("debug");

    EXPECT_EQ(pass_text(), "Started processing subtasks: first-0001");
    EXPECT_TRUE(logs.has_message(
        "[Sub:Pool] Pending Transcribe subtask second-0 waits for resource lane(s): speech"));
    // A busy lane stays busy for every later pass until its subtask leaves processing.
    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");
    EXPECT_EQ(status("second-001"), "pending");

    ASSERT_TRUE(runner_.wait_claims(1));
    runner_.release("first-0001");
    // The run's scheduler check starts the follow-up pass that claims the second.
    ASSERT_TRUE(runner_.wait_claims(2));
    EXPECT_EQ(runner_.claims(), (std::vector<std::string>{"first-0001", "second-001"}));
    drain();
    EXPECT_EQ(status("second-001"), "completed");
    EXPECT_EQ(group_status("g1"), "completed");
    const auto checks = sink_.events(ai::kCheckNextEvent);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].payload, R"({"completed_subtask_id":"first-0001"})");
}

// A transcription with refinement starts on the speech lane whatever its options, beside
// Gemini work; only a "Refine again", whose speech answers are kept, starts on Gemini.
TEST_F(SchedulerPassTest, ATranscribeWithRefineStartsOnTheLaneOfItsFirstPhase) {
    struct Case {
        std::optional<std::string> options;
        bool refines_again;
        bool starts;
    };
    const Case cases[] = {
        {kTwrNone, false, true},
        {R"({"type":"transcribe_with_refine","refinement_mode":"audio","glossary_mode":"off","enable_speakers":false})",
         false, true},
        {std::nullopt, false, true},
        {std::nullopt, true, false},
    };
    add("busy-gemini", "translate", 100, std::nullopt, "processing");
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "twr-" + std::to_string(n++);
        add(id, "transcribe_with_refine", 101);
        if (c.options)
            set_options(id, *c.options);
        if (c.refines_again)
            exec(
                "UPDATE ai_subtasks SET output = "
                "'{\"type\":\"transcription\",\"verbose_json_path\":"
                "\"/v.json\",\"srt_path\":\"/v.srt\",\"warning_codes\":[{\"code\":"
                "\"REFINEMENT_FAILED\",\"params\":{}}]}' WHERE id = '" +
                id + "'");
        EXPECT_EQ(pass_text(), c.starts ? "Started processing subtasks: " + id
                                        : "No schedulable pending subtasks")
            << c.options.value_or("no options") << (c.refines_again ? " again" : "");
        drain();
        runner_.hold_all();
        exec("DELETE FROM ai_subtasks WHERE id = '" + id + "'");
    }
}

// A two-lane subtask queued among one-lane ones: once it is the oldest waiting, no younger
// subtask takes the lane it starts on, so it starts as soon as that lane is free, and one-lane
// work on its other lane goes on meanwhile.
TEST_F(SchedulerPassTest, TheOldestWaitingSubtaskKeepsTheLaneItStartsOn) {
    add("t1", "transcribe", 100);
    add("t2", "translate", 101);
    add("twr", "transcribe_with_refine", 102);
    for (int i = 0; i < 16; ++i)
        add("y" + std::to_string(i), i % 2 == 0 ? "transcribe" : "translate", 103 + i);

    EXPECT_EQ(pass_text(), "Started processing subtasks: t1,t2");
    ASSERT_TRUE(runner_.wait_claims(2));
    runner_.release("t1");
    ASSERT_TRUE(runner_.wait_claims(3));
    std::vector<std::string> claimed = runner_.claims();
    // The two first run on threads of their own, so their claims may be recorded in either
    // order; the two-lane subtask is the third.
    std::sort(claimed.begin(), claimed.begin() + 2);
    EXPECT_EQ(claimed, (std::vector<std::string>{"t1", "t2", "twr"}));
    drain();
    EXPECT_TRUE(runner_.lane_violations().empty());
}

// Behind a long transcription, a waiting transcription with refinement keeps only the speech
// lane it starts on: the translations behind it start at once, a younger transcription waits.
TEST_F(SchedulerPassTest, WorkBehindAWaitingTwoLaneSubtaskStartsOnTheOtherLane) {
    runner_.hold_all();
    add("long", "transcribe", 100, std::nullopt, "processing");
    add("twr", "transcribe_with_refine", 101);
    add("tr1", "translate", 102);
    add("speech-2", "transcribe", 103);
    EXPECT_EQ(pass_text(), "Started processing subtasks: tr1");
    EXPECT_EQ(status("twr"), "pending");
    EXPECT_EQ(status("speech-2"), "pending");
    drain();
}

// A running transcription with refinement that reaches its Gemini work gives up the speech
// lane and waits for the Gemini lane, the oldest waiting run first; younger Gemini work does
// not take it meanwhile, and a cancel ends the wait.
TEST_F(SchedulerPassTest, ARunTakesTheGeminiLaneWhenItGetsThere) {
    runner_.hold_all();
    add("busy", "translate", 100, std::nullopt, "processing");
    add("twr-a", "transcribe_with_refine", 101, std::nullopt, "processing");
    add("next-speech", "transcribe", 103);
    add("young-gemini", "translate", 104);
    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");

    struct Waiter {
        std::promise<void> waiting;
        std::future<bool> taken;
        std::atomic<bool> cancel{false};
    };
    const auto start = [&](const std::string& id, Waiter& w) {
        auto row = ai::AiSubtitlesManager::from_db(nullptr)->get_subtask(id);
        ASSERT_TRUE(row.has_value());
        w.taken = std::async(std::launch::async, [&w, &sink = sink_, subtask = *row] {
            return ai::take_gemini_lane(
                &sink, subtask, [&w] { return w.cancel.load(); }, [&w] { w.waiting.set_value(); });
        });
        ASSERT_EQ(w.waiting.get_future().wait_for(FakeRunner::wait()), std::future_status::ready);
    };
    Waiter a;
    start("twr-a", a);
    // Its speech lane went to the next speech job (in the pass its wait asked for, or this
    // one); the Gemini lane it waits for, to nobody.
    (void)pass_text();
    ASSERT_TRUE(
        wait_until([&] { return status("next-speech") == "processing"; }, FakeRunner::wait()));
    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");
    EXPECT_EQ(status("young-gemini"), "pending");

    runner_.release("next-speech");
    ASSERT_TRUE(
        wait_until([&] { return status("next-speech") == "completed"; }, FakeRunner::wait()));

    // A second run reaching its Gemini work waits behind the first.
    add("twr-b", "transcribe_with_refine", 102, std::nullopt, "processing");
    Waiter b;
    start("twr-b", b);
    exec("UPDATE ai_subtasks SET status = 'completed' WHERE id = 'busy'");
    ai::run_lanes().wake();
    ASSERT_EQ(a.taken.wait_for(FakeRunner::wait()), std::future_status::ready);
    EXPECT_TRUE(a.taken.get());
    EXPECT_EQ(ai::run_lanes().gemini_state("twr-b"), ai::RunLanes::Gemini::Waiting);
    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");

    b.cancel = true;
    ai::run_lanes().wake();
    ASSERT_EQ(b.taken.wait_for(FakeRunner::wait()), std::future_status::ready);
    EXPECT_FALSE(b.taken.get());
    EXPECT_EQ(ai::run_lanes().gemini_state("twr-b"), ai::RunLanes::Gemini::Untouched);
    ai::run_lanes().forget("twr-a");
    exec("UPDATE ai_subtasks SET status = 'completed' WHERE id IN ('twr-a', 'twr-b')");
    (void)pass_text();
    EXPECT_TRUE(
        wait_until([&] { return status("young-gemini") == "processing"; }, FakeRunner::wait()));
    drain();
    EXPECT_TRUE(runner_.lane_violations().empty());
}

// Waiting for anything but its lanes (here a dependency) holds no lane.
TEST_F(SchedulerPassTest, ASubtaskWaitingForItsDependencyHoldsNoLane) {
    add("dep", "burn_in", 100, std::nullopt, "processing");
    add("twr", "transcribe_with_refine", 101, "dep");
    add("later", "translate", 102);
    EXPECT_EQ(pass_text(), "Started processing subtasks: later");
}

TEST_F(SchedulerPassTest, DependencyStatusDecidesSkipWaitOrStart) {
    struct Case {
        std::string dep_status;  // empty: the dependency id names no row
        std::string after;
    };
    const Case cases[] = {
        {"failed", "skipped"},  {"skipped", "skipped"},    {"completed", "processing"},
        {"pending", "pending"}, {"processing", "pending"}, {"cancelled", "pending"},
        {"", "pending"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string group = "dg" + std::to_string(n);
        const std::string dep = "dep-" + std::to_string(n);
        const std::string id = "trsl-" + std::to_string(n);
        ++n;
        // The previous case's drain let runs end at once; this one must stay processing.
        runner_.hold_all();
        insert_group(group);
        // The dependency is a burn-in so a processing one does not hold the gemini lane.
        if (!c.dep_status.empty())
            add(dep, "burn_in", 100, std::nullopt, c.dep_status, group);
        else
            exec("PRAGMA foreign_keys = OFF");
        add(id, "translate", 101, dep, "pending", group);
        sink_.clear();
        (void)pass_text();
        EXPECT_EQ(status(id), c.after) << "dependency " << c.dep_status;
        if (c.after == "skipped") {
            EXPECT_FALSE(column<std::string>("ai_subtasks", "error", id).has_value());
            const auto updates = sink_.events(ai::kSubtaskUpdatedEvent);
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(updates[0].json()["status"], "skipped");
            EXPECT_TRUE(updates[0].json()["phase"].is_null());
        }
        drain();
        exec("DELETE FROM ai_task_groups WHERE id = '" + group + "'");
    }
}

TEST_F(SchedulerPassTest, AFailedChainEndsWithTheGroupFailedNotQueued) {
    add("a", "transcribe_with_refine", 100);
    add("b", "translate", 101, "a");
    add("c", "burn_in", 102, "b");
    runner_.fail_with("a", "boom");
    EXPECT_EQ(pass_text(), "Started processing subtasks: a");
    drain();
    EXPECT_EQ(status("a"), "failed");
    EXPECT_EQ(status("b"), "skipped");  // by failure marking
    EXPECT_EQ(status("c"), "skipped");  // by the follow-up pass
    EXPECT_EQ(group_status("g1"), "failed");
}

TEST_F(SchedulerPassTest, CooldownHoldsPendingWorkThatCallsGeminiButNotSpeechAlone) {
    add("root", "transcribe", 90, std::nullopt, "completed");
    add("trsl", "translate", 100, "root");
    add("twr", "transcribe_with_refine", 101);
    set_options("twr", kTwrNone);
    // A transcription that refines calls Gemini: held, and holding no lane, so the one behind
    // it that only transcribes takes the speech lane.
    add("refining", "transcribe_with_refine", 99);
    add("busy", "burn_in", 95, std::nullopt, "processing");
    add("later", "transcript", 102, "busy");  // dependency unfinished: waits for it, not the cooldown
    open_gemini_cooldown();
    const auto before = std::chrono::steady_clock::now();

    EXPECT_EQ(pass_text(), "Started processing subtasks: twr");
    EXPECT_EQ(status("refining"), "pending");
    EXPECT_FALSE(column<std::string>("ai_subtasks", "error", "refining").has_value());
    // Waiting, not skipped: no error stored, and the group still has work to come.
    EXPECT_EQ(status("trsl"), "pending");
    EXPECT_FALSE(column<std::string>("ai_subtasks", "error", "trsl").has_value());
    EXPECT_EQ(status("later"), "pending");
    EXPECT_EQ(group_status("g1"), "processing");
    // The page is told when the work will run, and the wake is armed for just after it.
    const auto told = sink_.events(ai::kGeminiCooldownEvent);
    ASSERT_EQ(told.size(), 1u);
    const std::int64_t resume_at = told[0].json()["resume_at"].get<std::int64_t>();
    EXPECT_NEAR(static_cast<double>(resume_at - utils::unix_now()), 600.0, 5.0);
    const auto wake = ai::cooldown_wake_deadline();
    ASSERT_TRUE(wake.has_value());
    EXPECT_GE(*wake - before, std::chrono::seconds(599));
    EXPECT_LE(*wake - before, std::chrono::seconds(602));
    auto reply = ai::get_gemini_cooldown(utils::system_clock());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->data["resume_at"], told[0].json()["resume_at"]);
}

TEST_F(SchedulerPassTest, WorkHeldByTheCooldownStartsWhenItEndsWithoutAnotherPass) {
    auto& breaker = commands::gemini_circuit_breaker::gemini_circuit_breaker();
    breaker.set_cooldown(std::chrono::seconds(1));
    add("root", "transcribe", 90, std::nullopt, "completed");
    add("trsl", "translate", 100, "root");
    open_gemini_cooldown();
    runner_.auto_mode(true);

    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");
    EXPECT_EQ(status("trsl"), "pending");
    // Nothing else asks for a pass: the wake does, once the cooldown is over.
    EXPECT_TRUE(runner_.wait_claims(1));
    EXPECT_TRUE(platform::background_tasks().wait_idle_for(FakeRunner::wait()));
    EXPECT_EQ(status("trsl"), "completed");
    EXPECT_FALSE(ai::cooldown_wake_deadline().has_value());
    EXPECT_EQ(ai::get_gemini_cooldown(utils::system_clock())->data["resume_at"],
              utils::OrderedJson());
}

TEST_F(SchedulerPassTest, AClaimWhoseGroupUpdateFailsGoesBackToPending) {
    add("t1", "transcribe", 100);
    exec("UPDATE ai_subtasks SET started_at = 42 WHERE id = 't1'");
    exec(
        "CREATE TRIGGER no_group_update BEFORE UPDATE ON ai_task_groups "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
    auto reply = ai::run_ai_scheduler(&sink_);
    ASSERT_FALSE(reply.has_value());
    // The claim and its group's status are one move: neither is stored.
    EXPECT_EQ(reply.error().text(), "Failed to claim subtask: forced failure");
    EXPECT_EQ(status("t1"), "pending");
    EXPECT_EQ(column<std::int64_t>("ai_subtasks", "started_at", "t1"), 42);
    EXPECT_TRUE(runner_.claims().empty());
    exec("DROP TRIGGER no_group_update");
    EXPECT_EQ(pass_text(), "Started processing subtasks: t1");
}

TEST_F(SchedulerPassTest, AClaimThatCannotLaunchGoesBackToPending) {
    add("t1", "transcribe", 100);
    ai::set_subtask_runner(nullptr);
    auto reply = ai::run_ai_scheduler(&sink_);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(), "Failed to launch subtask: t1");
    EXPECT_EQ(status("t1"), "pending");
    EXPECT_EQ(group_status("g1"), "queued");
}

TEST_F(SchedulerPassTest, RowsThatDoNotConvertEndThePassWithTheirMessage) {
    struct Case {
        std::string status;
        std::string prefix;
    };
    const Case cases[] = {{"pending", "Failed to parse subtask: "},
                          {"processing", "Failed to parse processing subtask: "}};
    for (const Case& c : cases) {
        add("bad", "no_such_type", 100, std::nullopt, c.status);
        auto reply = ai::run_ai_scheduler(&sink_);
        ASSERT_FALSE(reply.has_value());
        EXPECT_TRUE(reply.error().text().starts_with(c.prefix)) << reply.error().text();
        exec("DELETE FROM ai_subtasks WHERE id = 'bad'");
    }
}

TEST_F(SchedulerPassTest, FollowUpPassesChainAfterEachCompletion) {
    add("twr", "transcribe_with_refine", 100);
    add("doc", "transcript", 101, "twr");
    add("trsl", "translate", 102, "twr");
    add("burn", "burn_in", 103, "twr");
    EXPECT_EQ(pass_text(), "Started processing subtasks: twr");
    ASSERT_TRUE(runner_.wait_claims(1));
    runner_.release("twr");
    // The follow-up pass takes the burn-in and the first gemini subtask; the second waits.
    ASSERT_TRUE(runner_.wait_claims(3));
    auto claims = runner_.claims();
    EXPECT_EQ(std::set<std::string>(claims.begin() + 1, claims.end()),
              (std::set<std::string>{"doc", "burn"}));
    EXPECT_EQ(status("trsl"), "pending");
    drain();
    for (const char* id : {"twr", "doc", "trsl", "burn"})
        EXPECT_EQ(status(id), "completed") << id;
    EXPECT_EQ(group_status("g1"), "completed");
    EXPECT_TRUE(runner_.lane_violations().empty());
}

TEST_F(SchedulerPassTest, APassWaitsForStartUpRecovery) {
    add("t1", "transcribe", 100);
    ai::arm_recovery_gate();
    std::optional<Result<api_response::ApiResponse>> reply;
    std::thread pass([&] { reply = ai::run_ai_scheduler(&sink_); });
    // Bounded in time, not in turns: a loaded machine may take a while to start the pass.
    const auto deadline = std::chrono::steady_clock::now() + FakeRunner::wait();
    while (ai::scheduler_passes_active() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ai::scheduler_passes_active(), 1u);
    EXPECT_EQ(status("t1"), "pending");
    ai::mark_recovery_done();
    pass.join();
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    EXPECT_EQ((*reply)->data, "Started processing subtasks: t1");
}

class ThrowingSink final : public core::EventSink {
  public:
    void emit(std::string_view, std::string) override { throw std::runtime_error("window gone"); }
};

TEST_F(SchedulerPassTest, ACheckThatCannotBeEmittedStillStartsTheFollowUpPass) {
    add("t1", "transcribe", 100);
    ThrowingSink sink;
    LogCapture logs;
    ai::emit_scheduler_check(&sink, utils::OrderedJson::object());
    ASSERT_TRUE(runner_.wait_claims(1));
    EXPECT_TRUE(logs.has_message("[Sub:Pool] Failed to emit scheduler check event: window gone"));
    drain();
}

// Random groups of the shapes the interface creates, random failures, runs that end at once:
// every trigger runs its pass, so passes, runs and marking all overlap.
TEST_F(SchedulerPassTest, RandomGroupsAllEndFinalWithoutSharingALane) {
    std::mt19937 rng(20240611);
    const char* followups[] = {"transcript", "translate", "burn_in"};
    std::vector<std::string> groups;
    for (int g = 0; g < 30; ++g) {
        const std::string group = "rg" + std::to_string(g);
        groups.push_back(group);
        insert_group(group, 100 + g);
        const std::string root = group + "-root";
        const int shape = static_cast<int>(rng() % 3);
        const std::string root_type =
            shape == 0 ? "transcribe_with_refine" : (shape == 1 ? "translate" : "burn_in");
        add(root, root_type, 100 + g, std::nullopt, "pending", group);
        if (shape == 0 && rng() % 2 == 0)
            set_options(root, kTwrNone);
        if (rng() % 5 == 0)
            runner_.fail_with(root, "API error (500): boom");
        if (shape == 0) {
            std::string previous = root;
            for (int f = 0; f < 3; ++f) {
                if (rng() % 3 == 0)
                    continue;
                const std::string id = group + "-" + followups[f];
                // Some follow-ups hang off the one before, making chains of three.
                const std::string dep = (rng() % 3 == 0) ? previous : root;
                add(id, followups[f], 100 + g, dep, "pending", group);
                if (rng() % 6 == 0)
                    runner_.fail_with(id, "API error (500): boom");
                previous = id;
            }
        }
    }
    runner_.auto_mode(true);
    ai::reset_scheduler_activity();
    std::vector<std::thread> triggers;
    for (int i = 0; i < 3; ++i)
        triggers.emplace_back([&] { (void)ai::run_ai_scheduler(&sink_); });
    for (std::thread& t : triggers)
        t.join();
    drain();

    EXPECT_TRUE(runner_.lane_violations().empty()) << runner_.lane_violations().front();
    EXPECT_EQ(ai::scheduler_max_concurrent_passes(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_subtasks WHERE status IN ('pending', 'processing')"),
              0);
    for (const std::string& group : groups) {
        const std::string s = group_status(group);
        EXPECT_TRUE(s == "completed" || s == "failed" || s == "partial") << group << ": " << s;
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
