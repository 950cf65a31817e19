// The real program under Xvfb and a private D-Bus session, driven through WebKitWebDriver.
//
// One app instance serves the whole suite (starting WebKit is the slow part); the tests run in
// the order written and the last ones close the window, launch the program a second time and
// quit. Every wait is bounded. Screenshots go to <build>/desktop/.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "support/fake_update_server.h"

namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing::desktop;

std::string asset_url(const fs::path& p) {
    return "asset://localhost/" + percent_encode(p.string());
}

std::optional<fs::path> some_system_font() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/share/fonts", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto ext = it->path().extension().string();
        if (it->is_regular_file() && (ext == ".ttf" || ext == ".otf"))
            return it->path();
    }
    return std::nullopt;
}

class Desktop : public DesktopFixture {
  protected:
    static void SetUpTestSuite() {
        // The program reaches the update service here; the driver starts it with this
        // environment. No proxy stands between them.
        update_server_ = std::make_unique<tarnwick::testing::FakeUpdateServer>();
        setenv("TARNWICK_UPDATE_ORIGIN", update_server_->origin().c_str(), 1);
        clear_proxy_environment();
        start_app();
    }

    static void TearDownTestSuite() {
        stop_app();
        update_server_.reset();
        unsetenv("TARNWICK_UPDATE_ORIGIN");
    }

    static inline std::unique_ptr<tarnwick::testing::FakeUpdateServer> update_server_;
};

TEST_F(Desktop, OpensTheMainWindowAtItsDefinedSize) {
    auto rect = command("GET", "/window/rect");
    EXPECT_EQ(rect["width"], 1200) << rect;
    EXPECT_EQ(rect["height"], 800) << rect;
    // The window has no native title bar: the page gets the whole window.
    EXPECT_EQ(script("return [window.innerWidth, window.innerHeight];"), json::array({1200, 800}));
    EXPECT_EQ(map_state(), "IsViewable");
    EXPECT_EQ(command("GET", "/title"), "Tarnwick");
    auto version = invoke("get_app_version_info");
    EXPECT_EQ(version["value"]["data"]["display_version"], "0.8.10") << version;
}

TEST_F(Desktop, ServesTheEmbeddedPageUnderThePolicy) {
    EXPECT_EQ(script("return location.href;"), "tarnwick://localhost/index.html");
    auto header = async_script(
        "fetch(location.href).then(r => done(r.headers.get('content-security-policy')), e => "
        "done(String(e)));");
    ASSERT_TRUE(header.is_string()) << header;
    const auto policy = header.get<std::string>();
    EXPECT_NE(policy.find("default-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("'sha256-"), std::string::npos) << policy;  // the script hashes
    // The policy is in force: no eval without 'unsafe-eval'.
    EXPECT_EQ(script("try { eval('1'); return 'allowed'; } catch (e) { return e.name; }"),
              "EvalError");
    // An unknown path gets the entry page.
    auto fallback = async_script(
        "fetch('/no/such/route').then(r => r.text()).then(t => done(t.includes('id=\"root\"')));");
    EXPECT_EQ(fallback, json(true));
}

TEST_F(Desktop, StaysOnItsOwnPages) {
    // Navigation away is blocked and new windows are denied; the page stays as it was.
    EXPECT_EQ(script("return window.open('https://tarnwick.invalid/') === null;"), json(true));
    const auto blocked = [] {
        constexpr std::string_view kBlocked = "[App:Window] Blocked navigation away from the app";
        const std::string log = log_text();
        std::size_t n = 0;
        for (auto at = log.find(kBlocked); at != std::string::npos; at = log.find(kBlocked, at + 1))
            ++n;
        return n;
    };
    const std::size_t before = blocked();
    script("location.href = 'https://tarnwick.invalid/elsewhere'; return true;");
    // Once the shell has turned the navigation down, the page is what it was.
    EXPECT_TRUE(eventually([&] { return blocked() > before; })) << log_text();
    EXPECT_EQ(script("return location.href + ' ' + !!window.__desktopTest;"),
              "tarnwick://localhost/index.html true");
}

TEST_F(Desktop, InvokesCommandsUnderTheAccessCheck) {
    EXPECT_EQ(invoke("greet", {{"name", "Ada"}})["ok"], true);
    EXPECT_TRUE(invoke("greet", {{"name", "Ada"}})["value"].is_string());
    EXPECT_EQ(invoke("plugin:window|toggle_maximize"),
              json({{"ok", false},
                    {"value", "Command plugin:window|toggle_maximize not allowed by ACL"}}));
    EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "https://tarnwick.invalid"}})["value"],
              "Command plugin:opener|open_url not allowed by ACL");
    EXPECT_EQ(invoke("plugin:window|is_maximized", {{"label", "main"}}),
              json({{"ok", true}, {"value", false}}));
    EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", true}, {"value", "0.8.10"}}));
    // A malformed message is refused without harm; the bridge keeps serving.
    script("window.__TARNWICK_IPC__.post('{not json');");
    EXPECT_EQ(invoke("greet", {{"name", "again"}})["ok"], true);
}

