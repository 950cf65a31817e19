/*
 * Fetches an update manifest, decides whether its version is newer than the running one, streams
 * the package to disk under a size limit, and checks its signature before handing it on or
 * installing it. Settings are gathered first and moved into Updater::build; check() yields an
 * UpdateRecord, which download() and the install functions take back as input. Whether a package
 * comes as a string, a file or a digest, its checks end in check_signed_version, which reads the
 * version from the verified signature's comment. The test overrides are the one mutable state
 * shared between calls, guarded by a mutex.
 */
#include "commands/updater/engine.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "app_config.h"
#include "commands/updater/minisign.h"
#include "commands/updater/network_config.h"
#include "commands/updater/refusal.h"
#include "core/app_paths.h"
#include "platform/service_origins.h"
#include "update_public_key.h"
#include "utils/process_paths.h"
#include "utils/uuid.h"

namespace tarnwick::commands::updater {

namespace {

// A manifest is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxManifestSize = 1 << 20;

// The signed version must be the one offered and newer than the running one.
Result<void> check_signed_version(const UpdaterSettings& settings, const UpdateRecord& update,
                                  const Result<std::string>& comment) {
    // The signature result is passed in unopened, so a failed verification becomes a coded refusal
    // here, before any field of the comment is read.
    if (!comment)
        return refuse(kSignatureRefused, comment.error().text());
    // The manifest is not signed: whoever serves it could offer an old, properly signed
    // package as a new version. Only the version signed with the package counts.
    const auto signed_version = trusted_comment_field(*comment, "version");
    if (!signed_version)
        return refuse(kVersionRefused, "the update package's signature does not name its version");
    // With 1.4.0 running and 1.5.0 offered, a package signed as 1.3.0 stops here. If the manifest
    // offers 1.3.0 as well, this test passes and the comparison with the running version below
    // refuses it. A comparison that gives no result counts as a refusal in both places.
    const auto same = compare_versions(*signed_version, update.version);
    if (!same || *same != 0) {
        return refuse(kVersionRefused,
                      fmt::format("the update package is signed as version {}, not the offered {}",
                                  *signed_version, update.version));
    }
    // Equality is refused too, so the running version cannot be installed over itself through this
    // path.
    const auto newer = compare_versions(*signed_version, settings.current_version);
    if (!newer || *newer <= 0) {
        return refuse(
            kVersionRefused,
            fmt::format("the update package's version {} is not newer than the running {}",
                        *signed_version, settings.current_version));
    }
    return {};
}

// A new file in `folder` that only this download writes, removed unless handed on.
Result<std::pair<std::shared_ptr<const PackageFile>, int>> create_package_file(
    const std::filesystem::path& folder) {
    // The error_code overload reports failure without throwing, and a folder that already exists
    // is not an error.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return refuse(kDownloadFailed, "could not create the update folder: " + ec.message());
    // The clean-up runs before this download's own file exists, so it cannot take that file away.
    remove_stale_package_files(folder);
    auto file =
        std::make_shared<const PackageFile>(folder / ("package-" + utils::new_uuid_v4() + ".part"));
    // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so no
    // existing file is written into. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile, and mode 0600 limits the file to its owner.
    const int fd =
        ::open(file->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return refuse(kDownloadFailed, std::string("could not create the update package file: ") +
                                           std::strerror(errno));
    return std::pair{std::move(file), fd};
}

// Loops because write() may take only part of the bytes: if 6 of 10 are accepted, the view shrinks
// to the last 4 and the loop goes round again. An empty view succeeds without a call.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A signal that interrupts the call before anything was written is no failure; the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so it is reported as a full disk; retrying it could loop
        // forever.
        if (n <= 0)
            return refuse(kDownloadFailed, std::string("could not store the update package: ") +
                                               std::strerror(n < 0 ? errno : ENOSPC));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Guards g_overrides. Hold it just for the copy or the assignment, as the functions below do.
std::mutex g_overrides_mu;
UpdaterTestOverrides g_overrides;

// The bytes of the regular files under `root`; nothing when the walk fails.
std::optional<std::uint64_t> folder_size(const std::filesystem::path& root) {
    std::error_code ec;
    std::uint64_t total = 0;
    std::filesystem::recursive_directory_iterator it(root, ec), end;
    // The error_code form of increment ends the loop on a failed step instead of throwing, and the
    // check after the loop then discards the partial total.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // is_regular_file follows links, so the is_symlink test is what keeps linked files out of
        // the sum. An entry whose size cannot be read is skipped without failing the walk.
        if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) {
            const auto size = it->file_size(entry_ec);
            if (!entry_ec)
                total += size;
        }
    }
    if (ec)
        return std::nullopt;
    return total;
}

// Accepts digits only, over the whole text. "12 " and "0x10" fail because parsing stops before the
// end, "+5" and "-5" because from_chars takes no sign for an unsigned type, and a count beyond 64
// bits because it is out of range.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

}  // namespace

