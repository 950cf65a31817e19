#pragma once

// Uploading a local audio file to the Gemini Files API so that later requests can refer to
// it by URI, and the records its reply is read into. One multipart part "file" goes to
// origin + "/upload/v1beta/files" with the key in "x-goog-api-key"; nothing is retried.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::gemini_files {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::gemini_files";

inline constexpr std::string_view kReadFailed = "Failed to read file";
inline constexpr std::string_view kTransportFailedPrefix =
    "Failed to upload file to Gemini Files API: ";
inline constexpr std::string_view kReplyUnreadable = "Failed to parse Gemini Files API response";
// The part's file name when the path's last component is missing or not UTF-8.
inline constexpr std::string_view kFallbackFileName = "audio.wav";

// One stored file as the service describes it; keys not listed are ignored.
struct GeminiFileInfo {
    std::string name{};
    std::string uri{};
    std::string mime_type{};                       // "mimeType"
    std::optional<std::string> size_bytes{};       // "sizeBytes", a number written as a string
    std::optional<std::string> create_time{};      // "createTime"
    std::optional<std::string> expiration_time{};  // "expirationTime"

    bool operator==(const GeminiFileInfo&) const = default;
};

struct GeminiFileUploadResponse {
    GeminiFileInfo file{};

    bool operator==(const GeminiFileUploadResponse&) const = default;
};

// Readers; errors name "struct GeminiFileInfo" / "struct GeminiFileUploadResponse".
Result<GeminiFileInfo> read_gemini_file_info(const utils::JsonNode& node);
Result<GeminiFileUploadResponse> read_gemini_file_upload_response(const utils::JsonNode& node);
Result<GeminiFileUploadResponse> parse_gemini_file_upload_response(std::string_view body);

// The file name the part carries: the path's last component when it is valid UTF-8,
// otherwise "audio.wav".
std::string upload_part_file_name(const std::filesystem::path& path);

// A failed upload. `message` is what callers show and log; `cause`, when there is one, is the
// lower-level reason (the file system's or the reader's text).
struct UploadError {
    std::string message{};
    std::optional<std::string> cause{};
    ErrorKind kind = ErrorKind::other;

    // "message: cause", or the message alone.
    std::string full_text() const;
    Error to_error() const { return Error(message, kind); }
};

struct UploadOptions {
    // Connecting may take 30 s and the transfer may stall up to 300 s; either ends the upload
    // like any transport failure, with a "timed out" text.
    platform::HttpTimeouts timeouts = {std::chrono::seconds(30), std::chrono::milliseconds(0),
                                       std::chrono::seconds(300)};
    platform::CancelCheck cancelled{};
};

// Uploads the file and gives its URI. Refused while the circuit breaker's cooldown runs
// ("audio upload"); transport failures and rejected uploads are reported to the breaker, a
// successful upload as a success, the rest not at all.
std::expected<std::string, UploadError> upload_to_gemini_files(std::string_view api_key,
                                                               const std::filesystem::path& path,
                                                               std::string_view mime_type,
                                                               const UploadOptions& options = {});

}  // namespace tarnwick::commands::gemini_files
