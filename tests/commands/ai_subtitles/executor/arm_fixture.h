/*
 * Runs one arm against a task database and temporary files and turns what it did into plain text
 * that a test can compare. The fixture's constructor stores the group that the subtask records
 * name. A test then adds a parent row or a group output folder where the arm looks for one, builds
 * the subtask in memory and hands it over with the recording window and reporter. The result is
 * read through outcome_text and the progress through the reporter's summary.
 */
#pragma once

// What the transcript, translate and burn-in arm tests share: the task database, a folder for
// the media and subtitle files, a reporter that records what the arm reports, and builders of
// the subtask records an arm is handed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/ai_subtitles/executor/subtask_arms.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "engine/engine_types.h"
#include "support/recording_sink.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {

// Owns its strings, because the views passed to report_phase are good just for the length of the
// call.
struct ReportedPhase {
    std::string phase;
    std::string message;
    std::optional<float> progress;
    std::optional<std::string> label;
    std::optional<std::uint32_t> current_step;
    std::optional<std::uint32_t> total_steps;
};

// Answers that nothing is cancelled, so an arm run with it goes on to its own end.
class RecordingReporter final : public engine::ProgressReporter {
  public:
    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> label,
                      std::optional<std::uint32_t> current_step,
                      std::optional<std::uint32_t> total_steps) override {
        phases.push_back({std::string(phase), std::string(message), progress,
                          label ? std::optional<std::string>(std::string(*label)) : std::nullopt,
                          current_step, total_steps});
    }
    void report_error(std::string_view message) override { errors.emplace_back(message); }
    bool is_cancelled() override { return false; }

    // "phase@progress message" per report, for compact comparisons.
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (const ReportedPhase& p : phases) {
            char progress[16];
            // A report without progress shows as -1.00, which keeps it apart from a real 0.00;
            // 0.02f shows as 0.02.
            std::snprintf(progress, sizeof progress, "%.2f", p.progress.value_or(-1.0f));
            out.push_back(p.phase + "@" + progress + " " + p.message);
        }
        return out;
    }

    std::vector<ReportedPhase> phases;
    std::vector<std::string> errors;
};

class ArmTest : public TaskDbTest {
  protected:
    static constexpr std::string_view kGroupId = "group-1";
    static constexpr std::string_view kSubtaskId = "7f3c2a1b-0000-4000-8000-000000000001";
    static constexpr std::string_view kParentId = "7f3c2a1b-0000-4000-8000-000000000000";

    // The subtask records and the parent row carry this group id, so the group is stored before a
    // test body starts.
    ArmTest() { insert_group(std::string(kGroupId)); }

    const std::filesystem::path& dir() const { return files_.path(); }

    std::filesystem::path write_file(std::string_view name, std::string_view content) {
        const std::filesystem::path path = dir() / std::string(name);
        // Lets a name contain folders of its own, such as "sub/a.srt".
        std::filesystem::create_directories(path.parent_path());
        // Binary mode keeps the bytes as given; the stream is closed on return, so the file is
        // complete when the caller gets the path.
        std::ofstream out(path, std::ios::binary);
        out << content;
        return path;
    }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The names in the folder, sorted.
    std::vector<std::string> names_in(const std::filesystem::path& folder) const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            out.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted to make
        // comparisons stable.
        std::sort(out.begin(), out.end());
        return out;
    }

    static commands::ai_subtitles::SubTaskInput subtitle_input(const std::filesystem::path& p) {
        commands::ai_subtitles::SubTaskInput::Subtitle s;
        s.srt_path = p.string();
        return commands::ai_subtitles::SubTaskInput{s};
    }

    // Builds the record an arm receives and stores no row for it; input, options and dependency
    // are left for the test to fill in.
    commands::ai_subtitles::SubTask subtask(commands::ai_subtitles::SubTaskType type) const {
        commands::ai_subtitles::SubTask s;
        s.id = std::string(kSubtaskId);
        s.group_id = std::string(kGroupId);
        s.task_type = type;
        s.status = commands::ai_subtitles::SubTaskStatus::Processing;
        return s;
    }

    // A completed parent subtask row with this stored output JSON.
    void insert_parent(std::optional<std::string> output_json) {
        insert_subtask({.id = std::string(kParentId),
                        .group_id = std::string(kGroupId),
                        .task_type = "transcribe_with_refine",
                        .status = "completed",
                        .output = std::move(output_json)});
    }

    void set_group_output_dir(const std::string& folder) {
        // The folder is spliced into the JSON as it stands, so it must hold no quote or backslash.
        auto done = pool().execute("UPDATE ai_task_groups SET metadata = ? WHERE id = ?",
                                   R"({"output_dir":")" + folder + R"("})", kGroupId);
        // A failed assertion ends this helper alone; the calling test goes on.
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    RecordingSink window_;
    RecordingReporter reporter_;

  private:
    TempFolder files_;
};

// The arm's outcome as text: "output <srt_path>", "error <text>" or "direct <text>".
inline std::string outcome_text(const commands::ai_subtitles::ArmOutcome& outcome) {
    namespace ai = commands::ai_subtitles;
    if (const auto* out = std::get_if<engine::TranscriptionOutput>(&outcome))
        return "output " + out->srt_path.string();
    if (const auto* e = std::get_if<ai::ArmError>(&outcome))
        return "error " + e->error.message;
    // The last alternative is taken with std::get, which throws if the outcome holds something
    // else.
    return "direct " + std::get<ai::DirectFailure>(outcome).error.message;
}

}  // namespace tarnwick::testing
