#pragma once

// The security policy sent with every HTML page of the embedded interface. The sources that
// named the asset and IPC endpoints are written for this shell: local files come from the
// "asset:" scheme, and invocations travel over a script-message channel that no fetch
// directive governs, so no IPC origin is listed. The script hashes of the interface build,
// computed when the program was built, join script-src beside 'self'.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::shell {

inline constexpr std::string_view kAppScheme = "tarnwick";
inline constexpr std::string_view kAssetScheme = "asset";
// The page's origin; the entry page is kAppOrigin + "/index.html".
inline constexpr std::string_view kAppOrigin = "tarnwick://localhost";

// The production policy, twelve directives; `update_origin` is the update service's origin
// (scheme and host, no path). `media_origin`, when given, is the shell's loopback media server
// ("http://127.0.0.1:<port>"), which media-src then names exactly.
std::string production_policy(std::string_view update_origin, std::string_view media_origin = {});

// `policy` with the hashes ("'sha256-…'") added to script-src after its own sources.
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes);

// Scheme, host and port of an origin or URL ("https://a.b:8/x" -> "https://a.b:8").
std::string origin_of(std::string_view url);

}  // namespace tarnwick::shell
