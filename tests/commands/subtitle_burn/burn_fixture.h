#pragma once

// What the burn-in suites share: a reporter that records every report and is cancelled on
// demand, a prepared folder without fonts, and ffprobe reports.

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/subtitle_burn/subtitle_preparation.h"
#include "engine/engine_types.h"

namespace tarnwick::testing {

struct BurnReport {
    std::string phase;
    std::string message;
    std::optional<float> progress;
    std::optional<std::string> label;
};

// is_cancelled answers true once after cancel(), as the executor's reporter does.
class BurnReporter final : public engine::ProgressReporter {
  public:
    // Runs on the reporting thread after each report is recorded.
    std::function<void(const BurnReport&)> on_report;

    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> label,
                      std::optional<std::uint32_t>, std::optional<std::uint32_t>) override {
        BurnReport r{std::string(phase), std::string(message), progress,
                     label ? std::optional<std::string>(std::string(*label)) : std::nullopt};
        {
            std::lock_guard lock(mu_);
            reports_.push_back(r);
        }
        if (on_report)
            on_report(r);
    }
    void report_error(std::string_view) override {}
    bool is_cancelled() override { return cancel_.exchange(false); }

    void cancel() { cancel_ = true; }
    std::vector<BurnReport> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<BurnReport> reports_;
    std::atomic<bool> cancel_{false};
};

// A prepared folder as the render sees it, without a fonts folder.
inline commands::subtitle_burn::PreparedSubtitle bare_prepared_folder() {
    auto dir = commands::subtitle_burn::BurnTempDir::create();
    std::filesystem::path work = dir->path();
    return commands::subtitle_burn::PreparedSubtitle{work, {}, std::nullopt, std::move(*dir)};
}

// ffprobe's report of a 320x240 video of `seconds`, with or without an audio stream.
inline std::string probe_report(double seconds, bool audio = true, bool video = true) {
    std::string streams;
    if (video) {
        streams += R"({"codec_type":"video","width":320,"height":240,"avg_frame_rate":"25/1"})";
    }
    if (audio) {
        if (!streams.empty())
            streams += ",";
        streams += R"({"codec_type":"audio"})";
    }
    return fmt::format(R"({{"streams":[{}],"format":{{"duration":"{:.6f}"}}}})", streams, seconds);
}

}  // namespace tarnwick::testing
