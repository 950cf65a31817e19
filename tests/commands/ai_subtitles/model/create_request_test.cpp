// The create request as the interface sends it, and what makes it unreadable.

#include "commands/ai_subtitles/model/create_request.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

// A request as the transcription screen builds it, with `extra` spliced in at the top level
// and `subtask_extra` into the first subtask.
std::string request(const std::string& extra = "", const std::string& subtask_extra = "") {
    // Each extra must end with its own comma, because it goes right before "subtasks" or "input":
    // `"selection_count":3,` gives valid JSON, and the empty default leaves it valid as well. The
    // second subtask depends on the first by index and has an empty subtitle path.
    return R"({"source_file":"/m/talk.mp4","source_type":"media",)" + extra +
           R"("subtasks":[{"task_type":"transcribe_with_refine",)" + subtask_extra +
           R"("input":{"type":"media","path":"/m/talk.mp4"},)"
           R"("options":{"type":"transcribe_with_refine","glossary_mode":"on"}},)"
           R"({"task_type":"burn_in","depends_on_index":0,)"
           R"("input":{"type":"subtitle_burn","video_path":"/m/talk.mp4","subtitle_path":""},)"
           R"("options":{"type":"burn_in"}}]})";
}

TEST(CreateTaskGroupRequest, ReadsWhatTheInterfaceSends) {
    auto req = CreateTaskGroupRequest::from_json_text(
        request(R"("metadata":{"duration":61,"file_size":1024},"output_dir":" /out ",)"));
    ASSERT_TRUE(req) << req.error().text();
    EXPECT_EQ(req->source_file, "/m/talk.mp4");
    EXPECT_EQ(req->source_type, SourceType::Media);
    // The whole number 61 is read as the duration 61.0, and the metadata fields that were not sent
    // stay empty.
    EXPECT_EQ(req->metadata, (TaskGroupMetadata{61.0, 1024, {}, {}, {}}));
    EXPECT_EQ(req->output_dir, " /out ");  // trimming is the create command's
    // The request has no selection_count, so this is the default.
    EXPECT_EQ(req->selection_count, 1u);
    ASSERT_EQ(req->subtasks.size(), 2u);
    const auto& first = req->subtasks[0];
    EXPECT_EQ(first.task_type, SubTaskType::TranscribeWithRefine);
    EXPECT_FALSE(first.depends_on_index);
    EXPECT_EQ(first.input->media()->path, "/m/talk.mp4");
    // The options sent name just the glossary mode; the model is filled in from the defaults
    // instead of being an error.
    EXPECT_EQ(first.options->get_if<TranscribeWithRefineOptions>()->refine_model,
              "gemini-2.5-flash-lite");
    const auto& burn = req->subtasks[1];
    // Index 0 is a real dependency and must stay distinct from no dependency, which the first
    // subtask shows with an empty optional.
    EXPECT_EQ(burn.depends_on_index, 0u);
    // The empty path is accepted and kept as it is; reading the request does not reject it.
    EXPECT_EQ(burn.input->subtitle_burn()->subtitle_path, "");
    EXPECT_EQ(burn.options->get_if<BurnInOptions>()->audio_bitrate, "192k");
}

TEST(CreateTaskGroupRequest, OptionalAndDefaultedFields) {
    // None of the extras gives a value to the metadata, the output folder or the first subtask's
    // dependency, so the same three checks for "absent" fit every case.
    struct Case {
        std::string extra;
        std::string subtask_extra;
        std::uint64_t selection_count;
    };
    for (const Case& c : {
             // The large count in the next case is 2^64 - 1, the highest value the field can hold,
             // and must come through without loss. After it, null for an optional field reads like
             // a missing one, a pre_analysis_output object does not disturb the request, and a
             // count of 0 is kept instead of being replaced by the default 1.
             Case{R"("selection_count":3,)", "", 3},
             Case{R"("selection_count":18446744073709551615,)", "", 18446744073709551615u},
             Case{R"("metadata":null,"output_dir":null,)", "", 1},
             Case{R"("pre_analysis_output":{"glossary":7},"selection_count":0,)", "", 0},
             Case{"", R"("depends_on_index":null,)", 1},
         }) {
        auto req = CreateTaskGroupRequest::from_json_text(request(c.extra, c.subtask_extra));
        ASSERT_TRUE(req) << c.extra << c.subtask_extra << ": " << req.error().text();
        EXPECT_EQ(req->selection_count, c.selection_count);
        EXPECT_FALSE(req->metadata);
        EXPECT_FALSE(req->output_dir);
        EXPECT_FALSE(req->subtasks[0].depends_on_index);
    }

    // The fields come in another order than in the helper's request, and the subtask has neither
    // input nor options; both may be left out.
    auto bare = CreateTaskGroupRequest::from_json_text(
        R"({"subtasks":[{"task_type":"translate"}],"source_type":"subtitle","source_file":"a.srt"})");
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_FALSE(bare->subtasks[0].input);
    EXPECT_FALSE(bare->subtasks[0].options);

    // An empty list is a readable request, whereas a missing or null list is refused in the next
    // test.
    auto empty = CreateTaskGroupRequest::from_json_text(
        R"({"source_file":"a.srt","source_type":"subtitle","subtasks":[]})");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->subtasks.empty());
}

