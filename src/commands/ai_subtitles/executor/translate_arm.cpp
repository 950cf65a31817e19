// A translate subtask: one subtitle file, translated by the batched translation, written as
// "<stem>.<target>.srt" (and ".vtt" when asked) into the subtask's output folder.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/ai_subtitles/executor/arm_output_files.h"
#include "commands/ai_subtitles/executor/subtask_arms.h"
#include "commands/ai_subtitles/executor/subtitle_parsers.h"
#include "commands/ai_subtitles/executor/translate_arm.h"
#include "commands/ai_subtitles/model/notice_codes.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/ai_subtitles/store/verbose_json_path.h"
#include "commands/ai_subtitles/translation/answer_matching.h"
#include "commands/ai_subtitles/translation/chunked_translation.h"
#include "commands/ai_subtitles/translation/subtitle_translation.h"
#include "commands/subtitle_refine/segment_writers.h"
#include "engine/output_files.h"
#include "engine/progress_codes.h"
#include "error_handling/user_facing.h"
#include "logger/log.h"
#include "utils/clock.h"

namespace tarnwick::commands::ai_subtitles {

namespace fs = std::filesystem;
using engine::TranscriptionOutput;

bool is_language_tag(std::string_view text) {
    if (text.empty() || text.size() > 35)
        return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// The row's warning about lines that came back as their source: any line still in the source
// language is a translation left unfinished, named ("Translate the rest" finishes it); many
// lines kept on purpose (sites, credits) are right, but worth a look. `translated` is before the
// cues' markup went back on. Lines the service withheld (positions in `cues`) have a warning of
// their own and are not counted here.
void tell_unchanged_lines(TranscriptionOutput& output,
                          const std::vector<segmentation::SubtitleSegment>& all_cues,
                          const std::vector<segmentation::SubtitleSegment>& all_translated,
                          const std::vector<WithheldLine>& withheld,
                          std::string_view target_language) {
    std::vector<bool> skip(all_cues.size(), false);
    for (const WithheldLine& line : withheld)
        if (line.line < skip.size())
            skip[line.line] = true;
    std::vector<segmentation::SubtitleSegment> cues;
    std::vector<segmentation::SubtitleSegment> translated;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < all_cues.size() && i < all_translated.size(); ++i) {
        if (skip[i])
            continue;
        cues.push_back(all_cues[i]);
        translated.push_back(all_translated[i]);
        texts.push_back(all_translated[i].text);
    }
    const UnchangedLines unchanged = count_unchanged_lines(cues, translated);
    const UntranslatedLines untranslated = count_untranslated_lines(cues, texts, target_language);
    if (untranslated.any()) {
        std::vector<std::string> left;
        for (std::size_t i : untranslated_cue_positions(cues, texts, target_language))
            left.push_back(texts[i]);
        const std::string lines = quoted_lines(left);
        const std::string sentence =
            fmt::format("{} of {} lines are still in the source language: {}",
                        untranslated.untranslated, untranslated.translatable, lines);
        logger::warn(logger::targets::kAiSubtitles, "[Sub:Translate] " + sentence);
        output.warning = sentence;
        output.warning_codes.push_back(
            utils::Notice{std::string(notice_codes::kTranslationUnfinished),
                          {{"count", untranslated.untranslated},
                           {"total", untranslated.translatable},
                           {"lines", lines}}});
    } else if (unchanged.many()) {
        const std::string lines = quoted_lines(unchanged.lines);
        std::string sentence =
            fmt::format("{} of {} {} came back unchanged from the translation and {} kept: {}",
                        unchanged.unchanged, unchanged.translatable,
                        unchanged.translatable == 1 ? "line" : "lines",
                        unchanged.unchanged == 1 ? "was" : "were", lines);
        logger::warn(logger::targets::kAiSubtitles, "[Sub:Translate] " + sentence);
        output.warning = std::move(sentence);
        output.warning_codes.push_back(utils::Notice{
            std::string(notice_codes::kTranslationLinesUnchanged),
            {{"count", unchanged.unchanged}, {"total", unchanged.translatable}, {"lines", lines}}});
    }
}

// Lines the service would not translate even alone stand in the source language: named,
// so that the user can translate them by hand.
void tell_withheld_lines(TranscriptionOutput& output, const std::vector<WithheldLine>& withheld) {
    if (!withheld.empty()) {
        std::vector<std::string> texts;
        for (const WithheldLine& line : withheld)
            texts.push_back(line.text);
        const std::string lines = quoted_lines(texts);
        const std::string sentence =
            fmt::format("{} {} Gemini withheld ({}) {} kept untranslated: {}", withheld.size(),
                        withheld.size() == 1 ? "line" : "lines", withheld.front().reason,
                        withheld.size() == 1 ? "was" : "were", lines);
        logger::warn(logger::targets::kAiSubtitles, "[Sub:Translate] " + sentence);
        output.warning = output.warning ? *output.warning + "; " + sentence : sentence;
        output.warning_codes.push_back(utils::Notice{
            std::string(notice_codes::kTranslationLinesWithheld),
            {{"count", withheld.size()}, {"lines", lines}, {"finish", withheld.front().reason}}});
    }
}

Result<std::vector<segmentation::SubtitleSegment>> translate_cues(
    const AiSubtitlesManager& manager, const SubTask& subtask,
    const std::vector<segmentation::SubtitleSegment>& cues, const std::string& target_language,
    engine::ProgressReporter& reporter) {
    auto translated =
        translate_subtitles_chunked(manager, subtask.id, cues, target_language, reporter);
    // A cancel keeps its own text; the runner knows it by its kind.
    if (!translated && !translated.error().is(ErrorKind::cancelled))
        return std::unexpected(prefixed("Subtitle translation failed: ", translated.error()));
    return translated;
}

// "Translate the rest": the file the earlier run wrote is read back, only its cues still equal
// to their source (by the rule that made the warning) are sent, and the file is written again
// in place with every other cue as it was.
ArmOutcome translate_rest(const AiSubtitlesManager& manager, const SubTask& subtask,
                          const SubTaskOutput::Translation& earlier, const std::string& input_path,
                          std::string_view input_content,
                          const std::vector<segmentation::SubtitleSegment>& cues,
                          const std::string& target_language, engine::ProgressReporter& reporter) {
    const fs::path srt_path = earlier.translated_srt_path;
    auto written = read_utf8_text_file(srt_path);
    if (!written)
        return DirectFailure{prefixed("Failed to read the translated file: ", written.error())};
    std::vector<segmentation::SubtitleSegment> done =
        parse_subtitle_file_to_segments(*written, srt_path.string());
    const std::vector<CueMarkup> markup = parse_cue_markup(*written, srt_path.string());
    keep_styling_tags(done, markup);
    // Cue by cue against the source: a file edited since has nothing to match them by.
    if (done.size() != cues.size())
        return DirectFailure{
            Error("The translated file no longer has one cue for each cue of "
                  "its source; retry to translate it whole")};
    std::vector<std::string> texts;
    for (const auto& cue : done)
        texts.push_back(cue.text);
    const std::vector<std::size_t> positions =
        untranslated_cue_positions(cues, texts, target_language);
    logger::info(logger::targets::kAiSubtitles,
                 fmt::format("[Sub:Translate] Translating the {} lines left in the source "
                             "language",
                             positions.size()));
    std::vector<WithheldLine> withheld;
    if (!positions.empty()) {
        std::vector<segmentation::SubtitleSegment> rest;
        for (std::size_t i : positions)
            rest.push_back(cues[i]);
        auto translated = translate_cues(manager, subtask, rest, target_language, reporter);
        if (!translated)
            return ArmError{translated.error()};
        for (std::size_t k = 0; k < positions.size() && k < translated->size(); ++k)
            done[positions[k]].text = (*translated)[k].text;
        // The run knew its lines by their place among the rest.
        withheld = take_withheld_lines(subtask.id);
        for (WithheldLine& line : withheld)
            line.line = line.line < positions.size() ? positions[line.line] : cues.size();
    }

    reporter.report_progress("saving",
                             engine::progress_text(engine::progress_codes::kSavingTranslation,
                                                   "Saving translation results..."),
                             0.9f, "phases.saving", std::nullopt, std::nullopt);
    TranscriptionOutput output{srt_path, verbose_json_path_for(input_path), std::nullopt,
                               std::nullopt};
    tell_unchanged_lines(output, cues, done, withheld, target_language);
    tell_withheld_lines(output, withheld);
    restore_cue_markup(done, markup);
    constexpr auto kKept = transcription_core::CueTimes::kept;
    // Each file is replaced whole: its name holds the earlier file or the finished one.
    if (auto saved =
            engine::write_text_file(srt_path, subtitle_refine::segments_to_srt(done, kKept));
        !saved)
        return ArmError{prefixed("Failed to save translated subtitles: ", saved.error())};
    if (earlier.vtt_path) {
        std::vector<std::string> settings;
        std::vector<std::string> head;
        if (subtitle_file_extension(input_path) == "vtt") {
            settings = parse_vtt_cue_settings(input_content);
            head = parse_vtt_head_blocks(input_content);
        }
        const fs::path vtt_path = *earlier.vtt_path;
        if (auto saved = engine::write_text_file(
                vtt_path, subtitle_refine::segments_to_vtt(done, settings, head));
            !saved)
            return ArmError{prefixed("Failed to save translated subtitles: ", saved.error())};
        output.vtt_path = vtt_path;
    }
    return output;
}

}  // namespace

