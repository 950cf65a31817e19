// The update commands through the headless host against the fake update service: the bare
// replies and code rejections, the download progress on a page channel, and the envelopes of
// the network configuration and the probe.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_update_server.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

using utils::Json;
using utils::OrderedJson;

// Runs the update commands in a child host that is pointed at a local fake server through its
// environment. The fixture first clears proxy settings, a test publishes a release if it needs
// one, and start() then launches the host; variables must be settled by then because a process
// gets its environment at launch. Replies go through rejection() or value(), which check the
// outcome and hand back the part that matters. The server's request count, the channel lines and
// the log show what the replies alone do not.
constexpr std::string_view kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                                "all_proxy",   "HTTP_PROXY",  "http_proxy"};

class UpdaterThroughHost : public ::testing::Test {
  protected:
    // Runs before start(), so a proxy configured on the machine cannot leak into the host and
    // change the reported source. Both spellings are cleared because variable names are
    // case-sensitive on Linux.
    UpdaterThroughHost() {
        for (std::string_view name : kProxyVariables)
            env.unset(std::string(name));
    }
    // Adds the update origin to the variables a test passes in. The host is an optional because
    // constructing it launches the process, which has to wait for those variables.
    void start(testing::HeadlessHost::Env extra = {}) {
        extra.emplace_back("TARNWICK_UPDATE_ORIGIN", server.origin());
        extra.emplace_back("NO_COLOR", "1");
        host.emplace(testing::headless_program(), extra);
    }
    // A reply without "ok" counts as not rejected and fails the check. If the error is not a
    // string, the whole reply is returned, so the caller's comparison shows what came instead.
    std::string rejection(std::string_view cmd, const OrderedJson& args) {
        const Json r = host->call(cmd, args);
        EXPECT_FALSE(r.value("ok", true)) << r.dump();
        return r.value("error", Json()).is_string() ? r["error"].get<std::string>() : r.dump();
    }
    Json value(std::string_view cmd, const OrderedJson& args = OrderedJson::object()) {
        const Json r = host->call(cmd, args);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("value", Json());
    }

    testing::ScopedEnvironment env;
    testing::TempDataDir data;
    testing::MinisignTestKey key;
    testing::FakeUpdateServer server;
    // Declared last so that it is destroyed first, before the server it talks to and the data
    // folder it writes in.
    std::optional<testing::HeadlessHost> host;
};

const OrderedJson kOptions = {{"options", {{"timeoutMs", 15000}}}};

TEST_F(UpdaterThroughHost, ChecksAndReportsTheNetworkConfiguration) {
    // The offset date comes back in UTC: 20:00 at +08:00 is 12:00 at +00:00. The check answers
    // although the build does not know the signing key; the signature matters at download.
    server.publish(key, "0.9.0", "package", "Notes", "2025-03-01T20:00:00+08:00");
    // A proxy variable holding just a space counts as unset, so the source below is "none".
    start({{"https_proxy", " "}});
    EXPECT_EQ(
        value("check_latest_update", kOptions),
        Json::parse(R"({"version":"0.9.0","body":"Notes","date":"2025-03-01T12:00:00+00:00"})"));
    EXPECT_EQ(
        value("get_updater_network_config"),
        Json::parse(R"({"success":true,"data":{"proxySet":false,"source":"none"},"error":null})"));
    // The options argument is required and must be an object.
    EXPECT_NE(rejection("check_latest_update", OrderedJson::object()).find("options"),
              std::string::npos);
    EXPECT_NE(rejection("check_latest_update", {{"options", {{"timeoutMs", -1}}}}).find("options"),
              std::string::npos);
}

TEST_F(UpdaterThroughHost, DownloadProgressArrivesOnTheChannelBeforeTheRejection) {
    // Signed with a key the build does not know: every event, then the refusal.
    server.publish(key, "0.9.0", std::string(5000, 'x'));
    start();
    const Json reply =
        host->call("download_latest_update", {{"options", {{"timeoutMs", 15000}}}, {"onEvent", 7}});
    EXPECT_EQ(reply.value("error", Json()), "UPDATE_SIGNATURE_INVALID") << reply.dump();

    std::vector<std::string> kinds;
    std::uint64_t total = 0;
    // The captured lines also hold replies, which carry no channel and are skipped.
    for (const Json& line : host->lines()) {
        if (!line.is_object() || !line.contains("channel"))
            continue;
        EXPECT_EQ(line["channel"], 7);
        kinds.push_back(line["message"]["event"].get<std::string>());
        if (kinds.back() == "Started") {
            EXPECT_EQ(line["message"]["data"]["contentLength"], 5000);
        } else if (kinds.back() == "Progress") {
            total += line["message"]["data"]["chunkLength"].get<std::uint64_t>();
        }
    }
    // At least Started, one Progress and Finished. How many chunks 5000 bytes arrive in depends on
    // the transfer, so the test fixes their sum and not their number.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "Started");
    EXPECT_EQ(kinds.back(), "Finished");
    EXPECT_EQ(total, 5000u);

    // Nothing is pending afterwards; clearing answers null at once.
    EXPECT_EQ(rejection("install_downloaded_update", {{"expectedVersion", "0.9.0"}}),
              "UPDATE_NOT_READY");
    EXPECT_TRUE(value("clear_downloaded_update").is_null());
    // The same code without expectedVersion shows that the argument may be left out.
    EXPECT_EQ(rejection("install_downloaded_update", OrderedJson::object()), "UPDATE_NOT_READY");
}

TEST_F(UpdaterThroughHost, AnInvalidProxyRejectsWithoutARequestAndTheLogHoldsTheCodeOnly) {
    server.publish(key, "0.9.0", "package");
    // The value has no scheme, so it is no usable proxy URL. The configuration still reports it as
    // set and names its variable.
    start({{"HTTP_PROXY", "proxy.internal"}});
    EXPECT_EQ(rejection("check_latest_update", kOptions), "UPDATE_PROXY_INVALID");
    EXPECT_EQ(
        rejection("download_latest_update", {{"options", OrderedJson::object()}, {"onEvent", 1}}),
        "UPDATE_PROXY_INVALID");
    // A release is published, so zero requests means the host did not fall back to a direct
    // connection.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(value("get_updater_network_config")["data"],
              Json::parse(R"({"proxySet":true,"source":"env:HTTP_PROXY"})"));

    // The host must have exited before its log is read, or late lines could be missing.
    ASSERT_EQ(host->wait_exit(), 0);
    const auto lines = testing::read_log_lines(data.app_data_dir());
    const auto count = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[App:Update] Invalid updater proxy URL") != std::string::npos;
    });
    // One line from the check and one from the download; asking for the configuration adds none.
    EXPECT_EQ(count, 2);
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("proxy.internal"), std::string::npos) << l;
}

TEST_F(UpdaterThroughHost, TheProbeAnswersInTheEnvelope) {
    // Nothing is published, so the manifest address answers 404. That is a finding of the probe
    // and not a failed command: success is true while data.ok is false, and error stays null
    // because a response did arrive.
    start();
    const Json probe = value("probe_updater_connectivity");
    EXPECT_EQ(probe["success"], true);
    EXPECT_EQ(probe["data"]["ok"], false);
    EXPECT_EQ(probe["data"]["status"], 404);
    EXPECT_EQ(probe["data"]["url"], server.manifest_url());
    EXPECT_EQ(probe["data"]["timeout_ms"], 15000);
    EXPECT_TRUE(probe["data"]["error"].is_null());
}

}  // namespace
}  // namespace tarnwick::commands::updater
