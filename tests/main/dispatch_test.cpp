/*
 * Drives the dispatcher from a command name and JSON arguments to the reply, and the worker pool
 * beneath it. The fixture registers a `probe` command that echoes its arguments; tests add further
 * commands to the same table and then dispatch to them. Direct commands answer on the calling
 * thread, so their replies are read straight away, while tasks answer from pool threads and are
 * collected through a locked list. Overlap is proved by making jobs wait for one another rather
 * than by measuring time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "main/dispatch.h"
#include "main/dispatch_pool.h"
#include "support/time_scale.h"
#include "utils/strict_json.h"

namespace tarnwick::main {
namespace TARNWICK_UNITY_ID {

using utils::JsonNode;
using utils::OrderedJson;

// On bad JSON the test is marked failed but goes on with a default node, since a helper that
// returns a value cannot use ASSERT.
JsonNode node(std::string_view text) {
    auto n = utils::parse_json_node(text);
    EXPECT_TRUE(n) << text;
    return n ? *n : JsonNode();
}

// CommandContext needs a sink; the events themselves play no part in these tests, so they are
// dropped.
class RecordingSink final : public core::EventSink {
  public:
    void emit(std::string_view, std::string) override {}
};

// Everything met waits here until `count` parties have arrived, or gives up after a bound so a
// broken overlap fails the test instead of hanging it.
class Rendezvous {
  public:
    explicit Rendezvous(int count) : count_(count) {}
    // Returns true once `count` parties have arrived and false if the time limit passes first.
    // Waiting releases the mutex, which is what lets the other parties in to be counted.
    bool arrive_and_wait() {
        std::unique_lock lock(mu_);
        if (++arrived_ >= count_)
            cv_.notify_all();
        // The predicate is tested before the first wait, so the last party to arrive returns at
        // once, and a spurious wake-up does not count as a meeting.
        return cv_.wait_for(lock, testing::must_happen_limit(),
                            [this] { return arrived_ >= count_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_;
    int arrived_ = 0;
};

// Collects replies delivered from any thread.
class Replies {
  public:
    // The responder keeps a pointer to this object, which therefore has to outlive the last call
    // of it.
    Responder responder() {
        return [this](Reply r) {
            std::lock_guard lock(mu_);
            got_.push_back(std::move(r));
            cv_.notify_all();
        };
    }
    // Gives back a copy made under the lock. After a timeout it may hold fewer than `n` replies,
    // so callers check the size before they index it.
    std::vector<Reply> wait_for(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, testing::must_happen_limit(), [&] { return got_.size() >= n; });
        return got_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Reply> got_;
};

struct Req {
    std::string label;
};
// A missing or repeated `label` is not reported at the `required` call but comes out as the error
// of `finish`, which the dispatcher then puts behind the argument's name.
Result<Req> read_req(const JsonNode& v) {
    utils::RecordReader r(v, "struct Req", {"label"});
    Req out;
    r.required("label", out.label, utils::json_value::text);
    return r.finish(out);
}

class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest() {
        // One command with one argument of every kind; it echoes what it was given.
        table_.add(direct(
            "probe",
            [this](const std::string& name, std::optional<bool> force, std::int64_t count,
                   Req req) {
                ++runs_;
                OrderedJson out = OrderedJson::object();
                out["name"] = name;
                // An absent value is echoed as null, so a test can tell it from an explicit false.
                out["force"] = force ? OrderedJson(*force) : OrderedJson(nullptr);
                out["count"] = count;
                out["label"] = req.label;
                return out;
            },
            text("name"), optional_boolean("force"), integer("count"), record("req", read_req)));
    }

    Reply run_direct(std::string_view name, std::string_view args) {
        Reply got;
        bool called = false;
        // The callback refers to locals of this function. That works only for direct commands,
        // which answer before dispatch returns; a task could call it after they are gone.
        const bool known = dispatcher_.dispatch(name, node(args), [&](Reply r) {
            got = std::move(r);
            called = true;
        });
        EXPECT_TRUE(known);
        EXPECT_TRUE(called) << "a direct command answers before dispatch returns";
        return got;
    }

    RecordingSink sink_;
    CommandTable table_;
    WorkerPool pool_{WorkerPool::Options{2, 64, std::chrono::milliseconds(1000)}};
    // Declared after the sink, table and pool it is built from, so it is also destroyed before
    // them. Commands that a test adds to `table_` later are still found through it.
    Dispatcher dispatcher_{table_, CommandContext(sink_), pool_};
    int runs_ = 0;
};

TEST_F(DispatchTest, ReadsArgumentsStrictlyBeforeTheCommandRuns) {
    struct Case {
        const char* args;
        const char* rejection;  // nullptr: the command runs
    };
    // Nothing is converted: `1.0` is refused for an integer, and null is accepted only for the
    // optional argument. Unknown keys such as `extra` are ignored, but a repeated key is an error.
    // In `{"force":1,"count":"3"}` all four arguments are bad or missing, and only `name`, the
    // first declared, is reported. Arguments that are not an object are blamed on that first
    // argument too.
    const Case cases[] = {
        {R"({"name":"a","count":3,"req":{"label":"x"}})", nullptr},
        {R"({"name":"","force":null,"count":-1,"req":{"label":""},"extra":[1]})", nullptr},
        {R"({"name":"a","force":true,"count":3,"req":{"label":"x"}})", nullptr},
        {R"({"count":3,"req":{"label":"x"}})",
         "invalid args `name` for command `probe`: missing required key"},
        {R"({"name":5,"count":3,"req":{"label":"x"}})",
         "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
        {R"({"name":null,"count":3,"req":{"label":"x"}})",
         "invalid args `name` for command `probe`: invalid type: null, expected a string"},
        {R"({"name":"a","name":"b","count":3,"req":{"label":"x"}})",
         "invalid args `name` for command `probe`: duplicate key"},
        {R"({"name":"a","force":"yes","count":3,"req":{"label":"x"}})",
         "invalid args `force` for command `probe`: invalid type: string \"yes\", expected a "
         "boolean"},
        {R"({"name":"a","count":1.0,"req":{"label":"x"}})",
         "invalid args `count` for command `probe`: invalid type: floating point `1.0`, "
         "expected i64"},
        {R"({"name":"a","count":3,"req":{}})",
         "invalid args `req` for command `probe`: missing field `label` in struct Req"},
        {R"({"name":"a","count":3,"req":{"label":"x","label":"y"}})",
         "invalid args `req` for command `probe`: duplicate field `label` in struct Req"},
        // The first failing argument in declared order is the one reported.
        {R"({"force":1,"count":"3"})",
         "invalid args `name` for command `probe`: missing required key"},
        {R"([1,2])",
         "invalid args `name` for command `probe`: invalid type: sequence, expected an argument "
         "object"},
        {R"("raw bytes")",
         "invalid args `name` for command `probe`: invalid type: string \"raw bytes\", expected "
         "an argument object"},
    };
    for (const Case& c : cases) {
        // The counter lives in the fixture and would otherwise carry over from the row before.
        runs_ = 0;
        const Reply r = run_direct("probe", c.args);
        if (c.rejection == nullptr) {
            EXPECT_TRUE(r.ok) << c.args << " -> " << r.value.dump();
            EXPECT_EQ(runs_, 1) << c.args;
        } else {
            EXPECT_FALSE(r.ok) << c.args;
            EXPECT_EQ(r.value, OrderedJson(c.rejection)) << c.args;
            EXPECT_EQ(runs_, 0) << c.args << ": the command must not run";
        }
    }
}

TEST_F(DispatchTest, OptionalArgumentAbsentOrNullIsNoValue) {
    for (const char* args : {R"({"name":"a","count":1,"req":{"label":"x"}})",
                             R"({"name":"a","force":null,"count":1,"req":{"label":"x"}})"}) {
        const Reply r = run_direct("probe", args);
        ASSERT_TRUE(r.ok) << args;
        EXPECT_TRUE(r.value["force"].is_null()) << args;
    }
    EXPECT_EQ(run_direct("probe", R"({"name":"a","force":false,"count":1,"req":{"label":"x"}})")
                  .value["force"],
              OrderedJson(false));
}

TEST_F(DispatchTest, NamesMatchExactly) {
    for (const char* name : {"Probe", "probe ", " probe", "PROBE", "prob", ""}) {
        bool called = false;
        // For an unknown name the false result is the only signal: the responder is not called, so
        // the caller has to send the answer itself.
        EXPECT_FALSE(dispatcher_.dispatch(name, node("{}"), [&](Reply) { called = true; }))
            << '"' << name << '"';
        EXPECT_FALSE(called);
    }
    EXPECT_EQ(command_not_found_text("Probe"), "command `Probe` not found");
}

TEST_F(DispatchTest, ReplyFormsFollowTheHandlersAnswer) {
    struct Case {
        const char* name;
        bool ok;
        const char* value;
    };
    table_.add(task("envelope", [] { return api_response::ApiResponse::ok_empty(); }));
    table_.add(task("envelope_failure", [] {
        return api_response::ApiResponse::fail("DB_ERROR", "Database not initialized");
    }));
    table_.add(task("envelope_or_text", []() -> Result<api_response::ApiResponse> {
        return fail("Unsupported provider");
    }));
    table_.add(
        task("bare_or_text", []() -> Result<OrderedJson> { return fail("UPDATE_CHECK_FAILED"); }));
    table_.add(task("bare_null", []() -> Result<OrderedJson> { return OrderedJson(nullptr); }));
    table_.add(task("bare_text", [] { return std::string("hi"); }));
    table_.add(task("throws", []() -> OrderedJson { throw std::runtime_error("boom"); }));
    // `ok` tells whether the handler produced an answer, not whether the work succeeded: a failure
    // envelope still arrives with `ok` true. Only a failed Result or an exception gives `ok`
    // false. The Result's text is passed on as it is, while the exception's text is prefixed with
    // the command's name.
    const Case cases[] = {
        {"envelope", true, R"({"success":true,"data":null,"error":null})"},
        {"envelope_failure", true,
         R"({"success":false,"data":null,"error":{"code":"DB_ERROR","message":"Database not initialized","details":null}})"},
        {"envelope_or_text", false, R"("Unsupported provider")"},
        {"bare_or_text", false, R"("UPDATE_CHECK_FAILED")"},
        {"bare_null", true, "null"},
        {"bare_text", true, R"("hi")"},
        {"throws", false, R"("command `throws` failed: boom")"},
    };
    for (const Case& c : cases) {
        Replies replies;
        ASSERT_TRUE(dispatcher_.dispatch(c.name, node("{}"), replies.responder()));
        const auto got = replies.wait_for(1);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].ok, c.ok) << c.name;
        EXPECT_EQ(utils::dump_json(got[0].value), c.value) << c.name;
    }
}

TEST_F(DispatchTest, DirectCommandsRunOnTheCallerAndTasksElsewhere) {
    std::thread::id direct_thread, task_thread;
    table_.add(direct("here", [&] {
        direct_thread = std::this_thread::get_id();
        return std::string();
    }));
    table_.add(task("there", [&] {
        task_thread = std::this_thread::get_id();
        return std::string();
    }));
    run_direct("here", "{}");
    EXPECT_EQ(direct_thread, std::this_thread::get_id());
    Replies replies;
    dispatcher_.dispatch("there", node("{}"), replies.responder());
    // Besides waiting, this makes `task_thread` readable: the worker writes it before it replies,
    // and the mutex inside Replies orders that write before the read below.
    ASSERT_EQ(replies.wait_for(1).size(), 1u);
    EXPECT_NE(task_thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, TwoSlowInvocationsRunSideBySide) {
    // A "slow" invocation cannot finish before a second one has started.
    Rendezvous both_running(2);
    // Run one after the other, the first invocation would wait out the limit alone and answer
    // false.
    table_.add(task("slow", [&] { return OrderedJson(both_running.arrive_and_wait()); }));
    Replies replies;
    ASSERT_TRUE(dispatcher_.dispatch("slow", node("{}"), replies.responder()));
    ASSERT_TRUE(dispatcher_.dispatch("slow", node("{}"), replies.responder()));
    const auto got = replies.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // Replies may come in either order, which does not matter as both must be true.
    EXPECT_EQ(got[0].value, OrderedJson(true)) << "the two invocations did not run side by side";
    EXPECT_EQ(got[1].value, OrderedJson(true));
}

TEST(CommandTable, RefusesANameTwice) {
    CommandTable t;
    t.add(task("a", [] { return std::string(); }));
    EXPECT_THROW(t.add(task("a", [] { return std::string(); })), std::logic_error);
    // The refused second add leaves the table as it was, with a single entry.
    EXPECT_EQ(t.names(), std::vector<std::string>{"a"});
}

TEST(WorkerPool, MoreBlockingJobsThanCoreThreadsAllRunAtOnce) {
    // Each job blocks until all of them have started: with a pool that made jobs queue behind
    // running ones this would never complete.
    constexpr int kJobs = 12;
    // Two core threads cannot hold twelve jobs that wait for one another, so the pool has to grow
    // while the first ones are blocked. The upper bound of 64 leaves room for that.
    WorkerPool pool(WorkerPool::Options{2, 64, std::chrono::milliseconds(1000)});
    Rendezvous all(kJobs);
    std::atomic<int> met{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            if (all.arrive_and_wait())
                ++met;
            ++done;
        }));
    }
    // Returns only after the submitted jobs have finished, so the counters are final and the
    // locals the jobs refer to are still alive.
    pool.shutdown();
    EXPECT_EQ(done.load(), kJobs);
    // `done` would reach twelve even if jobs timed out alone; `met` shows that they really
    // overlapped.
    EXPECT_EQ(met.load(), kJobs);
}

TEST(WorkerPool, AtTheLimitJobsQueueAndShutdownRunsThemAll) {
    WorkerPool pool(WorkerPool::Options{1, 2, std::chrono::milliseconds(1000)});
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        // With at most two threads for fifty jobs, submit still accepts each one; being at the
        // limit means queueing, not refusal.
        ASSERT_TRUE(pool.submit([&] { ++done; }));
    }
    EXPECT_LE(pool.thread_count(), 2u);
    pool.shutdown();
    EXPECT_EQ(done.load(), 50);
    // Once shut down, the pool refuses work through its return value instead of throwing.
    EXPECT_FALSE(pool.submit([] {}));
}

TEST(WorkerPool, AThrowingJobDoesNotTakeTheThreadDown) {
    WorkerPool pool(WorkerPool::Options{1, 1, std::chrono::milliseconds(1000)});
    std::atomic<int> done{0};
    // An exception that leaves a thread's function ends the whole program, so the pool has to
    // catch it for the second job to run at all.
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([&] { ++done; });
    pool.shutdown();
    EXPECT_EQ(done.load(), 1);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::main
