// The settings screen in the real window against the real back end: API keys saved, tested
// and deleted through the fake providers, and the About tab's update check against the fake
// update service.

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "desktop_fixture.h"
#include "support/fake_servers.h"
#include "support/fake_update_server.h"

namespace TARNWICK_UNITY_ID {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing::desktop;
namespace support = tarnwick::testing;

constexpr const char* kGroqKey = "gsk_0123456789abcdefghijABCDEFGHIJ0123456";  // 40 characters

// Takes the first module wrapper whose inline display style is "contents" as the visible screen,
// and gives null when there is none.
constexpr const char* kVisibleScreen = R"JS(
const shown = [...document.querySelectorAll("[data-module-wrapper]")]
  .find((e) => e.style.display === "contents");
return shown ? shown.dataset.moduleWrapper : null;
)JS";

// The app and the fake servers are started once and shared by the tests, so stored keys, the open
// screen and recorded requests carry over from one test to the next.
class DesktopSettings : public DesktopFixture {
  protected:
    // The servers must exist before their origins can be put in the environment, and the
    // environment must be complete before start_app(), since a process gets its variables at
    // launch.
    static void SetUpTestSuite() {
        providers_ = std::make_unique<support::FakeProviders>();
        // Each of these providers accepts a single key, which lets a test provoke both a
        // successful and a refused key check.
        providers_->groq.accept_only_key(kGroqKey);
        providers_->openai.accept_only_key("sk-the-only-good-key");
        update_server_ = std::make_unique<support::FakeUpdateServer>();
        update_key_ = std::make_unique<support::MinisignTestKey>();
        // The running version is published: the start-up check finds nothing newer.
        update_server_->publish(*update_key_, "0.8.10", support::make_package({{"tarnwick", "x"}}));
        for (const auto& [name, value] : providers_->environment())
            setenv(name.c_str(), value.c_str(), 1);
        setenv("TARNWICK_UPDATE_ORIGIN", update_server_->origin().c_str(), 1);
        clear_proxy_environment();
        start_app();
    }

    // The app stops first, so it is not left running against servers that are already gone.
    static void TearDownTestSuite() {
        stop_app();
        for (const char* name : {"TARNWICK_GEMINI_ORIGIN", "TARNWICK_OPENAI_ORIGIN",
                                 "TARNWICK_GROQ_ORIGIN", "TARNWICK_UPDATE_ORIGIN"})
            unsetenv(name);
        update_server_.reset();
        update_key_.reset();
        providers_.reset();
    }

    // Returns false without sending anything when the element is not found. WebDriver answers a
    // successful send-keys command with null, which is what is checked here.
    static bool type(const std::string& xpath, const std::string& text) {
        const std::string id = find(xpath);
        return !id.empty() &&
               command("POST", "/element/" + id + "/value", {{"text", text}}).is_null();
    }

    static std::string input_value(const std::string& label) {
        const json v = script(
            "return document.querySelector(`input[aria-label=\"${arguments[0]}\"]`)?.value ?? "
            "null;",
            json::array({label}));
        return v.is_string() ? v.get<std::string>() : "<none>";
    }

    static std::string text_of(const std::string& id) {
        const json v = script("return document.getElementById(arguments[0])?.textContent ?? null;",
                              json::array({id}));
        return v.is_string() ? v.get<std::string>() : "<none>";
    }

    // The rows repeat the same button labels, so the search is limited to one provider's row. Both
    // arguments sit inside single quotes in the XPath and must not contain any.
    static std::string row_button(const std::string& provider, const std::string& label) {
        return "//div[@data-provider-row='" + provider + "']//button[normalize-space()='" + label +
               "']";
    }

    static std::string tab(const std::string& id) {
        return "//button[@data-settings-tab='" + id + "']";
    }

    static inline std::unique_ptr<support::FakeProviders> providers_;
    static inline std::unique_ptr<support::FakeUpdateServer> update_server_;
    static inline std::unique_ptr<support::MinisignTestKey> update_key_;
};

TEST_F(DesktopSettings, TheStartUpCheckReachesTheServiceOnceAndStoresItsTime) {
    // Waiting for the stored time comes first; the counts below are read once and would otherwise
    // race with the check.
    EXPECT_TRUE(eventually([] {
        return script("return localStorage.getItem('tarnwick_last_update_check');").is_string();
    }));
    EXPECT_EQ(update_server_->requests_to("GET", "/release/latest.json").size(), 1u);
    EXPECT_EQ(update_server_->package_requests(), 0u);
}

