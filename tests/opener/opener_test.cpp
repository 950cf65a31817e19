/*
 * Checks which links may be opened and how the open and reveal commands answer, without touching a
 * real desktop. A command first tests its input, a link against the allow list or a path for
 * existence, and only then asks the installed core::Opener; the outcome comes back as an
 * ApiResponse and as a log line. The fixture installs a fake opener that records requests, so a
 * test can see both what reached the desktop and what was stopped before it. The installed opener
 * is shared by the whole process, which is why each test sets its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "opener/link_allow_list.h"
#include "opener/opener_commands.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::opener {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// The decision rests on the parsed parts of the link, not on how its text begins. Scheme and host
// match in either case, and a port such as 8443 or a user name does not matter. The host must be
// equal as a whole, so neither a subdomain nor a longer name passes. A mailto link must be the one
// address and nothing more: a query, a fragment or an escaped @ is refused.
TEST(LinkAllowListTest, AcceptsOnlyTheListedHostsAndAddress) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"  https://console.groq.com/keys?x=1#top  ", true},
        {"https://CONSOLE.GROQ.COM/keys", true},
        {"HTTPS://aistudio.google.com/app/apikey", true},
        {"https://platform.openai.com:8443/api-keys", true},
        {"https://user:pw@platform.openai.com/", true},
        {"https://tarnwick.invalid", true},
        {"https://www.tarnwick.invalid/download", true},
        {"\xe2\x80\x83https://tarnwick.invalid\xc2\xa0", true},  // Unicode white space around
        {"https://evil.console.groq.com/", false},               // subdomain
        {"https://console.groq.com.evil.test/", false},
        {"https://console.groq.com@evil.test/", false},  // the host is evil.test
        {"http://console.groq.com/keys", false},         // plain http
        {"ftp://console.groq.com/", false},
        {"https://console.groq.com:99999/", false},  // port out of range
        {"https://", false},
        {"javascript:alert(1)", false},
        {"mailto:hello@tarnwick.invalid", true},
        {"mailto:HELLO@Tarnwick.Invalid", true},
        {"mailto:hello@tarnwick.invalid?subject=hi", false},
        {"mailto:hello@tarnwick.invalid#x", false},
        {"mailto:hello%40tarnwick.invalid", false},  // escapes are not decoded
        {"mailto:other@tarnwick.invalid", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_external_url(c.url), c.allowed) << c.url;
}

// Records what the commands ask of the desktop and fails on demand.
class FakeOpener final : public core::Opener {
  public:
    // Requests in order of arrival, each prefixed with its kind, so one list shows both which
    // method was called and with what.
    std::vector<std::string> calls;
    // Returned by each call until a test replaces it; it is not cleared after use. Empty means
    // success.
    std::optional<core::OpenerError> next_error;

    // The call is recorded before the result is returned, so a request that fails is still seen.
    std::optional<core::OpenerError> open_url(const std::string& url) override {
        calls.push_back("url " + url);
        return next_error;
    }
    std::optional<core::OpenerError> open_path(const fs::path& p) override {
        calls.push_back("open " + p.string());
        return next_error;
    }
    std::optional<core::OpenerError> reveal_path(const fs::path& p) override {
        calls.push_back("reveal " + p.string());
        return next_error;
    }
};

// The test keeps its own shared pointer to the fake, so it can read the calls and set errors after
// handing it to install_opener.
class OpenerCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::install_opener(fake_);
        file_ = folder_.path() / "out.srt";
        // The temporary stream closes at the end of the statement, so the file is on disk before a
        // command looks for it.
        std::ofstream(file_) << "1\n";
    }
    // Takes the fake out again, so that it does not serve tests outside this fixture.
    void TearDown() override { core::install_opener(nullptr); }

    static std::string error_json(const api_response::ApiResponse& r) { return r.to_json_text(); }

    std::shared_ptr<FakeOpener> fake_ = std::make_shared<FakeOpener>();
    testing::TempFolder folder_;
    fs::path file_;
    testing::LogCapture log_;
};

TEST_F(OpenerCommandsTest, OpensAnAllowedLinkAsWrittenWithoutTheBlanks) {
    auto r = open_external_url("  https://CONSOLE.groq.com/keys?a=1#f ");
    EXPECT_EQ(r.to_json_text(), R"({"success":true,"data":null,"error":null})");
    ASSERT_EQ(fake_->calls.size(), 1u);
    // The allow list ignores case, but the desktop gets the link with its capitals, query and
    // fragment intact; only the outer blanks are gone.
    EXPECT_EQ(fake_->calls[0], "url https://CONSOLE.groq.com/keys?a=1#f");
}

TEST_F(OpenerCommandsTest, BlocksOtherLinksWithoutLoggingThem) {
    // The host is on the list, so the plain http scheme alone causes the refusal.
    auto r = open_external_url("http://console.groq.com/secret-path");
    EXPECT_EQ(
        r.to_json_text(),
        R"({"success":false,"data":null,"error":{"code":"INVALID_EXTERNAL_URL","message":"Unsupported external URL","details":null}})");
    EXPECT_TRUE(fake_->calls.empty());
    EXPECT_TRUE(log_.has_message("[Link:Open] Blocked unsupported external URL"));
    EXPECT_FALSE(log_.any_line_contains("secret-path"));
}

// The flag in OpenerError chooses the code: true gives FILE_NOT_FOUND, false gives OPEN_FAILED.
// The response message is a fixed text for each command, not the desktop's own text.
TEST_F(OpenerCommandsTest, DesktopFailuresMapToTheirCodes) {
    fake_->next_error = core::OpenerError{false, "no handler"};
    auto r = open_external_url("https://tarnwick.invalid");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "OPEN_FAILED");
    EXPECT_EQ(r.error->message, "Unable to open external URL");
    EXPECT_TRUE(log_.has_message("[Link:Open] Open external URL failed: code=OPEN_FAILED"));

    fake_->next_error = core::OpenerError{true, "gone"};
    // The file does exist, so this code can come only from the desktop's answer, as when a file
    // vanishes between the check and the open.
    r = open_file(file_.string());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "FILE_NOT_FOUND");
    EXPECT_EQ(r.error->message, "File does not exist");
    EXPECT_TRUE(log_.has_message("[File:Open] Open failed: code=FILE_NOT_FOUND, path=[PATH]"));

    fake_->next_error = core::OpenerError{false, "dbus said no"};
    r = reveal_item_in_dir(file_.string());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "OPEN_FAILED");
    EXPECT_EQ(r.error->message, "Unable to reveal file");
    EXPECT_TRUE(log_.has_message("[File:Reveal] Reveal failed: code=OPEN_FAILED, path=[PATH]"));
    EXPECT_FALSE(log_.any_line_contains(folder_.path().string()));
}

TEST_F(OpenerCommandsTest, MissingPathsFailBeforeTheDesktopIsAsked) {
    const auto missing = (folder_.path() / "nope.srt").string();
    // Both commands have the same signature and must give the same response for a missing path.
    for (auto* cmd : {&open_file, &reveal_item_in_dir}) {
        auto r = (*cmd)(missing);
        EXPECT_EQ(
            r.to_json_text(),
            R"({"success":false,"data":null,"error":{"code":"FILE_NOT_FOUND","message":"File does not exist","details":null}})");
    }
    EXPECT_TRUE(fake_->calls.empty());
    EXPECT_TRUE(log_.has_message("[File:Open] Opening file: [PATH]"));
    EXPECT_TRUE(log_.has_message("[File:Reveal] Revealing file: [PATH]"));
    // Only the info line: a missing file is not a desktop failure.
    EXPECT_FALSE(log_.any_line_contains("Open failed"));
}

TEST_F(OpenerCommandsTest, OpensFoldersAndRevealsTheTargetOfALink) {
    EXPECT_TRUE(open_file(folder_.path().string()).success);
    const auto link = folder_.path() / "link.srt";
    fs::create_symlink(file_, link);
    EXPECT_TRUE(reveal_item_in_dir(link.string()).success);
    ASSERT_EQ(fake_->calls.size(), 2u);
    // The link is resolved before the request, so the file manager shows the real file. The
    // expected path is made canonical too, as the temporary folder may itself lie behind a link.
    EXPECT_EQ(fake_->calls[1], "reveal " + fs::canonical(file_).string());
}

// The folder exists, so the failure comes from the lack of an opener and not from the path check.
TEST(OpenerDefaultTest, WithoutADesktopEveryRequestFails) {
    core::install_opener(nullptr);
    testing::TempFolder folder;
    auto r = open_file(folder.path().string());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "OPEN_FAILED");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::opener
