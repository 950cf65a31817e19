#pragma once

// The user-facing form of a failure: a stable code, a sentence for the user, things to try
// and whether trying again can help, decided from the error value. The task model copies these
// into the subtask's error record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::error_handling {

// One failed chunk of a chunked job, as the subtask error record carries it.
struct FailedChunkInfo {
    std::uint64_t chunk_index = 0;
    std::string time_range;  // as format_time_range writes it
    double start_seconds = 0.0;
    double end_seconds = 0.0;
    std::string error;

    bool operator==(const FailedChunkInfo&) const = default;
};

struct UserFriendlyError {
    std::string code;     // upper-case snake case
    std::string message;  // the mapped error text, unchanged
    std::string user_message;
    std::vector<std::string> user_actions;  // in display order
    // Never filled by the mapping; room for the callers that know their chunks.
    std::optional<std::vector<FailedChunkInfo>> failed_chunks;
    // The classification's retry limit where it retries; the error record does not keep it.
    std::optional<std::uint32_t> retry_limit;
    bool is_recoverable = false;

    bool operator==(const UserFriendlyError&) const = default;
};

// The reason codes (ServiceDetail::reason, with no service named) of the failures the
// program codes itself; each is also the code of the failure's record.
inline constexpr std::string_view kRuntimeDependencyMissingReason =
    "FFMPEG_RUNTIME_DEPENDENCY_MISSING";
inline constexpr std::string_view kAudioStreamMissingReason = "MEDIA_AUDIO_STREAM_MISSING";
inline constexpr std::string_view kAudioEncoderUnavailableReason =
    "FFMPEG_AUDIO_ENCODER_UNAVAILABLE";
inline constexpr std::string_view kUnsupportedFfmpegReason = "SUBTITLE_BURN_UNSUPPORTED_FFMPEG";
inline constexpr std::string_view kFontUnavailableReason = "SUBTITLE_BURN_FONT_UNAVAILABLE";
inline constexpr std::string_view kBurnFailedReason = "SUBTITLE_BURN_FAILED";
// Gemini refused for the moment without being asked: its cooldown.
inline constexpr std::string_view kGeminiCooldownReason = "GEMINI_COOLDOWN";
// The translation's input is a subtitle file it can never read: bytes that are not UTF-8, or
// an ASS/SSA file. Running again cannot mend either.
inline constexpr std::string_view kSubtitleNotUtf8Reason = "SUBTITLE_NOT_UTF8";
inline constexpr std::string_view kAssNotTranslatedReason = "SUBTITLE_ASS_NOT_TRANSLATED";
// An input that is no regular file (a FIFO or a device would hold or never end the read), or a
// subtitle input larger than any subtitle: running again on it cannot mend either.
inline constexpr std::string_view kInputNotRegularFileReason = "INPUT_NOT_REGULAR_FILE";
inline constexpr std::string_view kSubtitleTooLargeReason = "SUBTITLE_TOO_LARGE";
// The output folder takes no file, or has no room for the outputs: mended by the user's hand
// (space freed, rights given), after which running again helps.
inline constexpr std::string_view kOutputFolderNotWritableReason = "OUTPUT_FOLDER_NOT_WRITABLE";
inline constexpr std::string_view kOutputFolderFullReason = "OUTPUT_FOLDER_FULL";
inline constexpr std::string_view kOutputFolderUnavailableReason = "OUTPUT_FOLDER_UNAVAILABLE";
// The temporary folder's disk filled up while a run wrote its working files there: freeing
// space there mends it, after which running again helps.
inline constexpr std::string_view kTempFolderFullReason = "TEMP_FOLDER_FULL";

// The status word (ServiceDetail::status, Gemini's) of a translation the service withheld
// whole: no cue of the file was answered. Its reason is the service's (SAFETY, RECITATION).
inline constexpr std::string_view kTranslationRefusedStatus = "TRANSLATION_REFUSED";
// The error codes of a speech service's documented refusals: a model it retired (Groq's
// "model_decommissioned") and a region it does not serve (OpenAI's 403
// "unsupported_country_region_territory").
inline constexpr std::string_view kModelDecommissionedCode = "model_decommissioned";
inline constexpr std::string_view kRegionRefusedCode = "unsupported_country_region_territory";
// A key that cannot be had: none is stored for the provider, or the stored value does not
// decrypt (another machine's key file, damaged data), which no retry mends. Either error also
// names its provider.
inline constexpr std::string_view kApiKeyNotConfiguredReason = "API_KEY_NOT_CONFIGURED";
inline constexpr std::string_view kApiKeyUnreadableReason = "API_KEY_UNREADABLE";

// Maps a failure by what it is, never by its text (which the record only quotes): first the
// program's own coded failures (external programs, media, burn-in) by their reason, a speech
// service's outage (its 5xx), Gemini's cooldown, outage (503) and refused region, then the
// classification of the failure's kind, reason (a key that cannot be had) and service status.
UserFriendlyError get_user_friendly_error(const Error& error);

}  // namespace tarnwick::error_handling
