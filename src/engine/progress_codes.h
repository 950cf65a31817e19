#pragma once

// The codes of the progress messages a run reports, beside their English. The interface words
// each of them in every language it has; its tests read the constants between the markers
// below, so a code added here without a text fails there. Parameters are named after each
// code; "percent" is a whole number, "done" and "total" count parts.

#include <string>
#include <string_view>
#include <utility>

#include "engine/engine_types.h"
#include "utils/json_text.h"

namespace tarnwick::engine::progress_codes {

// progress codes: begin
inline constexpr std::string_view kPreparingAudio = "PREPARING_AUDIO";
inline constexpr std::string_view kPreparingAudioPercent = "PREPARING_AUDIO_PERCENT";  // percent
inline constexpr std::string_view kAnalyzingAudio = "ANALYZING_AUDIO";
inline constexpr std::string_view kAnalyzingAudioPercent = "ANALYZING_AUDIO_PERCENT";  // percent
inline constexpr std::string_view kExtractingChunks = "EXTRACTING_CHUNKS";
inline constexpr std::string_view kExtractingChunksCount =
    "EXTRACTING_CHUNKS_COUNT";  // done, total
inline constexpr std::string_view kNormalizingChunksPercent =
    "NORMALIZING_CHUNKS_PERCENT";  // percent
inline constexpr std::string_view kTranscribingSpeech = "TRANSCRIBING_SPEECH";
inline constexpr std::string_view kTranscribingParts = "TRANSCRIBING_PARTS";  // done, total
inline constexpr std::string_view kUploadingAudio = "UPLOADING_AUDIO";
inline constexpr std::string_view kUploadingAudioCount = "UPLOADING_AUDIO_COUNT";  // done, total
inline constexpr std::string_view kUploadedAudio = "UPLOADED_AUDIO";               // total
inline constexpr std::string_view kUploadedAudioPartly = "UPLOADED_AUDIO_PARTLY";  // done, total
inline constexpr std::string_view kAnalyzingContent = "ANALYZING_CONTENT";
inline constexpr std::string_view kWaitingForGeminiLane = "WAITING_FOR_GEMINI_LANE";
inline constexpr std::string_view kRefiningStart = "REFINING_START";
inline constexpr std::string_view kRefiningParts = "REFINING_PARTS";  // done, total
inline constexpr std::string_view kSavingSubtitles = "SAVING_SUBTITLES";
// Saving a result that is degraded; its English is the warning itself. Parameter: warnings
// (the warning's codes, each {"code", "params"}, as the stored result carries them).
inline constexpr std::string_view kSavingWithWarnings = "SAVING_WITH_WARNINGS";
inline constexpr std::string_view kSavingResults = "SAVING_RESULTS";
inline constexpr std::string_view kCompleted = "COMPLETED";
inline constexpr std::string_view kGeneratingTranscript = "GENERATING_TRANSCRIPT";
inline constexpr std::string_view kGeminiWritingTranscript = "GEMINI_WRITING_TRANSCRIPT";
inline constexpr std::string_view kSavingTranscript = "SAVING_TRANSCRIPT";
inline constexpr std::string_view kTranslatingSubtitles = "TRANSLATING_SUBTITLES";
inline constexpr std::string_view kGeminiTranslating = "GEMINI_TRANSLATING";
inline constexpr std::string_view kTranslatingParts = "TRANSLATING_PARTS";  // done, total
inline constexpr std::string_view kSavingTranslation = "SAVING_TRANSLATION";
inline constexpr std::string_view kPreparingVideo = "PREPARING_VIDEO";
inline constexpr std::string_view kProbingVideo = "PROBING_VIDEO";
inline constexpr std::string_view kRenderingVideo = "RENDERING_VIDEO";
inline constexpr std::string_view kVerifyingVideo = "VERIFYING_VIDEO";
inline constexpr std::string_view kBurnInCompleted = "BURN_IN_COMPLETED";
// progress codes: end

}  // namespace tarnwick::engine::progress_codes

namespace tarnwick::engine {

// The English `text` with its code and parameters.
inline ProgressText progress_text(std::string_view code, std::string text,
                                  utils::OrderedJson params = utils::OrderedJson::object()) {
    return ProgressText{std::move(text), utils::Notice{std::string(code), std::move(params)}};
}

// "<English> (<done>/<total>)" as `code` with both counts.
inline ProgressText counted_progress_text(std::string_view code, std::string_view english,
                                          std::uint64_t done, std::uint64_t total) {
    utils::OrderedJson params = utils::OrderedJson::object();
    params["done"] = done;
    params["total"] = total;
    return progress_text(
        code,
        std::string(english) + " (" + std::to_string(done) + "/" + std::to_string(total) + ")",
        std::move(params));
}

// "<English> (<percent>%)" as `code` with the percent.
inline ProgressText percent_progress_text(std::string_view code, std::string_view english,
                                          int percent) {
    utils::OrderedJson params = utils::OrderedJson::object();
    params["percent"] = percent;
    return progress_text(code, std::string(english) + " (" + std::to_string(percent) + "%)",
                         std::move(params));
}

}  // namespace tarnwick::engine
