// The burn-in screen over the real back end: a generated plain-colour video and an SRT chosen
// through GTK's own file dialog (answered with xdotool), the cue drawn by the live preview over
// the video in the real window, the renderer kept across a colour edit, the system font list in
// the picker, and a burn that reaches "Completed" with its file on disk.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "utils/encoding.h"

namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing::desktop;

// Drives the burn-in page in a real window through WebDriver calls and judges the result from the
// page's DOM, the app's log, screenshots and files on disk. The first three tests form a sequence:
// the first loads a video and subtitle and sets the shared folder, the second works on the page it
// leaves open, and the third burns the files it chose. The later enabled tests reload the page and
// make their own files, though stored settings such as the text colour carry over. Waiting is done
// by polling, so the helpers return plain values that a poll can test again.
class BurnInDesktop : public DesktopFixture {
  protected:
    // Presses a slot's button and answers GTK's chooser by typing the path into its location
    // field; done when the slot shows the path.
    static bool choose_through_dialog(const std::string& slot, const fs::path& file) {
        // The slot's button does two jobs: it opens the chooser, and its title carries the chosen
        // path. The predicate compares that title with the full path, and a missing button gives
        // an empty string, which matches no path, so the wait goes on.
        const std::string button = find_shown("//div[@data-testid='" + slot + "']//button");
        return answer_file_chooser(button, file, [&] {
            return script(
                       "const b = document.querySelector(`[data-testid=\"${arguments[0]}\"] "
                       "button`); return b ? b.title : '';",
                       json::array({slot})) == json(file.string());
        });
    }

    // Counts log entries for exactly this event. Names nest with colons, so a hit followed by ':'
    // belongs to a longer name and is skipped: "event=veilcast:resize:redrawn" does not count
    // towards "veilcast:resize". A hit at the very end of the log has no next character and does
    // count.
    static std::size_t log_count(const std::string& event) {
        const std::string text = log_text();
        const std::string needle = "event=" + event;
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            const auto next = at + needle.size();
            if (next >= text.size() || text[next] != ':')
                ++n;
        }
        return n;
    }

    // Both start at zero, which is also what picture_pixels returns when it has no picture to
    // measure.
    struct Counts {
        int upper = 0;
        int lower = 0;
    };

    // Pixels of the video picture passing `test`, in its upper half and in its lowest quarter,
    // from the page's screenshot (saved under the build tree).
    template <typename Test>
    static Counts picture_pixels(const std::string& name, Test test) {
        // The video element can be larger than the picture in it, so the script works out the
        // centred, letterboxed picture in screenshot pixels. A 640x360 video in an 800x600 element
        // scales by min(1.25, 1.67) = 1.25 to 800x450, starting 75 down; with a device pixel ratio
        // of 2 the crop becomes 1600x900 at 0,150. Without this the bands would include the bars
        // around the picture.
        const json rect = script(
            "const v = document.querySelector('[data-testid=\"burn-video\"]'); const r = "
            "v.getBoundingClientRect(); const s = Math.min(r.width / v.videoWidth, r.height / "
            "v.videoHeight); const w = v.videoWidth * s, h = v.videoHeight * s; const d = "
            "window.devicePixelRatio || 1; return [Math.round((r.x + (r.width - w) / 2) * d), "
            "Math.round((r.y + (r.height - h) / 2) * d), Math.round(w * d), Math.round(h * d)];");
        // WebDriver returns the PNG as base64 text. If the screenshot, the rectangle or the
        // decoding fails, the result is zero counts, so a caller polling for text pixels simply
        // tries again.
        const json png = command("GET", "/screenshot");
        if (!png.is_string() || !rect.is_array())
            return {};
        const auto bytes = tarnwick::utils::base64_decode(png.get<std::string>());
        if (!bytes)
            return {};
        const fs::path out = fs::path(TARNWICK_DESKTOP_OUT_DIR) / name;
        fs::create_directories(out.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the PNG is complete
        // on disk before convert reads it. Each poll overwrites the file, leaving the last picture
        // examined.
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
        const int x = rect[0], y = rect[1], w = rect[2], h = rect[3];
        // The output is headerless RGB, three bytes per pixel, row by row, which is what the index
        // arithmetic below relies on.
        const std::string raw =
            run_capture("convert '" + out.string() + "' -crop " + std::to_string(w) + "x" +
                        std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y) +
                        " +repage -depth 8 rgb:- 2>/dev/null");
        Counts counts;
        // Fewer bytes than the rectangle needs means convert failed or the crop ran past the
        // screenshot's edge; stopping here keeps the loop from reading beyond the buffer. A
        // 640x360 picture needs 691200 bytes.
        if (raw.size() < static_cast<std::size_t>(w) * h * 3)
            return counts;
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                // Read as unsigned char, since a signed char would turn bright channels above 127
                // negative and fail the threshold tests.
                const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) +
                                (static_cast<std::size_t>(row) * w + col) * 3;
                if (!test(p[0], p[1], p[2]))
                    continue;
                // For a height of 360, rows 0 to 179 are upper, 270 to 359 are lower, and the rows
                // between are not counted.
                if (row < h / 2)
                    ++counts.upper;
                else if (row >= h * 3 / 4)
                    ++counts.lower;
            }
        return counts;
    }

    // Static because GoogleTest builds a new fixture object for each test, while the burn test
    // needs the folder set by the first one. Run alone, the burn test stops at its check that this
    // is not empty.
    static inline fs::path folder_;
};

