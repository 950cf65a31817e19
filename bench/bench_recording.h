#pragma once

// What the benchmarks of whole runs share: a long recording with a short pause every 37 s, a
// data folder with the real database for the stored keys, the answer a speech service gives
// for five minutes of speech, and a reporter that listens to nothing.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/ai_subtitles/model/shared_records.h"
#include "database/database.h"
#include "engine/engine_types.h"
#include "engine/ffmpeg_tools.h"
#include "platform/child_process.h"

namespace tarnwick::bench {

// `minutes` of a 220 Hz tone as 64 kb/s MP3 at `path`, made with the build's ffmpeg.
inline bool make_paused_tone(const std::filesystem::path& path, int minutes) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return false;
    const std::string source = "sine=f=220:sample_rate=16000:d=" + std::to_string(minutes * 60) +
                               ",volume=enable='lt(mod(t\\,37)\\,1)':volume=0";
    Result<platform::ProcessOutput> out = platform::run_process(
        *ffmpeg, {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  source, "-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k", path.string()});
    return out && out->status.success();
}

// Makes `dir`/data the application's data folder and opens the process database there.
inline bool open_bench_data_folder(const std::filesystem::path& dir) {
    const std::filesystem::path data = dir / "data";
    std::filesystem::create_directories(data);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    return database::init_database().has_value();
}

// About 750 words in 75 segments.
inline std::string five_minute_chunk_answer() {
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

// Takes every report and streamed piece and drops it; never cancelled.
class NullReporter final : public engine::ProgressReporter,
                           public commands::ai_subtitles::StreamingProgressReporter {
  public:
    void report_phase(std::string_view, std::string_view, std::optional<float>,
                      std::optional<std::string_view>, std::optional<std::uint32_t>,
                      std::optional<std::uint32_t>) override {}
    void report_error(std::string_view) override {}
    bool is_cancelled() override { return false; }
    void report_refined_chunk(std::string_view, std::string_view,
                              std::optional<utils::Json>) override {}
};

}  // namespace tarnwick::bench