// Tries its sources in order: an explicit maximum, returned as it stands, then the marked
// installation folder, then the running program's file. If none gives a size above zero,
// kMaxPackageSize is the bound.
std::uint64_t unsigned_package_bound(const UpdaterSettings& settings) {
    if (settings.max_package_size)
        return *settings.max_package_size;
    std::optional<std::uint64_t> size;
    // Only a marked folder is the installation: a program run from a build tree or a shared
    // prefix is measured by its own file.
    if (settings.installation &&
        std::filesystem::is_regular_file(settings.installation->root / kInstallationMarker))
        size = folder_size(settings.installation->root);
    // A failed walk and an empty total are treated alike: both fall through to the program's own
    // file.
    if (!size || *size == 0) {
        if (const auto exe = utils::current_executable_path()) {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(*exe, ec);
            if (!ec)
                size = bytes;
        }
    }
    // Dividing the ceiling, rather than multiplying the size first, rules out overflow. A 100 MiB
    // installation gives 400 MiB; 128 MiB gives exactly the 512 MiB ceiling, and anything larger
    // is held to it.
    if (!size || *size == 0 || *size > kMaxPackageSize / 4)
        return kMaxPackageSize;
    return *size * 4;
}

// Needs only the key and the signature text, not the package, so download() can fix its limit
// before the first request. A missing or malformed size field gives nothing, just as a comment
// that does not verify does.
std::optional<std::uint64_t> signed_package_size(const UpdaterSettings& settings,
                                                 const UpdateRecord& update) {
    const auto comment = verify_minisign_trusted_comment(settings.public_key, update.signature);
    if (!comment)
        return std::nullopt;
    const auto size = trusted_comment_field(*comment, "size");
    return size ? decimal(*size) : std::nullopt;
}

// A malformed header is treated like an absent one: download() then falls back to its own bound
// and cannot tell a short body by the declared length.
std::optional<std::uint64_t> declared_length(const std::optional<std::string>& header) {
    return header ? decimal(*header) : std::nullopt;
}

// Trailing slashes are dropped first, however many there are, so the joined path does not get a
// double slash.
std::string update_manifest_url(std::string_view base) {
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return std::string(base) + "/release/latest.json";
}

// Starts from the build's values and lets each override that is present replace its own field.
// Every call reads the overrides afresh, so settings obtained earlier do not change when the
// overrides do.
UpdaterSettings current_updater_settings() {
    UpdaterSettings s;
    s.endpoint = update_manifest_url(platform::service_origins().update);
    s.current_version = config::kAppVersion;
    UpdaterTestOverrides overrides;
    {
        // The copy lets the lookups below run without holding the lock.
        std::lock_guard lock(g_overrides_mu);
        overrides = g_overrides;
    }
    s.public_key = overrides.public_key.value_or(config::kUpdatePublicKey);
    s.installation = overrides.installation ? overrides.installation : Installation::from_process();
    s.max_package_size = overrides.max_package_size;
    if (overrides.package_download_limit)
        s.package_download_limit = *overrides.package_download_limit;
    // When neither an override nor the data folder is available, the path stays empty; download()
    // checks for that and refuses.
    if (overrides.download_folder) {
        s.download_folder = *overrides.download_folder;
    } else if (auto data = core::resolve_app_data_dir()) {
        s.download_folder = *data / "updates";
    }
    return s;
}

