// The burn-in preview commands through a real headless host whose HOME is a test folder with
// one extra font in .fonts: the font list, the cue loading and the preview's script, with their
// exact envelopes and the warning each failure logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/subtitle_burn/font_fixtures.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using utils::Json;
using utils::OrderedJson;

// The one reply for a folder, an empty path and an unsupported extension. It does not tell them
// apart; the log warnings do.
const Json kCuesFailed =
    Json::parse(R"({"success":false,"data":null,"error":{"code":"SUBTITLE_BURN_CUES_FAILED",)"
                R"("message":"Subtitle cues could not be loaded","details":null}})");

// Each test gets its own home folder with the renamed font and its own folder for subtitle files,
// then starts a host process on them. Replies are checked while the host runs, and the log is read
// from the data folder once it has exited.
class BurnPreviewOnTheHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // Written before any test body starts a host, so the font is in place for the first
        // listing. It lies one folder below .fonts, which makes the scan go into subfolders.
        extra_font_ = write_renamed_font(home_.path() / ".fonts/extra/Tarnwk.ttf");
    }

    // Binary mode keeps the bytes as given, which matters for the CR, CRLF and UTF-16 inputs.
    fs::path write_file(const std::string& name, const std::string& bytes) {
        const fs::path path = files_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    HeadlessHost start() {
        return HeadlessHost(headless_program(),
                            {{"HOME", home_.path().string()}, {"NO_COLOR", "1"}});
    }

    // Checks only that the bridge carried the call. Whether the command itself worked is in the
    // envelope's "success", so expected failures pass through here too.
    Json load(HeadlessHost& host, const std::string& path) {
        const Json reply =
            host.call("load_subtitle_burn_cues", {{"req", {{"subtitle_path", path}}}});
        EXPECT_EQ(reply["ok"], Json(true)) << reply.dump();
        return reply["value"];
    }

    TempDataDir data_;
    TempFolder home_;
    TempFolder files_;
    fs::path extra_font_;
};

TEST_F(BurnPreviewOnTheHost, ListsTheSystemFontsAndTheHomeFolders) {
    HeadlessHost host(start());
    const Json first = host.call("list_subtitle_burn_fonts");
    ASSERT_EQ(first["ok"], Json(true)) << first.dump() << host.stderr_text();
    const Json& envelope = first["value"];
    EXPECT_EQ(envelope["success"], Json(true));
    EXPECT_TRUE(envelope["error"].is_null());
    ASSERT_TRUE(envelope["data"].is_array()) << envelope.dump();

    std::vector<std::string> families;
    // Stays null if the family is not listed, which the is_object check below turns into a
    // failure.
    Json extra;
    for (const Json& font : envelope["data"]) {
        families.push_back(font["family"].get<std::string>());
        if (font["family"] == Json("Tarnwk Sans"))
            extra = font;
    }
    for (const char* wanted : {"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Serif",
                               "WenQuanYi Micro Hei", "WenQuanYi Micro Hei Mono", "Tarnwk Sans"}) {
        EXPECT_NE(std::find(families.begin(), families.end(), wanted), families.end()) << wanted;
    }
    ASSERT_TRUE(extra.is_object());
    // The id joins the same source, PostScript name, face index and path that the entry lists as
    // fields. The family and the display name are equal here, and search_names keeps both instead
    // of merging them.
    EXPECT_EQ(extra, Json::parse(R"({"id":"system:TarnwkSans:0:)" + extra_font_.string() +
                                 R"(","family":"Tarnwk Sans","display_name":"Tarnwk Sans",)"
                                 R"("source":"system","path":")" +
                                 extra_font_.string() +
                                 R"(","font_index":0,"postscript_name":"TarnwkSans",)"
                                 R"("style_name":"Regular",)"
                                 R"("search_names":["Tarnwk Sans","Tarnwk Sans"]})"));

    // The second call is answered from the cache with the same list.
    const Json second = host.call("list_subtitle_burn_fonts");
    EXPECT_EQ(second["value"], envelope);
    // Waits for the host to end before the log is read, so that its lines are complete.
    ASSERT_EQ(host.wait_exit(), 0) << host.stderr_text();

    long listings = 0;
    for (const std::string& line : read_log_lines(data_.app_data_dir()))
        listings += line.find("[Sub:Burn] Listed system fonts: handles=") != std::string::npos;
    // Two calls but one listing line: the second answer did not scan the folders again.
    EXPECT_EQ(listings, 1);
}

