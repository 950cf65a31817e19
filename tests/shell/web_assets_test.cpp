/*
 * Tests helpers behind the shell's web page with plain calls and no window: the content policy
 * text, lookup in the embedded asset table, MIME types and byte ranges, saved window geometry and
 * lists of dropped files. The tests share no state, and only the window one uses the disk, in a
 * temporary folder of its own.
 */
#include <gtest/gtest.h>

#include "shell/asset_protocol.h"
#include "shell/content_policy.h"
#include "shell/drag_drop.h"
#include "shell/embedded_assets.h"
#include "shell/window_state.h"
#include "support/temp_data_dir.h"

#include <fstream>

namespace tarnwick::shell {
namespace TARNWICK_UNITY_ID {

TEST(ContentPolicyTest, ProductionPolicyNamesThisShellsSchemesAndTheUpdateOrigin) {
    const auto policy = production_policy("https://updates.tarnwick.invalid");
    // The whole text is compared, so any added, dropped or reordered directive has to be changed
    // here too.
    EXPECT_EQ(policy,
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: asset: http: https:; "
              "font-src 'self' data: asset:; connect-src 'self' https://updates.tarnwick.invalid; "
              "media-src 'self' data: blob: asset: http: https:; object-src 'none'; "
              "base-uri 'self'; form-action 'self'; frame-ancestors 'none';");
    // A base address with a path still yields just the origin.
    EXPECT_NE(production_policy("http://127.0.0.4:9000/base/")
                  .find("connect-src 'self' http://127.0.0.4:9000;"),
              std::string::npos);
    // The media server's exact origin joins media-src only.
    const auto with_media =
        production_policy("https://updates.tarnwick.invalid", "http://127.0.0.1:4321/t0k3n/");
    // Only the origin is taken over; the path /t0k3n/ is dropped.
    EXPECT_NE(with_media.find("media-src 'self' data: blob: asset: http://127.0.0.1:4321 http: "
                              "https:;"),
              std::string::npos)
        << with_media;
    // First and last occurrence are the same, so the address stands in no other directive.
    EXPECT_EQ(with_media.find("127.0.0.1"), with_media.rfind("127.0.0.1")) << with_media;
    // Equal positions mean the hashes went to the end of script-src and nothing before it moved.
    // The policy does contain script-src, so a failed search cannot match by accident.
    EXPECT_EQ(policy_with_script_hashes(policy, {"'sha256-AA=='", "'sha256-BB=='"})
                  .find("script-src 'self' 'wasm-unsafe-eval' 'sha256-AA==' 'sha256-BB==';"),
              policy.find("script-src"));
}

TEST(EmbeddedAssetsTest, LookupFallsBackToTheEntryPage) {
    static const std::uint8_t bytes[] = {0};
    const EmbeddedAsset assets[] = {
        {"/index.html", bytes, 1, 1},
        {"/assets/app.js", bytes, 1, 1},
        {"/docs.html", bytes, 1, 1},
        {"/guide/index.html", bytes, 1, 1},
    };
    EmbeddedAssets table{assets, {}, {}};
    struct Case {
        const char* request;
        const char* found;
    };
    // "/docs" finds the .html file of that name, "/guide" the index page in that folder. A path
    // that matches nothing gets the entry page, and a missing leading '/' is made up for.
    const Case cases[] = {{"", "/index.html"},
                          {"/", "/index.html"},
                          {"/index.html", "/index.html"},
                          {"/assets/app.js", "/assets/app.js"},
                          {"/docs", "/docs.html"},
                          {"/guide", "/guide/index.html"},
                          {"/guide/", "/guide/index.html"},
                          {"/missing/route", "/index.html"},
                          {"assets/app.js", "/assets/app.js"}};
    for (const auto& c : cases) {
        const auto* a = find_embedded_asset(table, c.request);
        ASSERT_NE(a, nullptr) << c.request;
        EXPECT_EQ(a->path, c.found) << c.request;
    }
    EmbeddedAssets empty{};
    // Without an entry page there is nothing to fall back to, so callers must expect null.
    EXPECT_EQ(find_embedded_asset(empty, "/"), nullptr);
}

TEST(AssetProtocolTest, MimeTypesByExtension) {
    EXPECT_EQ(mime_type_for("/a/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type_for("x.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type_for("m.wasm"), "application/wasm");
    EXPECT_EQ(mime_type_for("/usr/share/fonts/a.TTF"), "font/ttf");
    EXPECT_EQ(mime_type_for("v.mkv"), "video/x-matroska");
    // The dot belongs to a folder name, so the file has no extension and gets the generic type.
    EXPECT_EQ(mime_type_for("/dir.with.dot/noext"), "application/octet-stream");
}

TEST(AssetProtocolTest, RangesForSeeking) {
    using R = std::variant<std::monostate, ByteRange, Unsatisfiable>;
    // std::get throws if the result is of another kind, so a wrong kind fails the test.
    auto range = [](const R& r) { return std::get<ByteRange>(r); };
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_range_header(std::nullopt, 10)));
    EXPECT_EQ(range(parse_range_header("bytes=0-", 1000)).last, 999u);
    // `last` is inclusive: 199 - 100 + 1 = 100.
    EXPECT_EQ(range(parse_range_header("bytes=100-199", 1000)).length(), 100u);
    EXPECT_EQ(range(parse_range_header("bytes=900-5000", 1000)).last, 999u);
    EXPECT_EQ(range(parse_range_header("bytes=-100", 1000)).first, 900u);
    EXPECT_EQ(range(parse_range_header("bytes=-5000", 1000)).first, 0u);
    EXPECT_TRUE(std::holds_alternative<Unsatisfiable>(parse_range_header("bytes=1000-", 1000)));
    EXPECT_TRUE(std::holds_alternative<Unsatisfiable>(parse_range_header("bytes=-0", 1000)));
    // These give monostate, the same as no header at all: the whole file is to be sent, unlike
    // Unsatisfiable.
    for (const char* whole : {"bytes=0-1,5-6", "items=0-1", "bytes=5-1", "bytes=x-"}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_range_header(whole, 1000)))
            << whole;
    }
    EXPECT_EQ(content_range(ByteRange{0, 99}, 1000), "bytes 0-99/1000");
}

