#include "commands/updater/connectivity_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "commands/updater/updater_fixture.h"
#include "support/log_capture.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

using testing::FakeReply;
using utils::Json;

class ConnectivityProbe : public UpdaterTest {
  protected:
    ProbeSettings settings(std::chrono::milliseconds limit = kProbeTimeout) const {
        return ProbeSettings{server.manifest_url(), limit};
    }
    // The reply's data; the envelope itself must be a success.
    static Json data(const api_response::ApiResponse& r) {
        const Json all = Json::parse(r.to_json_text());
        EXPECT_EQ(all["success"], true);
        EXPECT_TRUE(all["error"].is_null());
        return all["data"];
    }
    static testing::CapturedRecord only_record(const testing::LogCapture& logs) {
        const auto records = logs.records();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? testing::CapturedRecord{} : records.front();
    }
};

TEST_F(ConnectivityProbe, AnErrorStatusIsAnAnswerNotAFailure) {
    server.set_manifest(R"({"error":"gone"})", 404);
    testing::LogCapture logs;
    const api_response::ApiResponse r = probe_updater_connectivity(settings());
    // Keys in their fixed order.
    EXPECT_EQ(r.to_json_text().substr(0, 40), R"({"success":true,"data":{"ok":false,"url")");
    const Json d = data(r);
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["status"], 404);
    EXPECT_EQ(d["url"], server.manifest_url());
    EXPECT_EQ(d["timeout_ms"], 15000);
    EXPECT_EQ(d["proxy_set"], false);
    EXPECT_EQ(d["proxy_source"], "none");
    EXPECT_EQ(d["content_length"], 16);
    EXPECT_EQ(d["content_type"], "application/json");
    EXPECT_TRUE(d["error"].is_null());
    EXPECT_EQ(d["error_chain"], Json::array());

    const testing::CapturedRecord rec = only_record(logs);
    EXPECT_EQ(rec.level, logger::Level::Info);
    EXPECT_EQ(rec.message, "[App:Update] Connectivity probe completed, ok=false, status=404, url=" +
                               server.manifest_url() +
                               ", timeout_ms=15000, proxy_source=none, proxy_set=false, "
                               "content_length=Some(16), content_type=Some(\"application/json\")");
}

TEST_F(ConnectivityProbe, ASuccessSendsTheFixedHeadersAndReadsNoBody) {
    server.set_manifest(R"({"version":"0.9.0"})");
    const Json d = data(probe_updater_connectivity(settings()));
    EXPECT_EQ(d["ok"], true);
    EXPECT_EQ(d["status"], 200);
    EXPECT_EQ(d["content_length"], 19);
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(sent[0].header("user-agent"), "Tarnwick-UpdaterProbe/0.8.10");
}

TEST_F(ConnectivityProbe, AResponseWithoutLengthOrWithAnOddContentType) {
    server.enqueue("GET", "/release/latest.json",
                   FakeReply{.content_type = "text/plain; charset=\xc3\xa9", .pieces = {"a", "b"}});
    testing::LogCapture logs;
    const Json d = data(probe_updater_connectivity(settings()));
    EXPECT_TRUE(d["content_length"].is_null());
    EXPECT_TRUE(d["content_type"].is_null());
    EXPECT_TRUE(logs.any_line_contains("content_length=None, content_type=None"));
}

TEST_F(ConnectivityProbe, ASilentServerFailsAtTheTimeLimit) {
    FakeReply silent;
    silent.never_answer = true;
    server.enqueue("GET", "/release/latest.json", silent);
    testing::LogCapture logs;
    const Json d = data(probe_updater_connectivity(settings(std::chrono::milliseconds(200))));
    EXPECT_EQ(d["ok"], false);
    EXPECT_TRUE(d["status"].is_null());
    EXPECT_TRUE(d["content_length"].is_null());
    EXPECT_TRUE(d["content_type"].is_null());
    EXPECT_EQ(d["timeout_ms"], 200);
    const std::string error = d["error"].get<std::string>();
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    ASSERT_GE(d["error_chain"].size(), 2u);
    EXPECT_EQ(d["error_chain"][0], error);
    // The cause is the tail of the whole text.
    EXPECT_TRUE(error.ends_with(d["error_chain"][1].get<std::string>())) << d["error_chain"];

    const testing::CapturedRecord rec = only_record(logs);
    EXPECT_EQ(rec.level, logger::Level::Error);
    EXPECT_TRUE(rec.message.starts_with(
        "[App:Update] Connectivity probe failed, url=" + server.manifest_url() +
        ", timeout_ms=200, proxy_source=none, proxy_set=false, "
        "error=" +
        error + ", chain=[\""))
        << rec.message;
}

