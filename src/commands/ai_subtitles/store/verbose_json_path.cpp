/*
 * Builds the output of a finished transcription from its result path alone: the path becomes text,
 * and the JSON path is derived from that text without a look at the disk.
 */
#include "commands/ai_subtitles/store/verbose_json_path.h"

#include "utils/utf8.h"

namespace tarnwick::commands::ai_subtitles {

std::string verbose_json_path_for(std::string_view srt_path) {
    constexpr std::string_view kSrt = ".srt";
    if (!srt_path.ends_with(kSrt))
        return std::string(srt_path);
    std::string out(srt_path.substr(0, srt_path.size() - kSrt.size()));
    out.append(".verbose.json");
    return out;
}

SubTaskOutput transcription_output_for(const std::filesystem::path& result_path) {
    SubTaskOutput::Transcription t;
    t.srt_path = utils::to_valid_utf8(result_path.native());
    // Derived from the converted text, not the raw path, so both stored paths carry the same
    // replacement characters.
    t.verbose_json_path = verbose_json_path_for(t.srt_path);
    return SubTaskOutput{std::move(t)};
}

}  // namespace tarnwick::commands::ai_subtitles
