/*
 * Asks the update address once and reports as JSON whether it answered, with the status, the
 * declared length and type, and the source of the proxy setting. It resolves the network settings,
 * checks the proxy, builds a client for this one request and opens the response, leaving at the
 * first failure. Such a failure still travels as a successful API response whose inner "ok" is
 * false, so callers must read the outcome from the data. With a proxy configured, error texts are
 * replaced before they are logged or returned.
 */
#include "commands/updater/connectivity_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app_config.h"
#include "commands/updater/engine.h"
#include "commands/updater/network_config.h"
#include "commands/updater/update_commands.h"
#include "logger/log.h"
#include "platform/http_client.h"
#include "platform/service_origins.h"
#include "utils/debug_text.h"
#include "utils/json_text.h"

namespace tarnwick::commands::updater {

namespace {

constexpr std::string_view kProxyFailureText =
    "Connectivity probe failed while using configured proxy";

// The layers of our HTTP errors: a context, then the cause it wraps.
constexpr std::string_view kContexts[] = {
    "error sending request: ",
    "error reading response body: ",
    "error building HTTP client: ",
    "invalid proxy address: ",
};

// The first entry is the full text, and each further one has one more leading context removed:
// "error sending request: timed out" gives that text and then "timed out". After each cut the
// search starts again from the first context, so they may be nested in any order.
std::vector<std::string> error_chain(const Error& error) {
    std::vector<std::string> chain{error.text()};
    std::string_view rest = error.text();
    for (bool peeled = true; peeled;) {
        peeled = false;
        for (std::string_view context : kContexts) {
            // A context with nothing after it is left whole, so the chain never ends in an empty
            // entry.
            if (rest.starts_with(context) && rest.size() > context.size()) {
                rest.remove_prefix(context.size());
                chain.emplace_back(rest);
                peeled = true;
                break;
            }
        }
    }
    return chain;
}

std::string quoted_text(std::string_view text) {
    return utils::debug_quoted(text);
}

std::string chain_text(const std::vector<std::string>& chain) {
    std::string out = "[";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += quoted_text(chain[i]);
    }
    return out + "]";
}

std::string bool_text(bool b) {
    return b ? "true" : "false";
}

// Accepts printable ASCII, blanks and tabs. An empty value passes, while any byte from 0x80 up
// fails, which rules out UTF-8 text beyond ASCII.
bool is_printable_header(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) {
        return (c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t';
    });
}

// Holds references only, so the settings and the resolved network configuration must outlive it.
struct ProbeContext {
    const ProbeSettings& settings;
    const ResolvedUpdaterNetworkConfig& network;
    bool proxy_set() const { return network.proxy.has_value(); }
};

// Writes the fields that a failed and a finished probe have in common, so the two records cannot
// drift apart in them.
utils::OrderedJson base_result(const ProbeContext& ctx, bool ok) {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["ok"] = ok;
    out["url"] = ctx.settings.url;
    out["timeout_ms"] = static_cast<std::uint64_t>(ctx.settings.timeout.count());
    out["proxy_set"] = ctx.proxy_set();
    out["proxy_source"] = ctx.network.source;
    return out;
}

// Sets the reply's fields to null instead of leaving them out, so a reader finds the same keys
// whether or not the service answered.
api_response::ApiResponse failure_result(const ProbeContext& ctx, const std::string& error,
                                         const std::vector<std::string>& chain) {
    utils::OrderedJson out = base_result(ctx, false);
    out["status"] = nullptr;
    out["content_length"] = nullptr;
    out["content_type"] = nullptr;
    out["error"] = error;
    out["error_chain"] = chain;
    return api_response::ApiResponse::ok(std::move(out));
}

}  // namespace

ProbeSettings default_probe_settings() {
    return ProbeSettings{update_manifest_url(platform::service_origins().update), kProbeTimeout};
}

// With a proxy set the real text is dropped entirely. A proxy address may hold a user name and
// password, and this keeps an error that quotes it out of the log and the result.
std::string safe_updater_probe_error(const Error& error, bool proxy_set) {
    return proxy_set ? std::string(kProxyFailureText) : error.text();
}

// The chain repeats the error's text, so it has to be withheld under the same condition as the
// message; the caller then gets an empty list.
std::vector<std::string> build_safe_updater_probe_error_chain(const Error& error, bool proxy_set) {
    if (proxy_set)
        return {};
    return error_chain(error);
}