TEST_F(BurnInDesktop, PreviewsAndBurnsAChosenVideoAndSubtitle) {
    folder_ = fs::path(data_home()) / "burn";
    fs::create_directories(folder_);
    const fs::path video = folder_ / "blue.webm";
    const fs::path srt = folder_ / "words.srt";
    // The plain fill has channels 32, 64 and 192, so no pixel of the video itself can pass the
    // brightness tests; what passes must have been drawn over it. The cue written next lasts the
    // video's full 20 seconds, so a short seek stays inside it.
    ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i color=c=0x2040c0:s=640x360:r=2:d=20 -c:v "
                      "libvpx -deadline realtime -cpu-used 8 -b:v 50k '" +
                      video.string() + "'")
                         .c_str()),
              0);
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:20,000\nHELLO TARNWICK\n";

    script("document.querySelector('[data-module=\"subtitle-burn\"]').click(); return true;");
    ASSERT_TRUE(choose_through_dialog("burn-video-slot", video));
    ASSERT_TRUE(choose_through_dialog("burn-subtitle-slot", srt));

    ASSERT_TRUE(eventually([] { return log_count("veilcast:update:done") >= 1; })) << log_text();
    // A seek settles the paused preview with a decoded frame.
    script(
        "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight'})); "
        "window.dispatchEvent(new KeyboardEvent('keyup', {key: 'ArrowRight'})); return true;");
    const auto white = [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; };
    Counts drawn;
    EXPECT_TRUE(eventually([&] {
        drawn = picture_pixels("burn_in_preview.png", white);
        return drawn.lower > 50;
    })) << "text pixels in the lower band: "
        << drawn.lower;
    // These counts come from the poll that ended the wait, so when that wait succeeded, zero here
    // means a measured picture with no text in its upper half, not a failed screenshot.
    EXPECT_EQ(drawn.upper, 0);
    EXPECT_EQ(log_count("veilcast:create"), 1u);

    // The logger sends a name at most once a second; the colour edit's names come after that.
    std::this_thread::sleep_for(1100ms);
    // Calls the prototype's own value setter because a UI framework such as React can shadow value
    // on the element to track it. A plain assignment would update that tracker too, and the input
    // event could then be dropped as no change.
    script(
        "const i = document.querySelector('input[type=\"color\"]'); "
        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, "
        "'#ff0000'); i.dispatchEvent(new Event('input', {bubbles: true})); "
        "i.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    EXPECT_TRUE(eventually([] { return log_count("veilcast:set-track:reuse") >= 1; }))
        << log_text();
    // Still one creation after the colour edit: the new style went to the existing renderer
    // instead of building a second one.
    EXPECT_EQ(log_count("veilcast:create"), 1u);
}

TEST_F(BurnInDesktop, PickerListsTheSystemFonts) {
    // The font row's button shows the resolved font's name.
    const std::string button = find(
        "//div[@data-testid='subtitle-burn-view']//button[@aria-expanded]"
        "[contains(normalize-space(), 'DejaVu')]");
    ASSERT_FALSE(button.empty());
    // An element reference travels as an object under the WebDriver element key, which the driver
    // turns back into the DOM node for arguments[0].
    const json element = json::array({json{{kElementKey, button}}});
    script("arguments[0].click(); return true;", element);
    json names;
    EXPECT_TRUE(eventually([&] {
        names = script(
            "return [...document.querySelectorAll('[role=\"option\"]')].map((o) => "
            "o.textContent);");
        return names.is_array() && std::any_of(names.begin(), names.end(), [](const json& n) {
                   return n.is_string() && n.get<std::string>().find("DejaVu") != std::string::npos;
               });
    })) << names;
    // Each row is drawn in its own face: a face of the font's file, loaded through the asset
    // scheme (the system faces would not need loading).
    json faces;
    // Quotes are stripped from both the loaded families and the computed ones, since either may
    // carry them and the names must compare equal. The emptiness check matters because all_of is
    // true for an empty list, which would pass before any row is shown.
    EXPECT_TRUE(eventually([&] {
        faces = script(
            "const loaded = new Set([...document.fonts].filter((f) => f.status === 'loaded')"
            "  .map((f) => f.family.replace(/^\"|\"$/g, '')));"
            "return [...document.querySelectorAll('[role=\"option\"] span[style]')].map((s) => "
            "{"
            "  const face = getComputedStyle(s).fontFamily.split(',')[0].trim()"
            "    .replace(/^\"|\"$/g, '');"
            "  return face.startsWith('tarnwick-subtitle-font-') && loaded.has(face);"
            "});");
        return faces.is_array() && !faces.empty() &&
               std::all_of(faces.begin(), faces.end(), [](const json& f) { return f == true; });
    })) << faces;
    // A second click on the same button closes the list, and the wait makes sure no option is left
    // over the page for the next test.
    script("arguments[0].click(); return true;", element);
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelectorAll('[role=\"option\"]').length;") == json(0);
    }));
}

