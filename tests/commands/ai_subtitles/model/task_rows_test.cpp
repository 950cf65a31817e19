// Rows written by plain SQL into a database with the real schema, read back as records.

#include "commands/ai_subtitles/model/task_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/ai_subtitles/model/shared_records.h"
#include "database/database.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using Text = std::optional<std::string>;

// Each test gets its own database in a temporary folder, with one group `g0` already in it,
// because every subtask row that the tests write names `g0` as its group. The tests write columns
// as plain SQL text, so they can store values that the record types themselves could not express,
// and then convert the rows back.
class TaskRowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = database::Database::open(folder_.path());
        ASSERT_TRUE(db) << db.error().text();
        pool_.emplace(db->pool);
        ASSERT_TRUE(
            pool_->execute("INSERT INTO ai_task_groups (id, source_file, created_at, "
                           "updated_at) VALUES ('g0', '/m/a.mp4', 1, 1)"));
    }

    // The times are fixed at 10 and 20 with no completion time, so a test can check them for any
    // group. An empty `metadata` is stored as SQL NULL, which is a different case from the empty
    // string.
    void insert_group(const std::string& id, const std::string& source_type,
                      const std::string& status, const Text& metadata) {
        auto done = pool_->execute(
            "INSERT INTO ai_task_groups (id, source_file, source_type, status, metadata, "
            "created_at, updated_at, completed_at) VALUES (?, '/m/a.mp4', ?, ?, ?, 10, 20, NULL)",
            id, source_type, status, metadata);
        // A fatal assertion in a helper only leaves the helper. The calling test goes on and then
        // fails when it reads the row.
        ASSERT_TRUE(done) << done.error().text();
    }

    // The defaults form a valid row, so a test names only the columns it is about. The four
    // payload columns stay NULL unless they are set.
    struct SubtaskColumns {
        std::string task_type = "transcribe";
        std::string status = "pending";
        Text input{};
        Text output{};
        Text options{};
        Text error{};
    };

    // The columns that are not in `SubtaskColumns` get fixed values: group `g0`, dependency `s0`,
    // phase `refining`, times 30 and 31, and no completion time. The test of every column compares
    // against exactly these.
    void insert_subtask(const std::string& id, const SubtaskColumns& c) {
        auto done = pool_->execute(
            "INSERT INTO ai_subtasks (id, group_id, task_type, status, depends_on, input, output, "
            "options, error, phase, created_at, started_at, completed_at) "
            "VALUES (?, 'g0', ?, ?, 's0', ?, ?, ?, ?, 'refining', 30, 31, NULL)",
            id, c.task_type, c.status, c.input, c.output, c.options, c.error);
        ASSERT_TRUE(done) << done.error().text();
    }

    // Reads a group that is expected to convert. A failed conversion is recorded as a test failure
    // and an empty group is returned, so the caller's comparisons can still run.
    TaskGroup group(const std::string& id) {
        auto row = pool_->query_one("SELECT * FROM ai_task_groups WHERE id = ?", id);
        EXPECT_TRUE(row) << row.error().text();
        auto g = task_group_from_row(*row);
        EXPECT_TRUE(g) << g.error().text();
        return g.value_or(TaskGroup{});
    }

    // Hands the result back unchecked, unlike `group`, because several tests want the conversion
    // to fail and look at its error text. A failed query comes back the same way.
    Result<SubTask> subtask(const std::string& id) {
        auto row = pool_->query_one("SELECT * FROM ai_subtasks WHERE id = ?", id);
        if (!row)
            return std::unexpected(row.error());
        return sub_task_from_row(*row);
    }

    // Declared before the pool, so it is destroyed after it: the connections close before the
    // folder that holds the database file goes away.
    testing::TempFolder folder_;
    std::optional<database::Pool> pool_;
};

