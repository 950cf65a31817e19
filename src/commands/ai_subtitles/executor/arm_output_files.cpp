/*
 * Reads the subtitle input of a subtask and names and writes its result files. The base name comes
 * from the input's path, and the engine then looks for a counter under which the whole set can be
 * stored. A single file takes the same path as a set of one, so both follow the same naming rules.
 */
#include "commands/ai_subtitles/executor/arm_output_files.h"

#include <fmt/format.h>

#include <utility>

#include "engine/output_files.h"
#include "error_handling/user_facing.h"
#include "platform/child_process.h"
#include "utils/encoding.h"
#include "utils/utf8.h"

namespace tarnwick::commands::ai_subtitles {

namespace fs = std::filesystem;

Result<std::string> read_utf8_text_file(const fs::path& path) {
    // The cancel check is handed to the read itself, so a cancelled run need not wait for a slow
    // file to end.
    auto content = engine::read_subtitle_input(path, platform::current_run_cancelled);
    if (!content)
        return content;
    auto text = utils::decode_text_bytes(*content);
    // Bytes that are not UTF-8 are the user's to save again: no run of the subtask mends them.
    if (!text && text.error().service.reason == utils::kNotUtf8Reason)
        text.error().service.reason = std::string(error_handling::kSubtitleNotUtf8Reason);
    return text;
}

std::string input_file_stem(std::string_view input_path, std::string_view fallback) {
    const fs::path path{std::string(input_path)};
    const std::string name = path.filename().native();
    // A path ending in a slash has an empty last component, and "." or ".." would otherwise come
    // back as its own stem.
    if (name.empty() || name == "." || name == "..")
        return std::string(fallback);
    const std::string stem = path.stem().native();
    if (stem.empty() || !utils::is_valid_utf8(stem))
        return std::string(fallback);
    return stem;
}

std::string arm_output_stem(std::string_view input_path) {
    std::string stem = input_file_stem(input_path, "output");
    constexpr std::string_view kOrigin = ".origin";
    // The view is made anew on each pass because resize changes the string under it. The match is
    // case-sensitive.
    while (std::string_view(stem).ends_with(kOrigin))
        stem.resize(stem.size() - kOrigin.size());
    // Cut last, so that the length limit is not spent on an ending that is dropped anyway.
    return engine::fit_output_stem(stem);
}

Result<std::vector<fs::path>> write_new_output_files(const fs::path& folder, std::string_view stem,
                                                     const std::vector<OutputFileText>& files,
                                                     std::int64_t unix_seconds,
                                                     std::uint32_t max_counter) {
    // These views point into `files`, which must stay unchanged until the write returns.
    std::vector<std::string_view> texts;
    for (const OutputFileText& f : files)
        texts.push_back(f.content);
    auto written = engine::write_file_set(
        folder,
        [&](std::string_view counter) {
            // One counter serves the whole set: stem "talk" with "(2)" and the suffixes ".srt" and
            // ".vtt" gives "talk(2).srt" and "talk(2).vtt". The names keep the order of `texts`,
            // which pairs each with its content.
            std::vector<std::string> names;
            for (const OutputFileText& f : files)
                names.push_back(fmt::format("{}{}{}", stem, counter, f.suffix));
            return names;
        },
        texts, unix_seconds, max_counter);
    if (!written)
        return std::unexpected(written.error().to_error(written.error().error));
    return std::move(*written);
}

Result<fs::path> write_new_output_file(const fs::path& folder, std::string_view stem,
                                       std::string_view suffix, std::string_view content,
                                       std::int64_t unix_seconds, std::uint32_t max_counter) {
    auto written = write_new_output_files(
        folder, stem, {{std::string(suffix), std::string(content)}}, unix_seconds, max_counter);
    if (!written)
        return std::unexpected(std::move(written.error()));
    // One file went in, so a success holds exactly one path.
    return std::move(written->front());
}

bool wants_format(const std::vector<std::string>& formats, std::string_view format) {
    for (const std::string& f : formats) {
        if (f == format)
            return true;
    }
    return false;
}

}  // namespace tarnwick::commands::ai_subtitles