// Replaces the whole set and does not merge: a field left absent here clears an override given by
// an earlier call.
void set_updater_test_overrides(UpdaterTestOverrides overrides) {
    std::lock_guard lock(g_overrides_mu);
    g_overrides = std::move(overrides);
}

void reset_updater_test_overrides() {
    std::lock_guard lock(g_overrides_mu);
    g_overrides = UpdaterTestOverrides{};
}

// Endpoint and proxy are checked before a client is made, so an Updater that exists has passed
// both tests. The user agent is built from the settings before they are moved into the result.
Result<Updater> Updater::build(UpdaterSettings settings, UpdaterBuildOptions options) {
    if (!platform::is_allowed_origin(settings.endpoint))
        return fail("the update endpoint must be an https address");
    if (options.proxy && !is_supported_proxy_scheme(*options.proxy))
        return fail("the proxy's scheme is not supported");
    platform::HttpClientOptions client_options;
    client_options.user_agent = std::string(config::kAppName) + "/" + settings.current_version;
    auto client = platform::HttpClient::create(std::move(client_options));
    if (!client)
        return std::unexpected(client.error());
    return Updater(std::move(settings), std::move(options), std::move(*client));
}

// Builds the request for both uses; `package` decides which clock the caller's timeout runs on.
// With the default 30 seconds, a manifest must arrive whole within 30 seconds, while a package may
// take the settings' full hour as long as no silence lasts 30 seconds.
platform::HttpRequest Updater::request(std::string url, std::string accept, bool package) const {
    platform::HttpRequest req;
    req.url = std::move(url);
    req.headers.push_back({"Accept", std::move(accept)});
    // No key travels with these requests, so following a redirect is safe (https only).
    req.follow_redirects = true;
    req.proxy = options_.proxy;
    // Zero would mean "no limit" to the HTTP layer; the caller asked for the opposite.
    const auto wait =
        std::max(options_.timeout.value_or(kDefaultRequestTimeout), std::chrono::milliseconds(1));
    platform::HttpTimeouts limits;
    // The caller's wait can shorten the connect limit but not lengthen it.
    limits.connect = std::min(limits.connect, wait);
    if (package) {
        // A package takes as long as the link needs; what ends it is a stretch without bytes.
        limits.idle = wait;
        // The whole limit is at least one wait: with a two-hour timeout and a one-hour download
        // limit, the total becomes two hours.
        limits.total = std::max(settings_.package_download_limit, wait);
    } else {
        limits.total = wait;
        limits.idle = std::min(limits.idle, wait);
    }
    req.timeouts = limits;
    return req;
}

// Distinguishes three outcomes: an error, an empty optional for "no update", and a record. The
// settings' platform matters only once the version has proved newer.
Result<std::optional<UpdateRecord>> Updater::check() const {
    auto stream = client_.open(request(settings_.endpoint, "application/json", false));
    if (!stream)
        return std::unexpected(stream.error());
    // The service may say "nothing for you" without a manifest.
    if (stream->status() == 204)
        return std::optional<UpdateRecord>();
    if (stream->status() < 200 || stream->status() > 299) {
        return fail("the update service answered with status " + std::to_string(stream->status()));
    }
    std::string body;
    for (;;) {
        // The result has two layers: the outer one is an error, the inner one is empty at the end
        // of the body.
        auto piece = stream->next_chunk();
        if (!piece)
            return std::unexpected(piece.error());
        if (!*piece)
            break;
        body += **piece;
        // Tested after each append, so the text can exceed the limit by at most one piece before
        // the check fails.
        if (body.size() > kMaxManifestSize)
            return fail("the update manifest is too large");
    }
    // The version first: a release that is not newer is no update, even while its package
    // for this platform is missing.
    auto offered = parse_update_manifest_version(body);
    if (!offered)
        return std::unexpected(offered.error());
    auto newer = compare_versions(*offered, settings_.current_version);
    if (!newer)
        return fail("the running version is not a semantic version");
    if (*newer <= 0)
        return std::optional<UpdateRecord>();
    auto record = parse_update_manifest(body, settings_.platform);
    if (!record)
        return std::unexpected(record.error());
    return std::optional<UpdateRecord>(std::move(*record));
}

