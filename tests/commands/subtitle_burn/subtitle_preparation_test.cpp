// Subtitle and font preparation over real font copies listed into the process's font cache,
// with TMPDIR pointing at a folder of the test's own so that leftovers can be counted.

#include "commands/subtitle_burn/subtitle_preparation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/subtitle_burn/ass_writer.h"
#include "commands/subtitle_burn/font_cache.h"
#include "commands/subtitle_burn/font_fixtures.h"
#include "support/fake_update_server.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives a set, so comparisons do not depend on the order in which the folder is read. Subfolders
// are named too, but not entered.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// For its life, no regular file may grow: writes fail with EFBIG instead of a signal.
class NoFileGrowth {
  public:
    // The order matters: SIGXFSZ is ignored before the limit drops, because its default action
    // would end the test process at the first write.
    NoFileGrowth() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        // Only the soft limit goes to zero. The hard limit stays as it was, so the destructor can
        // raise the soft one again without special rights.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    // Puts the limit back before the signal handler, so there is no moment with a zero limit and
    // the default action.
    ~NoFileGrowth() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the limit and the handler a second time, perhaps while another guard
    // still counts on them.
    NoFileGrowth(const NoFileGrowth&) = delete;
    NoFileGrowth& operator=(const NoFileGrowth&) = delete;

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// Keeps temporary folders, fonts and subtitles in three separate places, so that a leftover work
// folder in tmp_ cannot be mixed up with a test's own files, and a file put in subs_ is not listed
// as a font.
class SubtitlePreparation : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("TMPDIR", tmp_.path().string());
        // The file name holds a space and a two-byte "ü" on purpose: the copy in the work folder
        // must come out as "DejaVu_Sans__.ttf", one underscore for each of the two characters.
        sans_ = copy_font(kDejaVuDir / "DejaVuSans.ttf", fonts_.path(), "DejaVu Sans \xC3\xBC.ttf");
        copy_font(kDejaVuDir / "DejaVuSerif.ttf", fonts_.path(), "DejaVuSerif.ttf");
        list_fonts_from({fonts_.path()});
        // Written in lower case so that a match has to ignore case, and so that the resolved style
        // shows whether it took over the listed spelling "DejaVu Sans".
        options_.style.font_family = "dejavu sans";
    }
    // The cache belongs to the process and its source names folders that go away with this
    // fixture, so the default sources have to come back after each test.
    void TearDown() override { burn::system_font_cache().reset(burn::default_font_sources()); }

    // Replaces the cache's sources, so the next preparation lists the given folders afresh; a test
    // that adds a font file calls this again to have it seen. The lambda keeps its own copy of the
    // folders because it is used after this function has returned.
    void list_fonts_from(std::vector<fs::path> folders) {
        burn::system_font_cache().reset(
            {[folders] { return folders; }, burn::fontconfig_font_loader()});
    }

    // Writes in binary mode so that byte order marks, CRLF line ends and bytes that are not UTF-8
    // reach the file unchanged.
    fs::path write_subtitle(const std::string& name, const std::string& content) {
        const fs::path path = subs_.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    Result<burn::PreparedSubtitle> prepare(const fs::path& subtitle, bool override_ass = false) {
        return burn::prepare_subtitle_file(subtitle.string(), 640, 360, options_, nullptr,
                                           override_ass);
    }

    // Finds work folders by the prefix of their names in the TMPDIR folder. After a failed
    // preparation the result must be empty.
    std::vector<fs::path> burn_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp_.path())) {
            if (entry.path().filename().string().starts_with(burn::kBurnFolderPrefix))
                found.push_back(entry.path());
        }
        return found;
    }

    TempFolder tmp_;
    TempFolder fonts_;
    TempFolder subs_;
    ScopedEnvironment env_;
    fs::path sans_;
    burn::BurnInOptions options_;
};

// One cue with an italic tag and two text lines, so the conversion has both markup and a line
// break to deal with.
const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,000\n<i>Hi</i>\nthere\n";

