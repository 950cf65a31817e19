#pragma once

// What the translation suites share: a real task database with one translation group and its
// translate subtask, the task manager over it, numbered cues, and a reporter that records
// phases and answers a scripted cancellation.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/executor/arm_fixture.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/translation_progress.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "engine/engine_types.h"
#include "segmentation/subtitle_segment.h"

namespace tarnwick::testing {

inline constexpr std::string_view kTranslateGroup = "group-translate";
inline constexpr std::string_view kTranslateSubtask = "subtask-translate";

// Cues "Line 1".."Line n", two seconds apart, each 1.5 s long.
inline std::vector<segmentation::SubtitleSegment> numbered_cues(std::size_t n) {
    std::vector<segmentation::SubtitleSegment> cues;
    for (std::size_t i = 0; i < n; ++i)
        cues.push_back({2.0 * static_cast<double>(i), 2.0 * static_cast<double>(i) + 1.5,
                        "Line " + std::to_string(i + 1)});
    return cues;
}

// Records what is reported (through the arm tests' recorder) and answers a scripted
// cancellation.
class RecordingProgress final : public engine::ProgressReporter {
  public:
    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> label,
                      std::optional<std::uint32_t> current_step,
                      std::optional<std::uint32_t> total_steps) override {
        recorded.report_phase(phase, message, progress, label, current_step, total_steps);
    }
    void report_error(std::string_view message) override { recorded.report_error(message); }
    bool is_cancelled() override { return cancelled; }

    const std::vector<ReportedPhase>& phases() const { return recorded.phases; }

    RecordingReporter recorded;
    bool cancelled = false;
};

class TranslationDbTest : public TaskDbTest {
  protected:
    TranslationDbTest() {
        insert_group(std::string(kTranslateGroup));
        insert_subtask({.id = std::string(kTranslateSubtask),
                        .group_id = std::string(kTranslateGroup),
                        .task_type = "translate",
                        .status = "processing"});
    }

    commands::ai_subtitles::AiSubtitlesManager manager() const {
        return commands::ai_subtitles::AiSubtitlesManager(pool(), nullptr);
    }

    std::optional<std::string> stored_output() {
        return column<std::string>("ai_subtasks", "output", std::string(kTranslateSubtask));
    }
    void store_output(const std::optional<std::string>& text) {
        ASSERT_TRUE(pool()
                        .execute("UPDATE ai_subtasks SET output = ? WHERE id = ?", text,
                                 std::string(kTranslateSubtask))
                        .has_value());
    }
    commands::ai_subtitles::TranslationProgress stored_progress() {
        auto progress = commands::ai_subtitles::TranslationProgress::from_json_text(
            stored_output().value_or(""));
        EXPECT_TRUE(progress.has_value()) << (progress ? "" : progress.error().message);
        return progress.value_or(commands::ai_subtitles::TranslationProgress{});
    }
    // Makes every write of the output column fail with `message`.
    void refuse_output_writes(std::string_view message) {
        exec(
            fmt::format("CREATE TRIGGER test_refuse_output BEFORE UPDATE OF output ON "
                        "ai_subtasks BEGIN SELECT RAISE(ABORT, '{}'); END;",
                        message));
    }
};

}  // namespace tarnwick::testing
