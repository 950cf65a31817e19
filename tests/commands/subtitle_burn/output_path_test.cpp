// Naming the burned video, and moving the finished video onto a free name so that nothing is
// overwritten.

#include "commands/subtitle_burn/output_path.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace fs = std::filesystem;
using burn::BurnInContainer;

// Gives whole seconds since the epoch, the unit carried by the timed name. Readings taken just
// before and just after a call therefore bracket the number in that name, both ends included.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(MakeDefaultOutputPath, NamesByFolderStemAndContainer) {
    TempFolder dir;
    const std::string d = dir.path().string();
    struct Case {
        std::string video;
        BurnInContainer container;
        std::optional<std::string> output_dir;
        std::string expected;
    };
    // The temporary folder starts empty, so the unnumbered name is expected wherever the result
    // lands in it. An output folder of blanks counts as none given, and blanks around a real one
    // are trimmed. Only the last extension goes, so "clip.tar.mp4" gives "clip.tar". A path
    // without a file name, or with a stem that is not UTF-8, falls back to "video".
    const Case cases[] = {
        {d + "/clip.mp4", BurnInContainer::Mp4, std::nullopt, d + "/clip.burned.mp4"},
        {d + "/clip.mp4", BurnInContainer::Mkv, std::nullopt, d + "/clip.burned.mkv"},
        {d + "/clip.avi", BurnInContainer::Mov, "  \t", d + "/clip.burned.mov"},
        {"/elsewhere/clip.tar.mp4", BurnInContainer::Mp4, " " + d + " ",
         d + "/clip.tar.burned.mp4"},
        {"clip.mp4", BurnInContainer::Mp4, std::nullopt, "clip.burned.mp4"},
        {d + "/", BurnInContainer::Mp4, std::nullopt, d + "/video.burned.mp4"},
        {d + "/\xFF\xFE.mp4", BurnInContainer::Mp4, std::nullopt, d + "/video.burned.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.video);
        EXPECT_EQ(burn::make_default_output_path(c.video, c.container, c.output_dir), c.expected);
    }
}