// Follows one key through saving, testing, reloading and deletion. The later steps need the key
// saved at the start, so their order matters.
TEST_F(DesktopSettings, SavesTestsAndDeletesAGroqKey) {
    run_capture("xdotool key --clearmodifiers ctrl+comma 2>&1");
    ASSERT_TRUE(eventually([] { return script(kVisibleScreen) == "settings"; }))
        << script(kVisibleScreen);
    ASSERT_TRUE(click(tab("api-keys")));

    const std::string groq_input = "//input[@aria-label='Groq Whisper']";
    ASSERT_TRUE(eventually([&] { return !find(groq_input).empty(); }));
    ASSERT_TRUE(type(groq_input, kGroqKey));
    ASSERT_TRUE(click(row_button("groq", "Save")));
    EXPECT_TRUE(page_shows("API key saved"));
    const std::string key = kGroqKey;
    // The mask has 20 asterisks whatever the key's length, between its first and last 8
    // characters: gsk_0123, the asterisks, then J0123456.
    const std::string masked = key.substr(0, 8) + std::string(20, '*') + key.substr(key.size() - 8);
    EXPECT_TRUE(eventually([&] { return input_value("Groq Whisper") == masked; }))
        << input_value("Groq Whisper");

    // Forgets the requests recorded so far, so the single model listing expected below can be put
    // down to the Test button.
    providers_->groq.clear_requests();
    ASSERT_TRUE(click(row_button("groq", "Test")));
    EXPECT_TRUE(eventually([] {
        return text_of("api-key-test-result-groq") == "Connection successful";
    })) << text_of("api-key-test-result-groq");
    const auto lists = providers_->groq.requests_to("GET", "/openai/v1/models");
    ASSERT_EQ(lists.size(), 1u);
    // The input shows only the masked text by now, so this proves that the full stored key is sent
    // and not the mask.
    EXPECT_EQ(lists[0].header("authorization"), std::string("Bearer ") + kGroqKey);

    // Save is not clicked for this key, so the check is made on a key that has only been typed.
    ASSERT_TRUE(type("//input[@aria-label='OpenAI Whisper']", "sk-not-the-right-key"));
    ASSERT_TRUE(click(row_button("openai", "Test")));
    EXPECT_TRUE(eventually([] {
        return text_of("api-key-test-result-openai") == "Invalid API key";
    })) << text_of("api-key-test-result-openai");

    // The tab loads afresh when it is opened again.
    ASSERT_TRUE(click(tab("general")));
    ASSERT_TRUE(click(tab("api-keys")));
    EXPECT_TRUE(eventually([&] { return input_value("Groq Whisper") == masked; }))
        << input_value("Groq Whisper");

    ASSERT_TRUE(click(row_button("groq", "Delete")));
    // Delete in the row only opens a confirmation dialog; this second click carries out the
    // deletion.
    ASSERT_TRUE(click("//div[@role='alertdialog']//button[normalize-space()='Delete API key']"));
    EXPECT_TRUE(page_shows("API key deleted"));
    EXPECT_TRUE(eventually([] { return input_value("Groq Whisper").empty(); }))
        << input_value("Groq Whisper");
    EXPECT_FALSE(find(row_button("groq", "Save")).empty());
}

// This test does not open the settings screen itself; the key test before it ends with that screen
// open.
TEST_F(DesktopSettings, AboutFindsANewerVersionAndRefusesAnUntrustedPackage) {
    ASSERT_TRUE(click(tab("about")));
    EXPECT_TRUE(eventually([] {
        const json v = script(
            "return document.querySelector('[data-testid=app-version]')?.textContent ?? '';");
        // Only the start is compared, so the page may show more text after the version number.
        return v.is_string() && v.get<std::string>().starts_with("v0.8.10");
    })) << script("return document.querySelector('[data-testid=app-version]')?.textContent;");

    // Signed with a key of the test's own, which the build does not trust.
    update_server_->publish(*update_key_, "0.9.0", support::make_package({{"tarnwick", "y"}}));
    ASSERT_TRUE(
        click("//div[@data-settings-pane='about']//button[normalize-space()='Check for Updates']"));
    // The newer version is offered even though its signature is not trusted; the refusal comes
    // only after Install Update is clicked.
    EXPECT_TRUE(eventually([] {
        return text_of("update-status-text") == "Version v0.9.0 is available";
    })) << text_of("update-status-text");

    ASSERT_TRUE(
        click("//div[@data-settings-pane='about']//button[normalize-space()='Install Update']"));
    EXPECT_TRUE(eventually([] {
        return text_of("update-status-text") ==
               "The downloaded update is not signed with the release key, so it was not kept.";
    })) << text_of("update-status-text");
    // Calls the back end directly, past the page, to confirm that the refused download left
    // nothing to install.
    const json install = invoke("install_downloaded_update", {{"expectedVersion", nullptr}});
    EXPECT_EQ(install["ok"], false);
    EXPECT_EQ(install["value"], "UPDATE_NOT_READY") << install.dump();
}

}  // namespace TARNWICK_UNITY_ID