ArmOutcome run_translate_arm(core::EventSink* window, const SubTask& subtask,
                             engine::ProgressReporter& reporter) {
    const TranslateOptions* options =
        subtask.options ? subtask.options->get_if<TranslateOptions>() : nullptr;
    // The target language becomes part of a file name: only a plain tag may go there.
    if (options != nullptr && !is_language_tag(options->target_language))
        return DirectFailure{Error("Invalid target language: " + options->target_language)};

    auto inputs = get_subtask_input_paths(subtask);
    if (!inputs)
        return DirectFailure{inputs.error()};
    const std::string& input_path = inputs->subtitle_path;

    reporter.report_progress("translating",
                             engine::progress_text(engine::progress_codes::kTranslatingSubtitles,
                                                   "Translating subtitles..."),
                             0.3f, "phases.translating", std::nullopt, std::nullopt);

    // Translation writes SRT and WebVTT only; an ASS file's styling would be lost.
    // Neither refusal can be mended by running again: the record's code says which it is.
    if (const std::string ext = subtitle_file_extension(input_path); ext == "ass" || ext == "ssa") {
        Error refused{std::string(kAssNotTranslated)};
        refused.service.reason = std::string(error_handling::kAssNotTranslatedReason);
        return DirectFailure{std::move(refused)};
    }
    auto content = read_utf8_text_file(input_path);
    if (!content)
        return DirectFailure{prefixed("Failed to read subtitle file: ", content.error())};
    std::vector<segmentation::SubtitleSegment> cues =
        parse_subtitle_file_to_segments(*content, input_path);
    if (cues.empty())
        return DirectFailure{Error("Subtitle file is empty")};
    // An italic word or a coloured name goes to the model as tags it is asked to keep.
    const std::vector<CueMarkup> markup = parse_cue_markup(*content, input_path);
    keep_styling_tags(cues, markup);

    std::string target_language = "en";
    std::vector<std::string> output_formats{"srt"};
    if (options != nullptr) {
        logger::info(logger::targets::kAiSubtitles,
                     "[Sub:Translate] Starting subtitle translation");
        target_language = options->target_language;
        output_formats = options->output_formats;
    } else {
        logger::warn(logger::targets::kAiSubtitles,
                     "[Sub:Translate] No translate options found, using defaults");
    }

    reporter.report_progress("translating",
                             engine::progress_text(engine::progress_codes::kGeminiTranslating,
                                                   "LLM translating subtitles..."),
                             0.5f, "phases.translating", std::nullopt, std::nullopt);

    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return DirectFailure{Error("Failed to initialize manager: " + manager.error().to_text())};

    // The row still holds the unfinished translation it was asked to finish.
    if (const auto* earlier = subtask.output && subtask.output->translation_unfinished()
                                  ? subtask.output->translation()
                                  : nullptr)
        return translate_rest(*manager, subtask, *earlier, input_path, *content, cues,
                              target_language, reporter);

    auto translated = translate_cues(*manager, subtask, cues, target_language, reporter);
    if (!translated)
        return ArmError{translated.error()};

    reporter.report_progress("saving",
                             engine::progress_text(engine::progress_codes::kSavingTranslation,
                                                   "Saving translation results..."),
                             0.9f, "phases.saving", std::nullopt, std::nullopt);
    TranscriptionOutput output{{}, verbose_json_path_for(input_path), std::nullopt, std::nullopt};
    const std::vector<WithheldLine> withheld = take_withheld_lines(subtask.id);
    tell_unchanged_lines(output, cues, *translated, withheld, target_language);
    // Italics and the like that wrapped a whole cue go back around its translation.
    restore_cue_markup(*translated, markup);

    // The cues carry the user's own times, overlaps included: they are written as read.
    constexpr auto kKept = transcription_core::CueTimes::kept;
    const std::string srt_text = subtitle_refine::segments_to_srt(*translated, kKept);
    const std::string stem = arm_output_stem(input_path);
    const fs::path folder = resolve_subtask_output_dir(subtask, input_path);
    if (auto ready = ensure_output_dir(folder); !ready)
        return ArmError{ready.error()};

    // The VTT goes with the SRT as one set, so neither replaces a file already there.
    std::vector<OutputFileText> set{{"." + target_language + ".srt", srt_text}};
    const bool vtt = wants_format(output_formats, "vtt");
    if (vtt) {
        // One cue per input cue, in its order: the input's placements go back on them.
        std::vector<std::string> settings;
        std::vector<std::string> head;
        if (subtitle_file_extension(input_path) == "vtt") {
            if (translated->size() == cues.size())
                settings = parse_vtt_cue_settings(*content);
            head = parse_vtt_head_blocks(*content);
        }
        set.push_back({"." + target_language + ".vtt",
                       subtitle_refine::segments_to_vtt(*translated, settings, head)});
    }
    auto written = write_new_output_files(folder, stem, set, utils::unix_now());
    if (!written)
        return ArmError{prefixed("Failed to save translated subtitles: ", written.error())};

    output.srt_path = (*written)[0];
    if (vtt)
        output.vtt_path = (*written)[1];
    tell_withheld_lines(output, withheld);
    return output;
}

}  // namespace tarnwick::commands::ai_subtitles
