#pragma once

// The user-facing form of a failure's error text: a stable code, a sentence for the user,
// things to try and whether trying again can help. The task model copies these into the
// subtask's error record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::commands::error_handling {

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
    // Never filled from an error text; room for the callers that know their chunks.
    std::optional<std::vector<FailedChunkInfo>> failed_chunks;
    // The classification's retry limit where it retries; the error record does not keep it.
    std::optional<std::uint32_t> retry_limit;
    bool is_recoverable = false;

    bool operator==(const UserFriendlyError&) const = default;
};

// Maps an error text: first the program's own coded failures (external programs, media,
// burn-in), a speech-service outage, Gemini availability and region, then the provider
// classification.
UserFriendlyError get_user_friendly_error(std::string_view error_text,
                                          std::optional<std::uint16_t> status = std::nullopt);

// Whether a (lower-cased) text says Gemini refuses the user's region.
bool is_gemini_region_unsupported(std::string_view lower_text);

// Whether a status (500, 502, 503, 504) or a (lower-cased) text says the service is down
// for the moment.
bool is_gemini_service_unavailable(std::string_view lower_text,
                                   std::optional<std::uint16_t> status = std::nullopt);

}  // namespace tarnwick::commands::error_handling
