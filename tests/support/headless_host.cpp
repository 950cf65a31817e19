/*
 * Starts a child process with its three standard streams on pipes and talks to it in lines of
 * JSON. Commands go down the input pipe from the calling thread, while two reader threads collect
 * standard output as parsed lines and standard error as text. The collected data and the
 * end-of-output flag sit behind one mutex, and a condition variable wakes whoever waits for a
 * reply. The exit status is recorded once the child is reaped, and from then on its process id is
 * left alone. The free functions at the end poll a running host or look at the files it wrote.
 */
#include "support/headless_host.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

#include "database/database.h"
#include "support/time_scale.h"

namespace tarnwick::testing {

namespace {

// A pipe may take only part of the data, so this loops until nothing is left. A signal during the
// write means trying again; another error ends it without telling the caller.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

HeadlessHost::HeadlessHost(const std::filesystem::path& program, const Env& env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
    // of its own input, closing ours would never give it end of file. The copies that dup2 makes
    // on descriptors 0, 1 and 2 do stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // A map gives each variable one value, so an entry of `env` replaces the inherited one instead
    // of standing beside it.
    std::map<std::string, std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        // Splits at the first '=' only: "A=b=c" gives the name "A" and the value "b=c".
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos)
            continue;
        vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : env)
        vars[k] = v;
    std::vector<std::string> storage;
    for (const auto& [k, v] : vars)
        storage.push_back(k + "=" + v);
    // Pointers are taken only once `storage` is complete; a later push_back could move the strings
    // and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : storage)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed the child's ends by now. With out[1] or err[1] still open here, the
    // readers would never see end of file after the child exits.
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    // posix_spawn returns the error number itself. The destructor does not run for a constructor
    // that throws, so the descriptors are closed here.
    if (rc != 0) {
        pid_ = -1;
        ::close(in_fd_);
        ::close(out_fd_);
        ::close(err_fd_);
        throw std::runtime_error("cannot start " + path);
    }
    // Started last, because the threads use the descriptors set above. Each stream has its own
    // reader, so a full pipe on one cannot stall the host while the other is being read.
    out_reader_ = std::thread([this] { read_stdout(); });
    err_reader_ = std::thread([this] { read_stderr(); });
}

