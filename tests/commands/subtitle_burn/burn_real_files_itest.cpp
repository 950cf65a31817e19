// Burns of files as they come from real sources, measured in the burned pixels: markup drawn
// as styling, turned and anamorphic phone and camera clips, odd picture sizes and a font family
// whose name holds a comma.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "burn_host_fixture.h"
#include "commands/subtitle_burn/ass_writer.h"
#include "commands/subtitle_burn/font_fixtures.h"
#include "commands/subtitle_burn/video_probe.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;

// The text's pixels on a black picture: how many, their box, and how far the upper half of
// the ink leans right of the lower half (an italic's slant).
struct Ink {
    int pixels = 0;
    int top = 0, bottom = -1, left = 0, right = -1;
    double lean = 0.0;

    int height() const { return bottom - top + 1; }
    int width() const { return right - left + 1; }
};

Ink ink_of(const std::string& frame, int width) {
    Ink ink;
    const int height = static_cast<int>(frame.size()) / width;
    ink.top = height;
    ink.left = width;
    const auto lit = [&](int x, int y) {
        return static_cast<unsigned char>(frame[static_cast<std::size_t>(y) * width + x]) > 60;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!lit(x, y))
                continue;
            ++ink.pixels;
            ink.top = std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
        }
    }
    double upper = 0, upper_n = 0, lower = 0, lower_n = 0;
    const int middle = (ink.top + ink.bottom) / 2;
    for (int y = ink.top; y <= ink.bottom; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!lit(x, y))
                continue;
            (y < middle ? upper : lower) += x;
            ++(y < middle ? upper_n : lower_n);
        }
    }
    if (upper_n > 0 && lower_n > 0)
        ink.lean = upper / upper_n - lower / lower_n;
    return ink;
}

// The share of the ink of two frames of one size that both have.
double ink_overlap(const std::string& a, const std::string& b) {
    std::size_t both = 0, either = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool x = static_cast<unsigned char>(a[i]) > 60;
        const bool y = static_cast<unsigned char>(b[i]) > 60;
        both += x && y ? 1 : 0;
        either += x || y ? 1 : 0;
    }
    return either == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(either);
}

void expect_near_share(double got, double want, double share, const char* what) {
    EXPECT_NEAR(got, want, want * share) << what;
}

class BurnRealFiles : public BurnInOnTheHost {
  protected:
    fs::path black_clip(const std::string& name, int width, int height, double seconds,
                        std::vector<std::string> filters = {}) {
        const fs::path clip = media_.path() / name;
        std::vector<std::string> args = {
            "-f",       "lavfi",
            "-i",       fmt::format("color=c=black:s={}x{}:d={}:r=10", width, height, seconds),
            "-c:v",     "libx264",
            "-preset",  "ultrafast",
            "-pix_fmt", "yuv420p"};
        if (!filters.empty())
            args.insert(args.end(), {"-vf", filters.front()});
        args.push_back(clip.string());
        ffmpeg(args);
        return clip;
    }

