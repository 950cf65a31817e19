/*
 * Turns a run's cues and words into subtitle and JSON files and returns their paths. All texts are
 * rendered in memory before the first file is written; they then either replace the files of an
 * earlier refined run or go out as a new set. The plan of file kinds fixes one order, and texts,
 * names and paths are matched to it by index, so these lists must stay in step. Temporary files
 * and the audio cache are removed only once the writing has succeeded, and a fallback warning is
 * attached last.
 */
#include "commands/ai_subtitles/pipeline/pipeline_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/subtitle_refine/segment_writers.h"
#include "commands/transcription_core/subtitle_writers.h"
#include "commands/transcription_core/transcription_run.h"
#include "engine/output_files.h"
#include "engine/progress_codes.h"
#include "language_utils/chinese_script.h"
#include "logger/log.h"
#include "segmentation/chinese_segments.h"
#include "services/whisper/whisper_records.h"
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
            // Leaves for the return after the switch, which also covers a value outside the enum.
            // With no default case, compilers can warn when a new kind is not handled here.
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
    // The suffix goes after the stem, or after ".origin" when nothing was refined. For the stem
    // "talk" and a suffix such as "_2", the refined set holds talk_2.origin.srt,
    // talk_2.verbose.json and talk_2.srt, the other one talk.origin_2.srt and
    // talk.origin_2.verbose.json.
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

std::vector<services::whisper::WhisperSegment> as_whisper_segments(
    const std::vector<SubtitleSegment>& lines) {
    return subtitles::cues_as<services::whisper::WhisperSegment>(std::span(lines));
}

// A run that refines a kept first pass again writes over the files its first run named (the
// row kept their record): the same names, no new set. Only when both runs write the refined
// layout; otherwise (or for a record that is not a transcription) the set is reserved anew.
std::optional<std::vector<fs::path>> files_to_write_over(const SubTask& subtask, bool refined,
                                                         bool vtt,
                                                         std::vector<PlannedFile>& planned) {
    const SubTaskOutput::Transcription* stored =
        subtask.output ? subtask.output->transcription() : nullptr;
    // Covers a subtask without any output as well as one whose output is of another type.
    if (stored == nullptr || !refined)
        return std::nullopt;
    const fs::path srt = fs::path(stored->srt_path);
    const std::string name = srt.filename().string();
    constexpr std::string_view kSrt = ".srt";
    // The stem is recovered by cutting ".srt" off the stored name. A name ending in ".origin.srt"
    // is not that of a refined file, and a bare ".srt" would leave an empty stem; both lead to a
    // new set.
    if (!name.ends_with(kSrt) || name.ends_with(".origin.srt") || name.size() == kSrt.size())
        return std::nullopt;
    // The stored name already contains whatever suffix its set was given, so none is added:
    // talk_2.srt yields the stem "talk_2" and with it the names of that set. `planned` is assigned
    // only on this path and is left alone when nullopt is returned.
    planned = plan(std::string_view(name).substr(0, name.size() - kSrt.size()), "", true, vtt);
    std::vector<fs::path> paths;
    // The files go to the folder of the stored SRT, which need not be the output folder resolved
    // for this run.
    for (const PlannedFile& f : planned)
        paths.push_back(srt.parent_path() / f.name);
    return paths;
}

std::optional<std::string_view> ui_language_of(const TranscribeWithRefineOptions& options) {
    if (!options.ui_language)
        return std::nullopt;
    // The view points into `options`, which must outlive it.
    return std::string_view(*options.ui_language);
}

}  // namespace

bool writes_refined_layout(const TranscribeWithRefineOptions& options,
                           const std::vector<SubtitleSegment>& final_lines) {
    // A refinement that produced no lines counts as none: the set then gets the unrefined names,
    // and no empty refined SRT is written.
    return options.refinement_mode != "none" && !final_lines.empty();
}

std::string detailed_result_json(const std::vector<SubtitleSegment>& lines,
                                 const std::vector<services::whisper::WhisperWord>& words) {
    utils::Json document = utils::Json::object();
    document["segments"] = services::whisper::segments_to_json(as_whisper_segments(lines));
    document["words"] = services::whisper::words_to_json(words);
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // and lose the whole document over one bad byte in a transcribed word.
    return document.dump(2, ' ', false, utils::Json::error_handler_t::replace);
}

