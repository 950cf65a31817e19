// One scheduler pass over 1,000 pending subtasks that can all not start: 900 wait on a
// dependency that has not completed and 100 wait for a busy lane. It is the pass that runs
// after every run, cancel, retry and every check-next of the interface, so it must stay far
// below the interface's reaction time (tens of milliseconds). Next to it: the pass's bare
// reads (processing rows, pending rows) to show what the per-subtask checks add.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "bench_database.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "database/database.h"

namespace {

using namespace tarnwick;
namespace ai = commands::ai_subtitles;

constexpr int kGroups = 100;
constexpr int kPerGroup = 10;

class PassDatabase {
  public:
    PassDatabase() : db_("tarnwick-sched-bench", true), pool_(&db_.pool()) { fill(); }

    const database::Pool& pool() const { return *pool_; }

  private:
    void exec(const std::string& sql) {
        auto conn = pool_->acquire();
        if (!conn || !(*conn)->execute_batch(sql))
            std::abort();
    }

    // Every lane busy; per group a processing root and a chain of pending subtasks, the first
    // of them without a dependency (it waits for its lane), the rest on the one before.
    void fill() {
        std::string sql = "BEGIN;";
        const char* types[] = {"transcribe", "translate", "burn_in", "transcript"};
        for (int g = 0; g < kGroups; ++g) {
            const std::string group = fmt::format("g{}", g);
            sql +=
                "INSERT INTO ai_task_groups (id, source_file, source_type, status, created_at, "
                "updated_at) VALUES ('" +
                group + "', '/v/a.mp4', 'media', 'processing', 100, 100);";
            if (g < 3) {
                const char* busy[] = {"transcribe", "translate", "burn_in"};
                sql +=
                    "INSERT INTO ai_subtasks (id, group_id, task_type, status, created_at) "
                    "VALUES ('busy" +
                    std::to_string(g) + "', '" + group + "', '" + busy[g] + "', 'processing', 90);";
            }
            std::string previous;
            for (int i = 0; i < kPerGroup; ++i) {
                const std::string id = group + "-" + std::to_string(i);
                sql +=
                    "INSERT INTO ai_subtasks (id, group_id, task_type, status, depends_on, "
                    "created_at) VALUES ('" +
                    id + "', '" + group + "', '" + types[(g + i) % 4] + "', 'pending', " +
                    (previous.empty() ? std::string("NULL") : "'" + previous + "'") + ", " +
                    std::to_string(100 + g) + ");";
                previous = id;
            }
        }
        sql += "COMMIT;";
        exec(sql);
    }

    bench::TempBenchDatabase db_;
    const database::Pool* pool_;
};

PassDatabase& pass_database() {
    static PassDatabase db;
    return db;
}

void BM_PassOverThousandWaitingSubtasks(benchmark::State& state) {
    pass_database();
    for (auto _ : state) {
        auto reply = ai::run_ai_scheduler(nullptr);
        if (!reply || reply->data != "No schedulable pending subtasks") {
            state.SkipWithError("the pass started something or failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations() * kGroups * kPerGroup);
}
BENCHMARK(BM_PassOverThousandWaitingSubtasks)->Unit(benchmark::kMillisecond);

void BM_BareReadsOfThePass(benchmark::State& state) {
    const database::Pool& pool = pass_database().pool();
    for (auto _ : state) {
        auto processing = pool.query_all("SELECT * FROM ai_subtasks WHERE status = 'processing'");
        auto pending = pool.query_all(
            "SELECT s.* FROM ai_subtasks s INNER JOIN ai_task_groups g ON s.group_id = g.id "
            "WHERE s.status = 'pending' ORDER BY s.created_at ASC");
        if (!processing || !pending) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(pending);
    }
}
BENCHMARK(BM_BareReadsOfThePass)->Unit(benchmark::kMillisecond);

}  // namespace
