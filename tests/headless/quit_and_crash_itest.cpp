// What a run leaves behind when the host ends in the middle of it: after a SIGKILL the next
// start removes the dead run's temporary folder and recovers its row; after a SIGTERM the
// host itself stops the run (its ffmpeg killed, its files removed) and leaves the row to the
// next start. And a transcription whose every chunk was refused tells why.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "database/database.h"
#include "platform/child_process.h"
#include "platform/run_temp_dir.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/processes.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;

// The pids of the running programs named `name` whose parent is `parent`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
    std::vector<pid_t> out;
    for (const ProcessInfo& p : running_processes()) {
        if (p.comm == name && p.ppid == parent)
            out.push_back(p.pid);
    }
    return out;
}

// Still running: present and not a zombie (an orphan's zombie waits for whoever reaps it).
bool process_running(pid_t pid) {
    const auto p = process_info(pid);
    return p && p->state != 'Z';
}

// Every file and folder under `root` whose name starts with "tarnwick".
std::vector<std::string> our_entries(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("tarnwick"))
            out.push_back(fs::relative(e.path(), root).string());
    }
    return out;
}

class HostEndsMidRun : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes_.groq.accept_only_key("gsk-run");
        host_.emplace(headless_program(), environment());
        wait_for_database(*host_);
        ASSERT_EQ(host_->call("save_api_key", {{"provider", "groq"}, {"key", "gsk-run"}})["ok"],
                  Json(true));
    }

    HeadlessHost::Env environment() {
        auto env = fakes_.environment();
        env.emplace_back("NO_COLOR", "1");
        env.emplace_back("TMPDIR", tmp_.path().string());
        return env;
    }

    void make_clip(const char* seconds, const char* rate) {
        const fs::path bin = TARNWICK_BIN_DIR;
        auto made = platform::run_process(
            bin / "ffmpeg",
            {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             std::string("sine=f=330:d=") + seconds, "-ar", rate, clip_.string()});
        ASSERT_TRUE(made && made->status.success())
            << (made ? made->stderr_data : made.error().message);
    }

    // A fresh host on the same data and temporary folders, once its start-up has run.
    void restart() {
        host_.reset();
        host_.emplace(headless_program(), environment());
        wait_for_database(*host_);
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    std::string column(const std::string& id, const char* name) {
        return db()
            .query_scalar<std::string>(
                std::string("SELECT ") + name + " FROM ai_subtasks WHERE id = ?", id)
            .value_or("<none>");
    }

    // One transcribe subtask on the clip, started; returns its id.
    std::string start_transcription() {
        const Json reply = host_->call("create_ai_task_group", transcribe_group_request(clip_));
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        const std::string id = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
        EXPECT_EQ(host_->call("start_ai_scheduler")["value"]["success"], Json(true));
        return id;
    }

    // The host's run folder in the test's temporary folder, once it holds a run file.
    std::optional<fs::path> run_folder_with_files() {
        for (const auto& e : fs::directory_iterator(tmp_.path())) {
            if (!platform::parse_run_temp_dir_name(e.path().filename().string()))
                continue;
            for (const auto& f : fs::directory_iterator(e.path()))
                if (f.path().filename().string().starts_with("tarnwick_"))
                    return e.path();
        }
        return std::nullopt;
    }

    TempDataDir data_;
    TempFolder tmp_;
    TempFolder media_;
    const fs::path clip_ = media_.path() / "talk.wav";
    FakeProviders fakes_;
    std::optional<HeadlessHost> host_;
};