TEST_F(SubtitlePreparation, FolderHoldsTheDocumentAndTheFont) {
    options_.style.font_size = 30;
    // The upper-case extension checks that the format is chosen without regard to case.
    const fs::path srt = write_subtitle("clip.SRT", kSrt);
    // Declared outside the block so that the path can still be tested after the prepared object
    // has gone.
    fs::path work;
    {
        auto prepared = prepare(srt);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        work = prepared->work_dir;
        EXPECT_EQ(work.parent_path(), tmp_.path());
        const std::string name = work.filename().string();
        EXPECT_TRUE(name.starts_with("tarnwick-subtitle-burn-")) << name;
        // Six characters follow the prefix, which keeps the names of separate work folders apart.
        EXPECT_EQ(name.size(), std::string("tarnwick-subtitle-burn-").size() + 6);
        EXPECT_EQ(prepared->temp_dir.path(), work);
        EXPECT_EQ(prepared->fonts_dir, work / "fonts");

        EXPECT_EQ(names_in(work), (std::set<std::string>{"subtitle.ass", "fonts"}));
        EXPECT_EQ(names_in(work / "fonts"), (std::set<std::string>{"DejaVu_Sans__.ttf"}));
        EXPECT_EQ(read_file(work / "fonts/DejaVu_Sans__.ttf"), read_file(sans_));

        const burn::BurnInStyle& style = prepared->style;
        EXPECT_EQ(style.font_family, "DejaVu Sans");
        EXPECT_EQ(style.font_id, "system:DejaVuSans:0:" + sans_.string());
        EXPECT_EQ(style.font_path, sans_.string());
        EXPECT_EQ(style.font_index, 0u);
        EXPECT_EQ(style.font_size, 30u);
        // The expected text is built with the writer itself from the resolved style, not from the
        // options. This checks that the preparation passes on the cues, the style and the 640 by
        // 360 size; it does not check the writer's own output.
        EXPECT_EQ(read_file(work / "subtitle.ass"),
                  burn::cues_to_ass_with_resolution(burn::parse_srt_cues(kSrt), style, 640, 360));
    }
    // The work folder goes when the prepared object is destroyed, so a caller has to keep that
    // object for as long as the files are in use.
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(SubtitlePreparation, AssFileAsReadOrRestyled) {
    // A script with a byte order mark, CRLF line ends and no Dialogue line. Without the override
    // it must arrive byte for byte, and having no dialogue is no error, since the text is not
    // taken apart into cues.
    const std::string no_dialogue = "\xEF\xBB\xBF[Script Info]\r\nTitle: kept\r\n\r\n[Events]\r\n";
    const fs::path plain = write_subtitle("plain.ssa", no_dialogue);
    {
        auto prepared = prepare(plain);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        EXPECT_EQ(read_file(prepared->work_dir / "subtitle.ass"), no_dialogue);
        EXPECT_TRUE(fs::is_directory(prepared->work_dir / "fonts"));
    }
    // With the override the same file is read as cues, and finding none is now an error.
    auto empty = prepare(plain, true);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "Subtitle burn-in failed: subtitle file is empty");

    // The restyled document is rebuilt from the cues: style "Own" becomes "Default" and the {\b1}
    // tag is dropped, while the \N line break and the times stay.
    const fs::path styled = write_subtitle(
        "styled.ASS",
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
        "Text\nDialogue: 0,0:00:01.00,0:00:02.00,Own,,0,0,0,,{\\b1}Bold\\Nline\n");
    auto restyled = prepare(styled, true);
    ASSERT_TRUE(restyled.has_value()) << restyled.error().message;
    const std::string doc = read_file(restyled->work_dir / "subtitle.ass");
    EXPECT_TRUE(doc.ends_with("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Bold\\Nline\n"))
        << doc;
    // The test sets no font size, so 52 is the size the preparation gives by itself here.
    EXPECT_NE(doc.find("Style: Default,DejaVu Sans,52,"), std::string::npos);
}