api_response::ApiResponse probe_updater_connectivity(const ProbeSettings& settings) {
    const ResolvedUpdaterNetworkConfig network = resolve_updater_network_config();
    const ProbeContext ctx{settings, network};
    const bool proxy_set = ctx.proxy_set();
    // The failure paths below take both their message and their chain from here, for the log line
    // as well as the result. A new failure path should do the same, or the proxy rule would not
    // hold for it.
    const auto safe = [&](const Error& e) {
        return std::make_pair(safe_updater_probe_error(e, proxy_set),
                              build_safe_updater_probe_error_chain(e, proxy_set));
    };

    platform::HttpRequest request;
    request.url = settings.url;
    request.headers = {{"accept", "application/json"},
                       {"user-agent", std::string("Tarnwick-UpdaterProbe/") + config::kAppVersion}};
    platform::HttpTimeouts limits;
    limits.total = settings.timeout;
    // Connecting may not take longer than the whole probe: with a total of 5 s a longer default is
    // cut to 5 s, and a shorter one stays.
    limits.connect = std::min(limits.connect, settings.timeout);
    request.timeouts = limits;

    if (network.proxy) {
        Result<std::string> proxy = parse_proxy_url(*network.proxy);
        // The scheme is looked at only once the address has been parsed. An unsupported one is
        // turned into an error here so that both cases share the exit below.
        if (proxy && !is_supported_proxy_scheme(*proxy))
            proxy = fail("invalid proxy address: unsupported scheme");
        if (!proxy) {
            const auto [error, chain] = safe(proxy.error());
            logger::error(
                kUpdaterLogTarget,
                fmt::format("[App:Update] Connectivity probe aborted due to invalid proxy, "
                            "proxy_source={}, proxy_set={}, error={}, chain={}",
                            network.source, bool_text(proxy_set), error, chain_text(chain)));
            // The probe stops instead of connecting directly, which would test a different route
            // from the configured one.
            return failure_result(ctx, error, chain);
        }
        request.proxy = std::move(*proxy);
    }

    platform::HttpClientOptions options;
    options.timeouts = limits;
    // The client serves a single request, so a connection kept open would have no later use.
    options.reuse_connections = false;
    auto client = platform::HttpClient::create(std::move(options));
    if (!client) {
        const auto [error, chain] = safe(client.error());
        logger::error(kUpdaterLogTarget,
                      fmt::format("[App:Update] Connectivity probe failed to build HTTP client, "
                                  "proxy_source={}, proxy_set={}, error={}, chain={}",
                                  network.source, bool_text(proxy_set), error, chain_text(chain)));
        return failure_result(ctx, error, chain);
    }

    // These outlive the response, which is gone by the time the result is logged and built.
    int status = 0;
    std::optional<std::uint64_t> length;
    std::optional<std::string> content_type;
    {
        auto response = client->open(request);
        if (!response) {
            const auto [error, chain] = safe(response.error());
            logger::error(
                kUpdaterLogTarget,
                fmt::format("[App:Update] Connectivity probe failed, url={}, timeout_ms={}, "
                            "proxy_source={}, proxy_set={}, error={}, chain={}",
                            settings.url, settings.timeout.count(), network.source,
                            bool_text(proxy_set), error, chain_text(chain)));
            return failure_result(ctx, error, chain);
        }
        status = response->status();
        length = declared_length(response->header("content-length"));
        content_type = response->header("content-type");
        // A type with unprintable bytes is treated as absent and reported as null.
        if (content_type && !is_printable_header(*content_type))
            content_type.reset();
        // The body is never read: dropping the response here ends the transfer.
    }

    // Any answer from the service counts as a finished probe, even a refusal. A 404 gives "ok"
    // false with status 404 and a null "error", while a failed connection has a null status and an
    // error text.
    const bool ok = status >= 200 && status <= 299;
    logger::info(
        kUpdaterLogTarget,
        fmt::format("[App:Update] Connectivity probe completed, ok={}, status={}, url={}, "
                    "timeout_ms={}, proxy_source={}, proxy_set={}, content_length={}, "
                    "content_type={}",
                    bool_text(ok), status, settings.url, settings.timeout.count(), network.source,
                    bool_text(proxy_set),
                    utils::debug_optional(length, [](auto n) { return fmt::format("{}", n); }),
                    utils::debug_optional(content_type,
                                          [](const std::string& t) { return quoted_text(t); })));

    utils::OrderedJson out = base_result(ctx, ok);
    out["status"] = status;
    // A default-made JSON value is null, so a missing length keeps its key and is not mistaken for
    // a length of 0.
    out["content_length"] = length ? utils::OrderedJson(*length) : utils::OrderedJson();
    out["content_type"] = content_type ? utils::OrderedJson(*content_type) : utils::OrderedJson();
    out["error"] = nullptr;
    out["error_chain"] = utils::OrderedJson::array();
    return api_response::ApiResponse::ok(std::move(out));
}

api_response::ApiResponse probe_updater_connectivity() {
    return probe_updater_connectivity(default_probe_settings());
}

}  // namespace tarnwick::commands::updater