TEST(WindowStateTest, RoundTripsAndIgnoresBrokenRecords) {
    testing::TempFolder dir;
    // The "state" folder does not exist yet: loading must give an empty map, and saving has to
    // create the folder.
    const auto file = dir.path() / "state" / ".window-state.json";
    EXPECT_TRUE(load_window_states(file).empty());

    std::map<std::string, WindowGeometry> states;
    states["main"] = WindowGeometry{1300, 900, 10, 20, true, false};
    ASSERT_TRUE(save_window_states(file, states).has_value());
    auto back = load_window_states(file);
    ASSERT_TRUE(back.contains("main"));
    EXPECT_EQ(back["main"].width, 1300);
    EXPECT_EQ(back["main"].y, 20);
    EXPECT_TRUE(back["main"].maximized);

    // Broken entries are dropped one by one: a negative width loses "main", and "x" is no object,
    // but "other" survives without a position.
    std::ofstream(file)
        << R"({"main":{"width":-3,"height":800},"other":{"width":900,"height":700},"x":5})";
    back = load_window_states(file);
    EXPECT_FALSE(back.contains("main"));
    EXPECT_EQ(back.at("other").width, 900);
    EXPECT_FALSE(back.at("other").x.has_value());

    // Text that does not parse gives an empty map, not an error.
    std::ofstream(file) << "{truncated";
    EXPECT_TRUE(load_window_states(file).empty());

    auto g = clamp_to_minimum(WindowGeometry{500, 2000, std::nullopt, std::nullopt, false, false},
                              1024, 768);
    // Each side is raised on its own: 500 goes up to 1024, while 2000 is already above 768.
    EXPECT_EQ(g.width, 1024);
    EXPECT_EQ(g.height, 2000);
}

TEST(DragDropTest, PathsFromAUriList) {
    // Comment lines, other schemes and other hosts are skipped, while "localhost" counts as this
    // machine. A bad escape (%zz) or an encoded NUL drops its entry only. The last line needs no
    // \r\n, and %C3%A4 becomes the two bytes of one UTF-8 letter.
    auto paths = paths_from_uri_list(
        "# comment\r\nfile:///home/ada/My%20Video.mp4\r\nhttps://example.invalid/x\r\n"
        "file://localhost/tmp/a.srt\r\nfile://otherhost/tmp/b\r\nfile:///bad%zz\r\n"
        "file:///nul%00x\r\nfile:///t%C3%A4st.ass");
    EXPECT_EQ(paths, (std::vector<std::string>{"/home/ada/My Video.mp4", "/tmp/a.srt",
                                               "/t\xc3\xa4st.ass"}));
    auto over = drag_drop_payload("over", {"/x"}, 3, 4);
    // Paths passed in for "over" are left out of the payload; "drop" carries them.
    EXPECT_FALSE(over.contains("paths"));
    EXPECT_EQ(drag_drop_payload("drop", {"/x"}, 3, 4).dump(),
              R"({"type":"drop","paths":["/x"],"position":{"x":3.0,"y":4.0}})");
}

}  // namespace
}  // namespace tarnwick::shell