HeadlessHost::~HeadlessHost() {
    if (pid_ > 0 && !status_) {
        close_input();
        int st = 0;
        // Give it a moment to leave by itself, then make sure it does.
        const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
        while (::waitpid(pid_, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If the loop above already reaped the child, this call fails with -1 rather than
        // returning 0, so no signal goes to a process id that is no longer ours.
        if (::waitpid(pid_, &st, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
    }
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
    // Closed only after the joins, since the readers use these descriptors until they end.
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (err_fd_ >= 0)
        ::close(err_fd_);
}

// Does nothing once the input is closed.
void HeadlessHost::send_line(std::string_view line) {
    if (in_fd_ < 0)
        return;
    std::string data(line);
    data += '\n';
    write_all(in_fd_, data);
}

std::int64_t HeadlessHost::send(std::string_view cmd, const utils::OrderedJson& args) {
    // The counter has no lock, so commands should be sent from one thread at a time.
    const std::int64_t id = next_id_++;
    utils::OrderedJson inv = utils::OrderedJson::object();
    inv["id"] = id;
    inv["cmd"] = std::string(cmd);
    inv["args"] = args;
    send_line(utils::dump_json(inv));
    return id;
}

// Searches all lines received so far, before waiting and again at each wake-up, so a reply that
// came before this call is found too. With several lines of the same id the first one wins.
utils::Json HeadlessHost::reply(const utils::Json& id, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    const utils::Json* found = nullptr;
    auto has_reply = [&] {
        for (const auto& line : lines_) {
            if (line.is_object() && line.contains("id") && line["id"] == id) {
                found = &line;
                return true;
            }
        }
        // Once output has ended no reply can come, so the wait stops at once instead of running to
        // its limit.
        return out_closed_;
    };
    cv_.wait_for(lock, scaled(wait), has_reply);
    if (found == nullptr) {
        // Reads err_ directly because the mutex is already held; stderr_text() would lock it a
        // second time and hang.
        ADD_FAILURE() << "no reply for id " << id.dump() << "; stderr:\n" << err_;
        return nullptr;
    }
    // `found` points into lines_, which a reader may reallocate, so the copy is made before the
    // lock is released.
    return *found;
}

utils::Json HeadlessHost::call(std::string_view cmd, const utils::OrderedJson& args) {
    return reply(send(cmd, args));
}

void HeadlessHost::signal(int sig) const {
    // After the child is reaped the system may give its id to another process, so a recorded
    // status blocks the signal.
    if (pid_ > 0 && !status_)
        ::kill(pid_, sig);
}

void HeadlessHost::close_input() {
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

std::optional<int> HeadlessHost::wait_exit(std::chrono::milliseconds wait) {
    close_input();
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + scaled(wait);
    int st = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "tarnwick-headless did not exit; stderr:\n" << stderr_text();
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            // Marks the child as reaped, so that signal() and the destructor leave the id alone.
            // The readers are joined by the destructor in this case.
            status_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Follows the shell's convention for signals: exit code 3 gives 3, death by SIGKILL (9) gives
    // 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The readers end when the pipes close with the process.
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
    return status_;
}

void HeadlessHost::read_stdout() {
    // Holds the unfinished end of a line between reads, as a read can stop anywhere. After
    // `{"a":1}\n{"b"` one line is stored and `{"b"` waits for the rest.
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // With exceptions turned off, bad input gives a discarded value, which is swapped for
            // the raw text. Parsing happens before the lock is taken.
            utils::Json parsed = utils::Json::parse(line, nullptr, false);
            if (parsed.is_discarded())
                parsed = line;
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(parsed));
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    // A last piece without a line feed is kept as a plain string, even if it is valid JSON, so
    // reply() never matches it.
    if (!pending.empty())
        lines_.push_back(pending);
    out_closed_ = true;
    cv_.notify_all();
}

void HeadlessHost::read_stderr() {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // No notification here, as no one waits on the condition variable for standard error.
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<utils::Json> HeadlessHost::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<utils::Json> HeadlessHost::replies() const {
    std::vector<utils::Json> out;
    // Filters a copy taken under the lock, so the readers can go on adding lines meanwhile.
    for (auto& line : lines()) {
        if (line.is_object() && line.contains("id"))
            out.push_back(line);
    }
    return out;
}

std::vector<utils::Json> HeadlessHost::events(std::string_view name) const {
    std::vector<utils::Json> out;
    for (auto& line : lines()) {
        if (line.is_object() && line.contains("event") &&
            (name.empty() || line["event"] == std::string(name))) {
            out.push_back(line);
        }
    }
    return out;
}

std::string HeadlessHost::stderr_text() const {
    std::lock_guard lock(mu_);
    return err_;
}

std::vector<std::string> read_log_lines(const std::filesystem::path& app_data_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception. The order
    // of the files is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(app_data_dir / "logs", ec)) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
    }
    return out;
}

void wait_for_database(HeadlessHost& host) {
    const auto deadline = std::chrono::steady_clock::now() + must_happen_limit();
    do {
        // When no reply came, call() returns null; indexing that gives a null "ok", which is
        // simply not equal to true.
        if (host.call("list_ai_task_groups")["ok"] == utils::Json(true))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the database never became available";
}

database::Connection open_app_database(const std::filesystem::path& app_data_dir) {
    auto conn = database::Connection::open(
        database::database_connect_options(app_data_dir / "tarnwick.db"));
    EXPECT_TRUE(conn.has_value()) << conn.error().text();
    return std::move(*conn);
}

bool wait_for_subtask_end(const HeadlessHost& host, const std::string& id, std::size_t nth,
                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        // Counts afresh over all events since the host started, so for a subtask that runs twice
        // `nth` is 2 for its second end.
        std::size_t seen = 0;
        for (const utils::Json& e : host.events("ai-subtask:check-next"))
            seen += e["payload"].value("completed_subtask_id", "") == id;
        if (seen >= nth)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

std::string subtask_column(database::Connection& db, std::string_view name, const std::string& id) {
    // SQL parameters stand for values, not column names, so `name` is put into the text while `id`
    // is bound.
    return db
        .query_scalar<std::string>(fmt::format("SELECT {} FROM ai_subtasks WHERE id = ?", name), id)
        .value_or("<none>");
}

utils::OrderedJson transcribe_group_request(const std::filesystem::path& media) {
    using utils::OrderedJson;
    // A brace list becomes an object when every element is a pair starting with a string, and an
    // array otherwise; so {"srt"} is an array of one, and array() makes the list of subtasks
    // explicit.
    return {{"req",
             {{"source_file", media.string()},
              {"source_type", "media"},
              {"subtasks",
               OrderedJson::array({{{"task_type", "transcribe"},
                                    {"input", {{"type", "media"}, {"path", media.string()}}},
                                    {"options",
                                     {{"type", "transcribe"},
                                      {"model", "groq:whisper-large-v3-turbo"},
                                      {"language", "en"},
                                      {"output_formats", {"srt"}}}}}})}}}};
}

HeadlessHost::Env host_environment(HeadlessHost::Env base, const std::filesystem::path& tmp) {
    // Added at the end because the constructor applies entries in order: a TMPDIR already in
    // `base` loses to this one.
    base.emplace_back("NO_COLOR", "1");
    base.emplace_back("TMPDIR", tmp.string());
    return base;
}

}  // namespace tarnwick::testing
