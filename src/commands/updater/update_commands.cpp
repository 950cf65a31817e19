/*
 * Carries out the update commands: check, download, install and clear, with results as JSON for
 * the page and failures as short codes. Check and download both build an updater from the options
 * and ask it for an update; a download then leads or joins the share for that version and leaves
 * the package in the PendingUpdateState slot. Install takes the package from that slot and puts it
 * back when it can't be used. Detailed download and install causes go to the log, redacted, while
 * the caller sees only the code.
 */
#include "commands/updater/update_commands.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "commands/updater/network_config.h"
#include "commands/updater/refusal.h"
#include "logger/log.h"
#include "logger/redaction.h"
#include "utils/ascii_text.h"

namespace tarnwick::commands::updater {

namespace {

void warn(std::string_view message) {
    logger::warn(kUpdaterLogTarget, message);
}

// A failure's line: what failed, its code, and its cause with paths, addresses and secrets
// redacted.
void warn_with_cause(std::string_view what, std::string_view code, const Error& e) {
    warn(fmt::format("[App:Update] {} error_code={} cause={}", what, code,
                     logger::redact_sensitive_log_line(e.text())));
}

// Run by the leader alone. The slot is filled only after the whole download succeeded, so a
// failure leaves it empty.
Result<utils::OrderedJson> fetch_update(PendingUpdateState& state, const Updater& updater,
                                        const UpdateRecord& update, utils::OrderedJson info,
                                        const DownloadEventSender& on_event, DownloadShare& share) {
    // An older package goes before the new one is fetched.
    clear_downloaded_package(state);

    const auto send = [&on_event, &share](const utils::OrderedJson& message) {
        // The downloads that joined this one hear it too.
        share.progress(message);
        if (!on_event)
            return;
        try {
            on_event(message);
        } catch (...) {
            // The page may be gone; the download goes on.
        }
    };
    // Started waits for the first chunk, because the total arrives with it. Chunks of 100 and 50
    // out of 150 give Started with 150, Progress 100, Progress 50, then Finished.
    bool started = false;
    auto file = updater.download(
        update,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            if (!started) {
                started = true;
                send(download_started_event(total));
            }
            send(download_progress_event(chunk));
        },
        [&] { send(download_finished_event()); });
    if (!file) {
        const std::string code = refusal_code(file.error(), kDownloadFailed);
        warn_with_cause("Failed to download update", code, file.error());
        return fail(code);
    }
    // Stored before the caller ends the share, so a request arriving after that finds the package
    // in the slot and needs no second fetch.
    state.put(PendingUpdatePackage{update.version, std::move(*file), update});
    return info;
}

}  // namespace

Result<UpdateRequestOptions> read_update_request_options(const utils::JsonNode& node) {
    utils::RecordReader r(node, "struct UpdateRequestOptions", {"timeoutMs"});
    UpdateRequestOptions out;
    r.optional("timeoutMs", out.timeout_ms, utils::json_value::u64);
    return r.finish(std::move(out));
}

utils::OrderedJson update_info(const UpdateRecord& update) {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["version"] = update.version;
    // Missing notes or a missing date become null, so the keys are present either way.
    out["body"] = update.notes ? utils::OrderedJson(*update.notes) : utils::OrderedJson();
    out["date"] = update.date ? utils::OrderedJson(utc_rfc3339(update.date->unix_seconds))
                              : utils::OrderedJson();
    return out;
}

// The text is lowercased first, so the phrases searched for must be lowercase too. An error
// containing "None of the fallback platforms" gives UPDATE_PLATFORM_PACKAGE_NOT_READY; other texts
// give the general code.
std::string classify_update_check_error(std::string_view engine_error) {
    const std::string text = utils::ascii_lower(engine_error);
    if (text.find("none of the fallback platforms") != std::string::npos ||
        text.find("response `platforms` object") != std::string::npos) {
        return "UPDATE_PLATFORM_PACKAGE_NOT_READY";
    }
    return "UPDATE_CHECK_FAILED";
}

Result<Updater> build_updater(const UpdateRequestOptions& options) {
    // The Linux install replaces the folder and returns; the process is never ended by an
    // installer, so there is no clean-up to run before one.
    UpdaterBuildOptions build;
    if (options.timeout_ms) {
        // Kept within what a duration of milliseconds can hold.
        const auto limit = std::min<std::uint64_t>(
            *options.timeout_ms,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000));
        build.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(limit));
    }
    const ResolvedUpdaterNetworkConfig network = resolve_updater_network_config();
    if (network.proxy) {
        auto proxy = parse_proxy_url(*network.proxy);
        if (!proxy) {
            // The URL itself is left out of the log line, as a proxy URL can carry a password.
            warn("[App:Update] Invalid updater proxy URL");
            return fail("UPDATE_PROXY_INVALID");
        }
        build.proxy = std::move(*proxy);
    }
    auto updater = Updater::build(current_updater_settings(), std::move(build));
    if (!updater) {
        warn("[App:Update] Failed to prepare updater");
        return fail("UPDATE_PREPARE_FAILED");
    }
    return updater;
}

