// System font discovery: real font files copied into folders made here, a table-driven
// loader for the rules (hidden families, scores, ties, ranks), link loops, and the cache.

#include "commands/subtitle_burn/system_fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "commands/subtitle_burn/font_cache.h"
#include "commands/subtitle_burn/font_fixtures.h"
#include "support/fake_update_server.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace fs = std::filesystem;
using burn::FontSlant;
using burn::SubtitleBurnFont;

// Follows system fonts from folder names to the finished list: folders are searched for font
// files, a loader gives one handle per face, handles are reduced to one font per family, and the
// fonts are sorted by preference and name. Most steps are called directly with handles made by the
// test, so that a table-driven loader can supply faces with any names and weights. The cache tests
// then run the whole chain through the sources and count how often the loader is asked. There the
// loader is shared between the test and the cache, which lets a test change its behaviour between
// calls.
std::vector<std::string> families(const std::vector<SubtitleBurnFont>& fonts) {
    std::vector<std::string> out;
    for (const auto& f : fonts)
        out.push_back(f.family);
    return out;
}

TEST(SystemFonts, FoldersIncludeTheUsersDataHome) {
    using V = std::vector<fs::path>;
    ScopedEnvironment env;
    env.set("HOME", "/home/ann");
    env.set("XDG_DATA_HOME", "/data/ann");
    // The order is part of the result, because an earlier folder wins when two faces of a family
    // score the same.
    EXPECT_EQ(burn::system_font_folders(),
              (V{"/usr/share/fonts", "/usr/local/share/fonts", "/data/ann/fonts",
                 "/home/ann/.local/share/fonts", "/home/ann/.fonts"}));
    // Here the data home is the same folder as the default below HOME, so it must be listed once
    // and not twice.
    env.set("XDG_DATA_HOME", "/home/ann/.local/share");
    EXPECT_EQ(burn::system_font_folders(), (V{"/usr/share/fonts", "/usr/local/share/fonts",
                                              "/home/ann/.local/share/fonts", "/home/ann/.fonts"}));
    // A relative data home is ignored, which leaves the two shared folders and the two below HOME.
    env.set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(burn::system_font_folders().size(), 4u);
}

TEST(SystemFonts, SupportedPaths) {
    // Only ttf, otf and ttc count, in any case. "/f/.ttf" is refused because a name that starts
    // with its only dot has no extension, and a byte that is not UTF-8 in the extension makes it
    // match none of the three.
    for (const auto& [path, supported] :
         std::vector<std::pair<std::string, bool>>{{"/f/a.ttf", true},
                                                   {"/f/a.OTF", true},
                                                   {"/f/a.TtC", true},
                                                   {"a.TTF", true},
                                                   {"/f/a.dfont", false},
                                                   {"/f/a.otc", false},
                                                   {"/f/a", false},
                                                   {"/f/.ttf", false},
                                                   {"/f/a.ttf.bak", false},
                                                   {"/f/a.tt\xFF", false}}) {
        EXPECT_EQ(burn::is_supported_font_path(path), supported) << path;
    }
    // Two paths that differ only in case are two different files here.
    EXPECT_TRUE(burn::font_paths_equal("/a/B.ttf", "/a/B.ttf"));
    EXPECT_FALSE(burn::font_paths_equal("/a/B.ttf", "/a/b.ttf"));
}

