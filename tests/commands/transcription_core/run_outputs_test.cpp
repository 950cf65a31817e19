/*
 * Checks the last steps that turn a merged timeline into output, its plain text and its Chinese
 * script, and also how ffmpeg's progress lines are read as seconds. All of it runs on values in
 * memory, with no files or child processes.
 */
#include "commands/transcription_core/run_outputs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/transcription_core/run_preparation.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

TEST(RunOutputs, TheTextIsTheTimelinesOwn) {
    // Seam words are in the timeline once, so the text holds them once.
    MergedTimeline merged{
        {{0.0, 1.0, " when the"}, {1.0, 2.0, " teacher bought"}},
        {{0.0, 0.4, " when"}, {0.5, 1.0, " the"}, {1.1, 1.5, " teacher"}, {1.6, 2.0, " bought."}}};
    // The full stop exists only in the words, which shows that they are preferred over the
    // segments. Once they are cleared, the segments supply the text, without the stop. The leading
    // blank is trimmed in both cases.
    EXPECT_EQ(timeline_text(merged), "when the teacher bought.");
    merged.words.clear();
    EXPECT_EQ(timeline_text(merged), "when the teacher bought");
    EXPECT_EQ(timeline_text(MergedTimeline{}), "");
}

TEST(RunOutputs, AChineseLanguageGetsItsScript) {
    struct Case {
        std::optional<std::string> language;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"zh-TW", "\u4f60\u5011\u597d"},  // 你們好
        {"zh-CN", "\u4f60\u4eec\u597d"},  // 你们好
        {"zh", "\u4f60\u4eec\u597d"},
        {"en", "\u4f60\u5011\u597d"},  // left as the service wrote it
        {std::nullopt, "\u4f60\u5011\u597d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language.value_or("none"));
        std::vector<services::whisper::WhisperSegment> lines = {{0.0, 1.0, "\u4f60\u5011\u597d"}};
        std::string text = "\u4f60\u5011\u597d";
        // The usual input is already in the traditional script, so this case would pass even if
        // nothing were converted. It starts from simplified text instead.
        if (c.language == "zh-TW") {
            lines[0].text = "\u4f60\u4eec\u597d";
            text = "\u4f60\u4eec\u597d";
        }
        // Both the lines and the text are changed in place, so each is checked.
        convert_to_requested_script(c.language, lines, text);
        EXPECT_EQ(lines[0].text, c.expected);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(RunPreparation, ProgressLinesOfFfmpeg) {
    EXPECT_EQ(engine::progress_seconds("out_time_us=1500000"), 1.5);
    EXPECT_EQ(engine::progress_seconds("out_time_ms=2000000"), 2.0);  // microseconds too
    EXPECT_EQ(engine::progress_seconds("out_time_us=N/A"), std::nullopt);
    // The clock form names the same 1.5 s as the first line but is not read; only the plain counts
    // are.
    EXPECT_EQ(engine::progress_seconds("out_time=00:00:01.500000"), std::nullopt);
    EXPECT_EQ(engine::progress_seconds("progress=continue"), std::nullopt);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
