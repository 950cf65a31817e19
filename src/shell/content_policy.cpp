/*
 * Builds the Content-Security-Policy text in two steps. production_policy fills an ordered table
 * of directives, cutting the origins it uses down with origin_of, and join turns the table into
 * one string. policy_with_script_hashes then edits finished text, so it relies on the directive
 * name and the closing ';' that join writes. None of them keeps state.
 */
#include "shell/content_policy.h"

#include <utility>

namespace tarnwick::shell {

namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

// Every directive ends in ';' and a space goes only between directives: a with x and y, then b
// with z, gives "a x y; b z;".
std::string join(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty())
            out.push_back(' ');
        out += name;
        for (const auto& s : sources) {
            out.push_back(' ');
            out += s;
        }
        out.push_back(';');
    }
    return out;
}

}  // namespace

std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    auto path = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, path));
}

std::string production_policy(std::string_view update_origin, std::string_view media_origin) {
    const std::string asset = std::string(kAssetScheme) + ":";
    std::vector<std::string> media = {"'self'", "data:", "blob:", asset};
    if (!media_origin.empty())
        media.push_back(origin_of(media_origin));
    media.insert(media.end(), {"http:", "https:"});
    const std::vector<Directive> d = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
        {"worker-src", {"'self'", "blob:"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:", asset, "http:", "https:"}},
        {"font-src", {"'self'", "data:", asset}},
        {"connect-src", {"'self'", origin_of(update_origin)}},
        {"media-src", media},
        {"object-src", {"'none'"}},
        {"base-uri", {"'self'"}},
        {"form-action", {"'self'"}},
        {"frame-ancestors", {"'none'"}},
    };
    return join(d);
}

std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes) {
    if (hashes.empty())
        return std::string(policy);
    const std::string_view key = "script-src";
    auto at = policy.find(key);
    if (at == std::string_view::npos)
        return std::string(policy);
    auto end = policy.find(';', at);
    if (end == std::string_view::npos)
        end = policy.size();
    // The text is split just before the ';' so the hashes land inside script-src, not in the
    // directive after it.
    std::string out(policy.substr(0, end));
    for (const auto& h : hashes) {
        out.push_back(' ');
        out += h;
    }
    out += policy.substr(end);
    return out;
}

}  // namespace tarnwick::shell