TEST_F(SubtitlePreparation, FailuresGiveTheirTextAndLeaveNoFolder) {
    // Each case is a function because it may have to change the environment, the font list or the
    // options first. All cases share one fixture, so each one undoes its change before it returns,
    // or the cases after it would fail for the wrong reason.
    struct Case {
        std::string name;
        std::function<Result<burn::PreparedSubtitle>()> run;
        std::string expected;
    };
    const fs::path srt = write_subtitle("a.srt", kSrt);
    const fs::path empty_ass = write_subtitle("empty.ass", "");
    const std::vector<Case> cases = {
        {"no temporary folder",
         [&] {
             // TMPDIR names a folder that does not exist, so no work folder can be made inside it.
             env_.set("TMPDIR", (tmp_.path() / "missing").string());
             auto r = prepare(srt);
             env_.set("TMPDIR", tmp_.path().string());
             return r;
         },
         "Failed to prepare subtitle overlay"},
        {"no font list",
         [&] {
             list_fonts_from({fonts_.path() / "none"});
             auto r = prepare(srt);
             list_fonts_from({fonts_.path()});
             return r;
         },
         "Failed to list system fonts"},
        {"no font matches, the subtitle is not read",
         [&] {
             // This subtitle path is wrong twice, with no such file and an unknown extension.
             // Getting the font error shows that the font is resolved before the subtitle is
             // looked at.
             options_.style.font_family = "Nope";
             auto r = prepare(subs_.path() / "missing.txt");
             options_.style.font_family = "dejavu sans";
             return r;
         },
         "SUBTITLE_BURN_FONT_UNAVAILABLE: selected subtitle font is unavailable"},
        {"the style names no font",
         [&] {
             options_.style.font_family = "  ";
             auto r = prepare(srt);
             options_.style.font_family = "dejavu sans";
             return r;
         },
         "SUBTITLE_BURN_FONT_UNAVAILABLE: selected subtitle font is unavailable"},
        {"subtitle missing", [&] { return prepare(subs_.path() / "missing.srt"); },
         "Failed to read subtitle file"},
        {"subtitle not UTF-8",
         [&] { return prepare(write_subtitle("latin1.srt", "00:01 --> 00:02\ncaf\xE9\n")); },
         "Failed to read subtitle file: the file is not UTF-8 text; save it as UTF-8"},
        {"a font family libass cannot be given by name",
         [&] {
             // The renamed font is listed as family "Tar{n} Sans", so it resolves normally and is
             // refused only because of the braces. The file stays in the folder for the later
             // cases, which ask for DejaVu Sans again and are not affected.
             write_renamed_font(fonts_.path() / "braced.ttf", "Tar{n}");
             list_fonts_from({fonts_.path()});
             options_.style.font_family = "Tar{n} Sans";
             auto r = prepare(srt);
             options_.style.font_family = "dejavu sans";
             return r;
         },
         "Subtitle burn-in failed: the font family \"Tar{n} Sans\" cannot be named in a "
         "subtitle script (it holds \"{\", \"}\" or \"\\\"); choose another font"},
        {"other extension", [&] { return prepare(write_subtitle("a.txt", kSrt)); },
         "Subtitle burn-in failed: unsupported subtitle format"},
        {"no extension", [&] { return prepare(write_subtitle("srt", kSrt)); },
         "Subtitle burn-in failed: unsupported subtitle format"},
        {"no cues", [&] { return prepare(write_subtitle("b.vtt", "WEBVTT\n\nnothing\n")); },
         "Subtitle burn-in failed: subtitle file is empty"},
        {"subtitle.ass cannot be written",
         [&] {
             // The guard lives until the result has been returned, so it covers the whole
             // preparation and is gone before the checks run. The converted SRT is not empty, so
             // writing subtitle.ass is the first write to fail.
             NoFileGrowth limit;
             return prepare(srt);
         },
         "Failed to prepare subtitle overlay"},
        {"the font file cannot be copied",
         [&] {
             // An empty script needs no bytes written, so subtitle.ass succeeds even under a limit
             // of zero and the font copy becomes the first write to fail. That is why the message
             // differs from the case before.
             NoFileGrowth limit;
             return prepare(empty_ass);
         },
         "SUBTITLE_BURN_FONT_UNAVAILABLE: selected subtitle font is unavailable"},
        {"the listed font file went away",
         [&] {
             // Fills the cache while the font is still in place, so that the list goes on naming a
             // path that the rename then takes away. Without this call a fresh listing could
             // simply leave the font out, and the copy step would not be reached.
             EXPECT_TRUE(burn::cached_system_fonts().has_value());
             const fs::path moved = subs_.path() / "moved.ttf";
             fs::rename(sans_, moved);
             auto r = prepare(srt);
             fs::rename(moved, sans_);
             return r;
         },
         "SUBTITLE_BURN_FONT_UNAVAILABLE: selected subtitle font is unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.expected);
        // Checked after each case, so a folder left behind is reported under the case that made
        // it.
        EXPECT_TRUE(burn_folders().empty());
    }
}

TEST_F(SubtitlePreparation, FontStep) {
    TempFolder work;
    burn::BurnInStyle style;
    const std::string unavailable = burn::font_unavailable_error();
    // In turn: no path, a blank path, a file that does not exist, a folder, and a real font with a
    // space before its path. The last one fails because the path is used as given and not trimmed.
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional<std::string>(" \t"),
          std::optional<std::string>((fonts_.path() / "gone.ttf").string()),
          std::optional<std::string>(fonts_.path().string() + "/"),
          std::optional<std::string>(" " + sans_.string())}) {
        style.font_path = path;
        const auto r = burn::prepare_font_dir(work.path(), style);
        ASSERT_FALSE(r.has_value()) << path.value_or("(none)");
        EXPECT_EQ(r.error().message, unavailable);
    }
    // The bytes are those of a good font, so only the extension can be the reason for refusing it.
    const fs::path woff = copy_font(sans_, fonts_.path(), "font.woff");
    style.font_path = woff.string();
    EXPECT_EQ(burn::prepare_font_dir(work.path(), style).error().message, unavailable);

    // A work folder that cannot hold "fonts".
    style.font_path = sans_.string();
    // A regular file stands where the work folder should be, so "fonts" cannot be created below
    // it. This has its own message, apart from the one for an unusable font.
    const fs::path file = work.path() / "file";
    std::ofstream(file) << "x";
    EXPECT_EQ(burn::prepare_font_dir(file, style).error().message,
              "Failed to prepare subtitle font");

    // The same work folder has been through the failed calls above, so this also shows that they
    // left no stray font file in the way.
    const auto made = burn::prepare_font_dir(work.path(), style);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(names_in(*made), (std::set<std::string>{"DejaVu_Sans__.ttf"}));
}

