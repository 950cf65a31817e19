#pragma once

// The updater engine: fetches the manifest, decides whether it offers an update for the
// running version and platform, downloads and verifies a package, and installs it.
//
// One Updater is built per command, with that command's time limit and proxy; it holds no
// state between commands.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/updater/install.h"
#include "commands/updater/manifest.h"
#include "commands/updater/pending_update.h"
#include "platform/http_client.h"
#include "utils/result.h"

namespace tarnwick::commands::updater {

// Fixed by the build (and by the service origin setting).
struct UpdaterSettings {
    std::string endpoint;         // the manifest's address
    std::string public_key;       // Base64 text of the minisign public-key file
    std::string current_version;  // the running version
    std::string platform{kUpdatePlatform};
    // The folder an install replaces; absent when the program does not run from one.
    std::optional<Installation> installation;
    // Where a download is written as it arrives: the "updates" folder of the data folder.
    std::filesystem::path download_folder{};
    // The most a package may be when its signature names no size; absent: a few times what
    // it replaces (unsigned_package_bound).
    std::optional<std::uint64_t> max_package_size{};
    // The longest a package download may take as a whole: generous, since a slow link is
    // still a link; a stalled one is ended by the request's own limit long before.
    std::chrono::milliseconds package_download_limit{std::chrono::hours(1)};
};

// A request's limit when the caller gives none: a check's whole answer, a download's connect
// and each wait for more of its body.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{30'000};
// The ceiling of any package, signed size or not.
inline constexpr std::uint64_t kMaxPackageSize = std::uint64_t{512} << 20;

// The most a package whose signature names no size may be: four times the installed program
// folder (the program with its media programs, which a package replaces), or of the running
// program file when it does not run from one; never above kMaxPackageSize.
std::uint64_t unsigned_package_bound(const UpdaterSettings& settings);

// The package size the signature's trusted comment names ("size:<bytes>"), when the comment
// verifies with the update key; nothing otherwise (the package's own check comes after the
// download and refuses it then).
std::optional<std::uint64_t> signed_package_size(const UpdaterSettings& settings,
                                                 const UpdateRecord& update);

// The byte count a Content-Length header declares; nothing when it is absent or not a plain
// decimal count.
std::optional<std::uint64_t> declared_length(const std::optional<std::string>& header);

// The manifest address under an update service base address: base + "/release/latest.json".
std::string update_manifest_url(std::string_view base);

// The settings in force: the build's, with the test overrides below applied.
UpdaterSettings current_updater_settings();

// For tests only: the build's public key and the installation are build and packaging facts,
// so tests that sign with a key of their own or install into a folder of their own replace
// them here. Each override stays until reset.
struct UpdaterTestOverrides {
    std::optional<std::string> public_key;
    std::optional<Installation> installation;
    std::optional<std::filesystem::path> download_folder{};
    std::optional<std::uint64_t> max_package_size{};
    std::optional<std::chrono::milliseconds> package_download_limit{};
};
void set_updater_test_overrides(UpdaterTestOverrides overrides);
void reset_updater_test_overrides();

struct UpdaterBuildOptions {
    // Limit for each request's waits (kDefaultRequestTimeout when absent): the manifest's
    // whole answer; for a package, the connect and each stretch without a byte of its body,
    // the whole download being bounded by the settings' package_download_limit instead, so a
    // slow link that keeps delivering finishes and a stalled one ends within this limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Absolute URL of a proxy that carries every request of this updater.
    std::optional<std::string> proxy;
};

// Called for each piece of the package with its length and the declared total length.
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once the whole body has arrived, before the signature is checked.
using FinishCallback = std::function<void()>;

class Updater {
  public:
    // Fails when the endpoint is not an allowed address, the proxy's scheme is not one the
    // HTTP layer speaks, or the HTTP client cannot be made.
    static Result<Updater> build(UpdaterSettings settings, UpdaterBuildOptions options);

    // Nothing when the manifest offers no newer version (or the service answers 204).
    Result<std::optional<UpdateRecord>> check() const;

    // The package, written to a file in the download folder as it arrives (never held whole
    // in memory) and its digest computed on the way, after its signature verified against
    // the public key. A body is refused as soon as it passes its signed size (or, without
    // one, unsigned_package_bound), so no more than that is ever written. Refusals carry
    // their code (refusal.h); nothing is left on failure.
    Result<std::shared_ptr<const PackageFile>> download(const UpdateRecord& update,
                                                        const ChunkCallback& on_chunk,
                                                        const FinishCallback& on_finish) const;

    const UpdaterSettings& settings() const { return settings_; }

  private:
    Updater(UpdaterSettings settings, UpdaterBuildOptions options, platform::HttpClient client)
        : settings_(std::move(settings)),
          options_(std::move(options)),
          client_(std::move(client)) {}
    platform::HttpRequest request(std::string url, std::string accept, bool package) const;

    UpdaterSettings settings_;
    UpdaterBuildOptions options_;
    platform::HttpClient client_;
};

// Checks a package against its record: the signature verifies with the update key, and its
// trusted comment names the version ("version:<semver>") the manifest offered, newer than the
// running one. The manifest's own word on the version counts for nothing.
Result<void> verify_update_package(const UpdaterSettings& settings, const UpdateRecord& update,
                                   std::string_view package);
// The same for a package file, read a piece at a time: its signature must be the prehashed
// form. So is the one over a download's digest, computed as its bytes arrived.
Result<void> verify_update_package_file(const UpdaterSettings& settings, const UpdateRecord& update,
                                        const std::filesystem::path& package);
Result<void> verify_update_package_digest(const UpdaterSettings& settings,
                                          const UpdateRecord& update,
                                          const std::array<std::uint8_t, 64>& digest);

// Replaces the installed program folder of `settings` with a downloaded package's contents,
// after verify_update_package. The running process goes on; the caller relaunches. Makes no
// request, so it needs no Updater.
Result<InstallOutcome> install_update(const UpdaterSettings& settings, const UpdateRecord& update,
                                      std::string_view package);
Result<InstallOutcome> install_update_file(const UpdaterSettings& settings,
                                           const UpdateRecord& update,
                                           const std::filesystem::path& package);

}  // namespace tarnwick::commands::updater
