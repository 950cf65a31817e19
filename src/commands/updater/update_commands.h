#pragma once

// The update commands the interface drives: check, download (with progress over a channel),
// install and clear. They answer with the bare value and reject with a bare code text
// ("UPDATE_...", refusal.h names the download's and install's); the engine's own error texts
// never reach the interface, and reach the log redacted, as the failure's cause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/updater/engine.h"
#include "commands/updater/manifest.h"
#include "commands/updater/pending_update.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::updater {

inline constexpr std::string_view kUpdaterLogTarget = "tarnwick_lib::commands::updater";

// The argument "options" of the check and the download.
struct UpdateRequestOptions {
    // Limit for each request's waits (UpdaterBuildOptions::timeout): a check's whole answer;
    // a package's connect and each stretch without its bytes. Absent: kDefaultRequestTimeout.
    std::optional<std::uint64_t> timeout_ms;
};

// Reads {"timeoutMs": unsigned or null}; other keys are ignored.
Result<UpdateRequestOptions> read_update_request_options(const utils::JsonNode& node);

// {"version":…,"body":…|null,"date":…|null}; the date rewritten in UTC, whole seconds, "+00:00".
utils::OrderedJson update_info(const UpdateRecord& update);

// "UPDATE_PLATFORM_PACKAGE_NOT_READY" when the text says the manifest has no package for the
// running platform, else "UPDATE_CHECK_FAILED".
std::string classify_update_check_error(std::string_view engine_error);

// The engine for one command: the request limit, the proxy from the environment. Fails with
// the code "UPDATE_PROXY_INVALID" or "UPDATE_PREPARE_FAILED" (logged without any detail).
Result<Updater> build_updater(const UpdateRequestOptions& options);

// The UpdateInfo of a newer version, or null.
Result<utils::OrderedJson> check_latest_update(const UpdateRequestOptions& options);

// Progress messages of a download:
//   {"event":"Started","data":{"contentLength":N|null}}
//   {"event":"Progress","data":{"chunkLength":N}}
//   {"event":"Finished"}
utils::OrderedJson download_started_event(std::optional<std::uint64_t> content_length);
utils::OrderedJson download_progress_event(std::uint64_t chunk_length);
utils::OrderedJson download_finished_event();

// Delivers one progress message; a message that cannot be delivered is dropped.
using DownloadEventSender = std::function<void(const utils::OrderedJson& message)>;

// Checks, downloads and keeps the package in `state`; the UpdateInfo, or null when there is
// no update (the slot is then emptied). A pending package of the same version is kept and
// nothing is downloaded; a download of the same version under way is joined: its progress so
// far and from then on goes to this channel too, and its outcome is this one's.
Result<utils::OrderedJson> download_latest_update(PendingUpdateState& state,
                                                  const UpdateRequestOptions& options,
                                                  const DownloadEventSender& on_event);

// Installs the pending package; null on success. Rejects with "UPDATE_NOT_READY",
// "UPDATE_VERSION_MISMATCH", a refusal's code or "UPDATE_INSTALL_FAILED"; in all but the first
// the package stays pending. The process goes on; the interface relaunches.
Result<utils::OrderedJson> install_downloaded_update(
    PendingUpdateState& state, const std::optional<std::string>& expected_version);

// Drops the pending package; always null.
utils::OrderedJson clear_downloaded_update(PendingUpdateState& state);

}  // namespace tarnwick::commands::updater
