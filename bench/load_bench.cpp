// The whole back end under load, through a real tarnwick-headless host on a fresh data
// folder: 1,000 task groups created and then listed; 100 invocations in flight at once; and
// transcription runs of 30 minutes, 1 hour and 3 hours of audio against a Groq stand-in,
// with the host's peak resident memory (VmHWM) as a counter so that it can be read against
// the length of the recording: it must stay flat, not grow with the file.
//
// The recordings are made at bench time with the build's ffmpeg (a quiet tone with a pause
// every 37 s, 16 kb/s mono MP3) in a temporary folder that goes with the benchmark.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_media_programs.h"
#include "bench_recording.h"
#include "loopback_responder.h"
#include "platform/child_process.h"
#include "platform/temp_path.h"
#include "utils/json_text.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;
using utils::Json;
using utils::OrderedJson;

// The first parent_path drops the program's name and the second its folder: /b/bench/load_bench
// gives /b, where the host and ffmpeg are expected.
fs::path build_folder() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// A host on its own data folder, spoken to over its standard input and output.
class Host {
  public:
    Host(const fs::path& root, const std::string& groq_origin) {
        // `in` carries commands to the child and `out` its replies. O_CLOEXEC matters: dup2 clears
        // it on descriptors 0 and 1 only, so the child keeps no copy of in[1], which would stop it
        // from seeing end of input when the parent closes in_.
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            closed_ = true;  // no reader will ever say so, and no reply is waited for
            return;
        }
        const std::string program = (build_folder() / "tarnwick-headless").string();
        const std::string data = (root / "data").string();
        const std::string tmp = (root / "tmp").string();
        fs::create_directories(data);
        fs::create_directories(tmp);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);  // the log file keeps what standard error would show
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::setenv("TARNWICK_GROQ_ORIGIN", groq_origin.c_str(), 1);
            ::setenv("TARNWICK_LOG", "warn", 1);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copies of the child's ends. Had out[1] stayed open here,
        // read() would never see end of file after the host exits.
        in_ = in[1];
        out_ = out[0];
        // Started last, since the thread uses out_ without taking the lock.
        reader_ = std::thread([this] { read(); });
    }
    // The order matters. Closing in_ gives the host end of input, its cue to leave; it then has
    // 3000 waits of 10 ms, about 30 s, before it is killed. The reader ends when the host's side
    // of the pipe closes, so it is joined after that, and out_ is closed last because the reader
    // uses it until then.
    ~Host() {
        if (in_ >= 0)
            ::close(in_);
        if (pid_ > 0) {
            int st = 0;
            for (int i = 0; i < 3000 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // If the loop has already reaped the child, this call returns -1 rather than 0, so no
            // signal goes to a process id that is no longer ours.
            if (::waitpid(pid_, &st, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
            }
        }
        if (reader_.joinable())
            reader_.join();
        if (out_ >= 0)
            ::close(out_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    pid_t pid() const { return pid_; }

    // Writes one request as one line and returns its id without waiting, which is what lets many
    // be in flight. A failed write gives -1, an id never handed out, as ids count up from 1.
    // Neither next_id_ nor the pipe is locked, so calls must come from one thread.
    std::int64_t send(std::string_view cmd, const OrderedJson& args = OrderedJson::object()) {
        const std::int64_t id = next_id_++;
        const std::string line =
            OrderedJson{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        // A pipe may take only part of a long line, so the loop goes on from the first unsent
        // byte.
        std::size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t n = ::write(in_, line.data() + sent, line.size() - sent);
            if (n <= 0)
                return -1;
            sent += static_cast<std::size_t>(n);
        }
        return id;
    }
    // The reply to `id`, waited for (at most two minutes).
    std::optional<Json> reply(std::int64_t id) {
        std::unique_lock lock(mu_);
        // closed_ is part of the condition so that a host that has gone ends the wait at once
        // instead of after two minutes.
        const bool got = cv_.wait_for(lock, std::chrono::minutes(2),
                                      [&] { return replies_.contains(id) || closed_; });
        // A reply that arrived before the output closed is still handed out.
        if (!got || !replies_.contains(id))
            return std::nullopt;
        // Taking the reply removes it, so each id can be collected once; a second request for it
        // would wait in vain.
        Json out = std::move(replies_[id]);
        replies_.erase(id);
        return out;
    }
    std::optional<Json> call(std::string_view cmd,
                             const OrderedJson& args = OrderedJson::object()) {
        return reply(send(cmd, args));
    }
    // Waits until the database answers.
    bool ready() {
        // The pauses add up to 400 × 25 ms, or 10 s, on top of the time the replies take.
        for (int i = 0; i < 400; ++i) {
            auto r = call("list_ai_task_groups");
            if (r && (*r)["ok"] == Json(true))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // Peak resident memory so far, in kB.
    double peak_rss_kb() const {
        // The figure must be read before the destructor reaps the process, as its /proc entry goes
        // with it. For a line "VmHWM:   51200 kB", skipping 6 characters leaves atof to pass the
        // blanks and stop at the unit, giving 51200. Without such a line the result is 0.
        std::ifstream in(fs::path("/proc") / std::to_string(pid_) / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("VmHWM:"))
                return std::atof(line.c_str() + 6);
        return 0;
    }

  private:
    // Runs on reader_ until the output ends, filing each reply under its id whatever order the
    // replies come in.
    void read() {
        std::string buffer;
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t at;
            // One read may bring several lines or end in the middle of one; the unfinished rest
            // stays in the buffer for the next read.
            while ((at = buffer.find('\n')) != std::string::npos) {
                // With exceptions turned off, text that is not JSON gives a discarded value, which
                // fails is_object() and is skipped, as is any line without an integer id.
                Json line = Json::parse(buffer.substr(0, at), nullptr, false);
                buffer.erase(0, at + 1);
                if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
                    const auto id = line["id"].get<std::int64_t>();
                    std::lock_guard lock(mu_);
                    replies_[id] = std::move(line);
                    cv_.notify_all();
                }
            }
        }
        // Set under the lock so that a waiter cannot miss the change between testing its condition
        // and going to sleep.
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::int64_t next_id_ = 1;
    std::mutex mu_;
    std::condition_variable cv_;
    // Replies not yet collected: read() adds them and reply() takes them out, both under mu_.
    std::map<std::int64_t, Json> replies_;
    bool closed_ = false;
    std::thread reader_;
};

// The output goes to the recording's own folder, so it disappears with the temporary folder.
OrderedJson transcribe_request(const fs::path& media) {
    return {{"req",
             {{"source_file", media.string()},
              {"source_type", "media"},
              {"output_dir", media.parent_path().string()},
              {"subtasks",
               OrderedJson::array({{{"task_type", "transcribe"},
                                    {"input", {{"type", "media"}, {"path", media.string()}}},
                                    {"options",
                                     {{"type", "transcribe"},
                                      {"model", "groq:whisper-large-v3-turbo"},
                                      {"language", "en"},
                                      {"output_formats", {"srt"}}}}}})}}}};
}

// Built on first use and shared by the hosts of all the benchmarks here; every request gets the
// same kind of answer, whatever it contains.
bench::LoopbackResponder& groq() {
    static bench::LoopbackResponder responder(
        "127.0.0.3", [](std::string_view) { return bench::five_minute_chunk_answer(); });
    return responder;
}

void BM_CreateAndListThousandGroups(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto root = platform::TempDir::create("tarnwick_bench_load_");
        if (!root) {
            state.SkipWithError("no temporary folder");
            return;
        }
        Host host(root->path(), groq().origin());
        if (!host.ready()) {
            state.SkipWithError("the host did not start");
            return;
        }
        const fs::path media = root->path() / "talk.mp3";
        std::ofstream(media) << "not read before the run";
        state.ResumeTiming();
        // All the requests are written before a reply is collected. This relies on the reader
        // thread emptying the host's output meanwhile; otherwise both pipes could fill and each
        // side would wait for the other.
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 1000; ++i)
            ids.push_back(host.send("create_ai_task_group", transcribe_request(media)));
        for (std::int64_t id : ids) {
            auto r = host.reply(id);
            if (!r || (*r)["ok"] != Json(true)) {
                state.SkipWithError("a group was not created");
                return;
            }
        }
        // Sent only after each creation is confirmed, so the list covers all 1,000 groups.
        const auto listed = host.call("list_ai_task_groups");
        if (!listed || (*listed)["ok"] != Json(true)) {
            state.SkipWithError("the list failed");
            return;
        }
        benchmark::DoNotOptimize(listed->dump().size());
        state.PauseTiming();
        state.counters["list_bytes"] = static_cast<double>(listed->dump().size());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateAndListThousandGroups)->Unit(benchmark::kMillisecond)->Iterations(1);

// 100 invocations written at once, before any reply is read; the time until the last reply.
void BM_HundredInvocationsInFlight(benchmark::State& state) {
    auto root = platform::TempDir::create("tarnwick_bench_load_");
    if (!root) {
        state.SkipWithError("no temporary folder");
        return;
    }
    Host host(root->path(), groq().origin());
    if (!host.ready()) {
        state.SkipWithError("the host did not start");
        return;
    }
    for (auto _ : state) {
        // Even numbers list the groups and odd ones ask for the key status, 50 of each per
        // iteration, all to the one host started before the loop.
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 100; ++i) {
            if (i % 2 == 0)
                ids.push_back(host.send("list_ai_task_groups"));
            else
                ids.push_back(host.send("get_api_key_status", {{"provider", "groq"}}));
        }
        for (std::int64_t id : ids) {
            // Only the arrival of a reply counts here; its "ok" field is not looked at.
            if (!host.reply(id)) {
                state.SkipWithError("an invocation was never answered");
                return;
            }
        }
    }
    state.counters["invocations"] = benchmark::Counter(
        100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HundredInvocationsInFlight)->Unit(benchmark::kMillisecond);

bool make_recording(const fs::path& path, int minutes) {
    // 30 minutes becomes d=1800. The second volume filter is active while t mod 37 is below 1, so
    // the silent stretches are seconds 0 to 1, 37 to 38, 74 to 75 and so on.
    const std::string source = "sine=f=220:sample_rate=16000:d=" + std::to_string(minutes * 60) +
                               ",volume=0.1,volume=enable='lt(mod(t\\,37)\\,1)':volume=0";
    auto out = platform::run_process(
        build_folder() / "ffmpeg",
        {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source, "-ac",
         "1", "-c:a", "libmp3lame", "-b:a", "16k", path.string()});
    return out && out->status.success();
}

// One transcription run of `range(0)` minutes; its wall time and the host's peak memory.
void BM_TranscriptionPeakMemory(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    auto root = platform::TempDir::create("tarnwick_bench_load_");
    if (!root || !make_recording(root->path() / "long.mp3", minutes)) {
        state.SkipWithError("the recording could not be made");
        return;
    }
    const fs::path media = root->path() / "long.mp3";
    double peak = 0;
    double idle = 0;
    for (auto _ : state) {
        // Starting the host, saving the key and creating the group are kept out of the measured
        // time.
        state.PauseTiming();
        Host host(root->path(), groq().origin());
        if (!host.ready() ||
            !host.call("save_api_key", {{"provider", "groq"}, {"key", "gsk-bench-load"}})) {
            state.SkipWithError("the host did not start");
            return;
        }
        // Taken before the group exists, as the baseline for the later peak. It is itself a
        // high-water mark, so it includes whatever start-up needed.
        idle = host.peak_rss_kb();
        auto created = host.call("create_ai_task_group", transcribe_request(media));
        if (!created || (*created)["value"]["success"] != Json(true)) {
            state.SkipWithError("the group was not created");
            return;
        }
        const std::string id = (*created)["value"]["data"]["subtasks"][0].value("id", "");
        const auto group = (*created)["value"]["data"]["subtasks"][0].value("group_id", "");
        state.ResumeTiming();
        host.call("start_ai_scheduler");
        std::string status;
        const auto deadline = Clock::now() + std::chrono::minutes(15);
        // Polling every 200 ms means the end may be noticed up to about that much late. A missing
        // reply leaves the status empty and polling goes on; at the deadline the last status seen
        // fails the check for "completed" below.
        while (Clock::now() < deadline) {
            auto got = host.call("get_ai_task_group", {{"groupId", group}});
            status = got ? (*got)["value"]["data"]["subtasks"][0].value("status", "") : "";
            if (status == "completed" || status == "failed" || status == "cancelled")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        state.PauseTiming();
        // Read while the host is still running, because it is destroyed at the end of this
        // iteration.
        peak = std::max(peak, host.peak_rss_kb());
        if (status != "completed") {
            state.SkipWithError(("the run ended " + status).c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.counters["minutes"] = minutes;
    state.counters["peak_rss_mb"] = peak / 1024.0;
    state.counters["idle_rss_mb"] = idle / 1024.0;
    // At 16 kb/s, 30 minutes is 2,000 bytes × 1,800 s = 3.6 million bytes, so about 3.4 here, and
    // about 20.6 for 180 minutes.
    state.counters["file_mb"] = static_cast<double>(fs::file_size(media)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_TranscriptionPeakMemory)
    ->Arg(30)
    ->Arg(60)
    ->Arg(180)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
