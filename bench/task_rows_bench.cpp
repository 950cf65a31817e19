// Writing and listing 10,000 subtask rows with realistic payloads.
//
// The list benchmarks run the same query three ways: the plain SELECT that only copies the
// rows out of SQLite, the same rows converted into records (which parses the four JSON
// columns), and converted then written as the JSON reply the interface receives. Comparing
// their times shows how much of a listing the JSON work costs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_database.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/model/task_rows.h"
#include "commands/ai_subtitles/store/verbose_json_path.h"
#include "database/database.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::commands::ai_subtitles;

// Builds 10,000 subtasks in memory once, inserts them into a temporary SQLite database, and times
// inserting them and reading them back with growing amounts of work. The benchmarks share one
// lazily built database object, so rows left by one serve the next; a listing run on its own first
// fills the table, outside its timed loop. Records become JSON text while being bound for the
// insert, and the converting listings undo that through sub_task_from_row. Each benchmark ends by
// reporting its throughput in rows.
constexpr int kRows = 10000;
// 10,000 / 4 = 2,500 groups, group-0 to group-2499. The row count has to stay a multiple of four,
// or the last subtasks would name a group that is not inserted.
constexpr int kGroups = kRows / 4;

// One group in four kinds of subtask, as the transcription screen creates them.
SubTask realistic_subtask(int i) {
    const int group = i / 4;
    const std::string media = "/home/ann/Videos/lecture " + std::to_string(group) + ".mp4";
    SubTask s;
    // Adding to a twelve-digit number keeps the last part of the id at twelve digits without
    // padding: i = 42 ends in 100000000042.
    s.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    s.group_id = "group-" + std::to_string(group);
    // One second apart, so no two rows tie and the listing's ORDER BY created_at has a single
    // possible order.
    s.created_at = 1700000000 + i;
    switch (i % 4) {
        case 0: {
            s.task_type = SubTaskType::TranscribeWithRefine;
            s.status = SubTaskStatus::Completed;
            s.input = SubTaskInput{SubTaskInput::Media{media}};
            TranscribeWithRefineOptions o = TranscribeWithRefineOptions::reading_defaults();
            o.glossary_mode = "on";
            o.enable_speakers = true;
            o.output_formats = {"srt", "vtt"};
            o.ui_language = "en";
            s.options = SubTaskOptions{o};
            s.output = transcription_output_for("/home/ann/Videos/lecture.origin.srt");
            s.phase = "saving";
            s.started_at = s.created_at + 1;
            s.completed_at = s.created_at + 300;
            break;
        }
        case 1: {
            s.task_type = SubTaskType::Translate;
            s.depends_on = "dep";
            TranslateOptions o = TranslateOptions::reading_defaults();
            o.target_language = "zh-CN";
            o.output_formats = {"srt", "vtt"};
            s.options = SubTaskOptions{o};
            s.status = SubTaskStatus::Failed;
            s.error = SubTaskError{"RATE_LIMITED",
                                   "Gemini API error 429: RESOURCE_EXHAUSTED",
                                   "The AI service is busy right now.",
                                   {"Wait a minute and retry", "Check your plan's quota"},
                                   true,
                                   {}};
            break;
        }
        // The lightest row: of the four JSON payloads only options is set.
        case 2: {
            s.task_type = SubTaskType::Transcript;
            s.depends_on = "dep";
            TranscriptOptions o = TranscriptOptions::reading_defaults();
            o.language = "auto";
            o.output_formats = {"markdown", "txt"};
            s.options = SubTaskOptions{o};
            break;
        }
        default: {
            s.task_type = SubTaskType::BurnIn;
            s.depends_on = "dep";
            s.input = SubTaskInput{SubTaskInput::SubtitleBurn{media, ""}};
            BurnInOptions o;
            o.audio_bitrate = "192k";
            o.quality_mode = BurnInQualityMode::Custom;
            o.crf = 21;
            o.style.font_family = "Noto Sans CJK SC";
            o.style.font_id = "noto-sans-cjk-sc-regular";
            o.style.font_path = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
            o.style.font_index = 2;
            s.options = SubTaskOptions{o};
            break;
        }
    }
    return s;
}

// An absent record stays an absent value instead of becoming JSON text, so the insert can tell a
// missing payload from an empty one.
template <typename T>
std::optional<std::string> column(const std::optional<T>& record) {
    if (!record)
        return std::nullopt;
    return record->to_json_text();
}

// One database for the whole run, filled by the write benchmark's first pass or on demand.
class BenchDatabase {
  public:
    // Built on the first call, which the benchmarks make before their timed loop, so creating the
    // database and the records is not measured.
    static BenchDatabase& get() {
        static BenchDatabase db;
        return db;
    }

    const database::Pool& pool() const { return *pool_; }

