/*
 * Checks the capture helper that other tests use to look at log output. While a capture lives,
 * logging calls from any thread land in it if they pass its filter; when it ends, the pipeline
 * that was installed before takes over again.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "logger/log.h"
#include "logger/pipeline.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using logger::Level;
namespace targets = logger::targets;

TEST(LogCaptureFixture, CapturesWhatPassesTheFilterFromAnyThread) {
    LogCapture capture;
    logger::info(targets::kDatabase, "[DB:Init] opened", {{"path", "[PATH]"}, {"n", 1}});
    logger::debug(targets::kDatabase, "[DB:Init] filtered out");
    // Joined at once, so the record is present, and second in order, before the capture is read.
    std::thread([] { logger::warn(targets::kHttp, "[HTTP] retry"); }).join();

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].target, targets::kDatabase);
    EXPECT_EQ(records[0].message, "[DB:Init] opened");
    // Values are kept as rendered: a string carries its quotes, a number does not.
    EXPECT_EQ(records[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                     {"path", "\"[PATH]\""}, {"n", "1"}}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "INFO [DB:Init] opened path=\"[PATH]\" n=1",
                                   "WARN [HTTP] retry",
                               }));
    EXPECT_TRUE(capture.has_message("[HTTP] retry"));
    EXPECT_TRUE(capture.any_line_contains("n=1"));
    EXPECT_FALSE(capture.any_line_contains("filtered"));
}

TEST(LogCaptureFixture, NestsAndRestoresThePreviousPipeline) {
    const auto before = logger::installed_pipeline();
    {
        LogCapture outer;
        {
            // Needs its own "trace" filter, or the trace line below would be dropped.
            LogCapture inner("trace");
            logger::trace(targets::kApp, "deep");
            EXPECT_TRUE(inner.has_message("deep"));
        }
        logger::info(targets::kApp, "outer again");
        // The inner line is absent here: a nested capture replaces the outer one and does not pass
        // records on.
        EXPECT_EQ(outer.lines(), std::vector<std::string>{"INFO outer again"});
    }
    EXPECT_EQ(logger::installed_pipeline(), before);
}

}  // namespace
}  // namespace tarnwick::testing
