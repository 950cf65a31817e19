// The burn-in subtask with a stub burn-in: which files and options it hands on, and how its
// result and its failures come back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/ai_subtitles/executor/arm_fixture.h"
#include "commands/subtitle_burn/burn_in.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
namespace burn = commands::subtitle_burn;
using engine::TranscriptionOutput;

// One call as the stub saw it. The paths and options are copies, so they can be compared after the
// arm has returned.
struct BurnCall {
    std::string video_path;
    std::string subtitle_path;
    ai::BurnInOptions options;
    // Kept as a pointer because the test checks identity: the arm must pass on the window it was
    // given.
    core::EventSink* app = nullptr;
};

// Replaces the shared burn-in executor with a stub, so the arm runs without rendering a video. The
// stub records the call, reports one phase and then answers with burn_error_ or a fixed path.
class BurnInArmTest : public ArmTest {
  protected:
    BurnInArmTest() {
        // The lambda holds this, so the executor must be reset before the fixture is gone; the
        // destructor does that.
        burn::set_burn_in_executor([this](const std::string& video, const std::string& subtitle,
                                          ai::BurnInOptions options, engine::ProgressReporter& r,
                                          core::EventSink* app) -> Result<std::string> {
            calls_.push_back({video, subtitle, options, app});
            // Reported before the error is looked at, so a failing burn-in has sent its phase too.
            r.report_phase("preparing_video", "Preparing video...", 0.02f, "phases.preparingVideo",
                           std::nullopt, std::nullopt);
            if (burn_error_)
                return fail(*burn_error_);
            return "/r/clip.burned.mp4";
        });
    }
    ~BurnInArmTest() override { burn::reset_burn_in_executor(); }

    ai::SubTask burn_subtask(std::string video, std::string subtitle,
                             std::optional<ai::SubTaskOptions> options = std::nullopt) const {
        ai::SubTask s = subtask(ai::SubTaskType::BurnIn);
        s.input =
            ai::SubTaskInput{ai::SubTaskInput::SubtitleBurn{std::move(video), std::move(subtitle)}};
        s.options = std::move(options);
        return s;
    }

    // Sets a container and a bitrate beside the folder, so a test can see that they pass through
    // when the arm changes the folder.
    static ai::SubTaskOptions burn_options(std::optional<std::string> output_dir) {
        ai::BurnInOptions o;
        o.output_dir = std::move(output_dir);
        o.container = ai::BurnInContainer::Mkv;
        o.audio_bitrate = "256k";
        return ai::SubTaskOptions{o};
    }

    ai::ArmOutcome run(const ai::SubTask& s) { return ai::run_burn_in_arm(&window_, s, reporter_); }

    std::vector<BurnCall> calls_;
    // Empty means that the stub succeeds; a text here becomes the message of its error.
    std::optional<std::string> burn_error_;
};

TEST_F(BurnInArmTest, HandsOnInputsAndReturnsTheRenderedVideo) {
    const auto outcome = run(burn_subtask("/m/clip.mp4", "/m/clip.srt", burn_options("/out")));
    ASSERT_EQ(outcome_text(outcome), "output /r/clip.burned.mp4");
    // The video's path travels in srt_path, the primary output of a run; the other paths stay
    // empty because a burn-in writes no transcript files.
    const auto& out = std::get<TranscriptionOutput>(outcome);
    EXPECT_TRUE(out.verbose_json_path.empty());
    EXPECT_FALSE(out.vtt_path.has_value());
    EXPECT_FALSE(out.txt_path.has_value());

    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].video_path, "/m/clip.mp4");
    EXPECT_EQ(calls_[0].subtitle_path, "/m/clip.srt");
    EXPECT_EQ(calls_[0].options.container, ai::BurnInContainer::Mkv);
    EXPECT_EQ(calls_[0].options.audio_bitrate, "256k");
    EXPECT_EQ(calls_[0].app, &window_);
    // The burn-in reports through the run's reporter; the arm adds nothing.
    EXPECT_EQ(reporter_.summary(),
              std::vector<std::string>{"preparing_video@0.02 Preparing video..."});
}

