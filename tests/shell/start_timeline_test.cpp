#include "shell/start_timeline.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::shell {
namespace TARNWICK_UNITY_ID {

// What the page's observer script sends, and what else could reach the handler.
TEST(StartTimeline, ReadsOnlyANameAndAnEpochTime) {
    const struct {
        std::string report;
        bool read;
    } cases[] = {
        {"first-contentful-paint 1797000000123.456", true},
        {"tarnwick:page-script 1797000000123", true},
        {"a name with spaces 1797000000123.5", false},
        {"two\nlines 1797000000123.5", false},
        {"", false},
        {"first-paint", false},
        {" 1797000000123", false},
        {"first-paint ", false},
        {"first-paint 12ms", false},
        {"first-paint twelve", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mark_page_phase(c.report), c.read) << c.report;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::shell
