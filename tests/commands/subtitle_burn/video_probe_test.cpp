// Reading ffprobe's report, and the probe's failures against a fake ffprobe.

#include "commands/subtitle_burn/video_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "burn_fixture.h"
#include "support/fake_ffmpeg.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
using burn::VideoMetadata;
using utils::Json;

VideoMetadata parsed(std::string_view report) {
    // Reports go in as the text ffprobe would print. Those in the ParseProbeMetadata tests are all
    // valid JSON; output that is not JSON is tested through probe_video_metadata at the end.
    return burn::parse_probe_metadata(Json::parse(report));
}

TEST(ParseProbeMetadata, ReadsEachFieldByItsRule) {
    struct Case {
        std::string_view report;
        // Rows give duration, frame rate, width, height, has audio, has video, in that order. An
        // empty {} is a value the report did not usably give; fields after these six keep their
        // defaults.
        VideoMetadata expected;
    };
    // An unusable value leaves its field empty instead of failing the whole report. A duration
    // string must be a plain finite number, so " 12" with its leading space and "inf" both count
    // as missing. A frame rate must be a string with a slash: "30000/1001" gives about 29.97,
    // while "25", the number 25 and "0/0" give nothing. The largest size kept is 4294967295, one
    // below 2^32.
    const Case cases[] = {
        {R"({"format":{"duration":"12.500000"},"streams":[{"codec_type":"video","width":1920,
            "height":1080,"avg_frame_rate":"30000/1001"},{"codec_type":"audio"}]})",
         {12.5, 30000.0 / 1001.0, 1920, 1080, true, true}},
        // A numeric duration; a missing format duration falls back to the first video stream.
        {R"({"format":{"duration":12.5},"streams":[]})", {12.5, {}, {}, {}, false, false}},
        {R"({"format":{"duration":"N/A"},"streams":[{"codec_type":"video","duration":"10.0"}]})",
         {10.0, {}, {}, {}, false, true}},
        {R"({"format":{},"streams":[{"codec_type":"video"},{"codec_type":"video",
            "duration":"9"}]})",
         {{}, {}, {}, {}, false, true}},
        {R"({"format":{"duration":" 12"},"streams":[{"codec_type":"video","duration":"inf"}]})",
         {{}, {}, {}, {}, false, true}},
        // "avg_frame_rate" wins whenever its key is there.
        {R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1"}]})",
         {{}, {}, {}, {}, false, true}},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1"}]})",
         {{}, 25.0, {}, {}, false, true}},
        {R"({"streams":[{"codec_type":"video","avg_frame_rate":"25"}]})",
         {{}, {}, {}, {}, false, true}},
        {R"({"streams":[{"codec_type":"video","avg_frame_rate":25}]})",
         {{}, {}, {}, {}, false, true}},
        // Sizes: whole non-negative JSON numbers below 2^32 only.
        {R"({"streams":[{"codec_type":"video","width":1920.0,"height":-1}]})",
         {{}, {}, {}, {}, false, true}},
        {R"({"streams":[{"codec_type":"video","width":"1920","height":4294967296}]})",
         {{}, {}, {}, {}, false, true}},
        {R"({"streams":[{"codec_type":"video","width":4294967295,"height":0}]})",
         {{}, {}, 4294967295u, 0u, false, true}},
        // Audio only, and audio before video.
        {R"({"format":{"duration":"3.5"},"streams":[{"codec_type":"audio"}]})",
         {3.5, {}, {}, {}, true, false}},
        {R"({"streams":[{"codec_type":"audio","width":10},{"codec_type":"video","width":20}]})",
         {{}, {}, 20u, {}, true, true}},
        {R"({"streams":{"codec_type":"video"}})", {}},
        {R"([1,2])", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(parsed(c.report), c.expected);
    }
}

// Cover art is a video stream of one picture: it is no video, and the picture is the first
// stream that is not one.
TEST(ParseProbeMetadata, AttachedPicturesAreNoVideo) {
    // The codec type alone says video here, so the result hangs on the attached_pic flag. The
    // width must stay empty too: 500 is the picture's size, not that of a film.
    const VideoMetadata cover = parsed(
        R"({"format":{"duration":"3.0"},"streams":[{"codec_type":"audio"},{"codec_type":"video",
            "width":500,"height":500,"disposition":{"default":0,"attached_pic":1}}]})");
    EXPECT_FALSE(cover.has_video);
    EXPECT_TRUE(cover.has_audio);
    EXPECT_EQ(cover.width, std::nullopt);

    // The film carries the attached_pic key as well, with value 0, so the value decides and not
    // the presence of the key. Size, pixel format and transfer must all come from this second
    // stream.
    const VideoMetadata film = parsed(
        R"({"streams":[{"codec_type":"video","width":500,"disposition":{"attached_pic":1}},
            {"codec_type":"video","width":1920,"pix_fmt":"yuv420p10le",
             "color_transfer":"arib-std-b67","disposition":{"attached_pic":0}}]})");
    EXPECT_TRUE(film.has_video);
    EXPECT_EQ(film.width, 1920u);
    // Counted from zero with the skipped picture included: the cover holds 0, the film 1.
    EXPECT_EQ(film.video_stream, 1u);
    EXPECT_EQ(film.pixel_format, "yuv420p10le");
    // "arib-std-b67" is ffprobe's name for the HLG transfer curve, which is HDR; bt709 is the
    // ordinary SDR one.
    EXPECT_TRUE(burn::is_hdr(film));
    EXPECT_FALSE(burn::is_hdr(parsed(R"({"streams":[{"codec_type":"video",
        "color_transfer":"bt709"}]})")));
}