TEST_F(Desktop, EventsFromAWorkerThreadReachAListener) {
    ASSERT_EQ(invoke("plugin:event|listen", {{"event", "log:message"}, {"handler", 999999}})["ok"],
              true);
    // The command runs on the worker pool; the line it logs goes out as "log:message" from there.
    auto r = invoke("log_frontend_event", {{"event",
                                            {{"target", "Sub:Preview"},
                                             {"event", "desktop_probe"},
                                             {"level", "info"},
                                             {"fields", json::object()}}}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(eventually([] {
        return script(
                   "return window.__desktopTest.events.some(m => m.event === 'log:message' && "
                   "JSON.stringify(m.payload).includes('desktop_probe'));") == json(true);
    }));
    invoke("plugin:event|unlisten", {{"event", "log:message"}, {"eventId", 999999}});
}

TEST_F(Desktop, AChannelDeliversMessagesInOrder) {
    // A package signed with a key this build does not trust: the download streams its
    // progress on the page's channel, then the command refuses the package.
    // Large enough to arrive in several pieces as a rule; how many is up to the network.
    constexpr std::size_t kSize = 4 * 1024 * 1024;
    tarnwick::testing::MinisignTestKey key;
    update_server_->publish(key, "0.9.0", std::string(kSize, 'x'));
    constexpr int kChannel = 4242;
    auto run = async_script(R"JS(
const t = window.__desktopTest;
const from = t.arrivals.length;
// The page's own invocations answer meanwhile (its screens load on their own time, and its
// update check may start a download of the same package on a channel of its own): only this
// invocation's reply and its channel's messages count.
const id = t.next;
const channel = arguments[0];
t.invoke("download_latest_update", { options: { timeoutMs: 15000 }, onEvent: channel })
  .then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }))
  .then((result) => done({ result,
    arrivals: t.arrivals.slice(from).filter((m) => m.id === (m.kind === "reply" ? id : channel)) }));
)JS",
                            json::array({kChannel}));
    ASSERT_TRUE(run.contains("result")) << run;
    EXPECT_EQ(run["result"], json({{"ok", false}, {"value", "UPDATE_SIGNATURE_INVALID"}}));

    std::vector<std::string> kinds;
    std::uint64_t received = 0;
    bool replied = false;
    for (const auto& m : run["arrivals"]) {
        if (m["kind"] == "reply") {
            replied = true;
            continue;
        }
        EXPECT_FALSE(replied) << "a channel message came after the reply: " << m;
        EXPECT_EQ(m["id"], kChannel) << m;
        kinds.push_back(m["message"]["event"].get<std::string>());
        if (kinds.back() == "Started") {
            EXPECT_EQ(m["message"]["data"]["contentLength"], kSize);
        } else if (kinds.back() == "Progress") {
            received += m["message"]["data"]["chunkLength"].get<std::uint64_t>();
        }
    }
    EXPECT_TRUE(replied);
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "Started");
    EXPECT_EQ(kinds.back(), "Finished");
    EXPECT_TRUE(std::all_of(kinds.begin() + 1, kinds.end() - 1,
                            [](const std::string& k) { return k == "Progress"; }));
    // Every chunk arrived once: the byte counts add up to the package.
    EXPECT_EQ(received, kSize);
}

TEST_F(Desktop, AssetSchemeServesFontsInScopeAndRefusesOtherFiles) {
    // The page loads local files as fonts, images and media; fetch is not admitted by the policy.
    const std::string load_font =
        "new FontFace('probe', 'url(' + arguments[0] + ')').load().then(() => done('loaded'), e => "
        "done('refused'));";
    auto font = some_system_font();
    ASSERT_TRUE(font) << "no font under /usr/share/fonts";
    EXPECT_EQ(async_script(load_font, json::array({asset_url(*font)})), "loaded");

    const fs::path secret = fs::path(data_home()) / "secret-notes.ttf";
    fs::copy_file(*font, secret);
    for (const auto& url :
         {asset_url(secret), asset_url("/usr/share/fonts/../../.." + secret.string()),
          std::string("asset://localhost/%2Fusr%2Fshare%2Ffonts-evil%2Fx.ttf")}) {
        EXPECT_EQ(async_script(load_font, json::array({url})), "refused") << url;
    }
    EXPECT_TRUE(eventually([] {
        return log_text().find("[Asset] Refused a file outside the asset scope: [PATH]") !=
               std::string::npos;
    }));
    EXPECT_EQ(log_text().find("secret-notes"), std::string::npos)
        << "the refused path reached the log";
}

// Loads `arguments[0]` into a new <video> or <audio> (`arguments[1]`), and once its metadata is
// there seeks to `arguments[2]` seconds: {"metadata": duration, "seeked": time} or {"error": …}.
constexpr const char* kPlayMedia = R"JS(
const [src, tag, seekTo] = arguments;
const el = document.createElement(tag);
el.muted = true;
el.preload = "auto";
const result = {};
let over = false;
const finish = (extra) => {
  if (over) return;
  over = true;
  Object.assign(result, extra);
  el.removeAttribute("src");
  el.load();
  el.remove();
  done(result);
};
el.addEventListener("loadedmetadata", () => {
  result.metadata = el.duration;
  el.addEventListener("seeked", () => finish({ seeked: el.currentTime }), { once: true });
  el.currentTime = seekTo;
});
el.addEventListener("error", () => finish({ error: el.error ? el.error.code : "unknown" }));
setTimeout(() => finish({ error: "timeout" }), 15000);
el.src = src;
document.body.appendChild(el);
)JS";