    // Writes the rows in one transaction, as a create command would write a big batch.
    void write_rows(benchmark::State& state) {
        // Emptying the table first lets the same ids be inserted on each pass and keeps the count
        // at kRows, which the plain listing checks. In the write benchmark this delete is timed
        // too.
        auto cleared = pool_->execute("DELETE FROM ai_subtasks");
        if (!cleared)
            state.SkipWithError(cleared.error().text().c_str());
        // Immediate takes SQLite's write lock at the start rather than at the first insert, and
        // one commit for the batch avoids a commit per row.
        auto tx = pool_->begin(database::TransactionMode::Immediate);
        if (!tx) {
            state.SkipWithError(tx.error().text().c_str());
            return;
        }
        auto stmt = tx->connection().prepare(
            "INSERT INTO ai_subtasks (id, group_id, task_type, status, depends_on, input, output, "
            "options, error, phase, created_at, started_at, completed_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!stmt) {
            state.SkipWithError(stmt.error().text().c_str());
            return;
        }
        for (const SubTask& s : subtasks_) {
            // The thirteen values must follow the column list above in order. The column() calls
            // serialise here, inside the loop, so JSON writing is part of the write time.
            auto bound = stmt->bind_all(
                s.id, s.group_id, std::string(to_text(s.task_type)), std::string(to_text(s.status)),
                s.depends_on, column(s.input), column(s.output), column(s.options), column(s.error),
                s.phase, s.created_at, s.started_at, s.completed_at);
            if (!bound) {
                state.SkipWithError(bound.error().text().c_str());
                return;
            }
            if (auto ran = stmt->run(); !ran) {
                state.SkipWithError(ran.error().text().c_str());
                return;
            }
            // SQLite needs a statement that has run to be reset before new values can be bound to
            // it.
            stmt->reset();
        }
        auto committed = tx->commit();
        if (!committed)
            state.SkipWithError(committed.error().text().c_str());
        filled_ = true;
    }

    // Does nothing once a pass has got through, so the library may call a listing benchmark
    // repeatedly to settle its iteration count without the rows being rewritten.
    void ensure_filled(benchmark::State& state) {
        if (!filled_)
            write_rows(state);
    }

  private:
    BenchDatabase() : db_("tarnwick_bench_rows_", false), pool_(&db_.pool()) {
        // The ids use the same group-N text that realistic_subtask puts in group_id. write_rows
        // deletes subtasks only, so the groups are inserted just this once.
        for (int g = 0; g < kGroups; ++g) {
            (void)pool_->execute(
                "INSERT INTO ai_task_groups (id, source_file, created_at, updated_at) "
                "VALUES (?, ?, 0, 0)",
                "group-" + std::to_string(g), "/home/ann/Videos/lecture.mp4");
        }
        subtasks_.reserve(kRows);
        for (int i = 0; i < kRows; ++i)
            subtasks_.push_back(realistic_subtask(i));
    }

    // pool_ points into db_, so db_ has to be declared, and therefore initialised, before it.
    bench::TempBenchDatabase db_;
    const database::Pool* pool_;
    std::vector<SubTask> subtasks_;
    bool filled_ = false;
};

constexpr const char* kListSql = "SELECT * FROM ai_subtasks ORDER BY created_at";

// Call it after the timed loop, when the iteration count is final. With 20 iterations the total is
// 200,000 rows, and kIsRate divides it by the measured time: over 2 s that shows 100,000 per
// second.
void report_rows(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["rows_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

// Serialises every payload and inserts the 10,000 rows.
void BM_WriteSubtaskRows(benchmark::State& state) {
    auto& db = BenchDatabase::get();
    for (auto _ : state)
        db.write_rows(state);
    report_rows(state);
}
BENCHMARK(BM_WriteSubtaskRows)->Unit(benchmark::kMillisecond);

// The baseline: the same query, rows copied out of SQLite, no JSON parsed.
void BM_ListSubtaskRows_PlainSelect(benchmark::State& state) {
    auto& db = BenchDatabase::get();
    db.ensure_filled(state);
    for (auto _ : state) {
        auto rows = db.pool().query_all(kListSql);
        // A short listing would look fast, so the row count is checked as well as success.
        if (!rows || rows->size() != kRows)
            state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(rows);
    }
    report_rows(state);
}
BENCHMARK(BM_ListSubtaskRows_PlainSelect)->Unit(benchmark::kMillisecond);

// The same rows converted into records: the four JSON columns are read strictly.
void BM_ListSubtaskRows_Converted(benchmark::State& state) {
    auto& db = BenchDatabase::get();
    db.ensure_filled(state);
    for (auto _ : state) {
        auto rows = db.pool().query_all(kListSql);
        if (!rows)
            state.SkipWithError("listing failed");
        std::vector<SubTask> subtasks;
        subtasks.reserve(rows->size());
        for (const auto& row : *rows) {
            auto s = sub_task_from_row(row);
            // Each generated subtask has options, so a record without them means the column was
            // lost on the way, even if the conversion succeeded.
            if (!s || !s->options)
                state.SkipWithError("a row did not convert");
            subtasks.push_back(std::move(*s));
        }
        benchmark::DoNotOptimize(subtasks);
    }
    report_rows(state);
}
BENCHMARK(BM_ListSubtaskRows_Converted)->Unit(benchmark::kMillisecond);

// Converted and written as the reply text of a list command.
void BM_ListSubtaskRows_ConvertedAndWritten(benchmark::State& state) {
    auto& db = BenchDatabase::get();
    db.ensure_filled(state);
    for (auto _ : state) {
        auto rows = db.pool().query_all(kListSql);
        if (!rows)
            state.SkipWithError("listing failed");
        // The records are gathered in one array and written as a single text, so building the JSON
        // tree and dumping it are both timed.
        utils::OrderedJson list = utils::OrderedJson::array();
        for (const auto& row : *rows) {
            auto s = sub_task_from_row(row);
            if (!s)
                state.SkipWithError("a row did not convert");
            list.push_back(s->to_json());
        }
        std::string text = utils::dump_json(list);
        benchmark::DoNotOptimize(text);
    }
    report_rows(state);
}
BENCHMARK(BM_ListSubtaskRows_ConvertedAndWritten)->Unit(benchmark::kMillisecond);

}  // namespace
