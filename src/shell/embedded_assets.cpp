/*
 * Finds the embedded file for a URL path by trying several spellings, each with a linear scan of
 * the table. The entry page is the last try, so a hit does not prove that the requested file
 * exists; a caller that needs exactly that file must compare the entry's path.
 */
#include "shell/embedded_assets.h"

#include <string>

#include "logger/log.h"

namespace tarnwick::shell {

namespace {

const EmbeddedAsset* exact(const EmbeddedAssets& table, std::string_view key) {
    for (const auto& a : table.assets) {
        if (a.path == key)
            return &a;
    }
    return nullptr;
}

}  // namespace

const EmbeddedAsset* find_embedded_asset(const EmbeddedAssets& table, std::string_view url_path) {
    std::string key(url_path);
    if (key.empty() || key == "/")
        key = "/index.html";
    if (key.front() != '/')
        key.insert(key.begin(), '/');
    // "/docs/" is tried as "/docs/", "/docs.html" and "/docs/index.html"; untrimmed, the second
    // would be "/docs/.html".
    std::string trimmed = key;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    for (const std::string& candidate :
         {key, trimmed + ".html", trimmed + "/index.html", std::string("/index.html")}) {
        if (const auto* a = exact(table, candidate))
            return a;
        logger::debug(logger::targets::kApp, "[App:Assets] Asset not found, trying the next form",
                      {{"asset", candidate}});
    }
    return nullptr;
}

bool is_html_path(std::string_view path) {
    return path.ends_with(".html") || path.ends_with(".htm");
}

}  // namespace tarnwick::shell