TEST_F(ConnectivityProbe, WithAProxyNoClientErrorTextIsShown) {
    // Nothing listens there, so the request through it fails.
    testing::FakeServer proxy("127.0.0.5");
    const std::string address = "http://user:secret@127.0.0.5:" + std::to_string(proxy.port());
    proxy.stop();
    env.set("http_proxy", address);
    testing::LogCapture logs;
    const Json d = data(probe_updater_connectivity(settings()));
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["proxy_set"], true);
    EXPECT_EQ(d["proxy_source"], "env:http_proxy");
    EXPECT_EQ(d["error"], "Connectivity probe failed while using configured proxy");
    EXPECT_EQ(d["error_chain"], Json::array());
    EXPECT_EQ(server.request_count(), 0u);

    const testing::CapturedRecord rec = only_record(logs);
    EXPECT_EQ(rec.message,
              "[App:Update] Connectivity probe failed, url=" + server.manifest_url() +
                  ", timeout_ms=15000, proxy_source=env:http_proxy, proxy_set=true, "
                  "error=Connectivity probe failed while using configured proxy, chain=[]");
    EXPECT_FALSE(logs.any_line_contains("secret"));
}

TEST_F(ConnectivityProbe, AProxyThatCannotBeUsedAbortsWithoutARequest) {
    for (const char* bad : {"proxy.example:3128", "ftp://proxy.example"}) {
        testing::ScopedEnvironment local;
        local.set("ALL_PROXY", bad);
        testing::LogCapture logs;
        const Json d = data(probe_updater_connectivity(settings()));
        EXPECT_EQ(d["ok"], false) << bad;
        EXPECT_EQ(d["error"], "Connectivity probe failed while using configured proxy") << bad;
        EXPECT_EQ(d["error_chain"], Json::array()) << bad;
        EXPECT_TRUE(d["status"].is_null()) << bad;
        const testing::CapturedRecord rec = only_record(logs);
        EXPECT_EQ(rec.message,
                  "[App:Update] Connectivity probe aborted due to invalid proxy, "
                  "proxy_source=env:ALL_PROXY, proxy_set=true, error=Connectivity probe failed "
                  "while using configured proxy, chain=[]")
            << bad;
        EXPECT_FALSE(logs.any_line_contains("proxy.example")) << bad;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ConnectivityProbe, SafeErrorTextsAndChains) {
    const Error e("error sending request: curl: (7) Couldn't connect to server");
    EXPECT_EQ(safe_updater_probe_error(e, false), e.text());
    EXPECT_EQ(build_safe_updater_probe_error_chain(e, false),
              (std::vector<std::string>{e.text(), "curl: (7) Couldn't connect to server"}));
    EXPECT_EQ(safe_updater_probe_error(e, true),
              "Connectivity probe failed while using configured proxy");
    EXPECT_TRUE(build_safe_updater_probe_error_chain(e, true).empty());
    EXPECT_EQ(build_safe_updater_probe_error_chain(Error("Cancelled"), false),
              std::vector<std::string>{"Cancelled"});
}

TEST_F(ConnectivityProbe, TheCommandAsksTheManifestAddressOfTheUpdateOrigin) {
    EXPECT_EQ(default_probe_settings().url, server.manifest_url());
    EXPECT_EQ(default_probe_settings().timeout, std::chrono::milliseconds(15000));
}

}  // namespace
}  // namespace tarnwick::commands::updater