// The real loader over copies of Debian's files: one handle per face, a collection's faces
// each with its own id, the regular face of a family kept.
TEST(SystemFonts, RealFilesOneHandlePerFace) {
    TempFolder root;
    const fs::path sans =
        copy_font(kDejaVuDir / "DejaVuSans.ttf", root.path() / "d", "DejaVuSans.ttf");
    copy_font(kDejaVuDir / "DejaVuSans-Bold.ttf", root.path() / "d", "DejaVuSans-Bold.ttf");
    const fs::path serif =
        copy_font(kDejaVuDir / "DejaVuSerif.ttf", root.path() / "d/deeper", "DejaVuSerif.TTF");
    const fs::path wqy = copy_font(kWqyCollection, root.path() / "w", "wqy-microhei.ttc");
    // A good font under an extension that is not supported, and below it a supported extension
    // over bytes that are no font. Neither may add a handle.
    copy_font(kDejaVuDir / "DejaVuSans.ttf", root.path() / "d", "skipped.woff");
    std::ofstream(root.path() / "d/broken.ttf") << "not a font";

    const auto loader = burn::fontconfig_font_loader();
    std::vector<burn::FontHandle> handles;
    burn::collect_font_handles_from_dir(root.path(), handles, *loader);
    std::vector<burn::FontHandle> wqy_handles;
    for (const auto& h : handles) {
        if (h.path == wqy)
            wqy_handles.push_back(h);
    }
    // Five handles: DejaVu Sans, its bold face, DejaVu Serif and the two faces of the collection.
    EXPECT_EQ(handles.size(), 5u);
    EXPECT_EQ(wqy_handles, (std::vector<burn::FontHandle>{{wqy, 0}, {wqy, 1}}));

    burn::FontListingCounts counts;
    const auto fonts = burn::fonts_from_handles(handles, *loader, counts);
    // Four families come from five handles, because the bold face shares its family with DejaVu
    // Sans and loses to the regular one.
    ASSERT_EQ(families(fonts),
              (std::vector<std::string>{"DejaVu Sans", "DejaVu Serif", "WenQuanYi Micro Hei",
                                        "WenQuanYi Micro Hei Mono"}));
    EXPECT_EQ(counts.handles, 5u);
    EXPECT_EQ(counts.usable_families, 4u);

    const SubtitleBurnFont& regular = fonts[0];
    EXPECT_EQ(regular.id, "system:DejaVuSans:0:" + sans.string());
    EXPECT_EQ(regular.path, sans.string());
    EXPECT_EQ(regular.display_name, "DejaVu Sans");
    EXPECT_EQ(regular.postscript_name, "DejaVuSans");
    EXPECT_EQ(regular.style_name, "Regular");
    // The full name comes first and the family after it. For this font they are the same text, and
    // the repeat is kept.
    EXPECT_EQ(regular.search_names, (std::vector<std::string>{"DejaVu Sans", "DejaVu Sans"}));
    EXPECT_EQ(regular.font_index, 0u);
    EXPECT_EQ(fonts[1].path, serif.string());

    EXPECT_EQ(fonts[2].id, "system:WenQuanYiMicroHei:0:" + wqy.string());
    EXPECT_EQ(fonts[3].id, "system:WenQuanYiMicroHeiMono:1:" + wqy.string());
    EXPECT_EQ(fonts[3].font_index, 1u);
    EXPECT_EQ(fonts[3].search_names.back(), "WenQuanYi Micro Hei Mono");

    // Compares the whole text, so the order of the keys is fixed as well as their values. The
    // paths go into the expected text unescaped, which holds as long as the temporary folder's
    // name needs no JSON escaping.
    EXPECT_EQ(regular.to_json().dump(),
              R"({"id":"system:DejaVuSans:0:)" + sans.string() +
                  R"(","family":"DejaVu Sans","display_name":"DejaVu Sans","source":"system",)"
                  R"("path":")" +
                  sans.string() +
                  R"(","font_index":0,"postscript_name":"DejaVuSans","style_name":"Regular",)"
                  R"("search_names":["DejaVu Sans","DejaVu Sans"]})");
}

// PostScript and style names that are not set leave their keys out, while the index and the empty
// list of search names are still written.
TEST(SystemFonts, JsonLeavesOutAbsentNames) {
    SubtitleBurnFont font;
    font.id = "i";
    font.family = font.display_name = "F";
    font.path = "/p";
    EXPECT_EQ(font.to_json().dump(),
              R"({"id":"i","family":"F","display_name":"F","source":"system","path":"/p",)"
              R"("font_index":0,"search_names":[]})");
}

