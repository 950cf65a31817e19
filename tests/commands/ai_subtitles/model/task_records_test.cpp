// Task groups and subtasks: vocabulary, metadata, written forms and the output folders.

#include "commands/ai_subtitles/model/task_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "commands/ai_subtitles/store/output_folders.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

// Two spellings exist for a subtask type: the snake_case text that is read and written, and a
// display name. Reading accepts just the first, so the two must not be swapped.
TEST(TaskEnums, NamesAreExact) {
    EXPECT_EQ(to_text(SubTaskType::TranscribeWithRefine), "transcribe_with_refine");
    EXPECT_EQ(display_name(SubTaskType::TranscribeWithRefine), "TranscribeWithRefine");
    EXPECT_EQ(display_name(SubTaskType::BurnIn), "BurnIn");
    EXPECT_EQ(to_text(TaskGroupStatus::Partial), "partial");
    EXPECT_EQ(to_text(SourceType::SubtitleBurn), "subtitle_burn");
    EXPECT_EQ(enum_from_text<SubTaskStatus>("cancelled"), SubTaskStatus::Cancelled);
    EXPECT_EQ(enum_from_text<SubTaskType>("burn_in"), SubTaskType::BurnIn);

    // Matching is exact: no trimming, no case folding, and empty text does not fall back to a
    // default. The message quotes the input unchanged, spaces included, followed by the accepted
    // names in order.
    for (const char* text : {" pending", "Pending", "pending ", ""}) {
        auto status = enum_from_text<SubTaskStatus>(text);
        ASSERT_FALSE(status) << text;
        EXPECT_EQ(status.error().text(),
                  std::string("unknown variant `") + text +
                      "`, expected one of `pending`, `processing`, `completed`, `failed`, "
                      "`skipped`, `cancelled`");
    }
    // The display name is never a name.
    EXPECT_FALSE(enum_from_text<SubTaskType>("TranscribeWithRefine"));
    EXPECT_FALSE(enum_from_text<SubTaskType>("transcribewithrefine"));
}

TEST(TaskGroupMetadataJson, ReadsAnySubsetAndWritesOnlyWhatIsPresent) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Input order does not matter, since the last case lists its keys backwards and still comes
    // out with duration first. An integer duration of 12 is written as 12.0 because the field is
    // floating point. The file size is the largest signed 64-bit value and would lose digits if it
    // passed through a double.
    for (const Case& c : {
             Case{R"({})", R"({})"},
             Case{R"({"duration":12})", R"({"duration":12.0})"},
             Case{R"({"language":null,"other":[1,2],"duration":12.5})", R"({"duration":12.5})"},
             Case{R"({"output_dir":"/o","language":"ja","subtitle_count":-3,)"
                  R"("file_size":9223372036854775807,"duration":0.1})",
                  R"({"duration":0.1,"file_size":9223372036854775807,"subtitle_count":-3,)"
                  R"("language":"ja","output_dir":"/o"})"},
         }) {
        auto meta = TaskGroupMetadata::from_json_text(c.in);
        ASSERT_TRUE(meta) << c.in << ": " << meta.error().text();
        EXPECT_EQ(meta->to_json_text(), c.out);
    }

    struct Bad {
        const char* json;
        const char* error;
    };
    // The count 3000000000 is a whole number but exceeds 2147483647, the i32 limit, so the error
    // is about its value and not its type. A repeated key is refused instead of letting the last
    // one win, and an array of values in field order is not taken for the struct.
    for (const Bad& c : {
             Bad{R"({"file_size":1.5})",
                 "invalid type: floating point `1.5`, expected i64 at `file_size` in struct "
                 "TaskGroupMetadata"},
             Bad{R"({"subtitle_count":3000000000})",
                 "invalid value: integer `3000000000`, expected i32 at `subtitle_count` in struct "
                 "TaskGroupMetadata"},
             Bad{R"({"duration":"12"})",
                 "invalid type: string \"12\", expected f64 at `duration` in struct "
                 "TaskGroupMetadata"},
             Bad{R"({"language":"a","language":"b"})",
                 "duplicate field `language` in struct TaskGroupMetadata"},
             Bad{R"([12.0,null,null,null,null])",
                 "invalid type: sequence, expected struct TaskGroupMetadata"},
         }) {
        auto meta = TaskGroupMetadata::from_json_text(c.json);
        ASSERT_FALSE(meta) << "accepted: " << c.json;
        EXPECT_EQ(meta.error().text(), c.error);
    }
}

// JSON has no infinity, so the value becomes null. The round trip loses it: the duration comes
// back absent, and writing that record again would leave the key out.
TEST(TaskGroupMetadataJson, NonFiniteDurationIsWrittenAsNullAndReadsAsAbsent) {
    TaskGroupMetadata meta;
    meta.duration = std::numeric_limits<double>::infinity();
    EXPECT_EQ(meta.to_json_text(), R"({"duration":null})");
    auto back = TaskGroupMetadata::from_json_text(meta.to_json_text());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->duration);
}

