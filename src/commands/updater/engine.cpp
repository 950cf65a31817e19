#include "commands/updater/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "app_config.h"
#include "commands/updater/minisign.h"
#include "commands/updater/network_config.h"
#include "platform/service_origins.h"
#include "update_public_key.h"

namespace tarnwick::commands::updater {

namespace {

// A manifest is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxManifestSize = 1 << 20;
// The manifest names no size; a package (the program with ffmpeg and ffprobe) is far below
// this, and the download is held in memory until it is verified.
constexpr std::uint64_t kMaxPackageSize = std::uint64_t{512} << 20;

std::mutex g_overrides_mu;
UpdaterTestOverrides g_overrides;

}  // namespace

std::optional<std::uint64_t> declared_length(const std::optional<std::string>& header) {
    if (!header || header->empty())
        return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), v);
    if (ec != std::errc() || end != header->data() + header->size())
        return std::nullopt;
    return v;
}

std::string update_manifest_url(std::string_view base) {
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return std::string(base) + "/release/latest.json";
}

UpdaterSettings current_updater_settings() {
    UpdaterSettings s;
    s.endpoint = update_manifest_url(platform::service_origins().update);
    s.current_version = config::kAppVersion;
    UpdaterTestOverrides overrides;
    {
        std::lock_guard lock(g_overrides_mu);
        overrides = g_overrides;
    }
    s.public_key = overrides.public_key.value_or(config::kUpdatePublicKey);
    s.installation = overrides.installation ? overrides.installation : Installation::from_process();
    return s;
}

void set_updater_test_overrides(UpdaterTestOverrides overrides) {
    std::lock_guard lock(g_overrides_mu);
    g_overrides = std::move(overrides);
}

void reset_updater_test_overrides() {
    std::lock_guard lock(g_overrides_mu);
    g_overrides = UpdaterTestOverrides{};
}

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

platform::HttpRequest Updater::request(std::string url, std::string accept) const {
    platform::HttpRequest req;
    req.url = std::move(url);
    req.headers.push_back({"Accept", std::move(accept)});
    // No key travels with these requests, so following a redirect is safe (https only).
    req.follow_redirects = true;
    req.proxy = options_.proxy;
    if (options_.timeout) {
        platform::HttpTimeouts limits;
        // Zero would mean "no limit" to the HTTP layer; the caller asked for the opposite.
        limits.total = std::max(*options_.timeout, std::chrono::milliseconds(1));
        limits.connect = std::min(limits.connect, limits.total);
        req.timeouts = limits;
    }
    return req;
}

Result<std::optional<UpdateRecord>> Updater::check() const {
    auto stream = client_.open(request(settings_.endpoint, "application/json"));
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
        auto piece = stream->next_chunk();
        if (!piece)
            return std::unexpected(piece.error());
        if (!*piece)
            break;
        body += **piece;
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

Result<std::string> Updater::download(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish) const {
    auto stream = client_.open(request(update.url, "application/octet-stream"));
    if (!stream)
        return std::unexpected(stream.error());
    if (stream->status() < 200 || stream->status() > 299) {
        return fail("the package download answered with status " +
                    std::to_string(stream->status()));
    }
    const std::optional<std::uint64_t> length = declared_length(stream->header("content-length"));
    if (length && *length > kMaxPackageSize)
        return fail("the update package is too large");
    // Never more than the service said it would send, nor more than any package can be.
    const std::uint64_t limit = length ? *length : kMaxPackageSize;
    std::string bytes;
    if (length)
        bytes.reserve(static_cast<std::size_t>(*length));
    for (;;) {
        auto piece = stream->next_chunk();
        if (!piece)
            return std::unexpected(piece.error());
        if (!*piece)
            break;
        if ((*piece)->empty())
            continue;
        if (bytes.size() + (*piece)->size() > limit)
            return fail("the update package is too large");
        bytes += **piece;
        if (on_chunk)
            on_chunk((*piece)->size(), length);
    }
    if (on_finish)
        on_finish();
    if (auto verified = verify_update_package(settings_, update, bytes); !verified)
        return std::unexpected(verified.error());
    return bytes;
}

Result<void> verify_update_package(const UpdaterSettings& settings, const UpdateRecord& update,
                                   std::string_view package) {
    auto comment = verify_minisign(settings.public_key, update.signature, package);
    if (!comment)
        return std::unexpected(comment.error());
    // The manifest is not signed: whoever serves it could offer an old, properly signed
    // package as a new version. Only the version signed with the package counts.
    const auto signed_version = trusted_comment_field(*comment, "version");
    if (!signed_version)
        return fail("the update package's signature does not name its version");
    const auto same = compare_versions(*signed_version, update.version);
    if (!same || *same != 0) {
        return fail(fmt::format("the update package is signed as version {}, not the offered {}",
                                *signed_version, update.version));
    }
    const auto newer = compare_versions(*signed_version, settings.current_version);
    if (!newer || *newer <= 0) {
        return fail(fmt::format("the update package's version {} is not newer than the running {}",
                                *signed_version, settings.current_version));
    }
    return {};
}

Result<InstallOutcome> install_update(const UpdaterSettings& settings, const UpdateRecord& update,
                                      std::string_view package) {
    if (!settings.installation)
        return fail("the program does not run from a folder that can update itself");
    if (auto verified = verify_update_package(settings, update, package); !verified)
        return std::unexpected(verified.error());
    return install_package(*settings.installation, package);
}

}  // namespace tarnwick::commands::updater
