// The time ranges a failed chunk is shown by.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "error_handling/time_ranges.h"

namespace tarnwick::error_handling {
namespace TARNWICK_UNITY_ID {

TEST(TimeRanges, WholeMinutesAndTwoDigitSeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, end;
        const char* text;
    };
    // Fractions are cut rather than rounded, so 65.9 shows as 1:05, and minutes never roll over
    // into hours: 3725 is 62 x 60 + 5, shown as 62:05. Negative and NaN times show as 0:00.
    // Infinity and 1e300 saturate at 2^64 - 1 seconds, which is 307445734561825860 minutes and 15
    // seconds.
    for (const Case& c : {
             Case{0, 65.9, "0:00-1:05"},
             Case{3599, 3725, "59:59-62:05"},
             Case{300, 600, "5:00-10:00"},
             Case{3599.9, 3900.2, "59:59-65:00"},
             Case{-5, 59.99, "0:00-0:59"},
             Case{nan, 9.5, "0:00-0:09"},
             Case{0, inf, "0:00-307445734561825860:15"},
             Case{1e300, 0, "307445734561825860:15-0:00"},
         }) {
        EXPECT_EQ(format_time_range(c.start, c.end), c.text) << c.start << " " << c.end;
    }
}

TEST(TimeRanges, FailedChunkListStopsAtTheLimit) {
    const std::vector<ChunkTimeWindow> five{
        {0, 300}, {300, 600}, {600, 900}, {900, 1200}, {1200, 1500}};
    // Without an explicit limit, the first three windows are kept and the rest dropped.
    EXPECT_EQ(failed_chunk_time_ranges(five),
              (std::vector<std::string>{"0:00-5:00", "5:00-10:00", "10:00-15:00"}));
    // The windows keep the order they are given in; they are not sorted by start time.
    const std::vector<ChunkTimeWindow> two{{600, 900}, {0, 65.5}};
    EXPECT_EQ(failed_chunk_time_ranges(two),
              (std::vector<std::string>{"10:00-15:00", "0:00-1:05"}));
    EXPECT_TRUE(failed_chunk_time_ranges(five, 0).empty());
    EXPECT_TRUE(failed_chunk_time_ranges({}).empty());
}

}  // namespace
}  // namespace tarnwick::error_handling