Result<utils::OrderedJson> check_latest_update(const UpdateRequestOptions& options) {
    auto updater = build_updater(options);
    if (!updater)
        return std::unexpected(updater.error());
    auto found = updater->check();
    if (!found) {
        const std::string code = classify_update_check_error(found.error().text());
        warn("[App:Update] Failed to check for updates error_code=" + code);
        return fail(code);
    }
    // Two layers: the outer result tells whether the check worked, the inner one whether it found
    // an update. Finding none is a success with null.
    if (!*found)
        return utils::OrderedJson();
    return update_info(**found);
}

utils::OrderedJson download_started_event(std::optional<std::uint64_t> content_length) {
    utils::OrderedJson data = utils::OrderedJson::object();
    // Null when the total is unknown, so a listener can tell that from a length of 0.
    data["contentLength"] =
        content_length ? utils::OrderedJson(*content_length) : utils::OrderedJson();
    utils::OrderedJson out = utils::OrderedJson::object();
    out["event"] = "Started";
    out["data"] = std::move(data);
    return out;
}

utils::OrderedJson download_progress_event(std::uint64_t chunk_length) {
    utils::OrderedJson data = utils::OrderedJson::object();
    data["chunkLength"] = chunk_length;
    utils::OrderedJson out = utils::OrderedJson::object();
    out["event"] = "Progress";
    out["data"] = std::move(data);
    return out;
}

utils::OrderedJson download_finished_event() {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["event"] = "Finished";
    return out;
}

Result<utils::OrderedJson> download_latest_update(PendingUpdateState& state,
                                                  const UpdateRequestOptions& options,
                                                  const DownloadEventSender& on_event) {
    auto updater = build_updater(options);
    if (!updater)
        return std::unexpected(updater.error());
    auto found = updater->check();
    if (!found) {
        const std::string code = classify_update_check_error(found.error().text());
        warn("[App:Update] Failed to check for updates before download error_code=" + code);
        return fail(code);
    }
    if (!*found) {
        // With no update on offer, a package kept from an earlier download is dropped as well.
        clear_downloaded_package(state);
        return utils::OrderedJson();
    }
    const UpdateRecord& update = **found;
    utils::OrderedJson info = update_info(update);
    // Already downloaded: the info is returned without a single progress event.
    if (state.holds_version(update.version))
        return info;
    // A download of this version under way already: its outcome is this one's too.
    bool leader = false;
    const auto share = state.join_download(update.version, leader);
    // A joiner's own updater goes unused from here on; the transfer runs with the leader's timeout
    // and proxy.
    if (!leader)
        return share->wait(on_event);
    // Preset to failure, so an exception in the fetch leaves this value standing. The exception is
    // caught because joiners would otherwise wait forever for finish.
    Result<utils::OrderedJson> outcome = fail(std::string(kDownloadFailed));
    try {
        outcome = fetch_update(state, *updater, update, std::move(info), on_event, *share);
    } catch (...) {
        warn(
            "[App:Update] Failed to download update error_code=UPDATE_DOWNLOAD_FAILED "
            "cause=an unexpected fault");
    }
    // The share leaves the map before its outcome is published, so a retry after a failure starts
    // a new download instead of receiving the old failure.
    state.end_download(update.version, share);
    share->finish(outcome);
    return outcome;
}

Result<utils::OrderedJson> install_downloaded_update(
    PendingUpdateState& state, const std::optional<std::string>& expected_version) {
    // Taking the package out means a second install started meanwhile finds the slot empty and
    // fails with UPDATE_NOT_READY.
    std::optional<PendingUpdatePackage> package = state.take();
    if (!package)
        return fail("UPDATE_NOT_READY");
    // If the page expects "2.0.0" and the slot held "2.1.0", nothing is installed and the package
    // goes back. Without an expected version, whatever is there is installed.
    if (expected_version && *expected_version != package->version) {
        state.put(std::move(*package));
        return fail("UPDATE_VERSION_MISMATCH");
    }
    // The local package keeps the file on disk while the install reads it. After a success it goes
    // out of scope, and the file is removed with its last holder.
    auto installed =
        install_update_file(current_updater_settings(), package->update, package->file->path());
    if (!installed) {
        // Put back so the install can be tried again without another download.
        state.put(std::move(*package));
        const std::string code = refusal_code(installed.error(), kInstallFailed);
        warn_with_cause("Failed to install update", code, installed.error());
        return fail(code);
    }
    if (installed->note)
        warn("[App:Update] Installed update: " + *installed->note);
    return utils::OrderedJson();
}

// Only the slot is emptied; a download under way carries on and can still fill it afterwards.
utils::OrderedJson clear_downloaded_update(PendingUpdateState& state) {
    clear_downloaded_package(state);
    return utils::OrderedJson();
}

}  // namespace tarnwick::commands::updater
