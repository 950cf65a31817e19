// The small shared text tests: Gemini error texts, burn-in errors, time ranges.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/error_handling/burn_in_errors.h"
#include "commands/error_handling/time_ranges.h"
#include "commands/error_handling/user_facing.h"

namespace tarnwick::commands::error_handling {
namespace TARNWICK_UNITY_ID {

// Two texts mark an unsupported region, the service's own sentence and the reason tag, while "user
// location" by itself is not enough. For an unavailable service either the status or the wording
// decides, so the last case holds although its status is 400.
TEST(GeminiTextTests, RegionAndAvailability) {
    EXPECT_TRUE(is_gemini_region_unsupported("user location is not supported for the api use."));
    EXPECT_TRUE(is_gemini_region_unsupported("api error (400): reason=gemini_region_unsupported"));
    EXPECT_FALSE(is_gemini_region_unsupported("user location unknown"));

    for (std::uint16_t s : {500, 502, 503, 504})
        EXPECT_TRUE(is_gemini_service_unavailable("", s));
    // 501 stays outside the accepted statuses here, while the circuit breaker tests count a 501
    // answer as a failure of the service. The two rules differ and must not be merged.
    EXPECT_FALSE(is_gemini_service_unavailable("", 501));
    EXPECT_FALSE(is_gemini_service_unavailable("", std::nullopt));
    EXPECT_TRUE(is_gemini_service_unavailable("the model is temporarily unavailable"));
    EXPECT_TRUE(is_gemini_service_unavailable("503 service unavailable", 400));
}

// Every row is put to all three checks, so a text that slips into a second class fails too. The
// upper-case codes match only as written: in lower case they fit neither the code nor the wording.
TEST(BurnInErrors, CodesAreExactWordingIsAsciiCaseless) {
    struct Case {
        const char* text;
        bool unsupported, font, failed;
    };
    for (const Case& c : {
             Case{"SUBTITLE_BURN_UNSUPPORTED_FFMPEG: no subtitles filter", true, false, false},
             Case{"FFmpeg subtitle filters are unavailable", true, false, false},
             Case{"subtitle_burn_unsupported_ffmpeg", false, false, false},
             Case{"SUBTITLE_BURN_FONT_UNAVAILABLE: Noto", false, true, false},
             Case{"Selected System Font is unavailable", false, true, false},
             Case{"Selected subtitle font is unavailable", false, true, false},
             Case{"SUBTITLE_BURN_FAILED: exit 1", false, false, true},
             Case{"Subtitle Burn-In Failed at 50%", false, false, true},
             Case{"subtitle_burn_failed", false, false, false},
             // Only ASCII letters are folded: a Turkish capital I stays as it is.
             Case{"SUBT\xc4\xb0TLE BURN-IN FAILED", false, false, false},
         }) {
        EXPECT_EQ(is_unsupported_ffmpeg_error(c.text), c.unsupported) << c.text;
        EXPECT_EQ(is_font_unavailable_error(c.text), c.font) << c.text;
        EXPECT_EQ(is_subtitle_burn_failed_error(c.text), c.failed) << c.text;
    }
}

// Seconds are cut, not rounded (65.9 gives 1:05), and minutes run on past 59 with no hour part:
// 3725 = 62 * 60 + 5. Negative and NaN times read as 0:00. Times too large stop at 2^64 - 1
// seconds, which is 307445734561825860 minutes and 15 seconds.
TEST(TimeRanges, WholeMinutesAndTwoDigitSeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, end;
        const char* text;
    };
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

// Without a limit argument the list ends after three ranges. Windows keep the order given, so the
// one starting at 600 stays before the one starting at 0.
TEST(TimeRanges, FailedChunkListStopsAtTheLimit) {
    const std::vector<ChunkTimeWindow> five{
        {0, 300}, {300, 600}, {600, 900}, {900, 1200}, {1200, 1500}};
    EXPECT_EQ(failed_chunk_time_ranges(five),
              (std::vector<std::string>{"0:00-5:00", "5:00-10:00", "10:00-15:00"}));
    const std::vector<ChunkTimeWindow> two{{600, 900}, {0, 65.5}};
    EXPECT_EQ(failed_chunk_time_ranges(two),
              (std::vector<std::string>{"10:00-15:00", "0:00-1:05"}));
    EXPECT_TRUE(failed_chunk_time_ranges(five, 0).empty());
    EXPECT_TRUE(failed_chunk_time_ranges({}).empty());
}

}  // namespace
}  // namespace tarnwick::commands::error_handling
