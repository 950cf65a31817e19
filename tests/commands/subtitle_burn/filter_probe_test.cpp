// Choosing the subtitle filter from ffmpeg's filter list.

#include "commands/subtitle_burn/filter_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commands/subtitle_burn/ffmpeg_render.h"
#include "commands/subtitle_burn/video_probe.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"
#include "support/time_scale.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
using burn::SubtitleBurnFilter;

// Covers how a subtitle filter is picked from the text of `ffmpeg -filters`, and what happens when
// a probe fails or takes too long. The parser is tested on fixed listings first, then the
// detection runs a fake ffmpeg that prints the same listings, and last the filter, encoder and
// metadata probes face programs that hang. The three listings stand for a build with both filters,
// with `ass` alone and with neither.
constexpr std::string_view kBoth =
    "Filters:\n"
    " T.. = Timeline support\n"
    " ... ass               V->V       Render ASS subtitles onto input video using libass.\n"
    " ... subtitles         V->V       Render text subtitles onto input video using libass.\n";
// The description of `scale` contains the word "subtitles", so a plain text search would wrongly
// find that filter here. The lines end in CRLF, as on Windows.
constexpr std::string_view kAssOnly =
    " ... ass               V->V       Render ASS subtitles onto input video using libass.\r\n"
    " ... scale             V->V       Scale the input video size (draws subtitles later).\r\n";
// Both filter names occur as words in a description, but neither stands in the name column.
constexpr std::string_view kNeither =
    " ... scale             V->V       Scale the input video size.\n"
    " ... drawtext          V->V       Draw text; not subtitles, nor ass.\n";

TEST(FilterListHas, MatchesOnlyTheNameColumn) {
    struct Case {
        std::string_view listing;
        std::string_view name;
        bool expected;
    };
    // The name is the second field on a line, with spaces or tabs between fields, and must match
    // completely and in lower case: "assx" and "ASS" do not count. A line holding just "ass" has
    // no flags field before it, so it is refused. A carriage return after the name must not become
    // part of it.
    for (const Case& c : {
             Case{kBoth, "subtitles", true},
             Case{kBoth, "ass", true},
             Case{kAssOnly, "ass", true},
             Case{kAssOnly, "subtitles", false},
             Case{kNeither, "subtitles", false},
             Case{kNeither, "ass", false},
             Case{" ... ass\r\n", "ass", true},
             Case{"\t...\t\tass", "ass", true},
             Case{"ass", "ass", false},
             Case{" ... ASS  V->V", "ass", false},
             Case{" ... assx V->V", "ass", false},
             Case{"", "ass", false},
         }) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(burn::filter_list_has(c.listing, c.name), c.expected);
    }
}

// With both filters on offer `subtitles` wins and `ass` is the fallback. A listing that was read
// but holds neither has its own error code, different from a probe that failed to run properly.
TEST(DetectSubtitleBurnFilter, PrefersSubtitlesThenAssElseFails) {
    FakeMediaPrograms programs;
    LogCapture logs;
    struct Case {
        FakeRule rule;
        std::optional<SubtitleBurnFilter> filter;
        std::string error;
    };
    // `prints` writes to standard output and `says` to standard error, with an optional exit
    // status. In the two rows that exit with 1 the error text is classified: "boom" gives the bare
    // message, while the known hexadecimal code puts its error code in front.
    const Case cases[] = {
        {FakeRule::prints("-filters", std::string(kBoth)), SubtitleBurnFilter::Subtitles, ""},
        {FakeRule::prints("-filters", std::string(kAssOnly)), SubtitleBurnFilter::Ass, ""},
        // The listing may come on standard error as well.
        {FakeRule::says("-filters", std::string(kBoth)), SubtitleBurnFilter::Subtitles, ""},
        {FakeRule::prints("-filters", std::string(kNeither)), std::nullopt,
         "SUBTITLE_BURN_UNSUPPORTED_FFMPEG: ffmpeg subtitle filters are unavailable"},
        {FakeRule::says("-filters", "boom\n", 1), std::nullopt, "subtitle filter probe failed"},
        {FakeRule::says("-filters", "error 0xc0000135\n", 1), std::nullopt,
         "FFMPEG_RUNTIME_DEPENDENCY_MISSING: subtitle filter probe failed"},
    };
    for (const Case& c : cases) {
        programs.fake("ffmpeg", {c.rule});
        const auto got = burn::detect_subtitle_burn_filter(programs.program("ffmpeg").string());
        if (c.filter) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.filter);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.error);
        }
    }
    EXPECT_EQ(programs.calls("ffmpeg").back(),
              (std::vector<std::string>{"-hide_banner", "-filters"}));
    // One capture spans the whole table, so these messages come from different rows: the two
    // selections and the failure each need their own case above.
    EXPECT_TRUE(logs.has_message("[Sub:Burn] Probing subtitle filter capability"));
    EXPECT_TRUE(logs.has_message("[Sub:Burn] Subtitle filter selected capability=subtitles"));
    EXPECT_TRUE(logs.has_message("[Sub:Burn] Subtitle filter selected capability=ass"));
    EXPECT_TRUE(logs.has_message(
        "[Sub:Burn] Subtitle filter probe failed error_code=SUBTITLE_BURN_UNSUPPORTED_FFMPEG"));

    // A program that cannot be started is reported with the system's reason, apart from one that
    // started and exited with an error.
    const auto missing = burn::detect_subtitle_burn_filter("/no/such/ffmpeg");
    EXPECT_EQ(missing.error().message,
              "Subtitle burn-in failed: ffmpeg could not be started: No such file or directory");
}

TEST(ProbeTimeLimit, AListingOrProbeThatOverrunsCountsAsFailed) {
    using namespace std::chrono_literals;
    // The limit outlives the test, so it is reset in a destructor, which also runs if the test is
    // left early; otherwise the 300 ms would apply to later tests in the same process.
    struct Restore {
        ~Restore() { burn::set_probe_time_limit(std::nullopt); }
    } restore;
    burn::set_probe_time_limit(300ms);
    FakeMediaPrograms programs;
    // Combines output that would be a good answer with a program that does not exit. A probe that
    // accepted the text without waiting for a proper end would pass for a success here.
    auto stalls = [](std::string when, std::string out) {
        FakeRule r = FakeRule::prints(std::move(when), std::move(out));
        r.hang = true;
        return r;
    };
    programs.fake("ffmpeg", {stalls("-filters", std::string(kBoth)),
                             stalls("-encoders", " V....D h264_videotoolbox  VideoToolbox\n")});
    programs.fake("ffprobe", {stalls("", R"({"streams":[{"codec_type":"video"}]})")});
    const std::string ffmpeg = programs.program("ffmpeg").string();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(burn::detect_subtitle_burn_filter(ffmpeg).error().message,
              "subtitle filter probe failed");
    // The listing offers the hardware encoder, but the probe overran, so its text is not used and
    // software alone remains. Unlike the other two probes, this one reports no error, since a
    // render can go on without hardware.
    EXPECT_EQ(
        burn::detect_burn_in_encoders(ffmpeg, commands::subtitle_burn::BurnInVideoCodec::H264),
        std::vector<burn::BurnInEncoder>{burn::BurnInEncoder::Software});
    // Takes the video path and no program path, so the fake `ffprobe` installed above is reached
    // by the probe's own lookup.
    EXPECT_EQ(burn::probe_video_metadata("/v/clip.mp4").error().message,
              "Failed to read video metadata");
    // Each probe was ended by its limit: a stalled program holds for 30 s, times the scale.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(10s));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
