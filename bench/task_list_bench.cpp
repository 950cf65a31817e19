// The task list as the interface reloads it on every lifecycle event: 1,000 groups of three
// subtasks each, listed through list_ai_task_groups (with and without writing the reply text),
// next to one plain SELECT of the same rows on the same database. The listing should stay
// within twice the plain read: BM_ListToSelectRatio runs the two in turn and reports the ratio
// of their median thread CPU times (CPU time of this thread, so other load on the machine
// counts as little as it can).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_database.h"
#include "commands/ai_subtitles/model/create_request.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/task_commands.h"
#include "database/database.h"

namespace {

using namespace tarnwick;
namespace ai = commands::ai_subtitles;

constexpr int kGroups = 1000;

// Requests shaped like the interface's: a media pipeline with a translation and a burn-in.
std::vector<ai::CreateSubTaskRequest> pipeline_request(int n) {
    const std::string media = "/home/user/Videos/talk " + std::to_string(n) + ".mp4";
    auto read = [](const std::string& text) {
        return ai::CreateSubTaskRequest::from_json(utils::JsonNode::from(utils::Json::parse(text)))
            .value();
    };
    return {
        read(R"({"task_type":"transcribe_with_refine","input":{"type":"media","path":")" + media +
             R"("}})"),
        read(R"({"task_type":"translate","depends_on_index":0,)"
             R"("options":{"type":"translate","target_language":"fr"}})"),
        read(R"({"task_type":"burn_in","depends_on_index":1,"input":{"type":"subtitle_burn",)"
             R"("video_path":")" +
             media + R"(","subtitle_path":""}})"),
    };
}

// One populated database for the whole run, stored as the process database.
class Fixture {
  public:
    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }
    const database::Pool& pool() const { return *pool_; }

  private:
    Fixture() : db_("tarnwick_bench_tasks", true), pool_(&db_.pool()) {
        ai::AiSubtitlesManager manager(*pool_, nullptr);
        ai::TaskGroupMetadata meta;
        meta.language = "en";
        meta.duration = 1234.5;
        for (int i = 0; i < kGroups; ++i) {
            auto created = manager.create_task_group_with_subtasks(
                "/home/user/Videos/talk.mp4", ai::SourceType::Media, meta, pipeline_request(i));
            if (!created)
                std::abort();
        }
    }

    bench::TempBenchDatabase db_;
    const database::Pool* pool_;
};

// The command itself: both reads, the records and the reply's JSON value.
void BM_ListAiTaskGroups(benchmark::State& state) {
    Fixture::get();
    for (auto _ : state) {
        auto reply = ai::list_ai_task_groups(nullptr);
        if (!reply) {
            state.SkipWithError(reply.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.counters["groups"] = kGroups;
}
BENCHMARK(BM_ListAiTaskGroups)->Unit(benchmark::kMillisecond);

// The same up to the reply's text, as the host writes it to the interface.
void BM_ListAiTaskGroupsReplyText(benchmark::State& state) {
    Fixture::get();
    for (auto _ : state) {
        auto reply = ai::list_ai_task_groups(nullptr);
        if (!reply) {
            state.SkipWithError(reply.error().text().c_str());
            break;
        }
        std::string text = reply->to_json_text();
        benchmark::DoNotOptimize(text);
    }
    state.counters["groups"] = kGroups;
}
BENCHMARK(BM_ListAiTaskGroupsReplyText)->Unit(benchmark::kMillisecond);

// The same rows in one SELECT, copied out of SQLite and nothing more.
bool select_same_rows(const database::Pool& pool) {
    auto rows = pool.query_all(
        "SELECT g.*, s.* FROM ai_task_groups g LEFT JOIN ai_subtasks s ON s.group_id = g.id "
        "ORDER BY g.created_at DESC, g.rowid DESC, s.created_at ASC, s.rowid ASC");
    benchmark::DoNotOptimize(rows);
    return rows && rows->size() == static_cast<std::size_t>(kGroups * 3);
}

void BM_SelectSameRows(benchmark::State& state) {
    const database::Pool& pool = Fixture::get().pool();
    for (auto _ : state) {
        if (!select_same_rows(pool)) {
            state.SkipWithError("select failed");
            break;
        }
    }
}
BENCHMARK(BM_SelectSameRows)->Unit(benchmark::kMillisecond);

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The listing against the plain read, in turn, so both see the same machine.
void BM_ListToSelectRatio(benchmark::State& state) {
    const database::Pool& pool = Fixture::get().pool();
    std::vector<double> list_ms, select_ms;
    for (auto _ : state) {
        const double t0 = thread_cpu_ms();
        if (!select_same_rows(pool)) {
            state.SkipWithError("select failed");
            return;
        }
        const double t1 = thread_cpu_ms();
        auto reply = ai::list_ai_task_groups(nullptr);
        if (!reply) {
            state.SkipWithError(reply.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(reply);
        reply = {};
        const double t2 = thread_cpu_ms();
        select_ms.push_back(t1 - t0);
        list_ms.push_back(t2 - t1);
    }
    state.counters["list_ms"] = median(list_ms);
    state.counters["select_ms"] = median(select_ms);
    state.counters["ratio"] = median(list_ms) / median(select_ms);
}
BENCHMARK(BM_ListToSelectRatio)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
