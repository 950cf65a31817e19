/*
 * Works out the headers for serving a file: a content type from the name's extension, the byte
 * span a Range header asks for, and the matching Content-Range text. parse_range_header tells
 * apart no usable range, a span clamped to the file, and a span that lies outside it. Its
 * ByteRange is what content_range prints, and both must be given the same size.
 */
#include "shell/asset_protocol.h"
#include "utils/ascii_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::shell {

namespace {

// Accepts plain decimal digits only. from_chars takes no leading blank or plus sign, and no minus
// for an unsigned type; a number above 64 bits reports an error, and the end check refuses
// trailing text such as "12x".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

}  // namespace

std::string mime_type_for(std::string_view file_name) {
    // The array size must equal the number of rows. A larger one would leave a blank row, which a
    // name ending in a dot would match.
    static const std::array<std::pair<std::string_view, std::string_view>, 36> types = {{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain; charset=utf-8"},
        {"srt", "text/plain; charset=utf-8"},
        {"ass", "text/plain; charset=utf-8"},
        {"ssa", "text/plain; charset=utf-8"},
        {"vtt", "text/vtt; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"ttc", "font/collection"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
        {"ts", "video/mp2t"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"m4a", "audio/mp4"},
        {"flac", "audio/flac"},
        {"ogg", "audio/ogg"},
    }};
    // Cutting at the last slash first keeps a dot in a directory name from counting: "v1.2/readme"
    // has no extension.
    auto slash = file_name.find_last_of('/');
    auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    auto dot = base.find_last_of('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string ext(base.substr(dot + 1));
    // The unsigned char parameter matters, because tolower is undefined for negative char values,
    // which bytes of non-ASCII names can be.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, t] : types) {
        if (e == ext)
            return std::string(t);
    }
    if (ext == "aac")
        return "audio/aac";
    if (ext == "flv")
        return "video/x-flv";
    if (ext == "opus" || ext == "oga")
        return "audio/ogg";
    if (ext == "ogv")
        return "video/ogg";
    if (ext == "avi")
        return "video/x-msvideo";
    if (ext == "mts" || ext == "m2ts")
        return "video/mp2t";
    if (ext == "mpg" || ext == "mpeg" || ext == "vob")
        return "video/mpeg";
    if (ext == "3gp")
        return "video/3gpp";
    return "application/octet-stream";
}

// For a size of 1000, "bytes=500-" gives 500 to 999, "bytes=-200" gives 800 to 999, "bytes=0-4999"
// is cut to 0 to 999 and "bytes=1000-" is unsatisfiable. A missing header, another unit, several
// ranges or unreadable numbers give monostate.
std::variant<std::monostate, ByteRange, Unsatisfiable> parse_range_header(
    std::optional<std::string_view> header, std::uint64_t size) {
    if (!header)
        return std::monostate{};
    std::string_view v = utils::trim_ascii_blanks(*header);
    if (!v.starts_with("bytes="))
        return std::monostate{};
    v = utils::trim_ascii_blanks(v.substr(6));
    if (v.find(',') != std::string_view::npos)
        return std::monostate{};
    auto dash = v.find('-');
    if (dash == std::string_view::npos)
        return std::monostate{};
    auto first_text = utils::trim_ascii_blanks(v.substr(0, dash));
    auto last_text = utils::trim_ascii_blanks(v.substr(dash + 1));
    if (first_text.empty()) {
        // The last n bytes.
        auto n = parse_u64(last_text);
        if (!n)
            return std::monostate{};
        // Asking for zero bytes, or for the end of an empty file, selects nothing. Leaving here
        // also keeps size - 1 below from wrapping around.
        if (*n == 0 || size == 0)
            return Unsatisfiable{};
        // A suffix longer than the file means the whole file; without the limit size - count would
        // wrap.
        std::uint64_t count = std::min(*n, size);
        return ByteRange{size - count, size - 1};
    }
    auto first = parse_u64(first_text);
    if (!first)
        return std::monostate{};
    // For an empty file this holds for any first, so size - 1 is computed only when size is at
    // least 1. It is tested before the end is read, so "bytes=1000-5" on 1000 bytes is
    // unsatisfiable, while "bytes=5-2" gives monostate.
    if (*first >= size)
        return Unsatisfiable{};
    std::uint64_t last = size - 1;
    if (!last_text.empty()) {
        auto l = parse_u64(last_text);
        if (!l || *l < *first)
            return std::monostate{};
        last = std::min(*l, size - 1);
    }
    return ByteRange{*first, last};
}

// Both ends are inclusive, so "bytes 800-999/1000" describes 200 bytes.
std::string content_range(const ByteRange& range, std::uint64_t size) {
    return fmt::format("bytes {}-{}/{}", range.first, range.last, size);
}

}  // namespace tarnwick::shell
