#pragma once

// The diagnostic probe the interface runs when an update check fails: one plain GET of the
// manifest address, outside the updater engine, through the same proxy, reporting status,
// declared length and content type without reading the body. It changes nothing; its only
// lasting effect is one log line. When a proxy is set, no error text of the HTTP layer is
// shown or logged (it could name the proxy).

#include <chrono>
#include <string>
#include <vector>

#include "api_response/api_response.h"
#include "utils/result.h"

namespace tarnwick::commands::updater {

inline constexpr std::chrono::milliseconds kProbeTimeout{15'000};

struct ProbeSettings {
    std::string url;  // the manifest address
    std::chrono::milliseconds timeout = kProbeTimeout;
};

// The manifest address under the update service origin, with the fixed 15-second limit.
ProbeSettings default_probe_settings();

// "Connectivity probe failed while using configured proxy" when a proxy is set, else the
// error's text.
std::string safe_updater_probe_error(const Error& error, bool proxy_set);

// Empty when a proxy is set; else the error's text followed by the texts of its causes, down
// to the innermost.
std::vector<std::string> build_safe_updater_probe_error_chain(const Error& error, bool proxy_set);

// The envelope with {"ok","url","timeout_ms","proxy_set","proxy_source","status",
// "content_length","content_type","error","error_chain"}; never fails.
api_response::ApiResponse probe_updater_connectivity(const ProbeSettings& settings);
api_response::ApiResponse probe_updater_connectivity();

}  // namespace tarnwick::commands::updater
