// A stream of 10,000 progress reports from one running subtask, as the speech engine and the
// chunk tasks send them, over a real task database.
//
// Each iteration makes a fresh reporter, sends the stream (ten phases of 1,000 reports each),
// releases the reporter and waits for its phase writer to finish. The counters show what the
// database paid: "phase_writes" must equal "phase_changes" (one write per change, none for a
// repeat). "report_ns" is the reporting thread's own time per report, taken before waiting for
// the writer: the database never holds a report up. The "same phase" run is the floor of a
// report (event and log work only).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands/ai_subtitles/store/progress_reporter.h"
#include "core/event_sink.h"
#include "database/database.h"
#include "platform/background_tasks.h"
#include "platform/temp_path.h"

namespace {

using namespace tarnwick;
using commands::ai_subtitles::SubtaskProgressReporter;

constexpr int kReports = 10000;
constexpr const char* kId = "00000000-0000-4000-8000-000000000001";

// Events are serialised as the host does, then dropped.
class CountingSink final : public core::EventSink {
  public:
    void emit(std::string_view, std::string payload_json) override {
        bytes_.fetch_add(payload_json.size(), std::memory_order_relaxed);
    }

  private:
    std::atomic<std::size_t> bytes_{0};
};

struct Fixture {
    platform::TempDir dir = platform::TempDir::create("tarnwick-progress-bench").value();
    database::Database db = database::Database::open(dir.path()).value();

    Fixture() {
        auto conn = db.pool.acquire().value();
        auto done = conn->execute_batch(
            "INSERT INTO ai_task_groups (id, source_file, source_type, status, created_at, "
            "updated_at) VALUES ('g', '/m/a.mp4', 'media', 'processing', 1, 1);"
            "INSERT INTO ai_subtasks (id, group_id, task_type, status, created_at) VALUES "
            "('00000000-0000-4000-8000-000000000001', 'g', 'transcribe', 'processing', 1);"
            "CREATE TABLE bench_writes (n INTEGER);"
            "CREATE TRIGGER bench_phase AFTER UPDATE OF phase ON ai_subtasks "
            "BEGIN INSERT INTO bench_writes VALUES (1); END;");
        if (!done)
            std::abort();
    }

    std::int64_t writes() const {
        return db.pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM bench_writes").value();
    }
};

const std::vector<std::string> kPhases = {
    "converting", "analyzing", "extracting", "transcribing", "uploading",
    "refining",   "saving",    "generating", "translating",  "completed",
};

void run_stream(benchmark::State& state, bool change_phases) {
    Fixture fixture;
    CountingSink sink;
    std::int64_t changes = 0;
    double report_seconds = 0;
    for (auto _ : state) {
        (void)fixture.db.pool.execute("UPDATE ai_subtasks SET phase = NULL");
        (void)fixture.db.pool.execute("DELETE FROM bench_writes");
        auto reporter = std::make_shared<SubtaskProgressReporter>(
            &sink, kId, "g", commands::ai_subtitles::CancelReceiver{}, std::nullopt,
            fixture.db.pool);
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kReports; ++i) {
            const std::string& phase =
                change_phases ? kPhases[static_cast<std::size_t>(i / (kReports / 10))] : kPhases[3];
            reporter->report_phase(phase, "Transcribing chunk", 0.2f + 0.00007f * float(i),
                                   "phases.transcribing", std::uint32_t(i), kReports);
        }
        report_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        reporter.reset();
        platform::background_tasks().wait_idle();
        changes += change_phases ? 10 : 1;
        state.PauseTiming();
        state.counters["phase_writes"] = static_cast<double>(fixture.writes());
        state.ResumeTiming();
    }
    state.counters["phase_changes"] = static_cast<double>(changes) / double(state.iterations());
    state.counters["report_ns"] = report_seconds * 1e9 / (double(state.iterations()) * kReports);
    state.SetItemsProcessed(state.iterations() * kReports);
}

void BM_ProgressStreamTenPhases(benchmark::State& state) {
    run_stream(state, true);
}
BENCHMARK(BM_ProgressStreamTenPhases)->Unit(benchmark::kMillisecond);

void BM_ProgressStreamSamePhase(benchmark::State& state) {
    run_stream(state, false);
}
BENCHMARK(BM_ProgressStreamSamePhase)->Unit(benchmark::kMillisecond);

}  // namespace
