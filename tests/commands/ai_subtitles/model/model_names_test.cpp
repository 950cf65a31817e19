/*
 * Checks that normalize_legacy_gemini_model rewrites one exact retired name in place and logs the
 * change at Info level, while other strings stay as they are and log nothing. Each test creates
 * its LogCapture before the first call, so the records read at the end cover all the calls in
 * between.
 */
#include "commands/ai_subtitles/model/model_names.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

TEST(NormalizeLegacyGeminiModel, ReplacesTheRetiredNameAndLogsOnce) {
    testing::LogCapture capture;
    std::string model = "gemini-3.1-flash-lite-preview";
    normalize_legacy_gemini_model(model, "transcribe_with_refine");
    EXPECT_EQ(model, "gemini-3.1-flash-lite");
    // The replacement is no retired name, so a second run changes and logs nothing.
    normalize_legacy_gemini_model(model, "transcribe_with_refine");

    const auto records = capture.records();
    // An ASSERT, because records[0] below would read past the end of an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::Info);
    EXPECT_EQ(records[0].message,
              "[Sub:Model] migrated_legacy_model context=transcribe_with_refine "
              "model=gemini-3.1-flash-lite-preview target=gemini-3.1-flash-lite");
    EXPECT_TRUE(records[0].fields.empty());
}

TEST(NormalizeLegacyGeminiModel, LeavesEveryOtherNameAlone) {
    testing::LogCapture capture;
    // These near misses (upper case, one trailing space) show that names are compared exactly,
    // without trimming or case folding.
    for (const char* name : {"GEMINI-3.1-FLASH-LITE-PREVIEW", "gemini-3.1-flash-lite",
                             "gemini-3.1-flash-lite-preview ", "", "gemini-2.5-flash"}) {
        std::string model = name;
        normalize_legacy_gemini_model(model, "ctx");
        EXPECT_EQ(model, name);
    }
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tarnwick::commands::ai_subtitles