TEST(SystemFonts, SkipsAndCounts) {
    TempFolder root;
    FakeFontLoader loader;
    const fs::path d = root.path();
    // Each of the four faces is hidden for one reason: a family that starts with a dot, a
    // PostScript name that starts with a dot, "pua" inside the family, and "pua" in mixed case
    // inside the PostScript name.
    loader.add(d / "hidden.ttf", {face(".Hidden", "Ok", "Hidden"), face("Ok", ".Dot", "Ok"),
                                  face("My pua font", "Ok2", "x"), face("Ok3", "XpUaY", "x")});
    loader.add(d / "empty.ttf", {face(" \t", "Empty", "Empty")});
    // The loader has an entry for this file but no face to give, which counts as a failed load and
    // not as a missing file.
    loader.add(d / "failing.ttf", {std::nullopt});
    loader.add(d / "blank_ps.ttf", {face(" Blank PS ", "  ", "Blank PS Full")});
    // This file really exists, so that it is skipped for its extension and not for being absent.
    std::ofstream(d / "font.woff") << "x";

    // A handle without a path counts as a memory font. The file gone.ttf was not made, and
    // together with font.woff it gives the two under missing or unsupported.
    const std::vector<burn::FontHandle> handles = {
        {d / "hidden.ttf", 0}, {d / "hidden.ttf", 1},  {d / "hidden.ttf", 2}, {d / "hidden.ttf", 3},
        {d / "empty.ttf", 0},  {d / "failing.ttf", 0}, {std::nullopt, 0},     {d / "gone.ttf", 0},
        {d / "font.woff", 0},  {d / "blank_ps.ttf", 0}};
    burn::FontListingCounts counts;
    const auto fonts = burn::fonts_from_handles(handles, loader, counts);
    // Each handle ends in exactly one of the other counts: 1 usable, 1 in memory, 2 missing or
    // unsupported, 1 failed, 1 with a blank family and 4 hidden add up to 10.
    EXPECT_EQ(counts, (burn::FontListingCounts{.handles = 10,
                                               .usable_families = 1,
                                               .skipped_memory = 1,
                                               .skipped_missing_or_unsupported = 2,
                                               .load_failed = 1,
                                               .empty_family = 1,
                                               .hidden_family = 4}));
    ASSERT_EQ(fonts.size(), 1u);
    // A blank PostScript name gives the trimmed family as the face name; the name itself
    // is kept as the loader gave it.
    EXPECT_EQ(fonts[0].id, "system:Blank PS:0:" + (d / "blank_ps.ttf").string());
    EXPECT_EQ(fonts[0].family, "Blank PS");
    EXPECT_EQ(fonts[0].postscript_name, "  ");
    EXPECT_EQ(fonts[0].search_names, (std::vector<std::string>{"Blank PS Full", "Blank PS"}));
}

TEST(SystemFonts, LowestScoreOfAFamilyWins) {
    struct Case {
        std::string name;
        std::vector<std::optional<burn::LoadedFontFace>> faces;
        std::string winner;  // PostScript name
    };
    // A face scores its weight's distance from 400, less 50 for "regular" or "normal" in its full
    // name, plus 1000 when oblique. So S Medium at 500 scores 100 and S Regular at 540 scores 140
    // - 50 = 90 and wins. Likewise 460 gives 60 against 105 - 50 = 55 for S NORMAL. The oblique
    // face has 1000 against 500 for weight 900. Weights 300 and 500 are both 100 away, so the
    // first one stays, although "S" and "s" are spelled differently.
    const std::vector<Case> cases = {
        {"regular over bold and italic",
         {face("S", "Bold", "S Bold", 700), face("S", "Italic", "S Italic", 400, FontSlant::Italic),
          face("S", "Plain", "S", 400)},
         "Plain"},
        {"a regular name takes 50 off",
         {face("S", "Medium", "S Medium", 500), face("S", "Reg", "S Regular", 540)},
         "Reg"},
        {"so does a normal one",
         {face("S", "Med", "S Medium", 460), face("S", "Nor", "S NORMAL", 505)},
         "Nor"},
        {"oblique costs 1000",
         {face("S", "Obl", "S", 400, FontSlant::Oblique), face("S", "Black", "S", 900)},
         "Black"},
        {"equal scores keep the first",
         {face("S", "First", "S", 300), face("s", "Second", "s", 500)},
         "First"},
        {"NaN weight counts as distance 0",
         {face("S", "Bold", "S", 700),
          face("S", "Nan", "S", std::numeric_limits<double>::quiet_NaN())},
         "Nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        FakeFontLoader loader;
        loader.add(root.path() / "f.ttc", c.faces);
        std::vector<burn::FontHandle> handles;
        // The handles follow the order of the table, which is what decides the winner when two
        // scores are equal.
        for (std::uint32_t i = 0; i < c.faces.size(); ++i)
            handles.push_back({root.path() / "f.ttc", i});
        burn::FontListingCounts counts;
        const auto fonts = burn::fonts_from_handles(handles, loader, counts);
        ASSERT_EQ(fonts.size(), 1u);
        EXPECT_EQ(fonts[0].postscript_name, c.winner);
    }
}

TEST(SystemFonts, TieAcrossFoldersKeepsTheFirstFolder) {
    TempFolder a;
    TempFolder b;
    auto loader = std::make_shared<FakeFontLoader>();
    // Folder b is given to the loader first but named second in the sources, so TieA can win only
    // through the order of the folders. "Tie" and "TIE" are one family, and so two handles give
    // one usable family in the log line.
    loader->add(b.path() / "tie.ttf", {face("Tie", "TieB", "Tie")});
    loader->add(a.path() / "tie.ttf", {face("TIE", "TieA", "Tie")});
    const burn::FontSources sources{[&] {
                                        return std::vector<fs::path>{a.path(), b.path()};
                                    },
                                    loader};
    LogCapture logs;
    const auto fonts = burn::list_system_fonts(sources);
    ASSERT_TRUE(fonts.has_value());
    ASSERT_EQ(fonts->size(), 1u);
    EXPECT_EQ((*fonts)[0].postscript_name, "TieA");
    EXPECT_TRUE(logs.has_message(
        "[Sub:Burn] Listed system fonts: handles=2, usable_families=1, skipped_memory=0, "
        "skipped_missing_or_unsupported=0, load_failed=0, empty_family=0, hidden_family=0"));
}

// Makes a font with only the fields that ranking looks at; an empty PostScript name is left unset.
SubtitleBurnFont named(std::string family, std::string postscript = {},
                       std::vector<std::string> search = {}) {
    SubtitleBurnFont font;
    font.family = font.display_name = std::move(family);
    if (!postscript.empty())
        font.postscript_name = std::move(postscript);
    font.search_names = std::move(search);
    return font;
}

TEST(SystemFonts, PreferredRank) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // A lower rank is preferred, and the largest size_t means no rank at all. The family, the
    // PostScript name and the search names can each give one, without regard to case. Longer names
    // rank with the preferred name they begin with, so "Hiragino Sans GB" shares 7 with "Hiragino
    // Sans". "Helvetica Neue" still gets its own 11 and not the 12 of "Helvetica", while "Heiti"
    // alone is too short to match anything.
    const std::vector<std::pair<SubtitleBurnFont, std::size_t>> cases = {
        {named("PingFang SC"), 0},
        {named("pingfang sc"), 0},
        {named("Foo", "", {"PingFang TC Medium"}), 2},
        {named("Foo", "HelveticaNeue-Bold"), 11},
        {named("Hiragino Sans GB"), 7},
        {named("Hiragino Sans"), 7},
        {named("Hiragino Kaku Gothic ProN W3"), 10},
        {named("Helvetica Neue"), 11},
        {named("Helvetica"), 12},
        {named("Geeza Pro Bold"), 6},
        {named("Heiti"), kNone},
        {named("DejaVu Sans"), kNone},
    };
    for (const auto& [font, rank] : cases)
        EXPECT_EQ(burn::default_font_rank(font), rank) << font.family;
}

