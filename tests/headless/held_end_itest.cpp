// A run that has finished while another program holds the database: its end is noted before
// the first try to store it, so a kill at any point of the tries, a quit, or a reboot that
// empties the temporary folder leaves it to the next start, which stores it completed with
// the files as they were and asks the service nothing. And a database held at start-up after
// a kill is waited for: the dead row is cleaned once it is free, and new work runs.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "database/connection.h"
#include "platform/child_process.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;

// Every file in `folder` with its bytes.
std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Whether a note in the data folder holds a finished run's end.
bool end_noted_in(const fs::path& app_data_dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_data_dir / "unstored_ends", ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("end "))
                return true;
    }
    return false;
}

class HeldDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes_.groq.accept_only_key("gsk-run");
        start_host();
        wait_for_database(*host_);
        ASSERT_EQ(host_->call("save_api_key", {{"provider", "groq"}, {"key", "gsk-run"}})["ok"],
                  Json(true));
        const fs::path bin = TARNWICK_BIN_DIR;
        auto made = platform::run_process(
            bin / "ffmpeg", {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                             "-i", "sine=f=330:d=3", "-ar", "16000", clip_.string()});
        ASSERT_TRUE(made && made->status.success());
    }

    void start_host() {
        auto env = fakes_.environment();
        env.emplace_back("NO_COLOR", "1");
        env.emplace_back("TMPDIR", tmp_.path().string());
        host_.emplace(headless_program(), env);
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    std::string column(const std::string& id, const char* name) {
        return db()
            .query_scalar<std::string>(
                std::string("SELECT ") + name + " FROM ai_subtasks WHERE id = ?", id)
            .value_or("<none>");
    }

    std::string start_transcription() {
        const Json reply = host_->call("create_ai_task_group", transcribe_group_request(clip_));
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        const std::string id = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
        EXPECT_EQ(host_->call("start_ai_scheduler")["value"]["success"], Json(true));
        return id;
    }

    // The run is answered and finishes while `holder` keeps every write out; returns once its
    // end is noted.
    std::string finish_while_held(database::Connection& holder) {
        const std::size_t before = fakes_.groq.request_count();
        fakes_.groq.hold("POST", "/openai/v1/audio/transcriptions");
        const std::string id = start_transcription();
        EXPECT_TRUE(wait_until([&] { return fakes_.groq.request_count() > before; }));
        EXPECT_TRUE(holder.execute_batch("BEGIN EXCLUSIVE"));
        fakes_.groq.release();
        EXPECT_TRUE(wait_until([&] { return end_noted_in(data_.app_data_dir()); }, 60s))
            << host_->stderr_text();
        return id;
    }

    TempDataDir data_;
    TempFolder tmp_;
    TempFolder media_;
    const fs::path clip_ = media_.path() / "talk.wav";
    FakeProviders fakes_;
    std::optional<HeadlessHost> host_;
};

TEST_F(HeldDatabase, AKillOrAQuitWhileTheEndIsTriedLeavesItToTheNextStart) {
    struct Case {
        const char* name;
        std::chrono::seconds after;  // from the end's note to the host's end
        int signal;
        bool empty_tmp;  // a reboot between the end and the next start
    };
    const Case cases[] = {
        {"kill after 1 s", 1s, SIGKILL, false},
        {"kill after 3 s, temporary folder emptied", 3s, SIGKILL, true},
        {"kill after 10 s", 10s, SIGKILL, false},
        {"kill after 20 s, temporary folder emptied", 20s, SIGKILL, true},
        {"quit after 2 s", 2s, SIGTERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(media_.path()))
            if (e.path() != clip_)
                fs::remove(e.path());
        if (!host_) {
            start_host();
            wait_for_database(*host_);
        }
        database::Connection holder = db();
        const std::string id = finish_while_held(holder);
        const std::size_t requests = fakes_.groq.request_count();
        std::this_thread::sleep_for(c.after);
        const auto files = files_in(media_.path());
        ASSERT_GT(files.size(), 1u);  // the clip and what the run wrote

        const auto signalled = std::chrono::steady_clock::now();
        host_->signal(c.signal);
        EXPECT_EQ(host_->wait_exit(), 128 + c.signal);
        if (c.signal == SIGTERM) {
            EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
        }
        host_.reset();
        EXPECT_EQ(column(id, "status"), "processing");
        EXPECT_TRUE(holder.execute_batch("ROLLBACK"));
        if (c.empty_tmp) {
            for (const auto& e : fs::directory_iterator(tmp_.path()))
                fs::remove_all(e.path());
        }

        start_host();
        wait_for_database(*host_);
        EXPECT_TRUE(wait_until([&] { return column(id, "status") == "completed"; }))
            << host_->stderr_text();
        EXPECT_EQ(files_in(media_.path()), files);
        EXPECT_EQ(fakes_.groq.request_count(), requests);
        EXPECT_TRUE(wait_until([&] { return !end_noted_in(data_.app_data_dir()); }));
    }
}

TEST_F(HeldDatabase, AHoldAtStartUpAfterAKillIsWaitedForAndNewWorkRunsWithoutACancel) {
    fakes_.groq.hold("POST", "/openai/v1/audio/transcriptions");
    const std::string dead = start_transcription();
    ASSERT_TRUE(wait_until([&] { return fakes_.groq.request_count() == 1; }));
    host_->signal(SIGKILL);
    EXPECT_EQ(host_->wait_exit(), 128 + SIGKILL);
    host_.reset();
    fakes_.groq.release();

    database::Connection holder = db();
    ASSERT_TRUE(holder.execute_batch("BEGIN EXCLUSIVE"));
    start_host();
    wait_for_database(*host_);
    std::this_thread::sleep_for(30s);
    EXPECT_EQ(column(dead, "status"), "processing");
    ASSERT_TRUE(holder.execute_batch("ROLLBACK"));

    EXPECT_TRUE(wait_until([&] { return column(dead, "status") == "cancelled"; }))
        << host_->stderr_text();
    const std::string next = start_transcription();
    EXPECT_TRUE(wait_until([&] { return column(next, "status") == "completed"; }, 60s))
        << host_->stderr_text();
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