// Works in a fixed order: settle the size bound, open the request, test status and declared
// length, create the file, stream into it, compare the counts, flush, then verify. The file is
// created late so that an answer refused by its status or length leaves nothing to clean up.
Result<std::shared_ptr<const PackageFile>> Updater::download(
    const UpdateRecord& update, const ChunkCallback& on_chunk,
    const FinishCallback& on_finish) const {
    if (settings_.download_folder.empty())
        return refuse(kDownloadFailed, "the update folder cannot be found");
    // What the package can be is known before it comes: the size it was signed with, or a
    // few times what it replaces; no more is ever written.
    const std::optional<std::uint64_t> signed_size = signed_package_size(settings_, update);
    if (signed_size && *signed_size > kMaxPackageSize)
        return refuse(kTooLargeRefused,
                      fmt::format("the update package is too large: signed as {} bytes, at most "
                                  "{} allowed",
                                  *signed_size, kMaxPackageSize));
    // A verified signed size replaces the estimate altogether, even when it is larger than the
    // estimate; the ceiling has already been checked above.
    const std::uint64_t bound = signed_size ? *signed_size : unsigned_package_bound(settings_);
    auto stream = client_.open(request(update.url, "application/octet-stream", true));
    if (!stream)
        return refuse(kDownloadFailed, "the package download failed: " + stream.error().text());
    if (stream->status() < 200 || stream->status() > 299) {
        return refuse(kDownloadFailed, "the package download answered with status " +
                                           std::to_string(stream->status()));
    }
    const std::optional<std::uint64_t> length = declared_length(stream->header("content-length"));
    if (length && *length > bound)
        return refuse(kTooLargeRefused,
                      signed_size ? fmt::format("the update package is too large: {} bytes "
                                                "declared, {} signed",
                                                *length, bound)
                                  : fmt::format("the update package is too large: {} bytes "
                                                "declared, at most {} allowed",
                                                *length, bound));
    auto created = create_package_file(settings_.download_folder);
    if (!created)
        return std::unexpected(created.error());
    // The descriptor is closed on every way out of the function. Close is declared after the file
    // object, so it is destroyed first.
    auto [file, fd] = std::move(*created);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};

    // Never more than the service said it would send, nor more than the package can be.
    const std::uint64_t limit = length ? *length : bound;
    std::uint64_t received = 0;
    PackageDigest digest;
    for (;;) {
        auto piece = stream->next_chunk();
        // A timeout is tested first, so a stalled transfer is reported as such even when it also
        // falls short of the declared length.
        if (!piece) {
            // A link that stopped delivering, or a download past its whole bound.
            if (piece.error().service.status == platform::kTimedOutStatus)
                return refuse(kDownloadFailed,
                              fmt::format("the package download timed out after {} bytes: {}",
                                          received, piece.error().text()));
            if (length && received < *length)
                return refuse(kShortBodyRefused,
                              fmt::format("the update package broke off after {} of {} bytes: {}",
                                          received, *length, piece.error().text()));
            return refuse(kDownloadFailed, "the package download failed: " + piece.error().text());
        }
        if (!*piece)
            break;
        // An empty piece is not the end of the body, which is an absent one; skipping it also
        // spares on_chunk a call with zero bytes.
        if ((*piece)->empty())
            continue;
        // Tested before writing: with a limit of 1000 and 990 received, a piece of 20 is refused
        // whole, and none of it reaches the file.
        if (received + (*piece)->size() > limit) {
            return refuse(kTooLargeRefused,
                          length        ? fmt::format("the update package sent more than the {} "
                                                             "bytes it declared",
                                                      *length)
                          : signed_size ? fmt::format("the update package sent more than the {} "
                                                      "bytes it is signed as",
                                                      bound)
                                        : fmt::format("the update package is too large: more "
                                                      "than {} bytes",
                                                      bound));
        }
        if (auto stored = write_all(fd, **piece); !stored)
            return std::unexpected(stored.error());
        // Digest and counter advance only after the piece is stored, so both describe exactly the
        // bytes in the file.
        digest.update(**piece);
        received += (*piece)->size();
        if (on_chunk)
            on_chunk((*piece)->size(), length);
    }
    if (length && received < *length)
        return refuse(
            kShortBodyRefused,
            fmt::format("the update package ended after {} of {} bytes", received, *length));
    // Catches a shortfall the declared length hides: signed as 1000 bytes and declared as 900, a
    // body of 900 passes the check above and is refused here.
    if (signed_size && received < *signed_size)
        return refuse(kShortBodyRefused,
                      fmt::format("the update package ended after {} of the {} bytes it is "
                                  "signed as",
                                  received, *signed_size));
    // Forces the bytes to disk, so that a storage error held back by write() shows up before the
    // package is reported as finished.
    if (::fsync(fd) != 0)
        return refuse(kDownloadFailed,
                      std::string("could not store the update package: ") + std::strerror(errno));
    if (on_finish)
        on_finish();
    // Uses the digest gathered while streaming, so the file need not be read again. On a refusal
    // the file object is not handed on.
    if (auto verified = verify_update_package_digest(settings_, update, digest.final()); !verified)
        return std::unexpected(verified.error());
    return std::move(file);
}

