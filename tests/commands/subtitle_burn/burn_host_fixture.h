#pragma once

// Burn-in subtasks through a real headless host with the build's ffmpeg and ffprobe: clips made
// with ffmpeg, one subtask per burn, and the burned frames read back as grey pixels.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::testing {

namespace burn_host {
namespace fs = std::filesystem;
using utils::Json;
using utils::OrderedJson;
using namespace std::chrono_literals;
}  // namespace burn_host
using namespace burn_host;

inline const std::filesystem::path kBin = TARNWICK_BIN_DIR;

inline void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-y", "-nostdin", "-hide_banner", "-loglevel", "error"});
    platform::ProcessOptions options;
    options.timeout = must_happen_limit();
    const auto run = platform::run_process(kBin / "ffmpeg", std::move(args), std::move(options));
    ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_data : run.error().message);
}

// One frame at `seconds` as 8-bit grey, row by row.
inline std::string grey_frame(const fs::path& video, double seconds) {
    const auto run = platform::run_process(
        kBin / "ffmpeg",
        {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", fmt::format("{}", seconds), "-i",
         video.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    EXPECT_TRUE(run && run->status.success());
    return run ? run->stdout_data : std::string();
}

inline Json ffprobe_streams(const fs::path& video) {
    const auto run = platform::run_process(
        kBin / "ffprobe",
        {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", video.string()});
    EXPECT_TRUE(run && run->status.success());
    return run ? Json::parse(run->stdout_data, nullptr, false) : Json();
}

// Each test gets its own host, data folder and media folder.
class BurnInOnTheHost : public ::testing::Test {
  protected:
    void SetUp() override { wait_for_database(host_); }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    // Creates a group with one burn-in subtask, starts a pass; the subtask's id.
    std::string start_burn(const fs::path& video, const fs::path& subtitle,
                           OrderedJson options = OrderedJson::object()) {
        options["type"] = "burn_in";
        // The default style's margin: 6 % of the height above the bottom.
        if (!options.contains("style")) {
            options["style"] = {
                {"font_family", "DejaVu Sans"}, {"font_size", 24}, {"bottom_margin_percent", 6}};
        }
        const OrderedJson request = {
            {"req",
             {{"source_file", video.string()},
              {"source_type", "subtitle_burn"},
              {"subtasks", OrderedJson::array({{{"task_type", "burn_in"},
                                                {"input",
                                                 {{"type", "subtitle_burn"},
                                                  {"video_path", video.string()},
                                                  {"subtitle_path", subtitle.string()}}},
                                                {"options", options}}})}}}};
        const Json reply = host_.call("create_ai_task_group", request);
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        group_ = reply["value"]["data"]["group"]["id"].get<std::string>();
        const Json started = host_.call("start_ai_scheduler");
        EXPECT_EQ(started["value"]["success"], Json(true)) << started.dump();
        return reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
    }

    // The subtask's status once it has left pending and processing (bounded).
    std::string wait_until_done(const std::string& id) {
        const auto deadline = std::chrono::steady_clock::now() + must_happen_limit();
        do {
            auto status =
                db().query_scalar<std::string>("SELECT status FROM ai_subtasks WHERE id = ?", id);
            if (status && *status != "pending" && *status != "processing")
                return *status;
            std::this_thread::sleep_for(25ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the subtask never finished\n" << host_.stderr_text();
        return {};
    }

    std::string column(const std::string& id, std::string_view name) {
        auto value = db().query_scalar<std::optional<std::string>>(
            fmt::format("SELECT {} FROM ai_subtasks WHERE id = ?", name), id);
        return value && *value ? **value : std::string("<null>");
    }

    std::vector<double> progress_of(const std::string& id) {
        std::vector<double> out;
        for (const Json& e : host_.events("ai-subtask:progress")) {
            if (e["payload"].value("subtask_id", "") == id && e["payload"]["progress"].is_number())
                out.push_back(e["payload"]["progress"].get<double>());
        }
        return out;
    }

    TempDataDir data_;
    TempFolder media_;
    TempFolder tmp_;
    TempFolder home_;  // its .fonts is listed with the system fonts on the first burn
    std::string group_;
    HeadlessHost host_{
        headless_program(),
        {{"TMPDIR", tmp_.path().string()}, {"HOME", home_.path().string()}, {"NO_COLOR", "1"}}};
};

}  // namespace tarnwick::testing
