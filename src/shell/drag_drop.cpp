/*
 * Turns the text of a file drop into local paths and builds the JSON for drag events.
 * paths_from_uri_list drops an entry it cannot use and goes on with the next, so the result can be
 * shorter than the list, or empty.
 */
#include "shell/drag_drop.h"

#include "utils/encoding.h"

namespace tarnwick::shell {

using utils::hex_value;

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < uri_list.size()) {
        std::size_t end = uri_list.find('\n', pos);
        if (end == std::string_view::npos)
            end = uri_list.size();
        std::string_view line = uri_list.substr(pos, end - pos);
        // Advanced before any continue, so a skipped line cannot stall the loop. Without a final
        // newline pos becomes size + 1, which ends it.
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (!line.starts_with("file://"))
            continue;
        line.remove_prefix(7);
        auto slash = line.find('/');
        if (slash == std::string_view::npos)
            continue;
        auto host = line.substr(0, slash);
        if (!host.empty() && host != "localhost")
            continue;
        line.remove_prefix(slash);
        std::string path;
        bool ok = true;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '%') {
                // A '%' without two hex digits after it, as in "%4" or "%zz", rejects the whole
                // entry, not just the escape.
                if (i + 2 >= line.size() || hex_value(line[i + 1]) < 0 ||
                    hex_value(line[i + 2]) < 0) {
                    ok = false;
                    break;
                }
                char c = static_cast<char>(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2]));
                // A NUL byte would end the path early in C file calls.
                if (c == '\0') {
                    ok = false;
                    break;
                }
                path.push_back(c);
                i += 2;
            } else {
                path.push_back(line[i]);
            }
        }
        if (ok)
            out.push_back(std::move(path));
    }
    return out;
}

utils::OrderedJson drag_drop_payload(std::string_view type, const std::vector<std::string>& paths,
                                     double x, double y) {
    utils::OrderedJson p;
    p["type"] = std::string(type);
    if (type == "enter" || type == "drop")
        p["paths"] = paths;
    p["position"] = {{"x", x}, {"y", y}};
    return p;
}

}  // namespace tarnwick::shell