Result<engine::TranscriptionOutput> save_pipeline_outputs(const SavingInputs& in) {
    in.reporter.report_progress(
        "saving",
        engine::progress_text(engine::progress_codes::kSavingSubtitles, "Saving subtitle files..."),
        0.9f, "phases.saving", std::nullopt, std::nullopt);
    const fs::path folder = resolve_subtask_output_dir(in.subtask, in.media_path.string());
    // An output folder that cannot be created ends the run here, before any conversion or
    // rendering is done.
    if (Result<void> made = ensure_output_dir(folder); !made)
        return std::unexpected(made.error());

    const std::string stem = tc::output_stem_for(in.media_path, "output");
    const bool refined = writes_refined_layout(in.options, in.final_lines);
    const bool vtt = std::find(in.options.output_formats.begin(), in.options.output_formats.end(),
                               "vtt") != in.options.output_formats.end();

    // The converted lines feed both the origin SRT and the segments of the detailed JSON, while
    // the words of that JSON are written as they came in.
    const std::vector<SubtitleSegment> origin =
        segmentation::convert_chinese_if_needed(in.origin_lines, ui_language_of(in.options));
    // Stays empty without refinement; the plan then holds no RefinedSrt and the VTT is taken from
    // `origin`.
    std::vector<SubtitleSegment> final_lines;
    if (refined)
        final_lines =
            segmentation::convert_chinese_if_needed(in.final_lines, ui_language_of(in.options));

    // The kinds are the same under every suffix; only the names move on.
    const std::vector<PlannedFile> planned = plan(stem, "", refined, vtt);
    // texts[i] is the content of planned[i]. Both writing branches and the path lookup at the end
    // rely on that, so each kind has to push exactly one text.
    std::vector<std::string> texts;
    for (const PlannedFile& file : planned) {
        switch (file.kind) {
            case FileKind::OriginSrt:
                texts.push_back(subtitle_refine::segments_to_srt(origin));
                break;
            case FileKind::DetailedJson:
                texts.push_back(detailed_result_json(origin, in.words));
                break;
            case FileKind::RefinedSrt:
                texts.push_back(subtitle_refine::segments_to_srt(final_lines));
                break;
            case FileKind::Vtt:
                // The same cues as the set's SRT, converted alike.
                texts.push_back(subtitle_refine::segments_to_vtt(refined ? final_lines : origin));
                break;
        }
    }
    std::vector<PlannedFile> kept_names;
    // `kept_names` is filled together with the paths and from the same flags, so its kinds line up
    // with `texts` although the names differ from `planned`.
    std::optional<std::vector<fs::path>> over =
        files_to_write_over(in.subtask, refined, vtt, kept_names);
    std::vector<fs::path> paths;
    if (over) {
        // Refining again: each of the first run's files is replaced whole under its own name
        // (written beside it, synced, renamed onto it); a failure leaves the rest as they were.
        for (std::size_t i = 0; i < over->size(); ++i) {
            // Files replaced before the failing one keep their new content. Returning here also
            // skips the cleanup below, so the temporary files and the audio cache are still there
            // after a failure.
            if (Result<void> written = engine::write_text_file((*over)[i], texts[i]); !written) {
                Error failure = std::move(written.error());
                failure.message =
                    fmt::format("{}{}", failure_prefix(kept_names[i].kind), failure.message);
                return std::unexpected(std::move(failure));
            }
        }
        paths = std::move(*over);
    } else {
        // Whole or absent: every file is written before any final name is taken, and a
        // failure leaves none of the set.
        auto written = engine::write_file_set(
            folder,
            [&](std::string_view suffix) {
                std::vector<std::string> names;
                // Called with a suffix to try, it must list the names in the order of `texts`,
                // because contents are assigned to names by position. The stem and both flags stay
                // fixed, so only the suffix varies.
                for (const PlannedFile& f : plan(stem, suffix, refined, vtt))
                    names.push_back(f.name);
                return names;
            },
            std::vector<std::string_view>(texts.begin(), texts.end()), in.unix_seconds);
        if (!written) {
            // The error carries the index of the file that failed, which is looked up in `planned`
            // to choose the message prefix.
            return std::unexpected(written.error().to_error(
                fmt::format("{}{}", failure_prefix(planned.at(written.error().file).kind),
                            written.error().error)));
        }
        paths = std::move(*written);
    }

    engine::TranscriptionOutput output;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const fs::path& path = paths[i];
        switch (planned[i].kind) {
            case FileKind::OriginSrt:
            case FileKind::RefinedSrt:
                // Both SRT kinds set the same field, and the order of the plan decides: the
                // refined file comes later and replaces the origin path. Without refinement the
                // origin SRT remains. Moving RefinedSrt ahead of OriginSrt in plan() would make
                // the result point to the unrefined subtitles.
                output.srt_path = path;
                break;
            case FileKind::DetailedJson:
                output.verbose_json_path = path;
                break;
            case FileKind::Vtt:
                output.vtt_path = path;
                break;
        }
    }

    // Reached only when every file has been written. The cache pointer may be null, whereas
    // temporary files are removed in either case.
    if (in.audio_cache != nullptr)
        in.audio_cache->cleanup();
    in.temp_files.remove_all();
    // An empty note means there was no fallback, and the output then carries neither a warning nor
    // codes.
    if (!in.fallback_note.empty()) {
        logger::warn(logger::targets::kAiSubtitles, "[Sub:Pipeline] " + in.fallback_note);
        // The note itself, as the codes the stored warning carries, so the step reads as the
        // card's warning will.
        utils::OrderedJson warnings = utils::OrderedJson::array();
        for (const utils::Notice& code : in.fallback_codes)
            warnings.push_back(code.to_json());
        utils::OrderedJson params = utils::OrderedJson::object();
        params["warnings"] = std::move(warnings);
        // Repeats the saving step at the same 0.9 progress; only the text changes, so the note
        // shows without the bar moving.
        in.reporter.report_progress(
            "saving",
            engine::progress_text(engine::progress_codes::kSavingWithWarnings, in.fallback_note,
                                  std::move(params)),
            0.9f, "phases.saving", std::nullopt, std::nullopt);
        output.warning = in.fallback_note;
        output.warning_codes = in.fallback_codes;
    }
    return output;
}

}  // namespace tarnwick::commands::ai_subtitles