    fs::path write(const std::string& name, const std::string& text) {
        const fs::path path = media_.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Burns and returns the output's path (empty after a failure, which is reported).
    fs::path burn(const fs::path& clip, const fs::path& subtitle, OrderedJson style) {
        const std::string id = start_burn(clip, subtitle, {{"style", std::move(style)}});
        const std::string status = wait_until_done(id);
        EXPECT_EQ(status, "completed") << column(id, "error") << host_.stderr_text();
        if (status != "completed")
            return {};
        return Json::parse(column(id, "output"))["output_video_path"].get<std::string>();
    }

    // The frame at `seconds` as ffmpeg plays it (turned upright), and its upright size.
    Ink ink_at(const fs::path& video, double seconds) {
        const auto size = burn::upright_size(burn::parse_probe_metadata(ffprobe_streams(video)));
        EXPECT_TRUE(size.has_value());
        if (!size)
            return {};
        const std::string frame = grey_frame(video, seconds);
        EXPECT_EQ(frame.size(), std::size_t{size->width} * size->height);
        return ink_of(frame, static_cast<int>(size->width));
    }

    static OrderedJson style(const std::string& family, int size) {
        return {{"font_family", family}, {"font_size", size}, {"bottom_margin_percent", 6}};
    }
};

TEST_F(BurnRealFiles, MarkupIsDrawnAsStylingNotAsText) {
    const fs::path clip = black_clip("clip.mp4", 640, 360, 8);
    const fs::path marked =
        write("marked.srt",
              "1\n00:00:00,500 --> 00:00:02,000\n"
              "<i>Tilted words</i> &amp; <font color=\"#ffff00\" face=\"Serif\">more</font>\n\n"
              "2\n00:00:02,500 --> 00:00:04,000\n{\\an8}Top words &amp; more\n\n"
              "3\n00:00:04,500 --> 00:00:06,000\n<i>IIIIIIII</i>\n\n"
              "4\n00:00:06,500 --> 00:00:08,000\nIIIIIIII\n");
    const fs::path plain = write("plain.srt",
                                 "1\n00:00:00,500 --> 00:00:02,000\nTilted words & more\n\n"
                                 "2\n00:00:02,500 --> 00:00:04,000\nTop words & more\n");
    const fs::path marked_out = burn(clip, marked, style("DejaVu Sans", 48));
    const fs::path plain_out = burn(clip, plain, style("DejaVu Sans", 48));
    ASSERT_FALSE(marked_out.empty() || plain_out.empty());

    for (const double at : {1.2, 3.2}) {
        SCOPED_TRACE(at);
        const Ink with = ink_at(marked_out, at);
        const Ink without = ink_at(plain_out, at);
        ASSERT_GT(without.pixels, 500);
        // Tag characters drawn as text would add a third or more to the ink.
        expect_near_share(with.pixels, without.pixels, 0.2, "ink against the plain copy");
    }
    EXPECT_LT(ink_at(marked_out, 3.2).bottom, 360 / 3) << "{\\an8} puts the line at the top";
    EXPECT_GT(ink_at(plain_out, 3.2).top, 360 * 2 / 3);

    const Ink italic = ink_at(marked_out, 5.2);
    const Ink upright = ink_at(marked_out, 7.2);
    EXPECT_GT(italic.lean, 2.0);
    EXPECT_LT(std::abs(upright.lean), 0.75);
}

TEST_F(BurnRealFiles, TurnedAndAnamorphicClipsGetTextOfTheDisplayedSize) {
    const fs::path subtitle = write("hello.srt", "1\n00:00:00,000 --> 00:00:02,000\nHello there\n");
    // A phone clip: stored landscape, shown portrait. Debian's ffmpeg makes the tag a display
    // matrix only on a stream copy.
    const fs::path stored = black_clip("stored.mp4", 640, 360, 2);
    const fs::path turned = media_.path() / "turned.mp4";
    ffmpeg({"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", turned.string()});
    const Json probed = ffprobe_streams(turned);
    double rotation = 0;
    for (const Json& side : probed["streams"][0].value("side_data_list", Json::array()))
        rotation = side.value("rotation", rotation);
    ASSERT_EQ(std::abs(rotation), 90.0) << probed.dump();
    // A camera clip of 480×360 pixels that are a third wider than tall, shown 640×360.
    const fs::path anamorphic = black_clip("anamorphic.mp4", 480, 360, 2, {"setsar=4/3"});
    const fs::path portrait = black_clip("portrait.mp4", 360, 640, 2);
    const fs::path landscape = black_clip("landscape.mp4", 640, 360, 2);

    const auto ink_of_burn = [&](const fs::path& clip) {
        const fs::path out = burn(clip, subtitle, style("DejaVu Sans", 32));
        return out.empty() ? Ink{} : ink_at(out, 1.0);
    };
    const Ink native_portrait = ink_of_burn(portrait);
    const Ink native_landscape = ink_of_burn(landscape);
    ASSERT_GT(native_portrait.pixels, 200);
    ASSERT_GT(native_landscape.pixels, 200);

    const Ink on_turned = ink_of_burn(turned);
    expect_near_share(on_turned.height(), native_portrait.height(), 0.05, "turned: height");
    expect_near_share(on_turned.width(), native_portrait.width(), 0.05, "turned: width");
    expect_near_share(on_turned.top, native_portrait.top, 0.05, "turned: place");

    const Ink on_anamorphic = ink_of_burn(anamorphic);
    expect_near_share(on_anamorphic.height(), native_landscape.height(), 0.05,
                      "anamorphic: height");
    // Stored pixels are shown 4/3 wide.
    expect_near_share(on_anamorphic.width() * 4.0 / 3.0, native_landscape.width(), 0.05,
                      "anamorphic: shown width");
}

// Chinese has no blanks for libass to wrap at: the lines are broken before they reach the
// edges, on a small landscape clip and on a phone's portrait one.
TEST_F(BurnRealFiles, LinesWithoutBlanksStayInsideTheFrame) {
    std::string seventy;
    for (int i = 0; i < 7; ++i)
        seventy += "这是一个很长的中文句子";
    const std::string thirty = "我们今天下午一起去公园散步然后去吃晚饭好不好呢大家";
    struct Case {
        const char* name;
        int width, height, size;
        std::string text;
    };
    for (const Case& c : {Case{"640x360", 640, 360, 30, seventy},
                          Case{"1080x1920", 1080, 1920, 64, thirty + "一起来吧"}}) {
        SCOPED_TRACE(c.name);
        const fs::path clip = black_clip(fmt::format("clip{}.mp4", c.width), c.width, c.height, 1);
        const fs::path subtitle = write(fmt::format("zh{}.srt", c.width),
                                        "1\n00:00:00,000 --> 00:00:01,000\n" + c.text + "\n");
        const fs::path out = burn(clip, subtitle, style("WenQuanYi Micro Hei", c.size));
        ASSERT_FALSE(out.empty());
        const Ink ink = ink_at(out, 0.5);
        ASSERT_GT(ink.pixels, 500);
        // Inside the side margins of the style (60 px each), the outline included.
        EXPECT_GE(ink.left, 56) << ink.left;
        EXPECT_LE(ink.right, c.width - 57) << ink.right;
        EXPECT_GT(ink.height(), c.size * 3 / 2) << "more than one line";
    }
}

// libass lays a right-to-left sentence out in its own direction only when the style's
// Encoding lets the text decide (-1); with a fixed left-to-right base the full stop or the
// exclamation mark lands at the right end. Each burned line matches libass's own render of the
// same document with the direction from the text, and not the left-to-right one.
TEST_F(BurnRealFiles, RightToLeftLinesEndWhereTheirReadersExpect) {
    const std::vector<std::string> lines = {"שלום!", "هذا صحيح.", "זה נכון מאוד.", "مرحبا بكم!",
                                            "קיבלתי 42"};
    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    const fs::path clip = black_clip("rtl.mp4", kWidth, kHeight, static_cast<double>(lines.size()));
    std::string srt;
    std::vector<burn::SubtitleCue> cues;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        srt += fmt::format("{}\n0:00:0{},000 --> 0:00:0{},000\n{}\n\n", i + 1, i, i + 1, lines[i]);
        cues.push_back({static_cast<double>(i), static_cast<double>(i + 1), lines[i]});
    }
    const fs::path out = burn(clip, write("rtl.srt", srt), style("DejaVu Sans", 40));
    ASSERT_FALSE(out.empty());

