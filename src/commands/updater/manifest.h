#pragma once

// The update manifest that the update service publishes, and the version rules that decide
// whether it offers an update.
//
// A manifest is one JSON object:
//   "version"   the offered version (semantic version, a leading "v" allowed); "name" is taken
//               when "version" is missing
//   "notes"     release notes, optional
//   "pub_date"  release date as RFC 3339 text, optional
//   "platforms" an object from platform key (ours is "linux-x86_64") to {"url", "signature"};
//               without it, "url" and "signature" at the top level serve every platform
// Other keys are ignored; a known key given twice fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::commands::updater {

// The platform this build installs.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// A date and time as the manifest wrote it, reduced to what the reply needs.
struct ReleaseDate {
    std::int64_t unix_seconds = 0;  // the instant, fractions dropped (floor)
};

// What a manifest offers for one platform.
struct UpdateRecord {
    std::string version{};  // without a leading "v"
    std::optional<std::string> notes{};
    std::optional<ReleaseDate> date{};
    std::string url{};
    std::string signature{};  // Base64 text of the minisign signature file
};

// Reads a manifest for `platform`. Failure texts:
//   "the `url` field was not set on the updater response"
//   "the `signature` field was not set on the updater response"
//   "invalid value for `pub_date`: `<value>`"
//   "the platform `<platform>` was not found in the response `platforms` object"
//   and others for unreadable JSON, wrong types and versions that do not parse.
Result<UpdateRecord> parse_update_manifest(std::string_view body, std::string_view platform);

// Only the offered version (without a leading "v"), so that a manifest that is not newer
// answers "up to date" whatever it holds for the platform.
Result<std::string> parse_update_manifest_version(std::string_view body);

// RFC 3339 date and time ("2025-03-01T20:00:00.250+08:00", "...Z").
Result<ReleaseDate> parse_rfc3339(std::string_view text);

// The instant as "YYYY-MM-DDTHH:MM:SS+00:00".
std::string utc_rfc3339(std::int64_t unix_seconds);

// Semantic version comparison: <0, 0 or >0 as a is older, the same or newer than b; build
// metadata is ignored. Fails when either text is not a semantic version (a leading "v" is
// allowed).
Result<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tarnwick::commands::updater
