// Many writers on the shared pool at once, as when several subtasks persist their phase
// while the interface lists groups. Every statement must wait out the write lock rather
// than fail with "database is locked".
//
// The argument is the run time in seconds (10 by default; TARNWICK_DB_BENCH_SECONDS sets
// another, e.g. 1 for a quick look).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "platform/temp_path.h"

namespace {

using namespace tarnwick;

// Twenty threads each insert a row and read it back through one shared pool until a common stop
// flag is raised, adding the outcomes to one set of atomic counts. The benchmark body opens a
// database in a new temporary folder, starts the threads, sleeps for the run time, raises the flag
// and joins them. Only then does it turn the counts into rates and error totals.
constexpr int kWriterThreads = 20;

struct Tally {
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> locked{0};

    void failed(const Error& e) {
        errors.fetch_add(1, std::memory_order_relaxed);
        // A lock failure is known only by its message text. It counts in both errors and locked,
        // so locked is a part of errors.
        if (e.text().find("database is locked") != std::string::npos) {
            locked.fetch_add(1, std::memory_order_relaxed);
        }
    }
};

void writer(const database::Pool& pool, int thread, const std::atomic<bool>& stop, Tally& tally) {
    for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        // The thread number keeps ids apart between threads: thread 3 on its fifth pass writes
        // "3-4". The count restarts at 0 on each call, so a second benchmark iteration over the
        // same database would repeat ids.
        const std::string id = fmt::format("{}-{}", thread, i);
        const std::int64_t now = static_cast<std::int64_t>(i);
        auto written = pool.execute(
            "INSERT INTO ai_task_groups (id, source_file, created_at, updated_at) "
            "VALUES (?, ?, ?, ?)",
            id, "/media/bench.mp4", now, now);
        if (written) {
            tally.writes.fetch_add(1, std::memory_order_relaxed);
        } else {
            tally.failed(written.error());
        }
        auto read = pool.query_optional(
            "SELECT id, status, created_at FROM ai_task_groups "
            "WHERE id = ?",
            id);
        if (read) {
            tally.reads.fetch_add(1, std::memory_order_relaxed);
        } else {
            tally.failed(read.error());
        }
    }
}

void BM_ConcurrentWritersOnThePool(benchmark::State& state) {
    const auto run_for = std::chrono::seconds(state.range(0));
    auto dir = platform::TempDir::create("tarnwick_bench_db_");
    if (!dir) {
        state.SkipWithError(dir.error().text().c_str());
        return;
    }
    auto db = database::Database::open(dir->path());
    if (!db) {
        state.SkipWithError(db.error().text().c_str());
        return;
    }

    Tally tally;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        {
            // Leaving this block destroys the vector, which joins the threads. The flag is
            // declared outside it and so outlives its readers.
            std::vector<std::jthread> threads;
            for (int t = 0; t < kWriterThreads; ++t) {
                threads.emplace_back([&, t] {
                    try {
                        writer(db->pool, t, stop, tally);
                    } catch (...) {
                        // An exception leaving a thread's function would end the whole process.
                        // This thread writes no more after it.
                        tally.errors.fetch_add(1);
                    }
                });
            }
            std::this_thread::sleep_for(run_for);
            // The writers do not watch the jthread's own stop token, so without this the join
            // would never return.
            stop = true;
        }
    }

    const auto ops = tally.writes.load() + tally.reads.load();
    state.counters["ops_per_s"] =
        benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
    state.counters["writes_per_s"] =
        benchmark::Counter(static_cast<double>(tally.writes.load()), benchmark::Counter::kIsRate);
    state.counters["errors"] = static_cast<double>(tally.errors.load());
    state.counters["locked_errors"] = static_cast<double>(tally.locked.load());
}

long bench_seconds() {
    if (const char* text = std::getenv("TARNWICK_DB_BENCH_SECONDS")) {
        // Text that does not start with a number gives 0 and, like a negative value, falls through
        // to 10; "5s" gives 5.
        const long n = std::strtol(text, nullptr, 10);
        if (n > 0) {
            return n;
        }
    }
    return 10;
}

[[maybe_unused]] const auto* const kRegistered =
    benchmark::RegisterBenchmark("BM_ConcurrentWritersOnThePool", BM_ConcurrentWritersOnThePool)
        -> Arg(bench_seconds()) -> Iterations(1) -> UseRealTime() -> Unit(benchmark::kSecond);

}  // namespace