TEST_F(BurnInDesktop, StartBurnCompletesWithTheFileOnDisk) {
    ASSERT_FALSE(folder_.empty());
    // The XPath matches the button only while it is enabled, so finding it also shows that the
    // page accepts the video and subtitle chosen earlier.
    const std::string start = find("//button[@data-testid='burn-start' and not(@disabled)]");
    ASSERT_FALSE(start.empty());
    EXPECT_TRUE(command("POST", "/element/" + start + "/click").is_null());
    // Collects each distinct status text met while polling, so a timeout reports the states the
    // task went through.
    std::set<std::string> seen;
    EXPECT_TRUE(eventually([&] {
        const json s = script(
            "const s = document.querySelector('[data-testid=\"burn-recent-"
            "tasks\"] [data-testid=\"task-status\"]'); return s ? "
            "s.textContent : '';");
        if (s.is_string())
            seen.insert(s.get<std::string>());
        return s.is_string() && s.get<std::string>().find("Completed") != std::string::npos;
    })) << testing::PrintToString(seen);
    // The burn writes its result beside the source video, so the folder that held only the .webm
    // and .srt must now hold exactly one .mp4.
    std::vector<fs::path> burned;
    for (const auto& e : fs::directory_iterator(folder_))
        if (e.path().extension() == ".mp4")
            burned.push_back(e.path());
    ASSERT_EQ(burned.size(), 1u);
    EXPECT_GT(fs::file_size(burned.front()), 1000u);
}

TEST_F(BurnInDesktop, DrawsThePausedCueWithoutPlayOrSeekAndAfterAResize) {
    ASSERT_TRUE(reload());
    const fs::path dir = fs::path(data_home()) / "paused";
    fs::create_directories(dir);
    const fs::path video = dir / "blue.webm";
    const fs::path srt = dir / "still.srt";
    ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i color=c=0x2040c0:s=640x360:r=2:d=20 -c:v "
                      "libvpx -deadline realtime -cpu-used 8 -b:v 50k '" +
                      video.string() + "'")
                         .c_str()),
              0);
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:20,000\nHELLO TARNWICK\n";
    script("document.querySelector('[data-module=\"subtitle-burn\"]').click(); return true;");
    ASSERT_TRUE(choose_through_dialog("burn-video-slot", video));
    ASSERT_TRUE(choose_through_dialog("burn-subtitle-slot", srt));
    // The text colour is whatever the stored style holds (an earlier test made it red): any
    // bright red channel over the blue picture is the cue.
    const auto white = [](int r, int, int) { return r > 180; };
    Counts drawn;
    // No play, no seek: the cue shows once the script and its font are loaded.
    EXPECT_TRUE(eventually([&] {
        drawn = picture_pixels("burn_in_light.png", white);
        return drawn.lower > 50;
    })) << "text pixels in the lower band: "
        << drawn.lower << "\n"
        << log_text();

    // The count is taken before resizing because redraws may already have been logged; only growth
    // past it proves that this resize caused one.
    const auto before = log_count("veilcast:resize:redrawn");
    command("POST", "/window/rect", {{"width", 1100}, {"height", 780}});
    EXPECT_TRUE(eventually([&] { return log_count("veilcast:resize:redrawn") > before; }));
    EXPECT_TRUE(eventually([&] {
        drawn = picture_pixels("burn_in_resized.png", white);
        return drawn.lower > 50;
    })) << "text pixels after the resize: "
        << drawn.lower;
    // Confirms the cue was drawn with the video still paused, not because playback had started.
    EXPECT_EQ(script("return document.querySelector('[data-testid=\"burn-video\"]').paused;"),
              json(true));
    // Puts the window at 1280x800 again so the tests that follow do not inherit the smaller size.
    command("POST", "/window/rect", {{"width", 1280}, {"height", 800}});
}

