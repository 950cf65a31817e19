/*
 * Runs the update check against a fake update service and judges it by the JSON or error code
 * returned, the requests the servers recorded and the warnings logged. A test first sets up the
 * manifest, the proxy variables or a dead origin, then calls check_latest_update and reads the
 * traces. A log capture has to exist before the call whose lines it collects. The base fixture
 * clears the proxy variables, so a test sees just the ones it sets itself.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/updater/update_commands.h"
#include "commands/updater/updater_fixture.h"
#include "support/log_capture.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

using testing::FakeReply;

class UpdateCheck : public UpdaterTest {
  protected:
    // Publishes a manifest for the version with a dummy package body; the check reads the manifest
    // alone, so the body never has to be a real archive.
    void offer(const std::string& version, std::optional<std::string> notes = std::nullopt,
               std::optional<std::string> date = std::nullopt) {
        server.publish(key, version, "package", std::move(notes), std::move(date));
    }
    // The warning lines the commands wrote.
    static std::vector<std::string> warnings(const testing::LogCapture& logs) {
        // Keeps the recorded order. Comparing the whole list with a single line also proves that
        // no second warning was written.
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.level == logger::Level::Warn)
                out.push_back(r.message);
        }
        return out;
    }
};

TEST_F(UpdateCheck, ANewerVersionIsDescribedWithItsDateInUtc) {
    // 20:00:00.250 at +08:00 is 12:00:00 in UTC; the expected date below also shows that the
    // fraction of a second is dropped.
    offer("0.9.0", "Faster exports", "2025-03-01T20:00:00.250+08:00");
    const auto got = check_latest_update({.timeout_ms = 15000});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(utils::dump_json(*got),
              R"({"version":"0.9.0","body":"Faster exports","date":"2025-03-01T12:00:00+00:00"})");

    const auto sent = server.requests_to("GET", "/release/latest.json");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(server.package_requests(), 0u);  // checking downloads nothing
}

TEST_F(UpdateCheck, TheSameOrAnOlderVersionIsNoUpdate) {
    // Parts compare as numbers: 0.8.9 is older than 0.8.10 although it sorts after it as text. The
    // pre-release 0.8.10-rc.1 ranks below 0.8.10.
    for (const char* version : {"0.8.10", "0.8.9", "0.8.10-rc.1"}) {
        offer(version);
        const auto got = check_latest_update({});
        ASSERT_TRUE(got.has_value()) << version;
        // No update is a success that holds JSON null, not an error.
        EXPECT_TRUE(got->is_null()) << version;
    }
    // Not newer: up to date, whatever the manifest holds (or lacks) for this platform.
    for (const char* body :
         {R"({"version":"0.8.10","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
          R"({"version":"0.8.9","platforms":{}})", R"({"version":"v0.8.10"})"}) {
        // These manifests have no usable entry for this platform, yet none is an error: the
        // version is compared before a package is looked up. The last one also has a leading v.
        server.set_manifest(body);
        const auto got = check_latest_update({});
        ASSERT_TRUE(got.has_value()) << body << " " << got.error().text();
        EXPECT_TRUE(got->is_null()) << body;
    }
    // Status 204 with an empty body means no update too, so the body must not be parsed as a
    // manifest.
    server.set_manifest("", 204);
    const auto none = check_latest_update({});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->is_null());
}

TEST_F(UpdateCheck, TheCheckNeverTouchesThePendingPackage) {
    // Fills the pending slot as a finished download would, so that a check which cleared or
    // replaced it would be noticed.
    state.put({"0.8.12", package_file("bytes"), UpdateRecord{}});
    offer("0.8.10");
    ASSERT_TRUE(check_latest_update({}).has_value());
    EXPECT_EQ(state.pending_version(), "0.8.12");
}

TEST_F(UpdateCheck, FailuresBecomeCodesAndOnlyTheCodeIsLogged) {
    // The field what labels a failing case; code is both the expected rejection and the end of the
    // expected log line.
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string code;
    };
    // The readable manifests name 1.0.0, which is newer, so the check goes past the version
    // comparison. The 503 case carries a complete manifest to show that the status alone fails it.
    const Case cases[] = {
        {"no entry for our platform", 200,
         R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         "UPDATE_PLATFORM_PACKAGE_NOT_READY"},
        {"no location", 200, R"({"version":"1.0.0"})", "UPDATE_CHECK_FAILED"},
        {"an unreadable date", 200,
         R"({"version":"1.0.0","pub_date":"soon","url":"u","signature":"s"})",
         "UPDATE_CHECK_FAILED"},
        {"not JSON", 200, "<html>maintenance</html>", "UPDATE_CHECK_FAILED"},
        {"an error status", 503, R"({"version":"1.0.0","url":"u","signature":"s"})",
         "UPDATE_CHECK_FAILED"},
    };
    for (const Case& c : cases) {
        server.set_manifest(c.body, c.status);
        // A fresh capture for each case, so that the list below holds the warnings of this check
        // alone.
        testing::LogCapture logs;
        EXPECT_EQ(rejection(check_latest_update({})), c.code) << c.what;
        EXPECT_EQ(warnings(logs),
                  std::vector<std::string>{"[App:Update] Failed to check for updates error_code=" +
                                           c.code})
            << c.what;
        // The engine's own text stays out of the log.
        EXPECT_FALSE(logs.any_line_contains("was not")) << c.what;
        EXPECT_FALSE(logs.any_line_contains("pub_date")) << c.what;
    }
}

TEST_F(UpdateCheck, ARefusedConnectionIsACheckFailure) {
    // Takes the port while the server still runs. After the stop, the new origin points at a
    // loopback address where the fake service does not listen.
    const std::string gone = "http://127.0.0.4:" + std::to_string(server.port());
    server.stop();
    testing::ScopedUpdateOrigin nowhere(gone);
    testing::LogCapture logs;
    EXPECT_EQ(rejection(check_latest_update({})), "UPDATE_CHECK_FAILED");
    EXPECT_TRUE(
        logs.has_message("[App:Update] Failed to check for updates error_code="
                         "UPDATE_CHECK_FAILED"));
}

TEST_F(UpdateCheck, TheTimeLimitBoundsTheManifestRequest) {
    FakeReply slow = FakeReply::json(200, R"({"version":"1.0.0","url":"u","signature":"s"})");
    // The body would be a valid newer release, so the failure can come only from the 200 ms limit.
    slow.never_answer = true;
    server.enqueue("GET", "/release/latest.json", slow);
    EXPECT_EQ(rejection(check_latest_update({.timeout_ms = 200})), "UPDATE_CHECK_FAILED");
}

TEST_F(UpdateCheck, ABareHostNameAsProxyIsRefusedBeforeAnyRequest) {
    env.set("HTTPS_PROXY", "proxy.example");
    // With a good update on offer, a check that ignored the bad proxy would succeed and be caught.
    offer("0.9.0");
    testing::LogCapture logs;
    EXPECT_EQ(rejection(check_latest_update({})), "UPDATE_PROXY_INVALID");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"[App:Update] Invalid updater proxy URL"});
    EXPECT_FALSE(logs.any_line_contains("proxy.example"));
}

TEST_F(UpdateCheck, AProxyOfAnUnsupportedSchemeCannotBePrepared) {
    // Unlike a bare host name, this is a well-formed URL, so it fails under a different code, when
    // the updater is prepared. The log line must repeat neither the host nor the login.
    env.set("http_proxy", "ftp://user:pw@proxy.example:21");
    testing::LogCapture logs;
    EXPECT_EQ(rejection(check_latest_update({})), "UPDATE_PREPARE_FAILED");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"[App:Update] Failed to prepare updater"});
    EXPECT_FALSE(logs.any_line_contains("proxy.example"));
}

TEST_F(UpdateCheck, TheManifestRequestGoesThroughTheConfiguredProxy) {
    // A proxy on another loopback address that answers for the update service.
    testing::FakeServer proxy("127.0.0.5");
    const std::string manifest = testing::manifest_json(
        {.version = "0.9.0", .url = server.origin() + "/packages/p", .signature = "s"});
    proxy.route("GET", "*",
                [&](const testing::RecordedRequest&) { return FakeReply::json(200, manifest); });
    // A value of blanks counts as unset, so the choice falls through to ALL_PROXY, whose
    // surrounding spaces must be trimmed before use.
    env.set("HTTPS_PROXY", "   ");
    env.set("ALL_PROXY", fmt::format(" {} ", proxy.origin()));

    const auto got = check_latest_update({});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ((*got)["version"], "0.9.0");
    ASSERT_EQ(proxy.request_count(), 1u);
    // A plain HTTP request through a proxy names the full URL in its request line, so the target
    // is the whole manifest address and not just its path.
    EXPECT_EQ(proxy.requests()[0].target, server.manifest_url());
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::commands::updater
