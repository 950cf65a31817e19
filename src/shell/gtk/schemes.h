#pragma once

// The two URI schemes of the web view: "tarnwick:" serves the embedded interface (with the
// security policy on HTML pages), "asset:" serves local files inside the asset scope, with
// byte ranges for video seeking.

#include <webkit2/webkit2.h>

#include <string>

#include "shell/asset_scope.h"
#include "shell/embedded_assets.h"

namespace tarnwick::shell::gtk {

struct SchemeConfig {
    const EmbeddedAssets* assets = nullptr;
    std::string policy;  // the full Content-Security-Policy value for pages
    AssetScope* scope = nullptr;
};

// Registers both schemes on `context` and marks them secure (and the asset scheme CORS-enabled,
// so the page may load fonts and media from it). `config` must outlive the context.
void register_schemes(WebKitWebContext* context, const SchemeConfig* config);

// The bytes of an embedded asset, decompressed; empty on a broken entry.
std::string decompress_asset(const EmbeddedAsset& asset);

}  // namespace tarnwick::shell::gtk