    // The reference: the same document rendered by ffmpeg's libass with a chosen direction.
    burn::BurnInStyle ref_style;
    ref_style.font_family = "DejaVu Sans";
    ref_style.font_size = 40;
    ref_style.bottom_margin_percent = 6;
    const std::string document =
        burn::cues_to_ass_with_resolution(cues, ref_style, kWidth, kHeight);
    const auto rendered = [&](const std::string& encoding) {
        std::string doc = document;
        const std::size_t style_line = doc.find("\nStyle: Default,");
        const std::size_t end = doc.find('\n', style_line + 1);
        const std::size_t comma = doc.rfind(',', end);
        doc.replace(comma + 1, end - comma - 1, encoding);
        const fs::path ass = write("ref" + encoding + ".ass", doc);
        const fs::path video = media_.path() / ("ref" + encoding + ".mp4");
        ffmpeg({"-i", clip.string(), "-vf", "subtitles=" + ass.string(), "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", video.string()});
        return video;
    };
    const fs::path from_text = rendered("-1");
    const fs::path left_to_right = rendered("1");
    const auto overlap = ink_overlap;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const double at = static_cast<double>(i) + 0.5;
        const std::string burned = grey_frame(out, at);
        ASSERT_GT(ink_of(burned, kWidth).pixels, 200);
        EXPECT_GE(overlap(burned, grey_frame(from_text, at)), 0.9);
        // A trailing number reads the same either way; trailing punctuation does not.
        if (!lines[i].ends_with("42")) {
            EXPECT_LT(overlap(burned, grey_frame(left_to_right, at)), 0.9);
        }
    }
}

