#pragma once

// The Gemini Files API: uploading a local audio file so that later requests can name it by
// URI, waiting until the service may use it, and deleting it again; and the records its
// replies are read into.
//
// An upload is the service's resumable protocol in two requests: a keyed "start" to the
// service's upload address (services/gemini/gemini_urls.h) that declares the size, the type
// and a display name, then the bytes to the address the answer names (only when it is on the
// configured origin; it carries its own upload id, so the key does not go with them). A file
// that is still "PROCESSING" is asked about until it is "ACTIVE". Errors are read as every
// Gemini error answer is; only a per-minute quota's asked-for wait is sat out and the request
// sent again, nothing else is retried.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "platform/http_client.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::gemini_files {

inline constexpr std::string_view kFilesLogTarget = "tarnwick_lib::commands::gemini_files";

inline constexpr std::string_view kReadFailed = "Failed to read file";
inline constexpr std::string_view kTransportFailedPrefix =
    "Failed to upload file to Gemini Files API: ";
inline constexpr std::string_view kReplyUnreadable = "Failed to parse Gemini Files API response";
inline constexpr std::string_view kUploadAddressElsewhere =
    "Gemini Files API named an upload address outside the Gemini service";
inline constexpr std::string_view kFileProcessingFailed =
    "Gemini Files API could not process the file";
inline constexpr std::string_view kFileStillProcessing =
    "Gemini Files API file was still processing when the wait ended";
// The display name when the path's last component is missing or not UTF-8.
inline constexpr std::string_view kFallbackFileName = "audio.wav";

// One stored file as the service describes it; keys not listed are ignored.
struct GeminiFileInfo {
    std::string name{};
    std::string uri{};
    std::string mime_type{};                       // "mimeType"
    std::optional<std::string> size_bytes{};       // "sizeBytes", a number written as a string
    std::optional<std::string> create_time{};      // "createTime"
    std::optional<std::string> expiration_time{};  // "expirationTime"
    std::optional<std::string> state{};            // "PROCESSING", "ACTIVE", "FAILED"

    bool operator==(const GeminiFileInfo&) const = default;
};

struct GeminiFileUploadResponse {
    GeminiFileInfo file{};

    bool operator==(const GeminiFileUploadResponse&) const = default;
};

// Readers; errors name "struct GeminiFileInfo" / "struct GeminiFileUploadResponse". The
// upload's answer wraps the record in "file"; a file's own address answers the record bare.
Result<GeminiFileInfo> read_gemini_file_info(const utils::JsonNode& node);
Result<GeminiFileUploadResponse> read_gemini_file_upload_response(const utils::JsonNode& node);
Result<GeminiFileUploadResponse> parse_gemini_file_upload_response(std::string_view body);
Result<GeminiFileInfo> parse_gemini_file_info(std::string_view body);

// Whether a file may be used yet. A reply without a state is taken as usable (the service
// always sends one); a state this client does not know is waited on like "PROCESSING".
enum class FileState { processing, active, failed };
FileState file_state(const GeminiFileInfo& file);

// The type to declare for audio in a file with this extension (with or without the dot, any
// case), among the types the service documents: mp3 -> audio/mp3, m4a/mp4/aac (AAC) ->
// audio/aac, wav, ogg/oga/opus, flac, aif/aiff. Nothing for anything else.
std::optional<std::string_view> audio_mime_type_for_extension(std::string_view extension);

// {"fileData": {"fileUri": uri, "mimeType": mime_type}}: a request's part that names an
// uploaded file, with the type its upload declared; without "mimeType" when that is not known
// (the service then goes by the file's own).
utils::Json file_data_part(std::string_view uri, std::string_view mime_type);

// The display name the upload declares: the path's last component when it is valid UTF-8,
// otherwise "audio.wav".
std::string upload_part_file_name(const std::filesystem::path& path);

// A failed upload. `message` is what callers show and log; `cause`, when there is one, is the
// lower-level reason (the file system's or the reader's text).
struct UploadError {
    std::string message{};
    std::optional<std::string> cause{};
    ErrorKind kind = ErrorKind::other;
    // What the service's error answer said (status, reason, retryDelay, quota), when one came.
    ServiceDetail service{};

    // "message: cause", or the message alone.
    std::string full_text() const;
    bool is(ErrorKind k) const { return kind == k; }
    Error to_error() const { return Error(message, kind, service); }
};

// How long a file may stay "PROCESSING", and the waits between two questions about it.
struct ActivationWait {
    std::chrono::milliseconds limit{std::chrono::seconds(120)};
    std::chrono::milliseconds first_wait{500};
    std::chrono::milliseconds longest_wait{std::chrono::seconds(5)};
};

struct UploadOptions {
    // Connecting may take 30 s and the transfer may stall up to 300 s; either ends the upload
    // like any transport failure, with a "timed out" text. Each request has these limits.
    platform::HttpTimeouts timeouts = {std::chrono::seconds(30), std::chrono::milliseconds(0),
                                    std::chrono::seconds(300)};
    platform::CancelCheck cancelled{};
    ActivationWait activation{};
    // The waits between state questions; null: the real sleeper.
    utils::Sleeper* sleeper = nullptr;
    // Told the file's name as soon as the service has stored it, before its state is known:
    // from then on the file exists there whatever becomes of the upload.
    std::function<void(const std::string& name)> on_created{};
};

// An uploaded file the service reports usable.
struct UploadedFile {
    std::string name{};       // "files/<id>", for its state and its deletion
    std::string uri{};        // what requests name in "fileData"
    std::string mime_type{};  // the type declared, which "fileData" repeats

    bool operator==(const UploadedFile&) const = default;
};

// Uploads the file as `mime_type` and gives it once it is active. Refused while the circuit
// breaker's cooldown runs ("audio upload"); transport failures and refused requests are
// reported to the breaker, a stored file as a success, the rest not at all.
std::expected<UploadedFile, UploadError> upload_to_gemini_files(std::string_view api_key,
                                                               const std::filesystem::path& path,
                                                               std::string_view mime_type,
                                                               const UploadOptions& options = {});

// Removes a stored file ("files/<id>") at once. Never asks or tells the circuit breaker:
// clearing up is owed to the user whatever state the service is in.
inline constexpr platform::HttpTimeouts kDeleteTimeouts = {
    std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(20)};
Result<void> delete_gemini_file(std::string_view api_key, std::string_view name,
                                const platform::HttpTimeouts& timeouts = kDeleteTimeouts);

// The files one run stored, deleted when the run ends (delete_all, or at the latest when the
// set goes). A deletion that fails is logged and never fails anything; once one gets no answer
// at all, the rest are not tried. Once `cancelled` (the run's) turns true the deletions get a
// moment more (services::gemini::cleanup_cancel), then the rest is left for the service to
// expire. Safe to add to from several threads.
class UploadedFiles {
  public:
    explicit UploadedFiles(std::string api_key, platform::CancelCheck cancelled = {})
        : api_key_(std::move(api_key)), cancelled_(std::move(cancelled)) {}
    ~UploadedFiles() { delete_all(); }
    UploadedFiles(const UploadedFiles&) = delete;
    UploadedFiles& operator=(const UploadedFiles&) = delete;

    void add(std::string name);
    // The names added and not yet deleted, in the order they came.
    std::vector<std::string> names() const;
    void delete_all();

  private:
    std::string api_key_;
    platform::CancelCheck cancelled_;
    mutable std::mutex mu_;
    std::vector<std::string> names_;
};

}  // namespace tarnwick::commands::gemini_files