TEST_F(HostEndsMidRun, AfterAKillTheNextStartRemovesTheRunsFilesAndRecoversItsRow) {
    make_clip("3", "16000");
    // The run waits in its request, files in place, until the host is gone.
    fakes_.groq.hold("POST", "/openai/v1/audio/transcriptions");
    const std::string id = start_transcription();
    std::optional<fs::path> folder;
    ASSERT_TRUE(wait_until([&] { return (folder = run_folder_with_files()).has_value(); }))
        << host_->stderr_text();
    ASSERT_TRUE(wait_until([&] { return fakes_.groq.request_count() == 1; }));
    // A folder of a process that is still running (this test) is never touched.
    const fs::path live = tmp_.path() / platform::run_temp_dir_name(
                                            ::getpid(), *platform::process_start_ticks(::getpid()));
    fs::create_directory(live);
    std::ofstream(live / "tarnwick_transcribe_live.m4a") << "x";

    host_->signal(SIGKILL);
    EXPECT_EQ(host_->wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(*folder));
    EXPECT_EQ(column(id, "status"), "processing");

    restart();
    EXPECT_FALSE(fs::exists(*folder));
    EXPECT_TRUE(fs::exists(live / "tarnwick_transcribe_live.m4a"));
    // Recovery runs once the database is open, maybe just after the first answer.
    EXPECT_TRUE(wait_until([&] { return column(id, "status") == "cancelled"; }));
    EXPECT_EQ(Json::parse(column(id, "error"))["code"], "INTERRUPTED");
    bool logged = false;
    for (const std::string& line : read_log_lines(data_.app_data_dir()))
        logged = logged || line.find(
                               "[App:Init] Removed 1 temporary folder(s) left by ended "
                               "runs") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(host_->wait_exit(), 0);
}

TEST_F(HostEndsMidRun, ATermDuringConversionKillsFfmpegRemovesTheFilesAndLeavesTheRow) {
    make_clip("1800", "8000");  // half an hour: the conversion takes a few seconds
    const std::string id = start_transcription();
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(wait_until([&] {
        ffmpeg = children_named(host_->pid(), "ffmpeg");
        return !ffmpeg.empty();
    })) << host_->stderr_text();

    const auto signalled = std::chrono::steady_clock::now();
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait_exit(), 128 + SIGTERM);
    // The quit's own wait for the runs (2 s) and a little more, not the conversion's end.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, scaled(5s));
    for (pid_t pid : ffmpeg)
        EXPECT_TRUE(wait_until([&] { return !process_running(pid); })) << "ffmpeg " << pid;
    EXPECT_TRUE(our_entries(tmp_.path()).empty())
        << ::testing::PrintToString(our_entries(tmp_.path()));
    EXPECT_EQ(column(id, "status"), "processing");
    EXPECT_NE(host_->stderr_text().find("[App:Quit] Quitting on signal 15"), std::string::npos);
    EXPECT_NE(host_->stderr_text().find(" stopped by quit after "), std::string::npos)
        << host_->stderr_text();

    restart();
    // Recovery runs once the database is open, maybe just after the first answer.
    EXPECT_TRUE(wait_until([&] { return column(id, "status") == "cancelled"; }));
    EXPECT_EQ(Json::parse(column(id, "error"))["code"], "INTERRUPTED");
    EXPECT_EQ(host_->wait_exit(), 0);
}

// Every chunk refused: the stored error carries the service's cause, so the user is told to
// check the key, or that Groq's limit of the day is used up (a retry before its reset, hours
// away, only meets the same refusal, so none is offered).
TEST_F(HostEndsMidRun, AFailedTranscriptionTellsTheServicesCause) {
    make_clip("3", "16000");
    struct Case {
        const char* name;
        bool wrong_key;
        const char* code;
        const char* message;
    };
    for (const Case& c :
         {Case{"invalid key", true, "UNAUTHORIZED", "Invalid API key"},
          Case{"the day's requests used up", false, "QUOTA_EXCEEDED", "API quota exhausted"}}) {
        SCOPED_TRACE(c.name);
        fakes_.groq.accept_only_key(c.wrong_key ? "gsk-other" : "gsk-run");
        // Groq's limit of the day, which only its reset hours away clears.
        fakes_.groq.whisper().set_answer([](const RecordedRequest&) {
            return FakeWhisper::groq_rate_limited("requests", "2h59m56s");
        });
        const std::string id = start_transcription();
        ASSERT_TRUE(wait_until([&] { return column(id, "status") == "failed"; }))
            << host_->stderr_text();
        const Json error = Json::parse(column(id, "error"));
        EXPECT_EQ(error["code"], c.code) << error.dump();
        EXPECT_EQ(error["user_message"], c.message) << error.dump();
        EXPECT_TRUE(error["message"].get<std::string>().starts_with(
            "Transcription failed: no results returned: API error ("))
            << error.dump();
    }
    EXPECT_EQ(host_->wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