// Takes the package whole in memory. The signature is verified first, and its result goes straight
// into the version check.
Result<void> verify_update_package(const UpdaterSettings& settings, const UpdateRecord& update,
                                   std::string_view package) {
    return check_signed_version(settings, update,
                                verify_minisign(settings.public_key, update.signature, package));
}

// Shared last step of download() and verify_update_package_file; the caller must have fed the
// digest every byte of the package in order.
Result<void> verify_update_package_digest(const UpdaterSettings& settings,
                                          const UpdateRecord& update,
                                          const std::array<std::uint8_t, 64>& digest) {
    return check_signed_version(
        settings, update, verify_minisign_digest(settings.public_key, update.signature, digest));
}

Result<void> verify_update_package_file(const UpdaterSettings& settings, const UpdateRecord& update,
                                        const std::filesystem::path& package) {
    std::ifstream in(package, std::ios::binary);
    if (!in)
        return fail("the downloaded update package cannot be read");
    PackageDigest digest;
    std::vector<char> buffer(1 << 16);
    while (in) {
        // The last read usually comes up short and sets the stream's fail state, yet gcount()
        // still gives the bytes it did read. A 100,000-byte file gives 65,536 and then 34,464.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end also leaves the stream failed, so only bad() marks a true read error;
    // without this test a truncated read would appear as a wrong signature.
    if (in.bad())
        return fail("the downloaded update package cannot be read");
    return verify_update_package_digest(settings, update, digest.final());
}

// The missing-folder test comes first because it is cheap and makes verification pointless.
// install_package is reached only after the signature and version checks have passed.
Result<InstallOutcome> install_update(const UpdaterSettings& settings, const UpdateRecord& update,
                                      std::string_view package) {
    if (!settings.installation)
        return fail("the program does not run from a folder that can update itself");
    if (auto verified = verify_update_package(settings, update, package); !verified)
        return std::unexpected(verified.error());
    return install_package(*settings.installation, package);
}

// Same order as install_update, but the package stays on disk and is hashed in 64 KiB pieces, so
// verification does not load it whole into memory.
Result<InstallOutcome> install_update_file(const UpdaterSettings& settings,
                                           const UpdateRecord& update,
                                           const std::filesystem::path& package) {
    if (!settings.installation)
        return fail("the program does not run from a folder that can update itself");
    if (auto verified = verify_update_package_file(settings, update, package); !verified)
        return std::unexpected(verified.error());
    return install_package_file(*settings.installation, package);
}

}  // namespace tarnwick::commands::updater