TEST(SystemFonts, SortedByRankThenLowerCaseName) {
    TempFolder root;
    FakeFontLoader loader;
    std::vector<burn::FontHandle> handles;
    // The accented name is split into two literals because a hex escape takes in all the hex
    // digits after it, and the "c" of "cran" would become part of it.
    for (const char* family :
         {"zeta", "Helvetica",
          "\xC3\x89"
          "cran",
          "Hiragino Sans GB", "Alpha", "Helvetica Neue", "Hiragino Sans", "eagle"}) {
        const fs::path file = root.path() / (std::string(family) + ".ttf");
        loader.add(file, {face(family, "", family)});
        handles.push_back({file, 0});
    }
    burn::FontListingCounts counts;
    // The ranked fonts lead: both Hiragino names share rank 7 and fall back to name order, then
    // come 11 and 12. The others follow by lower-case name, so "Alpha" and "eagle" stand before
    // "zeta" whatever their capitals. The accented name is last because its first byte is above
    // all of ASCII.
    EXPECT_EQ(families(burn::fonts_from_handles(handles, loader, counts)),
              (std::vector<std::string>{"Hiragino Sans", "Hiragino Sans GB", "Helvetica Neue",
                                        "Helvetica", "Alpha", "eagle", "zeta",
                                        "\xC3\x89"
                                        "cran"}));
}

TEST(SystemFonts, LinkLoopsEnd) {
    TempFolder root;
    FakeFontLoader loader;
    loader.add(root.path() / "a/f.ttf", {face("F", "F", "F")});
    // One link leads from the subfolder back to the root, one from the subfolder to itself, and
    // one to nothing. The search has to end and give the single file once, under its direct path
    // and not under a path through a link.
    fs::create_directory_symlink(root.path(), root.path() / "a/up");
    fs::create_directory_symlink(root.path() / "a", root.path() / "a/self");
    fs::create_directory_symlink(root.path() / "missing", root.path() / "dangling");
    std::vector<burn::FontHandle> handles;
    burn::collect_font_handles_from_dir(root.path(), handles, loader);
    EXPECT_EQ(handles, (std::vector<burn::FontHandle>{{root.path() / "a/f.ttf", 0}}));

    // A folder that cannot be read gives nothing, quietly.
    handles.clear();
    // Two roots that cannot be searched: one that does not exist and one that is a file.
    burn::collect_font_handles_from_dir(root.path() / "missing", handles, loader);
    burn::collect_font_handles_from_dir(root.path() / "a/f.ttf", handles, loader);
    EXPECT_TRUE(handles.empty());
}

