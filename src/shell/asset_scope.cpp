/*
 * Builds and queries the set of local paths a request may name. Construction fills the variables
 * into the patterns and sorts the results into two collections: folders that admit what lies below
 * them, and single files. Later calls can add to both but take nothing away. A request is decoded
 * and normalised as text, then compared with those collections, so both sides must have the same
 * form: absolute, without dot segments or a trailing slash. One mutex guards both collections once
 * the object is built.
 */
#include "shell/asset_scope.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>

#include "utils/encoding.h"

namespace tarnwick::shell {

namespace fs = std::filesystem;
using utils::hex_value;

namespace {

// An unset, empty or relative value counts as absent, so no scope folder ever depends on the
// working directory.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/')
        return std::nullopt;
    return fs::path(v);
}

// Splits an absolute, normalised path into its components (no root, no empty parts).
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    // relative_path() drops the root, so "/usr/share/fonts/" gives usr, share and fonts. The
    // trailing slash yields an empty last part, which is skipped.
    for (const auto& part : p.relative_path()) {
        auto s = part.string();
        if (!s.empty())
            out.push_back(std::move(s));
    }
    return out;
}

bool is_below(const fs::path& dir, const fs::path& path) {
    auto d = components(dir);
    auto p = components(path);
    // A path needs at least one component more than the folder, so a folder is not below itself.
    // The test also keeps std::equal from reading past the end of p.
    if (p.size() <= d.size())
        return false;
    return std::equal(d.begin(), d.end(), p.begin());
}

// A clean absolute folder from a pattern's prefix, or nothing.
std::optional<fs::path> clean_dir(const fs::path& p) {
    if (!p.is_absolute())
        return std::nullopt;
    auto n = p.lexically_normal();
    auto s = n.string();
    // lexically_normal() keeps a trailing slash: "/a/b/../c/" becomes "/a/c/". It is cut here
    // because single files are later looked up by equality.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    // The root itself would admit every file; no font folder is the root.
    if (s == "/")
        return std::nullopt;
    for (const auto& part : fs::path(s)) {
        if (part == "..")
            return std::nullopt;
    }
    return fs::path(s);
}

}  // namespace

PathVariables linux_path_variables() {
    PathVariables v;
    v.home = absolute_env("HOME");
    v.data = absolute_env("XDG_DATA_HOME");
    // With HOME=/home/u alone, data becomes /home/u/.local/share and font adds /fonts to it. With
    // neither variable usable, all the fields stay empty and the scope drops the patterns that
    // need them.
    if (!v.data && v.home)
        v.data = *v.home / ".local" / "share";
    v.local_data = v.data;
    if (v.data)
        v.font = *v.data / "fonts";
    return v;
}

const std::vector<std::string>& default_scope_patterns() {
    static const std::vector<std::string> patterns = {
        "$FONT/**",
        "/System/Library/Fonts/**",
        "/System/Library/AssetsV2/**",
        "/Library/Fonts/**",
        "/Network/Library/Fonts/**",
        "$HOME/Library/Fonts/**",
        "/usr/share/fonts/**",
        "/usr/local/share/fonts/**",
        "$HOME/.fonts/**",
        "$HOME/.local/share/fonts/**",
        "$DATA/fonts/**",
        "/run/host/fonts/**",
        "/run/host/local-fonts/**",
        "/run/host/user-fonts/**",
        "C:/Windows/Fonts/**",
        "$LOCALDATA/Microsoft/Windows/Fonts/**",
    };
    return patterns;
}

std::vector<fs::path> fontconfig_font_dirs() {
    std::vector<fs::path> out;
    FcConfig* config = FcInitLoadConfig();
    if (config == nullptr)
        return out;
    if (FcStrList* list = FcConfigGetFontDirs(config)) {
        while (FcChar8* dir = FcStrListNext(list)) {
            // The path copies the text, which fontconfig owns, before the list and the
            // configuration are released below.
            out.emplace_back(reinterpret_cast<const char*>(dir));
        }
        FcStrListDone(list);
    }
    FcConfigDestroy(config);
    return out;
}

