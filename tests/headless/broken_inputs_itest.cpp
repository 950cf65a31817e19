// Everyday broken media, as a new user brings it: each fails at once under the media's own
// code, with no retry offered and no request sent.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "database/connection.h"
#include "platform/child_process.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using utils::Json;

// Runs transcriptions through a real host and judges them by what it stores. Each test saves a key
// the fake provider accepts, creates a task group, starts the scheduler, polls the subtask's row
// until it says failed and then checks the error JSON in that row. The first test puts five
// unusable inputs through one host and expects a final error with no request to the fake provider;
// the second gives a good recording to a host whose temporary folder is too small and expects an
// error that can be retried.
TEST(BrokenMedia, EachFailsAtOnceWithTheMediaCodeAndNoRetry) {
    TempDataDir data;
    TempFolder tmp;
    TempFolder media;
    FakeProviders fakes;
    fakes.groq.accept_only_key("gsk-run");
    HeadlessHost host(headless_program(), host_environment(fakes.environment(), tmp.path()));
    wait_for_database(host);
    ASSERT_EQ(host.call("save_api_key", {{"provider", "groq"}, {"key", "gsk-run"}})["ok"],
              Json(true));

    // A good 4 s recording is made first, because cut.m4a is the first half of its bytes.
    const fs::path whole = media.path() / "whole.m4a";
    auto made = platform::run_process(fs::path(TARNWICK_BIN_DIR) / "ffmpeg",
                                      {"-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=f=330:d=4", whole.string()});
    ASSERT_TRUE(made && made->status.success());
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The fixed seed yields the same noise on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(32 * 1024, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    const auto write = [&](const char* name, const std::string& content) {
        std::ofstream(media.path() / name, std::ios::binary) << content;
        return media.path() / name;
    };
    const fs::path inputs[] = {
        write("cut.m4a", bytes.substr(0, bytes.size() / 2)),
        write("notes.mp4", "These are my notes, not a video.\n"),
        write("empty.m4a", ""),
        write("noise.m4a", noise),
        [&] {
            // A folder with the name of a recording stands where a file is expected.
            fs::create_directory(media.path() / "x.m4a");
            return media.path() / "x.m4a";
        }(),
    };
    database::Connection db = open_app_database(data.app_data_dir());
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        const Json reply = host.call("create_ai_task_group", transcribe_group_request(input));
        ASSERT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        const std::string id = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
        EXPECT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
        const auto status = [&] {
            return db.query_scalar<std::string>("SELECT status FROM ai_subtasks WHERE id = ?", id)
                .value_or("");
        };
        ASSERT_TRUE(wait_until([&] { return status() == "failed"; })) << status();
        // A missing error is read as an empty object, so the checks below fail with a message
        // instead of the parser throwing.
        const Json error = Json::parse(
            db.query_scalar<std::string>("SELECT error FROM ai_subtasks WHERE id = ?", id)
                .value_or("{}"));
        EXPECT_EQ(error.value("code", ""), "MEDIA_AUDIO_STREAM_MISSING") << error.dump();
        // The fallback is the opposite of the expected value, so a missing field fails too. The
        // test below expects true and falls back to false for the same reason.
        EXPECT_EQ(error.value("is_recoverable", true), false);
        EXPECT_EQ(error.value("user_actions", Json::array()),
                  Json::array({"Choose another media file"}));
    }
    // Checked after all five inputs, so it covers the whole loop.
    EXPECT_EQ(fakes.groq.request_count(), 0u);
    EXPECT_EQ(host.wait_exit(), 0);
}

// A temporary folder that fills up while the audio is prepared is named as the cause. Its
// small disk is a memory file system of the test's own, where one can be mounted (as root).
TEST(BrokenMedia, AFullTemporaryFolderIsNamedAsTheCause) {
    TempDataDir data;
    TempFolder root;
    TempFolder media;
    const fs::path tmp = root.path() / "tmp";
    fs::create_directory(tmp);
    if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=200k") != 0)
        GTEST_SKIP() << "no file system of the test's own can be mounted here";
    // Unmounts on every way out, a failed assertion included. It is declared after root and so
    // runs before root is destroyed; MNT_DETACH works even while files there are still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{tmp};
    // The recording takes about 3.8 MB (120 s of 16,000 samples of 2 bytes) and is therefore
    // written to the media folder, not to the 200k disk.
    const fs::path clip = media.path() / "talk.wav";
    auto made = platform::run_process(fs::path(TARNWICK_BIN_DIR) / "ffmpeg",
                                      {"-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=f=330:d=120", "-ar", "16000", clip.string()});
    ASSERT_TRUE(made && made->status.success());
    FakeProviders fakes;
    fakes.groq.accept_only_key("gsk-run");
    // Declared after unmount, so that the host is gone before its temporary folder is detached,
    // also on an early return.
    std::optional<HeadlessHost> host;
    host.emplace(headless_program(), host_environment(fakes.environment(), tmp));
    wait_for_database(*host);
    ASSERT_EQ(host->call("save_api_key", {{"provider", "groq"}, {"key", "gsk-run"}})["ok"],
              Json(true));
    const Json reply = host->call("create_ai_task_group", transcribe_group_request(clip));
    ASSERT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
    const std::string id = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
    EXPECT_EQ(host->call("start_ai_scheduler")["value"]["success"], Json(true));
    database::Connection db = open_app_database(data.app_data_dir());
    const auto status = [&] {
        return db.query_scalar<std::string>("SELECT status FROM ai_subtasks WHERE id = ?", id)
            .value_or("");
    };
    ASSERT_TRUE(wait_until([&] { return status() == "failed"; })) << status();
    const Json error =
        Json::parse(db.query_scalar<std::string>("SELECT error FROM ai_subtasks WHERE id = ?", id)
                        .value_or("{}"));
    EXPECT_EQ(error.value("code", ""), "TEMP_FOLDER_FULL") << error.dump();
    // Unlike broken media, a full disk can be cleared, so another try makes sense.
    EXPECT_EQ(error.value("is_recoverable", false), true);
    EXPECT_EQ(host->wait_exit(), 0);
    host.reset();
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