// Builds a list entry by hand, with no font file behind it. An empty PostScript name leaves the
// field unset instead of storing an empty string.
burn::SubtitleBurnFont listed(std::string id, std::string family, std::string path,
                              std::uint32_t index, std::string postscript = {},
                              std::vector<std::string> search = {}) {
    burn::SubtitleBurnFont f;
    f.id = std::move(id);
    f.family = f.display_name = std::move(family);
    f.path = std::move(path);
    f.font_index = index;
    if (!postscript.empty())
        f.postscript_name = std::move(postscript);
    f.search_names = std::move(search);
    return f;
}

TEST(BurnFontResolution, RulesInOrder) {
    // The list is arranged for the cases below: two faces share /f/b.ttc and differ by index, and
    // Xeno carries "PINGFANG SC" as a search name and stands before the font whose family that is.
    const std::vector<burn::SubtitleBurnFont> fonts = {
        listed("system:Alpha-PS:0:/f/a.ttf", "Alpha", "/f/a.ttf", 0, "Alpha-PS"),
        listed("system:B:0:/f/b.ttc", "Bravo", "/f/b.ttc", 0),
        listed("system:BM:1:/f/b.ttc", "Bravo Mono", "/f/b.ttc", 1),
        listed("system:X:0:/f/x.ttf", "Xeno", "/f/x.ttf", 0, "", {"PINGFANG SC", "Xeno"}),
        listed("system:P:0:/f/p.ttf", "PingFang SC", "/f/p.ttf", 0),
    };
    struct Case {
        std::string name;
        std::optional<std::string> id;
        std::optional<std::string> path;
        std::optional<std::uint32_t> index;
        std::string family;
        std::string expected;  // family, or empty for none
    };
    // The id is tried first and must match exactly, then the path, then the names. A path with
    // index 5 finds no such face and falls back to the first entry with that path, Bravo, while
    // index 1 gives Bravo Mono. Blank ids and paths count as absent. Names are trimmed and
    // compared without case, and the first entry with any matching name wins, so "pingfang sc"
    // gives Xeno before PingFang SC.
    const std::vector<Case> cases = {
        {"by id", "system:BM:1:/f/b.ttc", "/f/a.ttf", 0, "Alpha", "Bravo Mono"},
        {"an id in another case falls through to the path", "SYSTEM:BM:1:/f/b.ttc", "/f/b.ttc", 1,
         "", "Bravo Mono"},
        {"unknown id, path with an index not listed", "nope", "/f/b.ttc", 5, "", "Bravo"},
        {"path without index", std::nullopt, "/f/b.ttc", std::nullopt, "", "Bravo"},
        {"path compared exactly", std::nullopt, "/F/b.ttc", std::nullopt, "", ""},
        {"blank id and path, PostScript name", "  ", " ", std::nullopt, " alpha-ps ", "Alpha"},
        {"family in lower case takes the first name match", std::nullopt, std::nullopt,
         std::nullopt, "pingfang sc", "Xeno"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        burn::BurnInStyle style;
        style.font_id = c.id;
        style.font_path = c.path;
        style.font_index = c.index;
        style.font_family = c.family;
        // The size has no part in choosing a font; it is set to see that resolving leaves the rest
        // of the style alone.
        style.font_size = 33;
        const auto resolved = burn::resolve_burn_in_style_from_fonts(style, fonts);
        if (c.expected.empty()) {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_EQ(resolved.error().message, burn::font_unavailable_error());
            continue;
        }
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->font_family, c.expected);
        // Looks up the expected entry by family. The result is used without a check for the end,
        // so an expected name in the table has to be one of the families in the list.
        const auto& font = *std::find_if(fonts.begin(), fonts.end(),
                                         [&](const auto& f) { return f.family == c.expected; });
        EXPECT_EQ(resolved->font_id, font.id);
        EXPECT_EQ(resolved->font_path, font.path);
        EXPECT_EQ(resolved->font_index, font.font_index);
        EXPECT_EQ(resolved->font_size, 33u);
    }
}