Result<fs::path> normalize_asset_path(std::string_view encoded) {
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%') {
            // Both digits must be there: in "/a%4" the percent sign is at index 2, and 2 + 2
            // reaches the size of 4, so it fails.
            if (i + 2 >= encoded.size())
                return fail("malformed percent escape");
            int hi = hex_value(encoded[i + 1]);
            int lo = hex_value(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return fail("malformed percent escape");
            // "%2F" gives 2 * 16 + 15 = 47, a slash, which then separates segments like a literal
            // one. The result is not scanned again, so "%252e" ends as the text "%2e".
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0')
            return fail("NUL in path");
        decoded.push_back(c);
    }
    if (decoded.empty() || decoded[0] != '/')
        return fail("path is not absolute");
    std::string out;
    std::size_t pos = 0;
    while (pos <= decoded.size()) {
        std::size_t next = decoded.find('/', pos);
        if (next == std::string::npos)
            next = decoded.size();
        std::string_view seg(decoded.data() + pos, next - pos);
        // Tested after decoding, so "%2e%2e" is refused too, while a name such as "a..b" passes.
        if (seg == "..")
            return fail("parent segment in path");
        if (!seg.empty() && seg != ".") {
            out.push_back('/');
            out.append(seg);
        }
        pos = next + 1;
    }
    if (out.empty())
        out.push_back('/');
    return fs::path(out);
}

AssetScope::AssetScope(const std::vector<std::string>& patterns, const PathVariables& vars,
                       const std::vector<fs::path>& extra_dirs) {
    for (const auto& pattern : patterns) {
        std::string text = pattern;
        std::optional<fs::path> base;
        auto substitute = [&](std::string_view var, const std::optional<fs::path>& value) {
            // The name must end at a slash or at the end of the text, so "$DATAX/f" is left alone
            // here and dropped below as unknown. A known variable without a value returns false,
            // which skips the whole pattern.
            if (text.starts_with(var) && (text.size() == var.size() || text[var.size()] == '/')) {
                if (!value)
                    return false;
                text = value->string() + text.substr(var.size());
            }
            return true;
        };
        // Longest names first so "$LOCALDATA" is not read as "$LOCAL…".
        if (!substitute("$LOCALDATA", vars.local_data) || !substitute("$DATA", vars.data) ||
            !substitute("$FONT", vars.font) || !substitute("$HOME", vars.home)) {
            continue;
        }
        if (text.starts_with('$'))
            continue;  // a variable this shell does not know
        if (text.ends_with("/**")) {
            if (auto dir = clean_dir(fs::path(text.substr(0, text.size() - 3)))) {
                dirs_.push_back(*dir);
            }
        } else if (auto file = clean_dir(fs::path(text))) {
            files_.insert(*file);
        }
    }
    for (const auto& d : extra_dirs) {
        if (auto dir = clean_dir(d))
            dirs_.push_back(*dir);
    }
}

std::unique_ptr<AssetScope> AssetScope::for_this_machine() {
    return std::make_unique<AssetScope>(default_scope_patterns(), linux_path_variables());
}

void AssetScope::allow_fontconfig_dirs() {
    // The list is complete before mu_ is first taken, so checks on other threads do not wait while
    // fontconfig reads its configuration.
    for (const auto& dir : fontconfig_font_dirs())
        allow_directory(dir);
}

void AssetScope::allow_file(const fs::path& file) {
    if (auto f = clean_dir(file)) {
        std::lock_guard lock(mu_);
        files_.insert(*f);
    }
}

void AssetScope::allow_directory(const fs::path& dir) {
    if (auto d = clean_dir(dir)) {
        std::lock_guard lock(mu_);
        dirs_.push_back(*d);
    }
}

bool AssetScope::allows(const fs::path& normalized) const {
    std::lock_guard lock(mu_);
    if (files_.contains(normalized))
        return true;
    return std::any_of(dirs_.begin(), dirs_.end(),
                       [&](const fs::path& d) { return is_below(d, normalized); });
}

Result<fs::path> AssetScope::resolve_request(std::string_view encoded) const {
    auto path = normalize_asset_path(encoded);
    if (!path)
        return path;
    if (!allows(*path))
        return fail("path not allowed on the configured scope");
    // This is the path that was judged; a caller should open it rather than decode the request
    // again.
    return path;
}

std::vector<fs::path> AssetScope::directories() const {
    // The copy is made under the lock, so the caller can walk it while folders are being added.
    std::lock_guard lock(mu_);
    return dirs_;
}

}  // namespace tarnwick::shell
