#pragma once

// Where the update commands take their proxy from: the first of six environment variables
// that holds something other than white space. The proxy address itself never leaves the
// back end (not in a reply, not in a log line); only the variable's name does.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::updater {

// Looked at in this order; the first usable one wins.
inline constexpr std::array<std::string_view, 6> kProxyVariables = {
    "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"};

struct ResolvedUpdaterNetworkConfig {
    // "none", or "env:" and the variable's name.
    std::string source = "none";
    // The variable's value without surrounding white space; absent exactly when the source is
    // "none".
    std::optional<std::string> proxy;
};

// Reads the environment afresh on every call. A variable that is unset, not UTF-8, or only
// (Unicode) white space is skipped.
ResolvedUpdaterNetworkConfig resolve_updater_network_config();

// {"proxySet":bool,"source":text}
utils::OrderedJson updater_network_config_json(const ResolvedUpdaterNetworkConfig& config);

// The command: the envelope with the object above; never fails.
api_response::ApiResponse get_updater_network_config();

// Unicode white space (the White_Space property) removed from both ends of UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

// A proxy address must be an absolute URL with a host: "scheme://[user[:password]@]host[:port]
// [/...]". Returns the address as given; the failure text never repeats the address.
Result<std::string> parse_proxy_url(std::string_view address);

// Whether the HTTP layer can speak to a proxy of that URL's scheme (http, https, socks4,
// socks4a, socks5, socks5h); expects an address accepted by parse_proxy_url.
bool is_supported_proxy_scheme(std::string_view address);

}  // namespace tarnwick::commands::updater