TEST(TaskRecordsJson, GroupsAndSubtasksWriteEveryKey) {
    // Fields not set here show the defaults: a media source, queued status, and null for metadata
    // and completed_at. Unlike the metadata record, a group keeps its absent keys and writes them
    // as null.
    TaskGroup group;
    group.id = "g1";
    group.source_file = "/m/talk.mp4";
    group.created_at = 100;
    group.updated_at = 100;
    EXPECT_EQ(group.to_json_text(),
              R"({"id":"g1","source_file":"/m/talk.mp4","source_type":"media","status":"queued",)"
              R"("metadata":null,"created_at":100,"updated_at":100,"completed_at":null})");
    // The values are positional, with duration first. The four empty ones vanish from the nested
    // object, while the group around it keeps all its keys.
    group.metadata = TaskGroupMetadata{12.5, {}, {}, {}, {}};
    group.status = TaskGroupStatus::Partial;
    group.completed_at = 200;
    EXPECT_EQ(
        group.to_json_text(),
        R"({"id":"g1","source_file":"/m/talk.mp4","source_type":"media","status":"partial",)"
        R"("metadata":{"duration":12.5},"created_at":100,"updated_at":100,"completed_at":200})");

    // The test sets no phases or keys, yet both appear in the text: they are worked out from the
    // record at writing time. The default type, transcribe, gives four phases and needs the groq
    // key.
    SubTask subtask;
    subtask.id = "s1";
    subtask.group_id = "g1";
    subtask.created_at = 100;
    EXPECT_EQ(subtask.to_json_text(),
              R"({"id":"s1","group_id":"g1","task_type":"transcribe","status":"pending",)"
              R"("depends_on":null,"input":null,"output":null,"options":null,"error":null,)"
              R"("phase":null,"created_at":100,"started_at":null,"completed_at":null,)"
              R"("planned_phases":["preparing","extracting","transcribing","saving"],)"
              R"("required_keys":["groq"]})");

    // The input, output and options each write a type tag taken from the alternative they hold,
    // not from task_type. That is why a translate subtask can carry refinement output and refine
    // options here, and the writer does not check that they agree.
    subtask.task_type = SubTaskType::Translate;
    subtask.status = SubTaskStatus::Failed;
    subtask.depends_on = "s0";
    subtask.input = SubTaskInput{SubTaskInput::Media{"/m/a.mp4"}};
    subtask.output = SubTaskOutput{SubTaskOutput::Refinement{"r.srt"}};
    subtask.options = SubTaskOptions{RefineOptions{"m", 3}};
    // Empty optional parts of the error are left out, but is_recoverable is written even when
    // false.
    subtask.error = SubTaskError{"X", "m", {}, {}, false, {}};
    subtask.phase = "translating";
    subtask.started_at = 101;
    subtask.completed_at = 102;
    EXPECT_EQ(subtask.to_json_text(),
              R"({"id":"s1","group_id":"g1","task_type":"translate","status":"failed",)"
              R"("depends_on":"s0","input":{"type":"media","path":"/m/a.mp4"},)"
              R"("output":{"type":"refinement","refined_srt_path":"r.srt"},)"
              R"("options":{"type":"refine","model":"m","concurrency":3},)"
              R"("error":{"code":"X","message":"m","is_recoverable":false},"phase":"translating",)"
              R"("created_at":100,"started_at":101,"completed_at":102,)"
              R"("planned_phases":["preparing_translate","translating","saving"],)"
              R"("required_keys":["gemini"]})");

    TaskGroupWithSubtasks empty{group, {}};
    // No subtasks means an empty list, not null, so readers can loop over it without a check.
    EXPECT_EQ(utils::dump_json(empty.to_json()["subtasks"]), "[]");
    EXPECT_EQ(empty.to_json().begin().key(), "group");
    TaskGroupWithSubtasks one{group, {subtask}};
    // The nested records must have exactly the text they have on their own, so both ways of
    // writing a record have to stay in step.
    EXPECT_EQ(one.to_json_text(), R"({"group":)" + group.to_json_text() + R"(,"subtasks":[)" +
                                      subtask.to_json_text() + "]}");
}

TEST(OutputFolders, OutputDirFromMetadataTrimsUnicodeWhiteSpace) {
    auto with_dir = [](std::string dir) {
        TaskGroupMetadata meta;
        meta.output_dir = std::move(dir);
        return std::optional<TaskGroupMetadata>(meta);
    };
    // Missing metadata and metadata without a folder give the same answer.
    EXPECT_EQ(output_dir_from_metadata(std::nullopt), std::nullopt);
    EXPECT_EQ(output_dir_from_metadata(TaskGroupMetadata{}), std::nullopt);
    EXPECT_EQ(output_dir_from_metadata(with_dir("  /home/ann/out  ")), "/home/ann/out");
    // The no-break space and the ideographic space are trimmed at the ends, while the plain space
    // inside the folder name stays.
    EXPECT_EQ(output_dir_from_metadata(with_dir("\t\u00a0/out dir\u3000\n")), "/out dir");
    // Accented letters at the end must survive, so the trim has to compare whole characters and
    // not single bytes of their encoding.
    EXPECT_EQ(output_dir_from_metadata(with_dir("/ünïcode/ü")), "/ünïcode/ü");
    // A blank folder counts as none, so callers never receive an empty string from it.
    for (const char* blank : {"", "   ", "\t\n", "\u00a0\u2003\u202f"}) {
        EXPECT_EQ(output_dir_from_metadata(with_dir(blank)), std::nullopt) << blank;
    }
}

TEST(OutputFolders, DefaultOutputDirIsTheSourceFolder) {
    struct Case {
        const char* source;
        const char* folder;
    };
    // The trailing slash of /home/ann/ is ignored, which makes the parent /home; the standard
    // parent_path would answer /home/ann. A bare file name gives an empty path, whereas an empty
    // source and the root, which have no file name, give a dot.
    for (const Case& c : {
             Case{"/home/ann/talk.mp4", "/home/ann"},
             Case{"/talk.mp4", "/"},
             Case{"media/talk.mp4", "media"},
             Case{"talk.mp4", ""},
             Case{"/home/ann/", "/home"},
             Case{"", "."},
             Case{"/", "."},
         }) {
        EXPECT_EQ(default_output_dir_for_source(c.source), std::filesystem::path(c.folder))
            << c.source;
    }
}

}  // namespace
}  // namespace tarnwick::commands::ai_subtitles