TEST_F(TaskRowsTest, GroupRowsConvertForgivingly) {
    struct Case {
        const char* source_type;
        const char* status;
        Text metadata;
        SourceType want_source;
        TaskGroupStatus want_status;
        // Absent metadata is compared as the JSON text "null", so one string comparison covers
        // both the present and the absent case.
        const char* want_metadata;  // written form, "null" when absent
    };
    // The ids run from `g1` upwards and so never meet the `g0` that `SetUp` has inserted.
    int n = 0;
    // An unknown source type falls back to `Media` and an unknown status to `Queued`. Names are
    // matched by case, so "Completed" is unknown. Metadata is taken whole or not at all: a
    // fractional `file_size`, a second value after the first, or a `subtitle_count` of 3000000000,
    // above the signed 32-bit limit of 2147483647, makes all of it absent while the row still
    // loads. A whole `duration` of 12 is written back as 12.0.
    for (const Case& c : {
             Case{"subtitle_burn", "partial", R"({"duration":12,"output_dir":"/o"})",
                  SourceType::SubtitleBurn, TaskGroupStatus::Partial,
                  R"({"duration":12.0,"output_dir":"/o"})"},
             Case{"video", "Completed", "{}", SourceType::Media, TaskGroupStatus::Queued, "{}"},
             Case{"subtitle", "", std::nullopt, SourceType::Subtitle, TaskGroupStatus::Queued,
                  "null"},
             // Stored names are bodies of JSON strings: escapes decode, quotes do not read.
             Case{"subtitl\\u0065", "fail\\u0065d", "null", SourceType::Subtitle,
                  TaskGroupStatus::Failed, "null"},
             Case{"media\"", "queued\\", "", SourceType::Media, TaskGroupStatus::Queued, "null"},
             Case{"media", "completed", "{} {}", SourceType::Media, TaskGroupStatus::Completed,
                  "null"},
             Case{"media", "completed", R"({"file_size":1.5})", SourceType::Media,
                  TaskGroupStatus::Completed, "null"},
             Case{"media", "completed", R"({"subtitle_count":3000000000})", SourceType::Media,
                  TaskGroupStatus::Completed, "null"},
             Case{"media", "completed", "not json", SourceType::Media, TaskGroupStatus::Completed,
                  "null"},
         }) {
        const std::string id = fmt::format("g{}", ++n);
        insert_group(id, c.source_type, c.status, c.metadata);
        const TaskGroup g = group(id);
        EXPECT_EQ(g.source_type, c.want_source) << c.source_type;
        EXPECT_EQ(g.status, c.want_status) << c.status;
        EXPECT_EQ(utils::dump_json(g.to_json()["metadata"]), c.want_metadata)
            << c.metadata.value_or("NULL");
        EXPECT_EQ(g.created_at, 10);
        EXPECT_EQ(g.updated_at, 20);
        EXPECT_FALSE(g.completed_at);
    }
}

TEST_F(TaskRowsTest, SubtaskRowsConvertEveryColumn) {
    // Every payload carries what its type needs, and an empty `subtitle_path` still counts as
    // present. No column is left at its default except `completed_at`, which checks that NULL
    // reads as no value.
    insert_subtask("s1",
                   {.task_type = "burn_in",
                    .status = "processing",
                    .input = R"({"type":"subtitle_burn","video_path":"v","subtitle_path":""})",
                    .output = R"({"type":"refinement","refined_srt_path":"r.srt"})",
                    .options = R"({"type":"burn_in","crf":20})",
                    .error = R"({"code":"X","message":"m"})"});
    auto s = subtask("s1");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->id, "s1");
    EXPECT_EQ(s->group_id, "g0");
    EXPECT_EQ(s->task_type, SubTaskType::BurnIn);
    EXPECT_EQ(s->status, SubTaskStatus::Processing);
    EXPECT_EQ(s->depends_on, "s0");
    EXPECT_EQ(s->input->subtitle_burn()->video_path, "v");
    EXPECT_EQ(s->output->refinement()->refined_srt_path, "r.srt");
    EXPECT_EQ(s->options->get_if<BurnInOptions>()->crf, 20);
    EXPECT_EQ(s->error->code, "X");
    EXPECT_EQ(s->phase, "refining");
    EXPECT_EQ(s->created_at, 30);
    EXPECT_EQ(s->started_at, 31);
    EXPECT_FALSE(s->completed_at);

    // Columns are taken by name, whatever order the query selects them in.
    auto row = pool_->query_one(
        "SELECT completed_at, started_at, created_at, phase, error, options, output, input, "
        "depends_on, status, task_type, group_id, id FROM ai_subtasks WHERE id = 's1'");
    ASSERT_TRUE(row);
    auto reordered = sub_task_from_row(*row);
    ASSERT_TRUE(reordered) << reordered.error().text();
    // Comparing whole records covers the columns that the single checks above might miss.
    EXPECT_EQ(*reordered, *s);
}

TEST_F(TaskRowsTest, DamagedPayloadsReadAsAbsentAndStayOnDisk) {
    // Valid JSON, but without the `type` member that the readable output in the test above has, so
    // it does not read as a task output.
    const std::string progress = R"({"total_batches":3,"completed_batches":1,"batches":[]})";
    // Each column is damaged in its own way: an unknown status, an empty input, an output of
    // another shape, an unknown options type and an error without its message. None of them fails
    // the row, and the status falls back to `Pending`.
    insert_subtask("s1", {.task_type = "translate",
                          .status = "done",
                          .input = "",
                          .output = progress,
                          .options = R"({"type":"summarize"})",
                          .error = R"({"code":"X"})"});
    insert_subtask(
        "s2", {.input = R"({"type":"podcast","path":"p"})", .options = R"({"type":"transcribe"})"});
    auto s1 = subtask("s1");
    ASSERT_TRUE(s1) << s1.error().text();
    EXPECT_EQ(s1->status, SubTaskStatus::Pending);
    EXPECT_FALSE(s1->input);
    EXPECT_FALSE(s1->output);
    EXPECT_FALSE(s1->options);
    EXPECT_FALSE(s1->error);
    auto s2 = subtask("s2");
    ASSERT_TRUE(s2) << s2.error().text();
    EXPECT_FALSE(s2->input);
    ASSERT_TRUE(s2->options);  // the other payloads still load
    // The stored options name no model, so this is the default that the reader fills in.
    EXPECT_EQ(s2->options->get_if<TranscribeOptions>()->model, "openai:whisper-1");

    // Reads the column directly, past the conversion, to show that reading a payload as absent has
    // not rewritten or cleared it.
    auto stored =
        pool_->query_scalar<std::string>("SELECT output FROM ai_subtasks WHERE id = 's1'");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, progress);
}

