/*
 * Pins the helpers around ffmpeg: writing and reading numbers, turning a failed run into an error
 * and a log line, finding the programs, and making paths fit for a command line. The number and
 * path tests call plain functions, while the failure test captures the log and the search test
 * sets up fake programs. Error codes link the parts: ffmpeg_failure puts a code on the error, and
 * is_ffmpeg_audio_encoder_unavailable reads it back.
 */
#include "engine/ffmpeg_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/checksum_fixture.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

TEST(NumberTexts, ShortestPlainAndFixedForms) {
    EXPECT_EQ(engine::plain_number(-23.0f), "-23");
    EXPECT_EQ(engine::plain_number(-16.5f), "-16.5");
    EXPECT_EQ(engine::plain_number(0.3f), "0.3");  // shortest for float, not 0.30000001192092896
    EXPECT_EQ(engine::plain_number(8.0f), "8");
    EXPECT_EQ(engine::plain_number(-35.0f), "-35");
    EXPECT_EQ(engine::plain_number(12.5), "12.5");
    EXPECT_EQ(engine::plain_number(300.0), "300");
    EXPECT_EQ(engine::plain_number(1e20), "100000000000000000000");  // never an exponent
    EXPECT_EQ(engine::plain_number(0.0001), "0.0001");
    // Unlike plain_number, fixed_number keeps trailing zeros, so 12.0 with three decimals is
    // "12.000" and not "12".
    EXPECT_EQ(engine::fixed_number(12.0, 3), "12.000");
    EXPECT_EQ(engine::fixed_number(300.2574, 3), "300.257");
    EXPECT_EQ(engine::fixed_number(290.0, 1), "290.0");
}

