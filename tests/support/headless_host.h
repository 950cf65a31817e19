#pragma once

// Drives a real tarnwick-headless process over its JSON lines, for integration tests.
// Every wait is bounded, and lengthened by the suites' time scale (time_scale.h): by default
// with the bound for what must happen (a reply, an exit, a subtask's end); a host still running
// when the driver goes is killed.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "support/time_scale.h"
#include "utils/json_text.h"

namespace tarnwick::testing {

class HeadlessHost {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    static constexpr std::chrono::seconds kWait = kMustHappenWithin;

    // Starts `program` with the test's environment plus `env` (which wins).
    explicit HeadlessHost(const std::filesystem::path& program, const Env& env = {});
    ~HeadlessHost();
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    // Writes one raw line (a line feed is added).
    void send_line(std::string_view line);
    // Sends {"id":<fresh>,"cmd":cmd,"args":args}; returns the id.
    std::int64_t send(std::string_view cmd,
                      const utils::OrderedJson& args = utils::OrderedJson::object());
    // The reply line for `id`, waiting for it; null (and a test failure) when none came.
    utils::Json reply(const utils::Json& id, std::chrono::milliseconds wait = kWait);
    // send() and reply() in one.
    utils::Json call(std::string_view cmd,
                     const utils::OrderedJson& args = utils::OrderedJson::object());

    // Closes the host's standard input.
    void close_input();
    // The host's process id, and a signal sent to it (SIGTERM, SIGKILL).
    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Closes input and waits for the exit status; nullopt (and a test failure) when the host
    // did not end in time, in which case it is killed.
    std::optional<int> wait_exit(std::chrono::milliseconds wait = kWait);

    // Every standard-output line so far, parsed; a line that is not JSON is kept as a string.
    std::vector<utils::Json> lines() const;
    // The lines carrying "id" (replies), and those carrying "event" (optionally of one name).
    std::vector<utils::Json> replies() const;
    std::vector<utils::Json> events(std::string_view name = {}) const;
    std::string stderr_text() const;

  private:
    void read_stdout();
    void read_stderr();

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::int64_t next_id_ = 1;
    std::optional<int> status_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<utils::Json> lines_;
    std::string err_;
    bool out_closed_ = false;
    std::thread out_reader_;
    std::thread err_reader_;
};

// The list of log lines in every file of `<app data dir>/logs`.
std::vector<std::string> read_log_lines(const std::filesystem::path& app_data_dir);

// Waits (bounded) until the host's start-up has opened the database; a test failure when it
// never does.
void wait_for_database(HeadlessHost& host);

// A connection of the test's own to the host's database file.
database::Connection open_app_database(const std::filesystem::path& app_data_dir);

// Waits (bounded, `limit` times the time scale) until the host has announced
// "ai-subtask:check-next" for the subtask `nth` times; false when it never does.
bool wait_for_subtask_end(const HeadlessHost& host, const std::string& id, std::size_t nth,
                          std::chrono::milliseconds limit = kMustHappenWithin);

// One column of an ai_subtasks row as text, "<none>" when there is no such row or value.
std::string subtask_column(database::Connection& db, std::string_view name, const std::string& id);

// The create_ai_task_group arguments of one group with one plain transcribe subtask of `media`
// (Groq, English, SRT only).
utils::OrderedJson transcribe_group_request(const std::filesystem::path& media);

// `base` (usually the fakes' environment) with plain log lines and temporary files under `tmp`,
// where the test can look for leftovers.
HeadlessHost::Env host_environment(HeadlessHost::Env base, const std::filesystem::path& tmp);

#ifdef TARNWICK_BIN_DIR
inline std::filesystem::path headless_program() {
    return std::filesystem::path(TARNWICK_BIN_DIR) / "tarnwick-headless";
}
#endif

}  // namespace tarnwick::testing