TEST_F(BurnPreviewOnTheHost, LoadsCuesAndAnswersFailures) {
    // Has CRLF line ends, an override block and a \N break, so the raw script and the plain cue
    // text taken from it differ visibly.
    const std::string ssa =
        "[Script Info]\r\nScriptType: v4.00\r\n\r\n[Events]\r\n"
        "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n"
        "Dialogue: Marked=0,0:00:01.00,0:00:02.50,Default,,0,0,0,,{\\i1}Caf\xC3\xA9\\Nnoir\r\n";
    const fs::path srt =
        write_file("upper.SRT", "1\n00:00:01,000 --> 00:00:02,500\nHello\nWorld\n");
    const fs::path vtt =
        write_file("cues.vtt", "WEBVTT\n\n00:03.000 --> 00:04.000 align:start\n<v Ann>Hi\n");
    const fs::path ssa_file = write_file("styled.ssa", ssa);
    // Readable text without cues is a success with an empty list, not a failure.
    const fs::path empty_srt = write_file("empty.srt", "no cues here\n");
    // Old Mac line ends: CR alone.
    const fs::path mac = write_file(
        "mac.srt", "1\r00:00:01,000 --> 00:00:02,000\rA\r\r2\r00:00:03,000 --> 00:00:04,000\rB\r");
    // The content is valid SRT; only the extension makes it unsupported.
    const fs::path txt = write_file("notes.txt", "1\n00:00:01,000 --> 00:00:02,000\nA\n");
    // A lone E9 byte is "é" in Latin-1, but in UTF-8 it opens a sequence that never follows.
    const fs::path latin1 = write_file("latin1.srt", "1\n00:00:01,000 --> 00:00:02,000\ncaf\xE9\n");
    // UTF-16, big-endian, with its mark: each character below U+0100 as two bytes.
    std::string wide = "\xFE\xFF";
    // Code points below U+0100 equal their Latin-1 bytes, so a zero byte in front of each gives
    // big-endian UTF-16: "C" becomes 00 43 and "é" becomes 00 E9. The cue has no index line and no
    // final newline, and is still expected to load.
    for (char c : std::string("00:00:01,000 --> 00:00:02,000\nCaf\xE9"))
        wide += {'\0', c};
    const fs::path utf16 = write_file("wide.srt", wide);

    HeadlessHost host(start());
    // The upper-case extension is accepted as "srt", and the line break inside the cue comes back
    // as the two characters \N, not as a newline.
    EXPECT_EQ(load(host, srt.string()),
              Json::parse(R"({"success":true,"error":null,"data":{"cues":[{"start":1.0,"end":2.5,)"
                          R"("text":"Hello\\NWorld"}],"format":"srt","styled":false}})"));
    // The voice tag stays in the text, and "settings" is present because the timing line carries
    // some. The script built from these cues below drops the tag and turns align:start into
    // {\an1}.
    EXPECT_EQ(load(host, vtt.string()),
              Json::parse(R"({"success":true,"error":null,"data":{"cues":[{"start":3.0,"end":4.0,)"
                          R"("text":"<v Ann>Hi","settings":"align:start"}],"format":"vtt",)"
                          R"("styled":false}})"));
    // The loaded cues come back as the script a burn writes, placed by their settings.
    const Json built =
        host.call("build_subtitle_burn_preview",
                  {{"req",
                    {{"cues", OrderedJson::parse(load(host, vtt.string())["data"]["cues"].dump())},
                     {"style", {{"font_family", "Tarnwk"}, {"font_path", extra_font_.string()}}},
                     {"width", 640},
                     {"height", 360}}}});
    ASSERT_EQ(built["ok"], Json(true)) << built.dump();
    const std::string script = built["value"]["data"]["script"].get<std::string>();
    // The script's resolution is the width and height of the request.
    EXPECT_NE(script.find("PlayResX: 640\nPlayResY: 360\n"), std::string::npos) << script;
    EXPECT_NE(script.find("Default,,0,0,0,,{\\an1}Hi\n"), std::string::npos) << script;
    const Json styled = load(host, ssa_file.string());
    // The file's own text comes back unchanged, CRLF included, next to the cues. In the cue the
    // override block is gone and \N has become a real newline, unlike the SRT cue above.
    EXPECT_EQ(styled["data"]["ass_content"], Json(ssa));
    EXPECT_EQ(styled, Json::parse(R"({"success":true,"error":null,"data":{"cues":[{"start":1.0,)"
                                  R"("end":2.5,"text":"Caf\u00e9\nnoir"}],"format":"ssa",)"
                                  R"("styled":true,"ass_content":)" +
                                  Json(ssa).dump() + "}}"));
    EXPECT_EQ(load(host, mac.string())["data"]["cues"],
              Json::parse(R"([{"start":1.0,"end":2.0,"text":"A"},{"start":3.0,"end":4.0,)"
                          R"("text":"B"}])"));
    EXPECT_EQ(load(host, empty_srt.string()),
              Json::parse(R"({"success":true,"error":null,"data":{"cues":[],"format":"srt",)"
                          R"("styled":false}})"));

    // The order matters: the warnings compared at the end are expected in the order of these
    // calls.
    for (const std::string& path : {files_.path().string(), std::string(), txt.string()})
        EXPECT_EQ(load(host, path), kCuesFailed) << path;
    // Only the encoding is named to the user: that is what they can mend.
    EXPECT_EQ(load(host, latin1.string()),
              Json::parse(R"({"success":false,"data":null,"error":{"code":)"
                          R"("SUBTITLE_NOT_UTF8","message":"Subtitle cues could not be )"
                          R"(loaded: the file is not UTF-8 text; save it as UTF-8",)"
                          R"("details":null}})"));
    EXPECT_EQ(load(host, utf16.string())["data"]["cues"],
              Json::parse(R"([{"start":1.0,"end":2.0,"text":"Café"}])"));
    // No subtitle_path: the bridge refuses the call before the command runs.
    const Json refused = host.call("load_subtitle_burn_cues", {{"req", OrderedJson::object()}});
    // A refusal shows as "ok" false, outside any envelope, and leaves no warning among those
    // collected below.
    EXPECT_EQ(refused["ok"], Json(false)) << refused.dump();
    ASSERT_EQ(host.wait_exit(), 0) << host.stderr_text();

    std::vector<std::string> warnings;
    for (const std::string& line : read_log_lines(data_.app_data_dir())) {
        const std::size_t at = line.find(" WARN [Sub:Burn] Failed to load subtitle cues: ");
        if (at == std::string::npos)
            continue;
        // The message, without the thread tag the file appends.
        std::string message = line.substr(line.find(": ", at) + 2);
        // The first ": " after the match is the one behind "cues", as the colon in "[Sub:Burn]"
        // has no blank after it. Searching for the tag from the end leaves colons within the
        // message alone.
        warnings.push_back(message.substr(0, message.rfind(" (tid:")));
    }
    // Folder, empty path, .txt file and Latin-1 file, in that order. Comparing the whole vector
    // also shows that the successful loads, the file without cues among them, logged no such
    // warning.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Subtitle file is unavailable", "Subtitle file is unavailable",
                            "Unsupported subtitle format",
                            "Failed to read subtitle file: the file is not UTF-8 text; save it as "
                            "UTF-8"}));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