TEST(NumberTexts, DecimalReaderTakesWhatTheStandardReaderTakes) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::optional<double> value;  // nullopt: refused; NaN checked apart
    };
    // Values beyond the range of a double are accepted: 1e400 becomes infinity and 1e-400 becomes
    // zero. Whatever is left over around the number refuses the whole text, so a space, a second
    // sign or a unit as in "5s" gives no value instead of 5.
    const std::vector<Case> cases = {
        {"5", 5.0},
        {"-0.5", -0.5},
        {"+2.25", 2.25},
        {"1.", 1.0},
        {".5", 0.5},
        {"1e3", 1000.0},
        {"inf", inf},
        {"-inf", -inf},
        {"Infinity", inf},
        {"1e400", inf},
        {"1e-400", 0.0},
        {"", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x10", std::nullopt},
        {"nan(1)", std::nullopt},
        {"5s", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(engine::parse_decimal(c.text), c.value);
    }
    // NaN is not equal to itself, so a table row would fail even on a right answer. The two
    // spellings also show that case does not matter.
    ASSERT_TRUE(engine::parse_decimal("NaN").has_value());
    EXPECT_TRUE(std::isnan(*engine::parse_decimal("nan")));
}

TEST(FfmpegFailureError, LeadsWithTheCodeAndLogsOnlyARedactedSummary) {
    struct Case {
        std::string stderr_text;
        platform::ExitStatus status;
        std::string expected;
        std::string log_line;
    };
    // Codes are recognised whatever the letter case, as the upper-case encoder name shows. When no
    // code fits, the message has no prefix and the log line has no error_code field. A run without
    // an exit code is logged as None, and blank output as "empty".
    const std::vector<Case> cases = {
        {"Unknown encoder 'LIBMP3LAME'\n",
         {1, std::nullopt},
         "FFMPEG_AUDIO_ENCODER_UNAVAILABLE: audio conversion failed",
         "WARN [System:Binary] audio conversion failed error_code=FFMPEG_AUDIO_ENCODER_UNAVAILABLE "
         "exit_code=Some(1) stderr_summary=Unknown encoder 'LIBMP3LAME'"},
        {"loading failed 0xC0000135\n",
         {std::nullopt, 9},
         "FFMPEG_RUNTIME_DEPENDENCY_MISSING: audio conversion failed",
         "WARN [System:Binary] audio conversion failed "
         "error_code=FFMPEG_RUNTIME_DEPENDENCY_MISSING "
         "exit_code=None stderr_summary=loading failed 0xC0000135"},
        {"/home/ann/secret talk.mp4: Invalid data found\n",
         {1, std::nullopt},
         "audio conversion failed",
         "WARN [System:Binary] audio conversion failed exit_code=Some(1) "
         "stderr_summary=[PATH] talk.mp4: Invalid data found"},
        {"",
         {2, std::nullopt},
         "audio conversion failed",
         "WARN [System:Binary] audio conversion failed exit_code=Some(2) stderr_summary=empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stderr_text);
        // Built inside the loop and before the call, so each row counts its own log lines.
        testing::LogCapture logs;
        EXPECT_EQ(engine::ffmpeg_failure("audio conversion", c.status, c.stderr_text).message,
                  c.expected);
        // This has to be an ASSERT: the next lines read the first element, which does not exist
        // when nothing was logged.
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(logs.lines()[0], c.log_line);
        EXPECT_EQ(logs.lines()[0].find("/home/ann"), std::string::npos);
    }
    // The decision reads the code the error carries, never its text.
    const Error missing =
        engine::ffmpeg_failure("audio conversion", {1, std::nullopt}, "Encoder not found\n");
    EXPECT_EQ(missing.message, "FFMPEG_AUDIO_ENCODER_UNAVAILABLE: audio conversion failed");
    EXPECT_TRUE(engine::is_ffmpeg_audio_encoder_unavailable(missing));
    // An ffmpeg failure of another sort must not pass for a missing encoder.
    EXPECT_FALSE(engine::is_ffmpeg_audio_encoder_unavailable(
        engine::ffmpeg_failure("audio conversion", {1, std::nullopt}, "error 0xc0000135\n")));
    // The message equals the one checked above, but this error was built from text alone and
    // carries no code.
    EXPECT_FALSE(engine::is_ffmpeg_audio_encoder_unavailable(
        Error("FFMPEG_AUDIO_ENCODER_UNAVAILABLE: audio conversion failed")));
}

TEST(MediaProgramSearch, FindsOnlyVerifiedPrograms) {
    testing::FakeMediaPrograms programs;
    // Before fake() is called neither program can be found, and each search reports its own
    // message.
    EXPECT_EQ(engine::get_ffmpeg_command().error().message, engine::kFfmpegNotFound);
    EXPECT_EQ(engine::get_ffprobe_command().error().message, engine::kFfprobeNotFound);

    programs.fake("ffmpeg");
    programs.fake("ffprobe");
    EXPECT_EQ(engine::get_ffmpeg_command().value(), programs.program("ffmpeg").string());
    EXPECT_EQ(engine::get_ffprobe_command().value(), programs.program("ffprobe").string());

    // A program changed after the manifest was signed is refused.
    testing::write_file(programs.program("ffmpeg"), "#!/bin/sh\nexit 0\n", true);
    // The same search succeeded a moment ago, so an earlier success must not be reused without
    // checking the file again. ffprobe was left alone and is still found, which shows that
    // programs are judged one by one.
    EXPECT_EQ(engine::get_ffmpeg_command().error().message, engine::kFfmpegNotFound);
    EXPECT_TRUE(engine::get_ffprobe_command().has_value());
}

TEST(MediaPathArgument, IsAbsoluteSoANameCannotPassForAnOption) {
    EXPECT_EQ(engine::media_path_arg("/a/b.mp3"), "/a/b.mp3");
    // The name begins like ffmpeg's own -i option. The folder put in front depends on where the
    // test runs, so just the first character and the ending are compared.
    const std::string relative = engine::media_path_arg("-i.mp3");
    EXPECT_EQ(relative.front(), '/');
    EXPECT_TRUE(relative.ends_with("/-i.mp3"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
