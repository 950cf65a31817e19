#include "commands/ai_subtitles/pipeline/pipeline_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/language_utils/chinese_script.h"
#include "commands/segmentation/chinese_segments.h"
#include "commands/subtitle_refine/segment_writers.h"
#include "commands/transcription_core/output_files.h"
#include "commands/transcription_core/subtitle_writers.h"
#include "commands/transcription_core/transcription_run.h"
#include "subtitles/whisper_records.h"
#include "logger/log.h"
#include "subtitles/cue.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace fs = std::filesystem;
namespace tc = transcription_core;
using segmentation::SubtitleSegment;

namespace {

// The files of a set, in the order they are written.
enum class FileKind { OriginSrt, DetailedJson, RefinedSrt, Vtt };

std::string_view failure_prefix(FileKind kind) {
    switch (kind) {
        case FileKind::OriginSrt:
            return "Failed to save original subtitles: ";
        case FileKind::DetailedJson:
            return "Failed to save detailed result: ";
        case FileKind::RefinedSrt:
            return "Failed to save refined subtitles: ";
        case FileKind::Vtt:
            break;
    }
    return "Failed to save VTT subtitles: ";
}

struct PlannedFile {
    FileKind kind;
    std::string name;
};

// The set's names for one suffix, in writing order.
std::vector<PlannedFile> plan(std::string_view stem, std::string_view suffix, bool refined,
                              bool vtt) {
    const std::string base =
        refined ? fmt::format("{}{}", stem, suffix) : fmt::format("{}.origin{}", stem, suffix);
    std::vector<PlannedFile> files;
    files.push_back({FileKind::OriginSrt, refined ? base + ".origin.srt" : base + ".srt"});
    files.push_back({FileKind::DetailedJson, base + ".verbose.json"});
    if (refined)
        files.push_back({FileKind::RefinedSrt, base + ".srt"});
    if (vtt)
        files.push_back({FileKind::Vtt, base + ".vtt"});
    return files;
}

std::vector<tc::WhisperSegment> as_whisper_segments(const std::vector<SubtitleSegment>& lines) {
    return subtitles::cues_as<tc::WhisperSegment>(std::span(lines));
}

std::optional<std::string_view> ui_language_of(const TranscribeWithRefineOptions& options) {
    if (!options.ui_language)
        return std::nullopt;
    return std::string_view(*options.ui_language);
}

}  // namespace

bool writes_refined_layout(const TranscribeWithRefineOptions& options,
                           const std::vector<SubtitleSegment>& final_lines) {
    return options.refinement_mode != "none" && !final_lines.empty();
}

std::string detailed_result_json(const std::vector<SubtitleSegment>& lines,
                                 const std::vector<tc::WhisperWord>& words) {
    utils::Json document = utils::Json::object();
    document["segments"] = tc::segments_to_json(as_whisper_segments(lines));
    document["words"] = tc::words_to_json(words);
    return document.dump(2, ' ', false, utils::Json::error_handler_t::replace);
}

Result<tc::TranscriptionOutput> save_pipeline_outputs(const SavingInputs& in) {
    in.reporter.report_phase("saving", "Saving subtitle files...", 0.9f, "phases.saving",
                             std::nullopt, std::nullopt);
    const fs::path folder = resolve_subtask_output_dir(in.subtask, in.media_path.string());
    if (Result<void> made = ensure_output_dir(folder); !made)
        return std::unexpected(made.error());

    const std::string stem = tc::output_stem_for(in.media_path, "output");
    const bool refined = writes_refined_layout(in.options, in.final_lines);
    const bool vtt = std::find(in.options.output_formats.begin(), in.options.output_formats.end(),
                               "vtt") != in.options.output_formats.end();

    std::vector<PlannedFile> planned;
    auto reserved = tc::reserve_file_set(
        folder,
        [&](std::string_view suffix) {
            planned = plan(stem, suffix, refined, vtt);
            std::vector<std::string> names;
            for (const PlannedFile& f : planned)
                names.push_back(f.name);
            return names;
        },
        in.unix_seconds);
    if (!reserved) {
        return fail(fmt::format("{}{}", failure_prefix(planned.at(reserved.error().file).kind),
                                reserved.error().error));
    }
    const std::vector<fs::path>& paths = *reserved;

    const std::vector<SubtitleSegment> origin =
        segmentation::convert_chinese_if_needed(in.origin_lines, ui_language_of(in.options));
    std::vector<SubtitleSegment> final_lines;
    if (refined)
        final_lines =
            segmentation::convert_chinese_if_needed(in.final_lines, ui_language_of(in.options));

    tc::TranscriptionOutput output;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string content;
        switch (planned[i].kind) {
            case FileKind::OriginSrt:
                content = subtitle_refine::segments_to_srt(origin);
                output.srt_path = paths[i];
                break;
            case FileKind::DetailedJson:
                content = detailed_result_json(origin, in.words);
                output.verbose_json_path = paths[i];
                break;
            case FileKind::RefinedSrt:
                content = subtitle_refine::segments_to_srt(final_lines);
                output.srt_path = paths[i];
                break;
            case FileKind::Vtt:
                // The same cues as the set's SRT, converted alike.
                content = subtitle_refine::segments_to_vtt(refined ? final_lines : origin);
                output.vtt_path = paths[i];
                break;
        }
        if (Result<void> written = tc::write_text_file(paths[i], content); !written) {
            // What is written stays; the files still empty were only placeholders.
            for (std::size_t j = i; j < paths.size(); ++j)
                tc::remove_quietly(paths[j]);
            return fail(
                fmt::format("{}{}", failure_prefix(planned[i].kind), written.error().message));
        }
    }

    if (in.audio_cache != nullptr)
        in.audio_cache->cleanup();
    in.temp_files.remove_all();
    if (!in.fallback_note.empty()) {
        logger::warn(logger::targets::kAiSubtitles, "[Sub:Pipeline] " + in.fallback_note);
        in.reporter.report_phase("saving", in.fallback_note, 0.9f, "phases.saving", std::nullopt,
                                 std::nullopt);
        output.warning = in.fallback_note;
        output.warning_codes = in.fallback_codes;
    }
    return output;
}

}  // namespace tarnwick::commands::ai_subtitles