TEST(MakeDefaultOutputPath, TakenNamesMoveOnToNumbersThenTheTime) {
    TempFolder dir;
    const std::string video = (dir.path() / "clip.mp4").string();
    // A folder takes a name too.
    fs::create_directory(dir.path() / "clip.burned.mp4");
    EXPECT_EQ(burn::make_default_output_path(video, BurnInContainer::Mp4, std::nullopt),
              (dir.path() / "clip.burned(1).mp4").string());
    // Takes every numbered name from (1) to (999), so the next call has to fall through to the
    // time.
    for (int n = 1; n <= 999; ++n)
        std::ofstream(dir.path() / fmt::format("clip.burned({}).mp4", n));
    const std::int64_t before = now_seconds();
    const std::string timed =
        burn::make_default_output_path(video, BurnInContainer::Mp4, std::nullopt);
    const std::int64_t after = now_seconds();
    const std::string prefix = (dir.path() / "clip.burned.").string();
    // Stops the test here on an unexpected name, since the parsing below relies on this prefix and
    // ending.
    ASSERT_TRUE(timed.starts_with(prefix) && timed.ends_with(".mp4")) << timed;
    // The prefix ends with the dot before the number and the 4 is the length of ".mp4", so
    // "clip.burned.1767225600.mp4" leaves "1767225600".
    const std::int64_t seconds =
        std::stoll(timed.substr(prefix.size(), timed.size() - prefix.size() - 4));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A finished render under the name the burn renders into.
fs::path rendered(const burn::OutputName& name, const std::string& text) {
    // Each call of rendering_path gives a different name, so the path is kept and returned rather
    // than asked for again.
    const fs::path path = burn::rendering_path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(PublishOutput, MovesTheVideoOntoTheFirstFreeNameAndNeverOntoAnExistingOne) {
    TempFolder dir;
    const burn::OutputName name{dir.path(), "clip", "mp4"};
    // Rendered hidden, in the output folder, with the container's extension for ffmpeg.
    const fs::path hidden = burn::rendering_path(name);
    EXPECT_EQ(hidden.parent_path(), dir.path());
    EXPECT_TRUE(hidden.filename().string().starts_with(".clip.burned.mp4."));
    EXPECT_EQ(hidden.extension(), ".mp4");
    // Two renders of the same video must not write into one file.
    EXPECT_NE(burn::rendering_path(name), hidden);

    const fs::path video = rendered(name, "video 0");
    // The last argument is the time in seconds. It shows up in a name only once the numbered names
    // are used up, and a fixed value makes those names exact.
    auto first = burn::publish_output(video, name, 1767225600);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (dir.path() / "clip.burned.mp4").string());
    EXPECT_EQ(text_of(*first), "video 0");
    EXPECT_FALSE(fs::exists(video));
    // A folder takes a name too.
    fs::create_directory(dir.path() / "clip.burned(1).mp4");
    EXPECT_EQ(burn::publish_output(rendered(name, "video 2"), name, 1767225600).value(),
              (dir.path() / "clip.burned(2).mp4").string());

    // Starts at 3 because the plain name and (1) and (2) are taken; opening "(2)" here would
    // truncate the video just published.
    for (int n = 3; n <= 999; ++n)
        std::ofstream(dir.path() / fmt::format("clip.burned({}).mp4", n)) << "keep";
    EXPECT_EQ(burn::publish_output(rendered(name, "timed"), name, 1767225600).value(),
              (dir.path() / "clip.burned.1767225600.mp4").string());
    EXPECT_EQ(burn::publish_output(rendered(name, "timed 1"), name, 1767225600).value(),
              (dir.path() / "clip.burned.1767225600(1).mp4").string());
    // Nothing that was there was touched, and every video has its own name.
    EXPECT_EQ(text_of(dir.path() / "clip.burned(500).mp4"), "keep");
    EXPECT_EQ(text_of(dir.path() / "clip.burned.mp4"), "video 0");
    EXPECT_EQ(text_of(dir.path() / "clip.burned.1767225600(1).mp4"), "timed 1");

    // The folder is never created, and the failure comes back as an error value instead of an
    // exception.
    const burn::OutputName missing{dir.path() / "no" / "folder", "clip", "mp4"};
    EXPECT_EQ(
        burn::publish_output(dir.path() / "no" / "folder" / ".x.mp4", missing, 1).error().message,
        "Subtitle burn-in failed: output folder is unavailable");
}

// A legal video name near the file system's limit (82 CJK characters, 246 bytes) is cut at a
// character boundary, so every candidate burned name, and the name it is rendered under, can
// be created.
TEST(PublishOutput, ALongVideoNameIsCutToFitAtACharacterBoundary) {
    TempFolder dir;
    std::string stem;
    for (int i = 0; i < 82; ++i)
        stem += "\xE8\xA9\xA6";  // 試
    // Uncut, 246 bytes plus the 25 of ".burned.4102444800(1).mkv" make 271, past the usual limit
    // of 255 bytes for a name.
    ASSERT_EQ(stem.size(), 246u);
    const std::string video = (dir.path() / (stem + ".mp4")).string();
    const burn::OutputName name = burn::default_output_name(video, BurnInContainer::Mkv, {});
    EXPECT_LT(name.stem.size(), stem.size());
    // Every character of the stem takes three bytes, so a prefix whose length divides by three has
    // split none.
    EXPECT_EQ(name.stem.size() % 3, 0u);
    EXPECT_TRUE(stem.starts_with(name.stem));
    EXPECT_EQ(burn::make_default_output_path(video, BurnInContainer::Mkv, {}),
              (dir.path() / (name.stem + ".burned.mkv")).string());
    for (int n = 1; n <= 999; ++n)
        std::ofstream(dir.path() / fmt::format("{}.burned({}).mkv", name.stem, n));
    // The first pass takes the plain name. With (1) to (999) present, the second gets the time,
    // and the third finds that taken as well and adds (1).
    for (const std::string_view expected :
         {".burned.mkv", ".burned.4102444800.mkv", ".burned.4102444800(1).mkv"}) {
        auto published = burn::publish_output(rendered(name, "v"), name, 4102444800);
        ASSERT_TRUE(published.has_value()) << published.error().message;
        EXPECT_EQ(*published, (dir.path() / (name.stem + std::string(expected))).string());
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
