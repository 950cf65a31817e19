/*
 * Works out folders from text alone: one from the group's metadata, the other by cutting the last
 * component off the source path.
 */
#include "commands/ai_subtitles/store/output_folders.h"

#include "language_utils/char_classes.h"

namespace tarnwick::commands::ai_subtitles {

std::optional<std::string> output_dir_from_metadata(const std::optional<TaskGroupMetadata>& meta) {
    if (!meta || !meta->output_dir)
        return std::nullopt;
    const std::string_view trimmed = language_utils::trim_unicode_whitespace(*meta->output_dir);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::filesystem::path default_output_dir_for_source(std::string_view source_path) {
    // Trailing separators do not make a component of their own: "a/b/" has the parent "a".
    std::string_view path = source_path;
    // The size check keeps a root from vanishing: "//" shrinks to "/" and is caught below.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty() || path == "/")
        return ".";
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return {};
    std::string_view parent = path.substr(0, slash);
    // Doubled separators go too: "a//b.mkv" is cut to "a/" and then to "a". For "/b.mkv" the slash
    // is at 0, which leaves nothing, so the root is returned.
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    if (parent.empty())
        return "/";
    return std::filesystem::path(std::string(parent));
}

}  // namespace tarnwick::commands::ai_subtitles
