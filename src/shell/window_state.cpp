/*
 * Reads and writes window geometry as a JSON object keyed by window label. Loading is lenient:
 * what can't be used is skipped field by field or record by record, and no error reaches the
 * caller. Saving is strict and reports the first step that fails, replacing the old file only
 * after the new text has been written beside it.
 */
#include "shell/window_state.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "utils/json_text.h"

namespace tarnwick::shell {

namespace fs = std::filesystem;

namespace {

// A missing key, a fraction such as 10.5 and a value beyond one million either way all count as
// absent. The range also keeps the cast to int exact.
std::optional<int> int_field(const utils::Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer())
        return std::nullopt;
    auto v = it->get<std::int64_t>();
    if (v < -1'000'000 || v > 1'000'000)
        return std::nullopt;
    return static_cast<int>(v);
}

bool bool_field(const utils::Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::map<std::string, WindowGeometry> load_window_states(const fs::path& file) {
    std::map<std::string, WindowGeometry> out;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return out;
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in an empty map.
    auto doc = utils::Json::parse(ss.str(), nullptr, false);
    if (!doc.is_object())
        return out;
    for (const auto& [label, rec] : doc.items()) {
        if (!rec.is_object())
            continue;
        auto w = int_field(rec, "width");
        auto h = int_field(rec, "height");
        if (!w || !h || *w <= 0 || *h <= 0)
            continue;
        WindowGeometry g;
        g.width = *w;
        g.height = *h;
        // A position is optional, so a bad x or y leaves the rest of the record in use.
        g.x = int_field(rec, "x");
        g.y = int_field(rec, "y");
        g.maximized = bool_field(rec, "maximized");
        g.fullscreen = bool_field(rec, "fullscreen");
        out.emplace(label, g);
    }
    return out;
}

Result<void> save_window_states(const fs::path& file,
                                const std::map<std::string, WindowGeometry>& states) {
    utils::OrderedJson doc = utils::OrderedJson::object();
    for (const auto& [label, g] : states) {
        utils::OrderedJson rec;
        rec["width"] = g.width;
        rec["height"] = g.height;
        if (g.x)
            rec["x"] = *g.x;
        if (g.y)
            rec["y"] = *g.y;
        rec["maximized"] = g.maximized;
        rec["fullscreen"] = g.fullscreen;
        doc[label] = rec;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    // The temporary file sits in the same folder, since a rename can't replace a file across file
    // systems.
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail("cannot write the window state file");
        out << utils::dump_json(doc);
        // Flushing brings a write error, such as a full disk, into the stream state before it is
        // tested. The scope then closes the file ahead of the rename.
        out.flush();
        if (!out)
            return fail("cannot write the window state file");
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail("cannot replace the window state file");
    }
    return {};
}

WindowGeometry clamp_to_minimum(WindowGeometry g, int min_width, int min_height) {
    g.width = std::max(g.width, min_width);
    g.height = std::max(g.height, min_height);
    return g;
}

}  // namespace tarnwick::shell