TEST(CreateTaskGroupRequest, AnyFailureInsideFailsTheRequest) {
    struct Case {
        std::string json;
        std::string error;
    };
    // Shared ending for the wrong selection_count values, which differ in the first half of the
    // message.
    const std::string u64_at = " at `selection_count` in struct CreateTaskGroupRequest";
    for (
        const Case& c : {
            // -1 is an integer outside the range, so it is an invalid value; 2.5, 3.0, a string
            // and null are invalid types. So 3.0 is refused although it is a whole number, and
            // null is refused because this field has a default but is not optional. The second
            // source_file fails as a duplicate because the helper already writes one. An error
            // inside a nested object names that object's struct and not the request: a bad
            // file_size is reported in TaskGroupMetadata.
            Case{request(R"("selection_count":-1,)"),
                 "invalid value: integer `-1`, expected u64" + u64_at},
            Case{request(R"("selection_count":2.5,)"),
                 "invalid type: floating point `2.5`, expected u64" + u64_at},
            Case{request(R"("selection_count":3.0,)"),
                 "invalid type: floating point `3.0`, expected u64" + u64_at},
            Case{request(R"("selection_count":"3",)"),
                 "invalid type: string \"3\", expected u64" + u64_at},
            Case{request(R"("selection_count":null,)"),
                 "invalid type: null, expected u64" + u64_at},
            Case{request(R"("source_file":"/b.mp4",)"),
                 "duplicate field `source_file` in struct CreateTaskGroupRequest"},
            Case{R"({"source_file":"a","source_type":"media"})",
                 "missing field `subtasks` in struct CreateTaskGroupRequest"},
            Case{R"({"source_file":"a","source_type":"media","subtasks":null})",
                 "invalid type: null, expected a sequence at `subtasks` in struct "
                 "CreateTaskGroupRequest"},
            Case{R"({"source_file":"a","source_type":"video","subtasks":[]})",
                 "unknown variant `video`, expected one of `media`, `subtitle`, `subtitle_burn` "
                 "at `source_type` in struct CreateTaskGroupRequest"},
            Case{R"({"source_type":"media","subtasks":[]})",
                 "missing field `source_file` in struct CreateTaskGroupRequest"},
            Case{request(R"("metadata":{"file_size":1.5},)"),
                 "invalid type: floating point `1.5`, expected i64 at `file_size` in struct "
                 "TaskGroupMetadata"},
            Case{request(R"("metadata":"61",)"),
                 "invalid type: string \"61\", expected struct TaskGroupMetadata at `metadata` in "
                 "struct CreateTaskGroupRequest"},
            Case{request("", R"("depends_on_index":-1,)"),
                 "invalid value: integer `-1`, expected u64 at `depends_on_index` in struct "
                 "CreateSubTaskRequest"},
            Case{request("", R"("depends_on_index":1.5,)"),
                 "invalid type: floating point `1.5`, expected u64 at `depends_on_index` in "
                 "struct CreateSubTaskRequest"},
            Case{
                R"({"source_file":"a","source_type":"media","subtasks":[{"task_type":"TranscribeWithRefine"}]})",
                "unknown variant `TranscribeWithRefine`, expected one of `transcribe`, `refine`, "
                "`transcribe_with_refine`, `transcript`, `translate`, `burn_in` at `task_type` in "
                "struct CreateSubTaskRequest"},
            Case{R"({"source_file":"a","source_type":"media","subtasks":[{}]})",
                 "missing field `task_type` in struct CreateSubTaskRequest"},
            Case{R"({"source_file":"a","source_type":"media","subtasks":["transcribe"]})",
                 "invalid type: string \"transcribe\", expected struct CreateSubTaskRequest"},
            Case{
                R"({"source_file":"a","source_type":"subtitle","subtasks":[{"task_type":"translate",)"
                R"("options":{"type":"translate","model":"m"}}]})",
                "missing field `target_language` in struct TranslateOptions"},
            Case{
                R"({"source_file":"a","source_type":"media","subtasks":[{"task_type":"transcribe",)"
                R"("input":{"type":"audio","path":"a.wav"}}]})",
                "unknown variant `audio`, expected one of `media`, `subtitle`, `subtitle_burn` at "
                "`type` in internally tagged enum SubTaskInput"},
            Case{R"({"source_file":"a","source_type":"media","subtasks":[{"task_type":"burn_in",)"
                 R"("options":{"type":"burn_in","style":{"font_source":"bundled"}}}]})",
                 "unknown variant `bundled`, expected one of `system`, `user` at `font_source` in "
                 "struct BurnInStyle"},
            Case{"[]", "invalid type: sequence, expected struct CreateTaskGroupRequest"},
        }) {
        auto req = CreateTaskGroupRequest::from_json_text(c.json);
        // Has to stop the test here, since a request that was read has no error to look at in the
        // next line.
        ASSERT_FALSE(req) << "accepted: " << c.json;
        EXPECT_EQ(req.error().text(), c.error) << c.json;
    }
}

TEST(CreateTaskGroupRequest, ReadsAnInMemoryValueByTheSameRules) {
    // The same value is changed step by step, so each later result depends on selection_count
    // alone.
    utils::Json value = utils::Json::parse(request());
    EXPECT_TRUE(CreateTaskGroupRequest::from_json(value));
    // The value never passes through text here, so the number's stored type has to decide, as the
    // written form 3.0 does in a parsed request.
    value["selection_count"] = 3.0;  // a float in memory is still no integer
    auto req = CreateTaskGroupRequest::from_json(value);
    ASSERT_FALSE(req);
    // A part of the message is enough to show that the right field was refused for the right type;
    // the exact wording is pinned in the test above.
    EXPECT_NE(req.error().text().find("expected u64 at `selection_count`"), std::string::npos);
    // Replaces the float with an integer of the same size, which shows that the type was the sole
    // obstacle.
    value["selection_count"] = 3;
    req = CreateTaskGroupRequest::from_json(value);
    ASSERT_TRUE(req) << req.error().text();
    EXPECT_EQ(req->selection_count, 3u);
}

}  // namespace
}  // namespace tarnwick::commands::ai_subtitles