// Disabled: the driver's typed keys do not reach WebKit's number inputs this way (the field kept
// its value); the page tests in chromium cover the clamping.
TEST_F(BurnInDesktop, DISABLED_NumberFieldsTakeWhatIsTypedAndClampWhenLeft) {
    const auto type_into = [](const std::string& css, const std::string& text) {
        const auto id = find("css selector", css);
        if (id.empty())
            return false;
        // Ctrl+A (then the modifiers released) selects what the field holds; typing replaces it.
        command("POST", "/element/" + id + "/click");
        // The literal is split before "a" because a hex escape takes every hex digit after it, and
        // "\x89a" would be read as one oversized character.
        command("POST", "/element/" + id + "/value",
                {{"text", std::string("\xEE\x80\x89") + "a" + "\xEE\x80\x80" + text}});
        return true;
    };
    const auto stored = [] {
        return script("return JSON.parse(localStorage.getItem('subtitle-burn-settings')).state;");
    };
    const std::string view = "[data-testid=\"subtitle-burn-view\"] ";
    ASSERT_TRUE(type_into(view + "input[aria-label=\"Character spacing\"]", "-5\n"));
    EXPECT_EQ(stored()["style"]["line_spacing"], -5);

    // Edits the persisted settings directly, spreading the old values so that only qualityMode
    // changes; the reload that follows makes the page start from them.
    script(
        "localStorage.setItem('subtitle-burn-settings', JSON.stringify({state: {...JSON.parse("
        "localStorage.getItem('subtitle-burn-settings')).state, exportSettings: {...JSON.parse("
        "localStorage.getItem('subtitle-burn-settings')).state.exportSettings, qualityMode: "
        "'custom'}}, version: 1})); return true;");
    ASSERT_TRUE(reload());
    script("document.querySelector('[data-module=\"subtitle-burn\"]').click(); return true;");
    ASSERT_TRUE(click("//div[@data-testid='subtitle-burn-view']//button[@role='tab'][2]"));
    const std::string crf = view + "input[aria-label=\"CRF\"]";
    ASSERT_TRUE(eventually([&] { return !find("css selector", crf).empty(); }));
    ASSERT_TRUE(type_into(crf, "28"));
    EXPECT_EQ(script("return document.querySelector(arguments[0]).value;", json::array({crf})),
              json("28"));
    EXPECT_EQ(stored()["exportSettings"]["crf"], 28);
    // 28 is expected to stand as typed, while 12 is expected to be raised to 18 in both the field
    // and the stored settings.
    ASSERT_TRUE(type_into(crf, "12\n"));
    EXPECT_EQ(script("return document.querySelector(arguments[0]).value;", json::array({crf})),
              json("18"));
    EXPECT_EQ(stored()["exportSettings"]["crf"], 18);
}

TEST_F(BurnInDesktop, AnUnreadableSubtitleSaysWhyAndKeepsStartDisabled) {
    ASSERT_TRUE(reload());
    const fs::path dir = fs::path(data_home()) / "unreadable";
    fs::create_directories(dir);
    const fs::path video = dir / "clip.webm";
    // Its content is written with an explicit length of 13, since the third byte is NUL and would
    // otherwise end the string after two bytes.
    const fs::path srt = dir / "broken.srt";
    ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i color=c=black:s=320x180:r=2:d=4 -c:v "
                      "libvpx -deadline realtime -cpu-used 8 -b:v 30k '" +
                      video.string() + "'")
                         .c_str()),
              0);
    // Not a subtitle at all: bytes no reader takes.
    std::ofstream(srt, std::ios::binary) << std::string("\xff\xfe\x00\x01garbage\x80\x81", 13);
    script("document.querySelector('[data-module=\"subtitle-burn\"]').click(); return true;");
    ASSERT_TRUE(choose_through_dialog("burn-video-slot", video));
    ASSERT_TRUE(choose_through_dialog("burn-subtitle-slot", srt));
    json problem;
    EXPECT_TRUE(eventually([&] {
        // Null until the message element exists, so a string result means the problem is on the
        // page.
        problem = script(
            "const p = document.querySelector('[data-testid=\"burn-subtitle-problem\"]'); "
            "return p ? p.textContent : null;");
        return problem.is_string();
    })) << log_text();
    // After a timeout the value is still null and get would throw, hiding the log printed above.
    // The rfind at position 0 is a starts-with test, leaving the reason after the prefix free to
    // vary.
    if (problem.is_string()) {
        EXPECT_EQ(problem.get<std::string>().rfind("This subtitle file cannot be read: ", 0), 0u)
            << problem;
    }
    EXPECT_EQ(script("return document.querySelector('[data-testid=\"burn-start\"]').disabled;"),
              json(true));
    ASSERT_TRUE(use_theme("dark"));
    script("document.querySelector('[data-module=\"subtitle-burn\"]').click(); return true;");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(save_screenshot("burn_in_dark.png"));
    ASSERT_TRUE(use_theme("light"));
}

}  // namespace TARNWICK_UNITY_ID