TEST(ParseProbeMetadata, TurnAndPixelShapeGiveTheDisplayedSize) {
    struct Case {
        std::string_view stream;  // the video stream's fields after its size
        std::uint32_t rotation;
        // Kept as the stream states it, unturned, even when the picture is rotated. A ratio of
        // 1:1, 0:1 or N/A leaves it empty, so square pixels and unknown ones look alike to
        // callers.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> sample_aspect;
        // The upright size swaps width and height at 90 and 270 degrees but ignores the pixel
        // shape; the shown size then scales the width and leaves the height alone.
        burn::DisplaySize upright;
        burn::DisplaySize shown;
    };
    // Rotation ends up clockwise within 0 to 270, so a matrix value of -90 becomes 90 and 90
    // becomes 270. A matrix rotation of 0 still beats a tag of 90. With 32:27 pixels, 640 * 32 /
    // 27 = 758.5 rounds to 759; turned by 90 degrees the ratio is inverted, and 360 * 27 / 32 =
    // 303.75 rounds to 304.
    const Case cases[] = {
        {R"("sample_aspect_ratio":"1:1")", 0, {}, {640, 360}, {640, 360}},
        // The display matrix counts counter-clockwise; the old tag clockwise.
        {R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}])",
         90,
         {},
         {360, 640},
         {360, 640}},
        {R"("side_data_list":[{"rotation":90}])", 270, {}, {360, 640}, {360, 640}},
        {R"("tags":{"rotate":"90"})", 90, {}, {360, 640}, {360, 640}},
        {R"("tags":{"rotate":"-180"})", 180, {}, {640, 360}, {640, 360}},
        {R"("side_data_list":[{"rotation":0}],"tags":{"rotate":"90"})",
         0,
         {},
         {640, 360},
         {640, 360}},
        {R"("side_data_list":[{"side_data_type":"x"},{"rotation":-270}])",
         270,
         {},
         {360, 640},
         {360, 640}},
        {R"("tags":{"rotate":"sideways"})", 0, {}, {640, 360}, {640, 360}},
        // Anamorphic: the width scaled, the pixel shape turned with the picture.
        {R"("sample_aspect_ratio":"32:27")", 0, std::pair{32u, 27u}, {640, 360}, {759, 360}},
        {R"("sample_aspect_ratio":"32:27","tags":{"rotate":"90"})",
         90,
         std::pair{32u, 27u},
         {360, 640},
         {304, 640}},
        {R"("sample_aspect_ratio":"0:1")", 0, {}, {640, 360}, {640, 360}},
        {R"("sample_aspect_ratio":"N/A")", 0, {}, {640, 360}, {640, 360}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        // The row's fields are spliced in after the height, whose trailing comma needs at least
        // one field to follow.
        const VideoMetadata m =
            parsed(std::string(R"({"streams":[{"codec_type":"video",)") +
                   R"("width":640,"height":360,)" + std::string(c.stream) + "}]}");
        EXPECT_EQ(m.rotation, c.rotation);
        EXPECT_EQ(m.sample_aspect, c.sample_aspect);
        EXPECT_EQ(burn::upright_size(m), c.upright);
        EXPECT_EQ(burn::display_size(m), c.shown);
    }
    // A width without a height gives no size at all, not a partial one.
    EXPECT_EQ(burn::display_size(parsed(R"({"streams":[{"codec_type":"video","width":8}]})")),
              std::nullopt);
}

TEST(ProbeVideoMetadata, FailsWithItsTexts) {
    {
        // Nothing is faked in this scope, so the lookup of ffprobe itself fails. The scope ends
        // before the second set of programs is made, keeping the two setups apart.
        FakeMediaPrograms programs;
        EXPECT_EQ(burn::probe_video_metadata("/v/clip.mp4").error().message,
                  "Bundled FFprobe not found. Please reinstall the app.");
    }
    FakeMediaPrograms programs;
    // Each rule is picked by the file name on the command line: one run fails, one succeeds with
    // output that is not JSON, one prints a usable report.
    programs.fake("ffprobe", {FakeRule::says("bad.mp4", "no such file", 1),
                              FakeRule::prints("text.mp4", "not json"),
                              FakeRule::prints("good.mp4", probe_report(4.0, false))});
    // The text is fixed: the "no such file" that the fake reports is not passed on.
    EXPECT_EQ(burn::probe_video_metadata("/v/bad.mp4").error().message,
              "Failed to read video metadata");
    EXPECT_EQ(burn::probe_video_metadata("/v/text.mp4").error().message, "Invalid ffprobe output");
    const auto good = burn::probe_video_metadata("/v/good.mp4");
    // An assertion, since the next check dereferences the result.
    ASSERT_TRUE(good.has_value()) << good.error().message;
    EXPECT_EQ(*good, (VideoMetadata{4.0, 25.0, 320, 240, false, true}));
    // The last call is the one for good.mp4. The whole argument list is compared, order included,
    // so adding or moving a flag breaks this check.
    EXPECT_EQ(programs.calls("ffprobe").back(),
              (std::vector<std::string>{"-v", "error", "-print_format", "json", "-show_format",
                                        "-show_streams", "/v/good.mp4"}));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
