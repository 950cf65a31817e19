#pragma once

// The interface build compiled into the program: each file of ui/dist under its path
// ("/index.html"), stored Brotli-compressed, with the SHA-256 hashes of the script files for the
// security policy. The table itself is generated at build time into the app; this is its shape and
// the lookup.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::shell {

struct EmbeddedAsset {
    std::string_view path;
    const std::uint8_t* data;  // Brotli stream
    std::size_t size;
    std::size_t original_size;
};

struct EmbeddedAssets {
    std::span<const EmbeddedAsset> assets;
    // "'sha256-<base64>'" of every script file.
    std::span<const std::string_view> script_hashes;
    // Hashes of the inline scripts of "/index.html" (the page has none).
    std::span<const std::string_view> index_inline_hashes;
};

// The entry for a URL path: the exact key, then the key with ".html", then with "/index.html",
// and last "/index.html" itself; an empty path or "/" means "/index.html". nullptr only when the
// table has no entry page either.
const EmbeddedAsset* find_embedded_asset(const EmbeddedAssets& table, std::string_view url_path);

bool is_html_path(std::string_view path);

}  // namespace tarnwick::shell