TEST_F(TaskRowsTest, OnlyAnUnknownTaskTypeFailsTheConversion) {
    // Wrong case, a missing underscore, an escaped quote at the end and an empty name. Unlike a
    // status or a source type, the task type has no fallback.
    for (const char* type : {"Transcribe", "burnin", "transcribe\\\"", ""}) {
        const std::string id = std::string("bad-") + type;
        insert_subtask(id, {.task_type = type});
        auto s = subtask(id);
        ASSERT_FALSE(s) << type;
        EXPECT_FALSE(s.error().text().empty());
    }
    // The text is compared in full because it lists the accepted names: adding or renaming a task
    // type changes it.
    EXPECT_EQ(subtask("bad-Transcribe").error().text(),
              "unknown variant `Transcribe`, expected one of `transcribe`, `refine`, "
              "`transcribe_with_refine`, `transcript`, `translate`, `burn_in`");
    // The escape stands for the letter e, so the stored text decodes to `transcribe_with_refine`
    // before it is matched.
    insert_subtask("escaped", {.task_type = "transcrib\\u0065_with_refine"});
    auto escaped = subtask("escaped");
    ASSERT_TRUE(escaped) << escaped.error().text();
    EXPECT_EQ(escaped->task_type, SubTaskType::TranscribeWithRefine);
}

TEST_F(TaskRowsTest, RowsThatDoNotFitTheirColumnsFailToRead) {
    // A number column holding text the INTEGER affinity could not convert.
    ASSERT_TRUE(
        pool_->execute("INSERT INTO ai_subtasks (id, group_id, task_type, created_at) "
                       "VALUES ('s1', 'g0', 'transcribe', 'yesterday')"));
    auto s = subtask("s1");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("created_at"), std::string::npos) << s.error().text();

    // A column that the query did not select is an error naming that column, not a default. The
    // forgiving treatment of unknown names applies only once the row itself has been read.
    auto partial = pool_->query_one("SELECT id, source_file FROM ai_task_groups WHERE id = 'g0'");
    ASSERT_TRUE(partial);
    auto g = TaskGroupRow::from_row(*partial);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().text().find("source_type"), std::string::npos) << g.error().text();

    // The column is present here but NULL, and the row type refuses that too, again naming the
    // column.
    auto null_status = pool_->query_one(
        "SELECT id, source_file, NULL AS source_type, status, metadata, created_at, updated_at, "
        "completed_at FROM ai_task_groups WHERE id = 'g0'");
    ASSERT_TRUE(null_status);
    g = TaskGroupRow::from_row(*null_status);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().text().find("source_type"), std::string::npos) << g.error().text();
}

TEST_F(TaskRowsTest, GlossaryRowsNeverCarryNotes) {
    // The three rows cover a `keep_original` of 2, which must read as true like any value but
    // zero, a stored note, and a missing translation.
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO ai_glossary_terms (id, task_group_id, term, translation, keep_original, "
        "notes, created_at) VALUES ('t1', 'g0', 'RAG', 'RAG', 2, 'a note', 5), "
        "('t2', 'g0', 'vector', '向量', 0, NULL, 5), ('t3', 'g0', 'x', NULL, 0, NULL, 5)"));
    // `notes` is selected on purpose: the note of `t1` reaches `from_row`, so its absence from the
    // item is the reader's doing and not the query's.
    auto rows = pool_->query_all(
        "SELECT id, term, translation, keep_original, notes FROM ai_glossary_terms "
        "WHERE task_group_id = ? ORDER BY id",
        "g0");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(GlossaryItem::from_row((*rows)[0]), (GlossaryItem{"t1", "RAG", "RAG", true, {}}));
    EXPECT_EQ(GlossaryItem::from_row((*rows)[1]),
              (GlossaryItem{"t2", "vector", "向量", false, {}}));
    // A NULL translation fails the item and does not turn into an empty string.
    auto null_translation = GlossaryItem::from_row((*rows)[2]);
    ASSERT_FALSE(null_translation);
    EXPECT_NE(null_translation.error().text().find("translation"), std::string::npos);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