// The folder in the options wins unless it is blank or absent, then the group's output_dir, then
// the video's own folder. So "   " with no group folder gives /m for /m/clip.mp4, while " /out "
// beats /g/out and keeps its spaces.
TEST_F(BurnInArmTest, OutputFolder) {
    struct FolderCase {
        std::string name;
        std::optional<ai::SubTaskOptions> options;
        std::optional<std::string> group_dir;
        std::string expected;
        // What the options must hold besides the folder, which is compared on its own.
        ai::BurnInOptions expected_rest = ai::BurnInOptions{};
    };
    ai::BurnInOptions mkv;
    mkv.container = ai::BurnInContainer::Mkv;
    mkv.audio_bitrate = "256k";
    const std::vector<FolderCase> cases = {
        {"no options: defaults beside the video", std::nullopt, std::nullopt, "/m"},
        {"options of another kind: defaults", ai::SubTaskOptions{ai::TranscribeOptions{}},
         std::nullopt, "/m"},
        {"blank folder replaced", burn_options("   "), std::nullopt, "/m", mkv},
        {"absent folder from the group", burn_options(std::nullopt), "/g/out", "/g/out", mkv},
        {"given folder untrimmed", burn_options(" /out "), "/g/out", " /out ", mkv},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        // The group row is shared by the cases, so a folder set by an earlier one would otherwise
        // still apply.
        exec("UPDATE ai_task_groups SET metadata = NULL");
        if (c.group_dir)
            set_group_output_dir(*c.group_dir);
        const ai::SubTask s = burn_subtask("/m/clip.mp4", "/m/clip.srt", c.options);
        ASSERT_EQ(outcome_text(run(s)), "output /r/clip.burned.mp4");
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].options.output_dir, c.expected);
        // Works on a copy with the folder removed, so one comparison covers every other option.
        ai::BurnInOptions rest = calls_[0].options;
        rest.output_dir.reset();
        EXPECT_EQ(rest, c.expected_rest);
        // The subtask's own options stay as they were.
        EXPECT_EQ(s.options, c.options);
    }
}

TEST_F(BurnInArmTest, SubtitleFromTheParent) {
    insert_parent(
        R"({"type":"transcription","srt_path":"/m/clip.origin.srt","verbose_json_path":"/m/v.json"})");
    // Two spaces count as no subtitle path, so the arm turns to the dependency and takes srt_path
    // from its stored output.
    ai::SubTask s = burn_subtask("/m/clip.mp4", "  ");
    s.depends_on = std::string(kParentId);
    ASSERT_EQ(outcome_text(run(s)), "output /r/clip.burned.mp4");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].subtitle_path, "/m/clip.origin.srt");
}

TEST_F(BurnInArmTest, Failures) {
    // Inputs that cannot be resolved: a direct failure, nothing reported, no burn-in.
    ai::SubTask media = subtask(ai::SubTaskType::BurnIn);
    // A media input has no subtitle slot at all, while the next record has the right kind but
    // neither a path nor a dependency; the two give different messages.
    media.input = ai::SubTaskInput{ai::SubTaskInput::Media{"/m/clip.mp4"}};
    EXPECT_EQ(outcome_text(run(media)), "direct Failed to get subtitle burn-in input file paths");
    ai::SubTask orphan = burn_subtask("/m/clip.mp4", "");
    EXPECT_EQ(outcome_text(run(orphan)), "direct Failed to get input subtitle file path");
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(reporter_.phases.empty());

    // The burn-in's own texts come back unchanged.
    for (std::string text :
         {"Subtitle burn-in was cancelled", "SUBTITLE_BURN_FAILED: ffmpeg exited with status 1",
          "Subtitle burn-in failed: output duration is too short"}) {
        // The stub's error comes back behind "error ", not "direct ", which shows that a failed
        // burn-in is an arm error and an unresolved input is not.
        burn_error_ = text;
        EXPECT_EQ(outcome_text(run(burn_subtask("/m/clip.mp4", "/m/clip.srt"))), "error " + text);
    }

    // Without a stub the real burn-in runs, and its first check fails on the missing video.
    burn::reset_burn_in_executor();
    EXPECT_EQ(outcome_text(run(burn_subtask("/m/clip.mp4", "/m/clip.srt"))),
              "error " + std::string(burn::kVideoUnavailable));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
