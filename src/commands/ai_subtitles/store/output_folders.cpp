#include "commands/ai_subtitles/store/output_folders.h"

#include <cstdint>

namespace tarnwick::commands::ai_subtitles {

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the code point starting at `pos`; invalid bytes decode as themselves (never blank).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t n = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
    if (n == 0 || pos + n > text.size()) {
        length = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    length = n;
    return c;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, begin, len)))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        std::size_t len = 0;
        const char32_t c = decode_at(text, start, len);
        if (start + len != end || !is_white_space(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> output_dir_from_metadata(const std::optional<TaskGroupMetadata>& meta) {
    if (!meta || !meta->output_dir)
        return std::nullopt;
    const std::string_view trimmed = trim_unicode_whitespace(*meta->output_dir);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::filesystem::path default_output_dir_for_source(std::string_view source_path) {
    // Trailing separators do not make a component of their own: "a/b/" has the parent "a".
    std::string_view path = source_path;
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty() || path == "/")
        return ".";
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    if (parent.empty())
        return "/";
    return std::filesystem::path(std::string(parent));
}

}  // namespace tarnwick::commands::ai_subtitles
