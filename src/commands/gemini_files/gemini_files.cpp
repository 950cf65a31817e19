#include "commands/gemini_files/gemini_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "commands/api_keys/api_key_store.h"
#include "commands/api_keys/api_key_tests.h"
#include "commands/error_handling/classification.h"
#include "commands/error_handling/gemini_error_reason.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "logger/log.h"
#include "logger/redaction.h"
#include "platform/service_origins.h"
#include "utils/json_text.h"
#include "utils/utf8.h"

namespace tarnwick::commands::gemini_files {

namespace breaker = gemini_circuit_breaker;
using utils::JsonNode;
using utils::RecordReader;

namespace {

constexpr std::string_view kFileInfoRecord = "struct GeminiFileInfo";
constexpr std::string_view kUploadResponseRecord = "struct GeminiFileUploadResponse";

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// The whole file, or the operating system's reason.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errno_text(errno));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(errno_text(EISDIR));
    std::string data;
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// "type/subtype" (parameters allowed) without anything that could break the part's headers.
bool is_plausible_mime_type(std::string_view mime) {
    if (platform::has_control_characters(mime))
        return false;
    const std::string_view essence = mime.substr(0, mime.find(';'));
    const auto slash = essence.find('/');
    return slash != std::string_view::npos && slash > 0 && slash + 1 < essence.size() &&
           essence.find_first_of(" \"") == std::string_view::npos;
}

}  // namespace

Result<GeminiFileInfo> read_gemini_file_info(const JsonNode& node) {
    RecordReader r(node, kFileInfoRecord,
                   {"name", "uri", "mimeType", "sizeBytes", "createTime", "expirationTime"});
    GeminiFileInfo info;
    r.required("name", info.name, utils::json_value::text);
    r.required("uri", info.uri, utils::json_value::text);
    r.required("mimeType", info.mime_type, utils::json_value::text);
    r.optional("sizeBytes", info.size_bytes, utils::json_value::text);
    r.optional("createTime", info.create_time, utils::json_value::text);
    r.optional("expirationTime", info.expiration_time, utils::json_value::text);
    return r.finish(std::move(info));
}

Result<GeminiFileUploadResponse> read_gemini_file_upload_response(const JsonNode& node) {
    RecordReader r(node, kUploadResponseRecord, {"file"});
    GeminiFileUploadResponse response;
    r.required_record("file", response.file, kFileInfoRecord, read_gemini_file_info);
    return r.finish(std::move(response));
}

Result<GeminiFileUploadResponse> parse_gemini_file_upload_response(std::string_view body) {
    return utils::read_json_text(body, read_gemini_file_upload_response);
}

std::string upload_part_file_name(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !utils::is_valid_utf8(name))
        return std::string(kFallbackFileName);
    return name;
}

std::string UploadError::full_text() const {
    return cause ? message + ": " + *cause : message;
}

std::expected<std::string, UploadError> upload_to_gemini_files(std::string_view api_key,
                                                               const std::filesystem::path& path,
                                                               std::string_view mime_type,
                                                               const UploadOptions& options) {
    if (auto available = breaker::ensure_gemini_available("audio upload"); !available)
        return std::unexpected(
            UploadError{available.error().message, std::nullopt, available.error().kind});

    auto bytes = read_whole_file(path);
    if (!bytes)
        return std::unexpected(UploadError{std::string(kReadFailed), std::move(bytes.error())});

    const std::string file_name = upload_part_file_name(path);
    // Neither of these is the service's fault, so neither is counted against it.
    if (!is_plausible_mime_type(mime_type))
        return std::unexpected(UploadError{"Invalid MIME type", std::string(mime_type)});
    if (auto key_ok = api_keys::check_api_key_for_header(api_key); !key_ok)
        return std::unexpected(UploadError{key_ok.error().message, std::nullopt});

    platform::HttpRequest request;
    request.method = "POST";
    request.url = platform::service_origins().gemini + "/upload/v1beta/files";
    request.headers = {{"x-goog-api-key", std::string(api_key)}};
    platform::HttpFormPart part;
    part.name = "file";
    part.data = std::move(*bytes);
    part.filename = file_name;
    part.content_type = std::string(mime_type);
    request.body = platform::HttpMultipart{{std::move(part)}};
    request.timeouts = options.timeouts;
    request.cancelled = options.cancelled;

    // An upload the user stopped is never counted against the service.
    auto transport_failure = [](const Error& transport) {
        const Error failed(std::string(kTransportFailedPrefix) + transport.message,
                           error_handling::transport_error_kind(transport));
        breaker::record_gemini_failure(failed);
        return std::unexpected(UploadError{failed.message, std::nullopt, failed.kind});
    };

    auto client = platform::HttpClient::create();
    if (!client)
        return transport_failure(client.error());
    auto response = client->open(request);
    if (!response)
        return transport_failure(response.error());

    const int status = response->status();
    auto body = response->read_to_end();
    if (status < 200 || status > 299) {
        const std::string error_body = body ? std::move(*body) : std::string("Unknown error");
        const std::string google_status = error_handling::google_error_status(error_body);
        logger::warn(kLogTarget, "[Gemini:Files] upload failed provider=gemini http_status=" +
                                     std::to_string(status) + " google_status=" + google_status +
                                     " file=" + logger::sanitize_path_for_log(path));
        std::string message = "Gemini Files API error (" + std::to_string(status) + " " +
                              std::string(api_keys::http_reason_phrase(status)) +
                              "): provider_status=" + google_status +
                              " http_status=" + std::to_string(status);
        message = error_handling::append_gemini_safe_error_reason(std::move(message), error_body);
        const Error refused(std::move(message), error_handling::error_kind_for_status(status));
        breaker::record_gemini_failure(refused);
        return std::unexpected(UploadError{refused.message, std::nullopt, refused.kind});
    }

    if (!body) {
        return std::unexpected(UploadError{std::string(kReplyUnreadable), body.error().message,
                                           error_handling::transport_error_kind(body.error())});
    }
    auto reply = parse_gemini_file_upload_response(*body);
    if (!reply)
        return std::unexpected(UploadError{std::string(kReplyUnreadable), reply.error().message,
                                           ErrorKind::bad_answer});

    breaker::record_gemini_success();
    logger::debug(kLogTarget, "[Gemini:Files] Uploaded " + logger::sanitize_path_for_log(path) +
                                  " -> URI: " + reply->file.uri);
    return std::move(reply->file.uri);
}

}  // namespace tarnwick::commands::gemini_files
