// A whole transcription run on a 30-minute recording against a Groq stand-in that answers
// at once, compared with the same ffmpeg and ffprobe work done alone (preflight, loudness
// conversion, probe, split-point passes and the chunk cuts). The counter `ratio` is the run's
// time over that bare work; what lies above 1 is our own overhead (requests, parsing,
// merging, segmentation, writing).
//
// ffmpeg and ffprobe are the copies the build places in its own folder. The stand-in is a
// small loopback HTTP responder in this file, since benchmarks link only the library.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_media_programs.h"
#include "commands/api_keys/api_key_commands.h"
#include "commands/transcription_core/audio_preparation.h"
#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/chunk_windows.h"
#include "commands/transcription_core/ffmpeg_tools.h"
#include "commands/transcription_core/split_points.h"
#include "commands/transcription_core/temp_files.h"
#include "commands/transcription_core/transcription_run.h"
#include "database/database.h"
#include "security/checksum_manifest.h"
#include "utils/child_process.h"
#include "utils/process_paths.h"
#include "utils/service_origins.h"
#include "utils/temp_path.h"
#include "utils/uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::commands::transcription_core;
using Clock = std::chrono::steady_clock;

constexpr int kMinutes = 30;

// What a five-minute chunk of speech comes back as: about 750 words in 75 segments.
std::string chunk_answer() {
    std::string words;
    std::string segments;
    std::string text;
    for (int i = 0; i < 750; ++i) {
        const double start = i * 0.4;
        const std::string word = i % 10 == 9 ? "end." : "word";
        if (!words.empty())
            words += ",";
        words += "{\"word\":\"" + word + "\",\"start\":" + std::to_string(start) +
                 ",\"end\":" + std::to_string(start + 0.3) + "}";
        text += " " + word;
        if (i % 10 == 9) {
            if (!segments.empty())
                segments += ",";
            segments += "{\"id\":" + std::to_string(i / 10) +
                        ",\"start\":" + std::to_string(start - 3.6) +
                        ",\"end\":" + std::to_string(start + 0.3) +
                        ",\"text\":\" word word word word word word word word word end.\"}";
        }
    }
    return "{\"task\":\"transcribe\",\"language\":\"english\",\"text\":\"" + text +
           "\",\"segments\":[" + segments + "],\"words\":[" + words + "]}";
}

// Answers every request on 127.0.0.3 with the same 200 reply, one connection per request.
class InstantWhisper {
  public:
    InstantWhisper() : reply_(make_reply(chunk_answer())) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;
        ::inet_pton(AF_INET, "127.0.0.3", &addr.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0) {
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~InstantWhisper() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& t : workers_)
            t.join();
        ::close(fd_);
    }
    bool ok() const { return port_ != 0; }
    std::string origin() const { return "http://127.0.0.3:" + std::to_string(port_); }

  private:
    static std::string make_reply(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    void accept_loop() {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            workers_.emplace_back([this, client] { serve(client); });
        }
    }

    // Reads the head, confirms an Expect: 100-continue, reads the body, answers.
    void serve(int client) const {
        std::string data;
        char buffer[64 * 1024];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            data.append(buffer, static_cast<std::size_t>(n));
            head_end = data.find("\r\n\r\n");
        }
        std::string head = data.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::size_t length = 0;
        if (const auto at = head.find("content-length:"); at != std::string::npos)
            length = std::stoull(head.substr(at + 15));
        if (head.find("expect: 100-continue") != std::string::npos) {
            const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            ::send(client, cont.data(), cont.size(), MSG_NOSIGNAL);
        }
        std::size_t received = data.size() - head_end - 4;
        while (received < length) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received += static_cast<std::size_t>(n);
        }
        std::size_t sent = 0;
        while (sent < reply_.size()) {
            const ssize_t n =
                ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

class NullReporter final : public ProgressReporter {
  public:
    void report_phase(std::string_view, std::string_view, std::optional<float>,
                      std::optional<std::string_view>, std::optional<std::uint32_t>,
                      std::optional<std::uint32_t>) override {}
    void report_error(std::string_view) override {}
    bool is_cancelled() override { return false; }
};

struct Fixture {
    utils::TempDir dir;
    fs::path input;
};

const Fixture* fixture() {
    static const std::optional<Fixture> made = []() -> std::optional<Fixture> {
        if (!bench::point_at_build_programs())
            return std::nullopt;
        Result<std::string> ffmpeg = get_ffmpeg_command();
        Result<utils::TempDir> dir = utils::TempDir::create("tarnwick_bench_run_");
        if (!ffmpeg || !dir)
            return std::nullopt;
        // The database (for the stored key) lives in the fixture's folder.
        const fs::path data = dir->path() / "data";
        fs::create_directories(data);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        if (!database::init_database() ||
            !commands::api_keys::save_api_key("groq", "gsk-bench").has_value()) {
            return std::nullopt;
        }
        const fs::path input = dir->path() / "talk.mp3";
        const std::string source =
            "sine=f=220:sample_rate=16000:d=" + std::to_string(kMinutes * 60) +
            ",volume=enable='lt(mod(t\\,37)\\,1)':volume=0";
        Result<utils::ProcessOutput> out = utils::run_process(
            *ffmpeg, {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                      source, "-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k", input.string()});
        if (!out || !out->status.success())
            return std::nullopt;
        return Fixture{std::move(*dir), input};
    }();
    return made ? &*made : nullptr;
}

// The run's ffmpeg and ffprobe work without anything else.
bool bare_media_work(const fs::path& input, const TranscriptionConfig& config) {
    TempFileGuard guard;
    if (!ensure_audio_stream_available(input))
        return false;
    auto converted = convert_audio_for_transcription(input, utils::new_uuid_v4(), true,
                                                     config.loudness_target_lufs, guard);
    if (!converted)
        return false;
    auto properties = probe_audio_properties(*converted);
    if (!properties)
        return false;
    const auto candidates = get_split_candidates(*converted, properties->duration, config);
    for (const ChunkWindow& window :
         compute_smart_chunk_windows(candidates, config, properties->duration)) {
        if (!extract_chunk(*converted, window, guard))
            return false;
    }
    return true;
}

void BM_WholeRunAgainstTheBareMediaWork(benchmark::State& state) {
    const Fixture* f = fixture();
    InstantWhisper whisper;
    if (f == nullptr || !whisper.ok()) {
        state.SkipWithError("no media programs, media or loopback responder");
        return;
    }
    utils::ServiceOrigins origins = utils::default_service_origins();
    origins.groq = whisper.origin();
    utils::set_service_origins(origins);

    const TranscriptionConfig config;
    double bare_seconds = 0.0;
    double run_seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!bare_media_work(f->input, config)) {
            state.SkipWithError("the bare media work failed");
            break;
        }
        const auto t1 = Clock::now();
        utils::TempDir out = *utils::TempDir::create("tarnwick_bench_out_");
        TranscriptionOptions options;
        options.output_dir = out.path();
        NullReporter reporter;
        auto result =
            transcribe_with_config(TranscriptionEngine{}, f->input, options, config, reporter);
        const auto t2 = Clock::now();
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        bare_seconds += std::chrono::duration<double>(t1 - t0).count();
        run_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    utils::reset_service_origins();
    if (bare_seconds > 0.0) {
        state.counters["bare_s"] = bare_seconds / static_cast<double>(state.iterations());
        state.counters["run_s"] = run_seconds / static_cast<double>(state.iterations());
        state.counters["ratio"] = run_seconds / bare_seconds;
    }
}
BENCHMARK(BM_WholeRunAgainstTheBareMediaWork)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
