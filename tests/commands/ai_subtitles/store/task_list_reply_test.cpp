// The task list's reply text, byte for byte: twenty groups written through the manager (so every
// JSON column holds what the write path stores), then moved on to the states runs leave them in
// by writing those columns directly. The interface reads this reply on every
// lifecycle event, so a faster listing must keep every byte of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/ai_subtitles/model/create_request.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/task_commands.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "support/fake_clock.h"
#include "support/golden.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
namespace fs = std::filesystem;

ai::CreateSubTaskRequest request(const std::string& text) {
    auto parsed =
        ai::CreateSubTaskRequest::from_json(utils::JsonNode::from(utils::Json::parse(text)));
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value();
}

// Four shapes of group in turn: a media pipeline with translation and burn-in, a transcript
// with a Chinese conversion, a subtitle translation, and a group with nothing left in it.
std::vector<ai::CreateSubTaskRequest> requests(int n, const std::string& media) {
    switch (n % 4) {
        case 0:
            return {
                request(fmt::format(
                    R"({{"task_type":"transcribe_with_refine","input":{{"type":"media","path":"{}"}},)"
                    R"("options":{{"type":"transcribe_with_refine","language":"en"}}}})",
                    media)),
                request(R"({"task_type":"translate","depends_on_index":0,)"
                        R"("options":{"type":"translate","target_language":"fr"}})"),
                request(fmt::format(
                    R"({{"task_type":"burn_in","depends_on_index":1,"input":{{"type":"subtitle_burn",)"
                    R"("video_path":"{}","subtitle_path":""}}}})",
                    media)),
            };
        case 1:
            return {
                request(fmt::format(
                    R"({{"task_type":"transcribe","input":{{"type":"media","path":"{}"}},)"
                    R"("options":{{"type":"transcribe","language":"zh","prompt":"「引号」\n\"q\""}}}})",
                    media)),
                request(R"({"task_type":"transcript","depends_on_index":0,)"
                        R"("options":{"type":"transcript","speaker_names":["Ann","Bó"]}})"),
            };
        case 2:
            return {request(fmt::format(
                R"({{"task_type":"translate","input":{{"type":"subtitle","srt_path":"{}.srt","source":{{"from":"user"}}}},)"
                R"("options":{{"type":"translate","target_language":"zh-TW","output_formats":["srt","vtt"]}}}})",
                media))};
        default:
            return {};
    }
}

class TaskListReply : public TaskDbTest {};

TEST_F(TaskListReply, TwentyGroupsInEveryStateKeepTheirReplyText) {
    FakeClock clock = FakeClock::at_unix(1'700'000'000);
    ai::AiSubtitlesManager manager(pool(), nullptr, clock);
    for (int n = 0; n < 20; ++n) {
        ai::TaskGroupMetadata meta;
        if (n % 3 != 2) {
            meta.language = n % 2 ? "zh" : "en";
            meta.duration = 60.5 * n;
        }
        const std::string media = fmt::format("/home/ann/Videos/talk {} – ü.mp4", n);
        auto created = manager.create_task_group_with_subtasks(
            media, n % 4 == 2 ? ai::SourceType::Subtitle : ai::SourceType::Media,
            n % 5 == 4 ? std::nullopt : std::optional(meta), requests(n, media));
        ASSERT_TRUE(created.has_value()) << created.error().message;
        clock.advance(std::chrono::seconds(n % 3));  // some groups share a second
    }
    // Identities that do not change between runs, with the dependencies following them.
    exec(
        "PRAGMA foreign_keys = OFF;"
        "CREATE TEMP TABLE names AS SELECT id AS old, 'sub-' || rowid AS new FROM ai_subtasks;"
        "INSERT INTO names SELECT id, 'group-' || rowid FROM ai_task_groups;"
        "UPDATE ai_subtasks SET depends_on = (SELECT new FROM names WHERE old = depends_on),"
        " group_id = (SELECT new FROM names WHERE old = group_id),"
        " id = (SELECT new FROM names WHERE old = id);"
        "UPDATE ai_task_groups SET id = (SELECT new FROM names WHERE old = id);"
        "DROP TABLE names; PRAGMA foreign_keys = ON;");
    // Where runs left them: finished with outputs, failed with the error record, one running
    // in a phase, one cancelled, and columns damaged on disk, which read as absent.
    exec(R"(UPDATE ai_subtasks SET status = 'completed', started_at = created_at + 1,
              completed_at = created_at + 90,
              output = '{"type":"transcription","verbose_json_path":"/o/a.json","srt_path":"/o/a.srt","vtt_path":"/o/a.vtt"}'
            WHERE task_type IN ('transcribe', 'transcribe_with_refine') AND rowid % 2 = 1;
            UPDATE ai_subtasks SET status = 'completed', completed_at = created_at + 5,
              output = '{"type":"translation","translated_srt_path":"/o/a.fr.srt","target_language":"fr"}'
            WHERE task_type = 'translate' AND rowid % 3 = 0;
            UPDATE ai_subtasks SET status = 'failed', completed_at = created_at + 7,
              error = '{"code":"RATE_LIMITED","message":"429 \u00e9","user_message":"Slow down","user_actions":["Retry"],"failed_chunks":[{"chunk_index":2,"time_range":"0:10-0:20","error":"x"}]}'
            WHERE task_type = 'burn_in' AND rowid % 2 = 0;
            UPDATE ai_subtasks SET status = 'processing', started_at = created_at, phase = 'refining'
            WHERE task_type = 'transcript' AND rowid % 2 = 1;
            UPDATE ai_subtasks SET status = 'cancelled' WHERE rowid = 4;
            UPDATE ai_subtasks SET output = '{broken', options = '[]' WHERE rowid = 9;
            UPDATE ai_task_groups SET status = 'completed', completed_at = created_at + 100
            WHERE rowid % 4 = 1;
            UPDATE ai_task_groups SET metadata = '{"language":' WHERE rowid = 7;)");

    auto reply = ai::list_ai_task_groups(nullptr);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    expect_golden_file(fs::path(TARNWICK_SOURCE_DIR) /
                           "tests/commands/ai_subtitles/store/fixtures/task_list_reply.json",
                       reply->to_json_text());
}

// A list whose text runs over many pieces, with groups sharing seconds: the reply is the text
// of its records in the listed order (newest group first, each with its subtasks oldest first).
TEST_F(TaskListReply, ALongListIsTheTextOfItsRecords) {
    FakeClock clock = FakeClock::at_unix(1'700'000'000);
    ai::AiSubtitlesManager manager(pool(), nullptr, clock);
    for (int n = 0; n < 160; ++n) {
        const std::string media = fmt::format("/home/ann/Videos/long {}.mp4", n);
        auto created = manager.create_task_group_with_subtasks(media, ai::SourceType::Media,
                                                               std::nullopt, requests(n, media));
        ASSERT_TRUE(created.has_value()) << created.error().message;
        clock.advance(std::chrono::seconds(n % 2));
    }
    auto listed = manager.list_task_groups_with_subtasks();
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    utils::OrderedJson records = utils::OrderedJson::array();
    for (const ai::TaskGroupWithSubtasks& group : *listed)
        records.push_back(group.to_json());

    auto reply = ai::list_ai_task_groups(nullptr);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    const std::string text = reply->to_json_text();
    EXPECT_GT(text.size(), 100'000u);
    EXPECT_EQ(text, api_response::ApiResponse::ok(std::move(records)).to_json_text());
}

}  // namespace
}  // namespace tarnwick::testing