// Long Arabic and Hebrew words on narrow portrait clips: the burn draws every line as libass
// wraps the same text itself (at blanks, a word wider than the frame left whole), so no word
// is cut in two.
TEST_F(BurnRealFiles, JoinedWordsAreWrappedAsLibassWrapsThem) {
    const std::vector<std::string> lines = {"المستشفيات",
                                            "زرنا المستشفيات والأنسيكلوبيديات في المدينة",
                                            "והאנציקלופדיות", "קראנו את כל והאנציקלופדיות בספרייה"};
    for (const auto& [width, height] : {std::pair{480, 854}, std::pair{360, 640}}) {
        SCOPED_TRACE(fmt::format("{}x{}", width, height));
        const fs::path clip = black_clip(fmt::format("portrait{}.mp4", width), width, height,
                                         static_cast<double>(lines.size()));
        std::string srt;
        std::vector<burn::SubtitleCue> cues;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            srt +=
                fmt::format("{}\n0:00:0{},000 --> 0:00:0{},000\n{}\n\n", i + 1, i, i + 1, lines[i]);
            cues.push_back({static_cast<double>(i), static_cast<double>(i + 1), lines[i]});
        }
        const fs::path out =
            burn(clip, write(fmt::format("joined{}.srt", width), srt), style("DejaVu Sans", 52));
        ASSERT_FALSE(out.empty());

        // The reference: the same document with no break of ours, rendered by ffmpeg's libass.
        burn::BurnInStyle ref_style;
        ref_style.font_family = "DejaVu Sans";
        ref_style.font_size = 52;
        ref_style.bottom_margin_percent = 6;
        std::string doc = burn::cues_to_ass_with_resolution(cues, ref_style, width, height);
        for (std::size_t at; (at = doc.find("\\N")) != std::string::npos;)
            doc.erase(at, 2);
        const fs::path ass = write(fmt::format("joined{}.ass", width), doc);
        const fs::path reference = media_.path() / fmt::format("joined{}.mp4", width);
        ffmpeg({"-i", clip.string(), "-vf", "subtitles=" + ass.string(), "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", reference.string()});
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            const double at = static_cast<double>(i) + 0.5;
            const std::string burned = grey_frame(out, at);
            const std::string drawn = grey_frame(reference, at);
            ASSERT_GT(ink_of(drawn, width).pixels, 200);
            EXPECT_GE(ink_overlap(burned, drawn), 0.95);
            EXPECT_EQ(ink_of(burned, width).height(), ink_of(drawn, width).height());
        }
    }
}

TEST_F(BurnRealFiles, AnOddSizedClipBurnsPaddedToEvenSizes) {
    const fs::path clip = media_.path() / "odd.mkv";
    // The colour source rounds its size to even numbers; a crop in 4:4:4 keeps it odd.
    ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=322x242:d=2:r=10,format=yuv444p,crop=321:241",
            "-c:v", "ffv1", clip.string()});
    ASSERT_EQ(burn::upright_size(burn::parse_probe_metadata(ffprobe_streams(clip))),
              (burn::DisplaySize{321, 241}));
    const fs::path subtitle = write("odd.srt", "1\n00:00:00,000 --> 00:00:02,000\nOdd\n");
    const fs::path out = burn(clip, subtitle, style("DejaVu Sans", 32));
    ASSERT_FALSE(out.empty());
    const auto size = burn::upright_size(burn::parse_probe_metadata(ffprobe_streams(out)));
    EXPECT_EQ(size, (burn::DisplaySize{322, 242}));
    EXPECT_GT(ink_at(out, 1.0).pixels, 100);
}

TEST_F(BurnRealFiles, AFamilyWithACommaIsDrawnInThatFont) {
    // A monospaced font of its own name: the fallback would be proportional and narrower.
    write_renamed_font(home_.path() / ".fonts/comma.ttf", "Tar,nk",
                       kDejaVuDir / "DejaVuSansMono.ttf");
    const fs::path clip = black_clip("clip.mp4", 640, 360, 2);
    const fs::path subtitle = write("i.srt", "1\n00:00:00,000 --> 00:00:02,000\niiiiiiiiii\n");
    const auto width_with = [&](const std::string& family) {
        const fs::path out = burn(clip, subtitle, style(family, 40));
        return out.empty() ? 0 : ink_at(out, 1.0).width();
    };
    const int comma = width_with("Tar,nk Sans Mono");
    const int mono = width_with("DejaVu Sans Mono");
    const int sans = width_with("DejaVu Sans");
    ASSERT_GT(sans, 0);
    expect_near_share(comma, mono, 0.05, "the comma family is the monospaced face");
    EXPECT_GT(comma, sans * 3 / 2);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
