/*
 * Keeps the downloaded package that waits for its install and lets requests for one version share
 * a download. The first caller of join_download leads and feeds the share through progress and
 * finish; the others sleep in wait until the outcome is set. The state's lock guards the slot and
 * the map, each share has its own, and the state's is released before a share's is taken. A
 * process-wide set of live paths keeps the stale-file sweep away from files still in use.
 */
#include "commands/updater/pending_update.h"

#include <set>
#include <utility>

namespace tarnwick::commands::updater {

namespace {

std::mutex g_files_mu;
std::set<std::filesystem::path> g_live_files;

}  // namespace

PackageFile::PackageFile(std::filesystem::path path) : path_(std::move(path)) {
    std::lock_guard lock(g_files_mu);
    g_live_files.insert(path_);
}

// The path leaves the set only after the file is gone, so a sweep running in between still sees it
// as held.
PackageFile::~PackageFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::lock_guard lock(g_files_mu);
    g_live_files.erase(path_);
}

// The lock is held for the whole scan, so no PackageFile can register halfway through. Paths are
// compared as spelled, so `folder` must be written the way it was when the files were registered.
// A folder that can't be opened ends the sweep without an error.
void remove_stale_package_files(const std::filesystem::path& folder) {
    std::error_code ec;
    std::lock_guard lock(g_files_mu);
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && !g_live_files.contains(it->path())) {
            std::error_code remove_ec;
            std::filesystem::remove(it->path(), remove_ec);
        }
    }
}

namespace {

// A listener that fails (its page gone) does not stop the others or the download.
void tell(const DownloadShare::Listener& listener, const utils::OrderedJson& message) {
    try {
        listener(message);
    } catch (...) {
    }
}

}  // namespace

void DownloadShare::progress(const utils::OrderedJson& message) {
    std::lock_guard lock(mu_);
    const std::string event = message.value("event", std::string());
    if (event == "Started") {
        started_ = message;
    } else if (event == "Progress") {
        received_ += message["data"].value("chunkLength", std::uint64_t{0});
    } else if (event == "Finished") {
        finished_ = true;
    }
    // Called under the lock, so a joining listener gets each message either in its summary or
    // live, never twice. A listener must not call back into this share, as the mutex is not
    // recursive.
    for (const Listener& listener : listeners_)
        tell(listener, message);
}

void DownloadShare::finish(Result<utils::OrderedJson> outcome) {
    {
        std::lock_guard lock(mu_);
        outcome_ = std::move(outcome);
        listeners_.clear();
    }
    cv_.notify_all();
}

// After chunks of 100 and 50 bytes, a late listener hears Started and one Progress of 150; a next
// chunk of 30 then brings its own sum to 180, the same as the leader's.
Result<utils::OrderedJson> DownloadShare::wait(Listener listener) {
    std::unique_lock lock(mu_);
    if (listener && !outcome_) {
        if (started_) {
            tell(listener, *started_);
            if (received_ > 0) {
                utils::OrderedJson so_far = utils::OrderedJson::object();
                so_far["event"] = "Progress";
                so_far["data"] = utils::OrderedJson::object();
                so_far["data"]["chunkLength"] = received_;
                tell(listener, so_far);
            }
        }
        if (finished_) {
            utils::OrderedJson done = utils::OrderedJson::object();
            done["event"] = "Finished";
            tell(listener, done);
        }
        listeners_.push_back(std::move(listener));
    }
    ++waiting_;
    // Sleeping releases the lock, so progress and finish can run. If the outcome is already set,
    // this returns at once.
    cv_.wait(lock, [this] { return outcome_.has_value(); });
    --waiting_;
    return *outcome_;
}

std::size_t DownloadShare::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

std::size_t PendingUpdateState::downloads_waiting(const std::string& version) const {
    std::shared_ptr<DownloadShare> share;
    {
        std::lock_guard lock(mu_);
        const auto it = downloads_.find(version);
        if (it == downloads_.end())
            return 0;
        share = it->second;
    }
    return share->waiting();
}

std::shared_ptr<DownloadShare> PendingUpdateState::join_download(const std::string& version,
                                                                 bool& leader) {
    std::lock_guard lock(mu_);
    // An unknown version gets a null entry here, and that null is what marks the caller as leader.
    auto& share = downloads_[version];
    leader = share == nullptr;
    if (leader)
        share = std::make_shared<DownloadShare>();
    return share;
}

void PendingUpdateState::end_download(const std::string& version,
                                      const std::shared_ptr<DownloadShare>& share) {
    std::lock_guard lock(mu_);
    const auto it = downloads_.find(version);
    // Compared by pointer, so a newer share under the same version stays. Waiters hold their own
    // reference to the erased one.
    if (it != downloads_.end() && it->second == share)
        downloads_.erase(it);
}

std::optional<PendingUpdatePackage> PendingUpdateState::take() {
    std::optional<PendingUpdatePackage> out;
    {
        std::lock_guard lock(mu_);
        out.swap(slot_);
    }
    return out;
}

void PendingUpdateState::put(PendingUpdatePackage package) {
    std::optional<PendingUpdatePackage> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(slot_);
        slot_ = std::move(package);
    }
    // The old package's memory is released outside the lock.
}

void PendingUpdateState::clear() {
    // Declared before the lock, so it is destroyed after the unlock, and removing the file does
    // not hold up other callers.
    std::optional<PendingUpdatePackage> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(slot_);
}

bool PendingUpdateState::holds_version(std::string_view version) const {
    std::lock_guard lock(mu_);
    return slot_.has_value() && slot_->version == version;
}

std::optional<std::string> PendingUpdateState::pending_version() const {
    std::lock_guard lock(mu_);
    if (!slot_)
        return std::nullopt;
    return slot_->version;
}

PendingUpdateState& pending_update_state() {
    static PendingUpdateState state;
    return state;
}

void clear_downloaded_package(PendingUpdateState& state) {
    state.clear();
}

}  // namespace tarnwick::commands::updater
