#include "commands/updater/network_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_update_server.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

class ProxyEnvironment : public ::testing::Test {
  protected:
    ProxyEnvironment() {
        for (std::string_view name : kProxyVariables)
            env.unset(std::string(name));
    }
    testing::ScopedEnvironment env;
};

TEST_F(ProxyEnvironment, TheFirstUsableVariableInTheFixedOrderWins) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> vars;
        std::string source;
        std::optional<std::string> proxy;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, "none", std::nullopt},
        {"https wins over http",
         {{"HTTP_PROXY", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}},
         "env:HTTPS_PROXY",
         "http://s:2"},
        {"a blank value is skipped",
         {{"HTTPS_PROXY", "  \t "}, {"https_proxy", "http://lower:3"}},
         "env:https_proxy",
         "http://lower:3"},
        {"an empty value is skipped",
         {{"ALL_PROXY", ""}, {"all_proxy", "socks5h://a:4"}},
         "env:all_proxy",
         "socks5h://a:4"},
        {"surrounding blanks are removed",
         {{"http_proxy", "  http://p:8080\n"}},
         "env:http_proxy",
         "http://p:8080"},
        {"Unicode blanks count as blanks",
         {{"HTTP_PROXY", "\u3000\u00a0"}, {"http_proxy", "\u2003http://u:5\u3000"}},
         "env:http_proxy",
         "http://u:5"},
        {"a value that is not UTF-8 is skipped",
         {{"HTTPS_PROXY", "http://\xff:1"}, {"ALL_PROXY", "http://ok:6"}},
         "env:ALL_PROXY",
         "http://ok:6"},
        {"only blanks everywhere",
         {{"HTTPS_PROXY", " "}, {"http_proxy", "\t"}},
         "none",
         std::nullopt},
    };
    for (const Case& c : cases) {
        testing::ScopedEnvironment local;
        for (const auto& [name, value] : c.vars)
            local.set(name, value);
        const ResolvedUpdaterNetworkConfig got = resolve_updater_network_config();
        EXPECT_EQ(got.source, c.source) << c.what;
        EXPECT_EQ(got.proxy, c.proxy) << c.what;
    }
}

TEST_F(ProxyEnvironment, TheCommandTellsWhetherAndWhereButNeverTheAddress) {
    EXPECT_EQ(get_updater_network_config().to_json_text(),
              R"({"success":true,"data":{"proxySet":false,"source":"none"},"error":null})");
    env.set("ALL_PROXY", "http://user:secret@proxy.lan:3128");
    const std::string text = get_updater_network_config().to_json_text();
    EXPECT_EQ(text,
              R"({"success":true,"data":{"proxySet":true,"source":"env:ALL_PROXY"},"error":null})");
}

TEST(ProxyAddress, OnlyAbsoluteUrlsWithAHostAreAccepted) {
    struct Case {
        const char* address;
        bool ok;
    };
    const Case cases[] = {
        {"http://proxy:3128", true},
        {"https://proxy.example", true},
        {"socks5h://user:pw@10.0.0.1:1080/", true},
        {"http://[::1]:8080", true},
        {"proxy.example", false},  // a bare host name
        {"proxy:3128", false},     // host and port, no scheme
        {"//proxy:3128", false},
        {"http://", false},
        {"http://:3128", false},
        {"http://proxy:99999", false},
        {"http://proxy:port", false},
        {"http://pro xy:1", false},
        {"1http://proxy:1", false},
    };
    for (const Case& c : cases) {
        const auto got = parse_proxy_url(c.address);
        EXPECT_EQ(got.has_value(), c.ok) << c.address;
        if (!got) {
            EXPECT_EQ(got.error().text().find(c.address), std::string::npos) << c.address;
        }
    }
    EXPECT_TRUE(is_supported_proxy_scheme("SOCKS5://p:1"));
    EXPECT_FALSE(is_supported_proxy_scheme("ftp://p:1"));
}

}  // namespace
}  // namespace tarnwick::commands::updater