TEST(SystemFontCache, ListsOnceThenHits) {
    TempFolder root;
    auto loader = std::make_shared<FakeFontLoader>();
    loader->add(root.path() / "f.ttf", {face("F", "F", "F")});
    burn::SystemFontCache cache({[&] { return std::vector<fs::path>{root.path()}; }, loader});
    // Captures at debug level because the cache hit line, the last one expected here, is logged at
    // that level.
    LogCapture logs("debug");
    const auto first = cache.get();
    const auto second = cache.get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // The answer to the second call must come from memory, so the loader was asked about the one
    // file just once.
    EXPECT_EQ(loader->count_calls, 1);
    std::vector<std::string> messages;
    // Keeps only the lines with the feature's prefix, so the exact comparison below is not upset
    // by lines from elsewhere.
    for (const auto& r : logs.records()) {
        if (r.message.starts_with("[Sub:Burn]"))
            messages.push_back(r.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "[Sub:Burn] System font cache miss; listing system fonts",
                            "[Sub:Burn] Listed system fonts: handles=1, usable_families=1, "
                            "skipped_memory=0, skipped_missing_or_unsupported=0, load_failed=0, "
                            "empty_family=0, hidden_family=0",
                            "[Sub:Burn] System font cache populated: usable_families=1",
                            "[Sub:Burn] System font cache hit: usable_families=1"}));
    EXPECT_EQ(logs.records().back().level, logger::Level::Debug);
}

TEST(SystemFontCache, FailuresAreNotCached) {
    TempFolder root;
    auto loader = std::make_shared<FakeFontLoader>();
    // Neither folder exists, and with nothing to search the listing fails instead of giving an
    // empty list.
    std::vector<fs::path> folders = {root.path() / "none", root.path() / "neither"};
    burn::SystemFontCache cache({[&] { return folders; }, loader});
    LogCapture logs;
    for (int i = 0; i < 2; ++i) {
        const auto listed = cache.get();
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().message, "Failed to list system fonts");
    }
    std::size_t misses = 0;
    for (const auto& r : logs.records())
        misses += r.message == "[Sub:Burn] System font cache miss; listing system fonts";
    // One miss for each call: had the failure been stored, the second call would not have logged
    // another.
    EXPECT_EQ(misses, 2u);

    // A loader that throws fails the call and leaves the cache open for the next one.
    loader->add(root.path() / "none/f.ttf", {face("F", "F", "F")});
    loader->throw_on_load = true;
    // The exception must come back as an error result and not leave the call.
    EXPECT_FALSE(cache.get().has_value());
    loader->throw_on_load = false;
    const auto listed = cache.get();
    // The second folder still does not exist, so this also shows that one readable folder is
    // enough for a listing to succeed.
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(families(*listed), (std::vector<std::string>{"F"}));
}

TEST(SystemFontCache, TwoFirstCallersListOnce) {
    TempFolder root;
    auto loader = std::make_shared<FakeFontLoader>();
    loader->add(root.path() / "f.ttf", {face("F", "F", "F")});
    // Holds up the first caller inside the listing, so that the other one arrives while it is
    // still running. Without the delay the first could finish early and the second would log a
    // plain hit.
    loader->count_delay = std::chrono::milliseconds(200);
    burn::SystemFontCache cache({[&] { return std::vector<fs::path>{root.path()}; }, loader});
    LogCapture logs("debug");
    // Lets both threads go at the same moment, once each has started.
    std::barrier start(2);
    // Both slots exist before the threads start, so each thread writes only to its own element and
    // the vector is not resized under them.
    std::vector<Result<std::vector<SubtitleBurnFont>>> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop variable moves on while the thread runs;
        // the rest is shared by reference and outlives the joins.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = cache.get();
        });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(*results[0], *results[1]);
    EXPECT_EQ(loader->count_calls, 1);
    // The second caller must have waited for the first one's list and taken it from the cache,
    // which has a log line of its own.
    EXPECT_TRUE(logs.has_message("[Sub:Burn] System font cache hit after wait: usable_families=1"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