TEST_F(Desktop, MediaPlaysAndSeeksFromTheLoopbackServer) {
    // Made where the asset scope admits it ($DATA/fonts), and once outside it.
    const fs::path in_scope = fs::path(data_home()) / "fonts";
    fs::create_directories(in_scope);
    const fs::path video = in_scope / "clip one.webm";
    const fs::path audio = in_scope / "voice.ogg";
    const fs::path outside = fs::path(data_home()) / "private-clip.webm";
    run_capture(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 "
        "-f lavfi -i sine=frequency=440 -t 2 -c:v libvpx -b:v 100k -c:a libopus "
        "-shortest '" +
        video.string() + "' 2>&1");
    run_capture(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440 -t 2 "
        "-c:a libvorbis '" +
        audio.string() + "' 2>&1");
    ASSERT_TRUE(fs::exists(video) && fs::exists(audio)) << "ffmpeg made no media";
    fs::copy_file(video, outside);

    auto base = script("return window.__TARNWICK_IPC__.mediaBase;");
    ASSERT_TRUE(base.is_string()) << base;
    const std::string b = base.get<std::string>();
    ASSERT_TRUE(b.starts_with("http://127.0.0.1:")) << b;
    const std::string origin = b.substr(0, b.find('/', 7));
    auto media_src = async_script(
        "fetch(location.href).then(r => done(r.headers.get('content-security-policy')"
        ".match(/media-src [^;]*/)[0]), e => done(String(e)));");
    EXPECT_NE(media_src.get<std::string>().find(" " + origin + " "), std::string::npos)
        << media_src;

    const auto media_url = [&](const fs::path& p) { return b + percent_encode(p.string()); };
    auto played = async_script(kPlayMedia, json::array({media_url(video), "video", 1.5}));
    EXPECT_NEAR(played.value("metadata", 0.0), 2.0, 0.3) << played;
    EXPECT_NEAR(played.value("seeked", 0.0), 1.5, 0.2) << played;
    played = async_script(kPlayMedia, json::array({media_url(audio), "audio", 1.0}));
    EXPECT_NEAR(played.value("metadata", 0.0), 2.0, 0.3) << played;
    EXPECT_NEAR(played.value("seeked", 0.0), 1.0, 0.2) << played;

    // Outside the scope, or with another token, nothing plays.
    auto refused = async_script(kPlayMedia, json::array({media_url(outside), "video", 1.0}));
    EXPECT_TRUE(refused.contains("error")) << refused;
    std::string forged = media_url(video);
    forged[b.size() - 2] = forged[b.size() - 2] == '0' ? '1' : '0';
    refused = async_script(kPlayMedia, json::array({forged, "video", 1.0}));
    EXPECT_TRUE(refused.contains("error")) << refused;
}

TEST_F(Desktop, SavesScreenshots) {
    // The page as the driver sees it, then the whole screen with the window on it.
    auto png = command("GET", "/screenshot");
    ASSERT_TRUE(png.is_string() && png.get<std::string>().size() > 1000);
    const auto shot = fs::path(TARNWICK_DESKTOP_OUT_DIR) / "window.png";
    run_capture("import -window root '" + shot.string() + "' 2>&1");
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000);
}

TEST_F(Desktop, ClosingHidesAndASecondLaunchRaises) {
    // The page's own Close button. Nothing is asked of the page while it is hidden: a hidden
    // view draws no frames, and the driver would wait for one.
    EXPECT_EQ(script("document.getElementById('window-close').click(); return true;"), json(true));
    EXPECT_TRUE(eventually([] { return map_state() == "IsUnMapped"; })) << map_state();

    const pid_t second = spawn({TARNWICK_APP_BIN});
    ASSERT_GT(second, 0);
    EXPECT_EQ(reap(second, 15s), std::optional<int>(0))
        << "the second launch did not hand over and leave";
    EXPECT_TRUE(eventually([] { return map_state() == "IsViewable"; })) << map_state();
    // The same page, with its state, is shown again.
    EXPECT_EQ(script("return !!window.__desktopTest;"), json(true));
}

TEST_F(Desktop, ControlQQuits) {
    // A real key press on the focused window, so the application's accelerator sees it.
    run_capture("xdotool key --clearmodifiers ctrl+q 2>&1");
    EXPECT_TRUE(eventually([] { return map_state().empty(); })) << "the window is still there";
    // The geometry of this run was kept for the next.
    EXPECT_TRUE(fs::exists(fs::path(data_home()) / "org.tarnwick.app" / ".window-state.json"));
}

}  // namespace TARNWICK_UNITY_ID