TEST(BurnFontResolution, LogLines) {
    const std::vector<burn::SubtitleBurnFont> fonts = {
        listed("system:Alpha-PS:0:/f/a.ttf", "Alpha", "/secret/a.ttf", 2, "Alpha-PS")};
    LogCapture logs;
    burn::BurnInStyle style;
    style.font_family = "alpha";
    // The style asks for a user font, yet the match comes from the system list, so the resolved
    // style and its log line must both say System.
    style.font_source = burn::BurnInFontSource::User;
    const auto resolved = burn::resolve_burn_in_style_from_fonts(style, fonts);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->font_source, burn::BurnInFontSource::System);
    EXPECT_TRUE(logs.has_message(
        "[Sub:Burn] Resolved subtitle font: reason=selected, family=Alpha, source=System, "
        "postscript=Alpha-PS, font_index=2, path=[PATH]"));
    // The path is logged only as a placeholder, so no part of the real folder may show up in any
    // captured line.
    EXPECT_FALSE(logs.any_line_contains("/secret"));

    // The failure line prints the family untrimmed, which explains the spaces around "Nope" in the
    // expected text. The id "x" matches nothing but still counts as given, while a path of two
    // spaces counts as not given.
    style.font_family = " Nope ";
    style.font_id = "x";
    style.font_path = "  ";
    EXPECT_FALSE(burn::resolve_burn_in_style_from_fonts(style, fonts).has_value());
    EXPECT_TRUE(logs.has_message(
        "[Sub:Burn] Selected subtitle font is unavailable: source=User, family= Nope , "
        "has_font_id=true, has_font_path=false"));
}

TEST(BurnFontResolution, SanitizedFileNames) {
    // Letters and digits of ASCII, dots, hyphens and underscores stay; any other character in
    // these names becomes one underscore, however many bytes it takes. So "café 😀.otf" turns into
    // "caf___.otf": one for the é, one for the space and one for the emoji. Slashes are replaced
    // too, so the result stays a single file name.
    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {"Noto Sans CJK.ttc", "Noto_Sans_CJK.ttc"},
             {"a-b_c.D9.otf", "a-b_c.D9.otf"},
             {"\xE5\xAD\x97\xE4\xBD\x93.ttf", "__.ttf"},
             {"caf\xC3\xA9 \xF0\x9F\x98\x80.otf", "caf___.otf"},
             {"a/b\\c:d", "a_b_c_d"}}) {
        EXPECT_EQ(burn::sanitize_font_file_name(name), expected) << name;
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
