// Subtitle inputs that are not files: a FIFO or a link to /dev/zero named like a subtitle (an
// archive can carry both) given to a translation and to a transcript. Each run fails at once
// with a plain text instead of hanging the back end or growing it without end, and the host
// still exits when its input ends.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/connection.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using utils::Json;
using utils::OrderedJson;

OrderedJson subtitle_group_request(const fs::path& subtitle, std::string_view type) {
    OrderedJson subtask = {
        {"task_type", type},
        {"input",
         {{"type", "subtitle"}, {"srt_path", subtitle.string()}, {"source", {{"from", "user"}}}}}};
    if (type == "translate")
        subtask["options"] = {{"type", "translate"}, {"target_language", "fr"}};
    return {{"req",
             {{"source_file", subtitle.string()},
              {"source_type", "subtitle"},
              {"metadata", OrderedJson::object()},
              {"output_dir", nullptr},
              {"selection_count", 1},
              {"subtasks", OrderedJson::array({subtask})}}}};
}

TEST(SubtitleInputsOnTheHost, AFifoOrADeviceFailsAtOnceAndTheHostStillExits) {
    TempDataDir data;
    TempFolder media;
    const fs::path fifo = media.path() / "fifo.srt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = media.path() / "zero.srt";
    fs::create_symlink("/dev/zero", zero);
    FakeProviders fakes;
    HeadlessHost host(headless_program(), fakes.environment());
    wait_for_database(host);

    std::vector<std::pair<std::string, std::string>> runs;  // subtask id, input name
    for (const char* type : {"translate", "transcript"}) {
        for (const fs::path& input : {fifo, zero}) {
            const Json reply =
                host.call("create_ai_task_group", subtitle_group_request(input, type));
            ASSERT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
            runs.emplace_back(reply["value"]["data"]["subtasks"][0]["id"].get<std::string>(),
                              input.filename().string());
        }
    }
    ASSERT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
    auto db = open_app_database(data.app_data_dir());
    for (const auto& [id, name] : runs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(wait_for_subtask_end(host, id, 1)) << host.stderr_text();
        EXPECT_EQ(subtask_column(db, "status", id), "failed");
        EXPECT_NE(subtask_column(db, "error", id).find(name + " is not a regular file"),
                  std::string::npos)
            << subtask_column(db, "error", id);
    }
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
}

// The peak resident memory of a process, from /proc.
std::size_t peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return static_cast<std::size_t>(std::stoull(line.substr(6)));
    return 0;
}

// Every other path a command reads: the media of a transcription (refused before ffprobe
// would wait on it), the verbose JSON of generate_transcript and the subtitle of the burn-in
// preview. A 2 GiB sparse subtitle is refused by its size without being read.
TEST(SubtitleInputsOnTheHost, MediaTranscriptAndPreviewInputsAreTypedAndBounded) {
    TempDataDir data;
    TempFolder media;
    const fs::path fifo_media = media.path() / "fifo.mp4";
    ASSERT_EQ(::mkfifo(fifo_media.c_str(), 0600), 0);
    const fs::path fifo_json = media.path() / "fifo.verbose.json";
    ASSERT_EQ(::mkfifo(fifo_json.c_str(), 0600), 0);
    const fs::path huge = media.path() / "huge.srt";
    {
        std::ofstream(huge, std::ios::binary) << "1\n00:00:00,000 --> 00:00:01,000\nhi\n";
        fs::resize_file(huge, std::uintmax_t{2} << 30);  // sparse
    }
    FakeProviders fakes;
    HeadlessHost host(headless_program(), fakes.environment());
    wait_for_database(host);

    const auto started = std::chrono::steady_clock::now();
    const Json created = host.call("create_ai_task_group", transcribe_group_request(fifo_media));
    ASSERT_EQ(created["value"]["success"], Json(true)) << created.dump();
    const std::string id = created["value"]["data"]["subtasks"][0]["id"].get<std::string>();
    ASSERT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
    ASSERT_TRUE(wait_for_subtask_end(host, id, 1)) << host.stderr_text();
    auto db = open_app_database(data.app_data_dir());
    EXPECT_EQ(subtask_column(db, "status", id), "failed");
    const Json stored = Json::parse(subtask_column(db, "error", id));
    EXPECT_EQ(stored.value("code", ""), "INPUT_NOT_REGULAR_FILE") << stored.dump();
    EXPECT_EQ(stored.value("is_recoverable", true), false);
    EXPECT_NE(stored.value("message", "").find("fifo.mp4 is not a regular file"),
              std::string::npos);
    // The probe the form makes for the same file answers at once, with nothing to show.
    const Json probed = host.call("probe_media", {{"path", fifo_media.string()}});
    EXPECT_EQ(probed["value"]["data"], Json({{"duration", nullptr}, {"file_size", nullptr}}))
        << probed.dump();

    // The key is looked at first: without one the input is not even opened.
    const auto transcript_of = [&](const fs::path& path) {
        return host.call("generate_transcript", {{"req", {{"verbose_json_path", path.string()}}}})
            .dump();
    };
    EXPECT_NE(transcript_of(fifo_json).find("Gemini API key not configured"), std::string::npos);
    ASSERT_EQ(host.call("save_api_key", {{"provider", "gemini"}, {"key", "AIza-inputs"}})["ok"],
              Json(true));
    const std::string transcript = transcript_of(fifo_json);
    EXPECT_NE(transcript.find("fifo.verbose.json is not a regular file"), std::string::npos)
        << transcript;
    // A sparse file far larger than any subtitle is refused by its size, never read.
    const fs::path huge_json = media.path() / "huge.verbose.json";
    std::ofstream(huge_json).close();
    fs::resize_file(huge_json, std::uintmax_t{3} << 30);
    const std::string too_large = transcript_of(huge_json);
    EXPECT_NE(too_large.find("huge.verbose.json is too large for a subtitle file"),
              std::string::npos)
        << too_large;

    const Json cues =
        host.call("load_subtitle_burn_cues", {{"req", {{"subtitle_path", huge.string()}}}});
    EXPECT_NE(cues.dump().find("huge.srt is too large for a subtitle file"), std::string::npos)
        << cues.dump();
    // Each answer came at once, not after a program's or a reader's time limit: all of them
    // together took less than the shortest of those (a media probe's minute).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_LT(peak_memory_kib(host.pid()), 100u * 1024u);

    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
