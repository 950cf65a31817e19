/*
 * Builds the Gemini service's addresses by joining fixed paths, model names and checked resource
 * names to the configured origin, which is asked for on each call rather than kept. Cache and file
 * names must pass is_named before they join an address. is_service_address works the other way
 * round and tells whether a complete address lies on that origin.
 */
#include "services/gemini/gemini_urls.h"

#include <algorithm>

#include "platform/service_origins.h"
#include "utils/ascii_text.h"

namespace tarnwick::services::gemini {

namespace {

constexpr std::string_view kApi = "/v1beta/";
constexpr std::size_t kMaxIdLength = 128;

std::string origin() {
    return platform::service_origins().gemini;
}

// The method comes last, so it may bring a query of its own, as stream_url's does.
std::string model_url(std::string_view model, std::string_view method) {
    std::string url = origin();
    url += kApi;
    url += "models/";
    url += model;
    url += ':';
    url += method;
    return url;
}

bool is_named(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return false;
    const std::string_view id = name.substr(prefix.size());
    if (id.empty() || id.size() > kMaxIdLength)
        return false;
    // Slash, dot, percent and question mark are all outside this set, so an id cannot add a path
    // segment or a query: "files/a/b" fails at its second slash.
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::string named_url(std::string_view name) {
    std::string url = origin();
    url += kApi;
    url += name;
    return url;
}

}  // namespace

std::string generate_url(std::string_view model) {
    return model_url(model, "generateContent");
}

std::string stream_url(std::string_view model) {
    return model_url(model, "streamGenerateContent?alt=sse");
}

std::string count_tokens_url(std::string_view model) {
    return model_url(model, "countTokens");
}

std::string caches_url() {
    return origin() + "/v1beta/cachedContents";
}

std::optional<std::string> cache_url(std::string_view cache_name) {
    if (!is_cache_name(cache_name))
        return std::nullopt;
    return named_url(cache_name);
}

std::string models_url() {
    return origin() + "/v1beta/models";
}

std::string upload_start_url() {
    return origin() + "/upload/v1beta/files";
}

std::string files_list_url() {
    return origin() + "/v1beta/files?pageSize=100";
}

std::optional<std::string> file_url(std::string_view file_name) {
    if (!is_file_name(file_name))
        return std::nullopt;
    return named_url(file_name);
}

bool is_service_address(std::string_view url) {
    const std::string configured = origin();
    std::string_view base = configured;
    // Trailing slashes are dropped so that the slash tested next is the one that starts the path.
    while (base.ends_with('/'))
        base.remove_suffix(1);
    // The slash right after the base stops a longer host or port from passing as the origin: with
    // a base ending in ":80", an address with ":8080" has "8" there and is rejected. The size test
    // comes first to keep the index in range.
    if (base.empty() || url.size() <= base.size() || url[base.size()] != '/')
        return false;
    // Visible ASCII only: a blank or a control character could end the request line early.
    const bool visible =
        std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    return visible && utils::ascii_lower(url.substr(0, base.size())) == utils::ascii_lower(base);
}

bool is_cache_name(std::string_view name) {
    return is_named(name, "cachedContents/");
}

bool is_file_name(std::string_view name) {
    return is_named(name, "files/");
}

}  // namespace tarnwick::services::gemini
