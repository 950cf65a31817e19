// The task list as the interface reloads it on every lifecycle event: 1,000 groups of three
// subtasks each, listed through list_ai_task_groups (with and without writing the reply text),
// next to one plain SELECT of the same rows on the same database. The listing should stay
// within a small factor of the plain read.

#include <benchmark/benchmark.h>

#include <cstdlib>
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
void BM_SelectSameRows(benchmark::State& state) {
    const database::Pool& pool = Fixture::get().pool();
    for (auto _ : state) {
        auto rows = pool.query_all(
            "SELECT g.*, s.* FROM ai_task_groups g LEFT JOIN ai_subtasks s ON s.group_id = g.id "
            "ORDER BY g.created_at DESC, g.rowid DESC, s.created_at ASC, s.rowid ASC");
        if (!rows || rows->size() != static_cast<std::size_t>(kGroups * 3)) {
            state.SkipWithError("select failed");
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SelectSameRows)->Unit(benchmark::kMillisecond);

}  // namespace
