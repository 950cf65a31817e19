#include "commands/ai_subtitles/store/subtask_paths.h"

#include <system_error>
#include <utility>

#include "commands/ai_subtitles/model/subtask_output.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/output_folders.h"
#include "commands/language_utils/char_classes.h"
#include "database/database.h"

namespace tarnwick::commands::ai_subtitles {

std::filesystem::path resolve_subtask_output_dir(const SubTask& subtask,
                                                 std::string_view source_path) {
    if (auto manager = AiSubtitlesManager::from_db(nullptr)) {
        if (auto group = manager->get_task_group(subtask.group_id)) {
            if (auto dir = output_dir_from_metadata(group->metadata))
                return std::filesystem::path(*dir);
        }
    }
    return default_output_dir_for_source(source_path);
}

Result<void> ensure_output_dir(const std::filesystem::path& dir) {
    if (dir.empty())
        return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories reports no error for an existing folder; check what is there now.
    if (ec || !std::filesystem::is_directory(dir, ec))
        return fail(std::string(kOutputFolderUnavailable));
    return {};
}

Result<SubtitleInputPaths> get_subtask_input_paths(const SubTask& subtask) {
    if (subtask.input) {
        if (const auto* subtitle = subtask.input->subtitle())
            return SubtitleInputPaths{subtitle->srt_path, subtitle->verbose_json_path};
    }
    if (!subtask.depends_on)
        return fail(std::string(kInputSubtitleUnavailable));
    auto manager = AiSubtitlesManager::from_db(nullptr);
    if (!manager)
        return fail(std::string(kInputSubtitleUnavailable));
    auto row = manager->pool().query_optional("SELECT output FROM ai_subtasks WHERE id = ?",
                                              *subtask.depends_on);
    if (!row || !*row)
        return fail(std::string(kInputSubtitleUnavailable));
    auto text = (*row)->get<std::optional<std::string>>(0);
    if (!text || !*text)
        return fail(std::string(kInputSubtitleUnavailable));
    auto output = SubTaskOutput::from_json_text(**text);
    if (!output)
        return fail(std::string(kInputSubtitleUnavailable));

    if (const auto* t = output->transcription())
        return SubtitleInputPaths{t->srt_path, t->verbose_json_path};
    if (const auto* r = output->refinement())
        return SubtitleInputPaths{r->refined_srt_path, std::nullopt};
    if (const auto* t = output->translation())
        return SubtitleInputPaths{t->translated_srt_path, std::nullopt};
    return fail(std::string(kPreviousOutputNotSubtitle));
}

Result<BurnInputPaths> get_burn_input_paths(const SubTask& subtask) {
    const SubTaskInput::SubtitleBurn* burn =
        subtask.input ? subtask.input->subtitle_burn() : nullptr;
    if (burn == nullptr)
        return fail(std::string(kBurnInputsUnavailable));
    if (!language_utils::trim_unicode_whitespace(burn->subtitle_path).empty())
        return BurnInputPaths{burn->video_path, burn->subtitle_path};
    auto resolved = get_subtask_input_paths(subtask);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    return BurnInputPaths{burn->video_path, std::move(resolved->subtitle_path)};
}

std::optional<std::filesystem::path> kept_chunks_folder_of(std::string_view subtask_id) {
    auto data_dir = database::get_app_data_dir();
    if (!data_dir || subtask_id.empty())
        return std::nullopt;
    return *data_dir / "kept_chunks" / std::string(subtask_id);
}

}  // namespace tarnwick::commands::ai_subtitles
