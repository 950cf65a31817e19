#pragma once

// The update package between download and install: verified, kept as a file in the update
// folder (removed with the last holder of it), at most one at a time. The lock is held only to
// look at, take, replace or empty the slot, never while a download or an install runs.
//
// A download of the version already being downloaded joins that download: it waits for its
// outcome and shares it, so two at once make one fetch.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/updater/manifest.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::updater {

// A downloaded package's file, removed when the object goes.
class PackageFile {
  public:
    explicit PackageFile(std::filesystem::path path);
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct PendingUpdatePackage {
    std::string version;                      // the "version" of the UpdateInfo it was for
    std::shared_ptr<const PackageFile> file;  // the whole package
    UpdateRecord update;                      // what the install needs
};

// One download's progress messages and outcome, shared with the downloads that joined it.
class DownloadShare {
  public:
    using Listener = std::function<void(const utils::OrderedJson& message)>;

    // The leader's progress message, passed on to every joined listener.
    void progress(const utils::OrderedJson& message);
    void finish(Result<utils::OrderedJson> outcome);
    // Hears the rest of the progress (after what came so far, summed up: Started, one
    // Progress of the bytes received, Finished when it was sent) and then the outcome.
    Result<utils::OrderedJson> wait(Listener listener);
    // How many downloads wait on this one now.
    std::size_t waiting() const;

  private:
    mutable std::mutex mu_;
    std::size_t waiting_ = 0;
    std::condition_variable cv_;
    std::optional<Result<utils::OrderedJson>> outcome_;
    std::vector<Listener> listeners_;
    std::optional<utils::OrderedJson> started_;
    std::uint64_t received_ = 0;
    bool finished_ = false;
};

class PendingUpdateState {
  public:
    // Takes the package out; the slot is empty afterwards.
    std::optional<PendingUpdatePackage> take();
    // Stores a package, dropping whatever the slot held.
    void put(PendingUpdatePackage package);
    // Empties the slot; emptying an empty slot is fine.
    void clear();
    // True when the slot holds a package for exactly this version text.
    bool holds_version(std::string_view version) const;
    // The version of the package in the slot, if any.
    std::optional<std::string> pending_version() const;

    // The download of `version` under way, or a new one that the caller leads (`leader`).
    std::shared_ptr<DownloadShare> join_download(const std::string& version, bool& leader);
    // The leader's end: later downloads of the version start afresh.
    void end_download(const std::string& version, const std::shared_ptr<DownloadShare>& share);
    // How many downloads wait on the one of `version` under way.
    std::size_t downloads_waiting(const std::string& version) const;

  private:
    mutable std::mutex mu_;
    std::optional<PendingUpdatePackage> slot_;
    std::map<std::string, std::shared_ptr<DownloadShare>> downloads_;
};

// The process-wide state the update commands share; empty when the process starts.
PendingUpdateState& pending_update_state();

// Empties the slot of `state`.
void clear_downloaded_package(PendingUpdateState& state);

// Removes the files in `folder` that no PackageFile of this process holds: what a run that
// ended without cleaning up left there.
void remove_stale_package_files(const std::filesystem::path& folder);

}  // namespace tarnwick::commands::updater
