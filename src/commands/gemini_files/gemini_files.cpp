/*
 * Uploads a local file to the Gemini Files API, waits until the service can use it, and deletes
 * uploaded files again. An upload asks the breaker first, reads the whole file, sends a start
 * request that yields an address, sends the bytes there, and then polls until the file is active.
 * FilesCall carries these requests and reports transport failures and refusals to the breaker,
 * while the listing and deleting requests leave the breaker alone. A created file's name goes to
 * the caller before the polling starts, so that it can be deleted even when the polling fails.
 * UploadedFiles collects such names under a mutex and deletes them in one pass.
 */
#include "commands/gemini_files/gemini_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "commands/api_keys/api_key_store.h"
#include "commands/api_keys/api_key_tests.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "error_handling/classification.h"
#include "logger/log.h"
#include "logger/redaction.h"
#include "platform/service_origins.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/gemini_request.h"
#include "services/gemini/gemini_urls.h"
#include "services/gemini/model_chain.h"
#include "utils/ascii_text.h"
#include "utils/json_text.h"
#include "utils/utf8.h"
#include "utils/uuid.h"

namespace tarnwick::commands::gemini_files {

namespace breaker = commands::gemini_circuit_breaker;
namespace eh = error_handling;
namespace urls = services::gemini;
using utils::JsonNode;
using utils::RecordReader;

namespace {

// Shared by the reader of a lone file and the reader of the upload response, so both name the
// record alike.
constexpr std::string_view kFileInfoRecord = "struct GeminiFileInfo";
constexpr std::string_view kUploadResponseRecord = "struct GeminiFileUploadResponse";

// Owns one descriptor and closes it on every return path of read_whole_file. A negative value,
// from a failed open, is held but not closed. Copying is disabled because two owners would close
// the same number twice.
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
    // O_CLOEXEC keeps the descriptor from leaking into a program the process may exec while the
    // file is being read.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errno_text(errno));
    // Opening a directory with O_RDONLY succeeds, so a directory has to be turned away here rather
    // than by the check on open().
    if (S_ISDIR(st.st_mode))
        return std::unexpected(errno_text(EISDIR));
    std::string data;
    // The size is only a hint that saves reallocations. The loop below reads to the end whatever
    // it says, so a file that grew or shrank since fstat() gives the bytes actually read.
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read before any data arrived is no failure, so the read
            // is repeated.
            if (errno == EINTR)
                continue;
            // The text is made while `fd` is still open. Its destructor calls close(), which may
            // overwrite errno.
            return std::unexpected(errno_text(errno));
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// "type/subtype" (parameters allowed) without anything that could break a header.
bool is_plausible_mime_type(std::string_view mime) {
    if (platform::has_control_characters(mime))
        return false;
    // Without a ';' find() gives npos and substr() takes the whole text. "audio/ogg; codecs=opus"
    // is judged by "audio/ogg" alone, so blanks and quotes are allowed in the parameters but not
    // before them.
    const std::string_view essence = mime.substr(0, mime.find(';'));
    const auto slash = essence.find('/');
    // Both sides of the slash must be non-empty: for "audio/" the slash is at 5 and the size is 6,
    // so 6 < 6 fails, and "/mp3" fails on slash > 0.
    return slash != std::string_view::npos && slash > 0 && slash + 1 < essence.size() &&
           essence.find_first_of(" \"") == std::string_view::npos;
}

using Failure = std::unexpected<UploadError>;

// Bounds the waits, not the sends: three waits allow four sends of one request and, with the limit
// below, at most 360 seconds of waiting.
constexpr std::uint32_t kRateLimitWaits = 3;
constexpr std::chrono::milliseconds kMaxRateLimitWait{120000};
constexpr std::string_view kUploadCancelled = "Cancelled";

// A refused Files API request, read like every other Gemini error answer: "Gemini Files API
// error (400 Bad Request): provider_status=... http_status=..." with the reason when there is
// one, of the kind the answer's details call for, and with those details.
Error files_api_error(int status, std::string_view body) {
    // The text must be composed before `detail` is moved into the error below.
    ServiceDetail detail = services::gemini::read_error_detail(status, body);
    std::string text = "Gemini Files API error (" + std::to_string(status) + " " +
                       std::string(commands::api_keys::http_reason_phrase(status)) +
                       "): " + services::gemini::detail_text(detail);
    return services::gemini::service_error(std::move(text), std::move(detail),
                                           services::gemini::Address::other);
}

// One request of an upload and what became of it: the answer when it was a 2xx, else the
// failure the caller returns (already told to the breaker where it counts).
class FilesCall {
  public:
    // Keeps references to both arguments, so the path and the options must outlive the object.
    // upload_to_gemini_files meets this by holding it as a local beside its own parameters.
    FilesCall(const std::filesystem::path& path, const UploadOptions& options)
        : path_(path), options_(options) {}

    // A per-minute quota the service asks to wait out (429 with a retryDelay) is waited, at
    // most kMaxRateLimitWait and kRateLimitWaits times, and the request sent again.
    std::expected<platform::HttpResponse, UploadError> send(
        services::gemini::GeminiRequest asked) const {
        // Overwrites any limits the caller put into the request, so the start, the transfer and
        // the polls all obey the options' timeouts and cancel check.
        asked.limits = services::gemini::limits_from(
            options_.timeouts, services::gemini::no_progress_limit(), options_.cancelled);
        // A request that cannot be built was not sent, so its failure goes back without a report
        // to the breaker.
        auto built = services::gemini::build_request(std::move(asked));
        if (!built)
            return Failure(UploadError{built.error().message, std::nullopt});
        const platform::HttpRequest& request = *built;
        // The request is built once and passed by const reference, so a repeat after a wait sends
        // the same body again, including the file's bytes. With waits at 0, 1 and 2 a refusal may
        // be waited out; at 3 the fourth answer is returned as it is.
        for (std::uint32_t waits = 0;; ++waits) {
            auto answer = send_once(request);
            if (answer || waits >= kRateLimitWaits)
                return answer;
            const std::optional<std::chrono::milliseconds> asked = asked_wait(answer.error());
            if (!asked)
                return answer;
            logger::warn(kFilesLogTarget, "[Gemini:Files] rate limited; waiting " +
                                              services::gemini::wait_text(*asked) +
                                              " as the service asked");
            // An injected sleeper takes the place of the real one, so the waits can run without
            // real time passing.
            utils::Sleeper& sleeper =
                options_.sleeper != nullptr ? *options_.sleeper : utils::real_sleeper();
            const platform::CancelCheck never = [] { return false; };
            if (!utils::sleep_in_slices(sleeper, *asked,
                                        options_.cancelled ? options_.cancelled : never,
                                        std::chrono::milliseconds(100))) {
                // Marked as cancelled so that upload_to_gemini_files does not start a cleanup
                // after a stop.
                return std::unexpected(
                    UploadError{std::string(kUploadCancelled), std::nullopt, ErrorKind::cancelled});
            }
        }
    }

  private:
    static std::optional<std::chrono::milliseconds> asked_wait(const UploadError& error) {
        // A spent daily quota does not come back within a short wait, and without a delay from the
        // service there is nothing to go by. In both cases the refusal goes straight to the
        // caller.
        if (!error.is(ErrorKind::rate_limited) || error.service.quota == QuotaScope::per_day ||
            !error.service.retry_delay)
            return std::nullopt;
        // A longer delay is cut, not refused: if the service asks for 300 seconds, the request is
        // sent again after 120 and may be refused once more, which uses up another wait.
        return std::min(*error.service.retry_delay, kMaxRateLimitWait);
    }

    // Makes one attempt and sorts the outcome into four: no connection or response, a refusal by
    // status, a success whose body could not be read, and a full answer. The first two are
    // reported to the breaker; the third is not.
    std::expected<platform::HttpResponse, UploadError> send_once(
        const platform::HttpRequest& request) const {
        auto client = platform::HttpClient::create();
        if (!client)
            return transport_failure(client.error());
        auto response = client->open(request);
        if (!response)
            return transport_failure(response.error());

        platform::HttpResponse out;
        out.status = response->status();
        out.headers = response->headers();
        auto body = response->read_to_end();
        // The status is judged before the body's own failure, so a refusal keeps its status and
        // details even when its text could not be read.
        if (!out.is_success())
            return refused(out.status, body ? *body : std::string("Unknown error"));
        // The service accepted the request but its answer broke off. After the finalize request
        // this can mean that the file exists although its name is unknown here.
        if (!body) {
            Error unread = eh::gemini_transport_failure(body.error().message, body.error());
            return Failure(UploadError{std::string(kReplyUnreadable), std::move(unread.message),
                                       unread.kind, std::move(unread.service)});
        }
        out.body = std::move(*body);
        return out;
    }

    // An upload the user stopped is never counted against the service.
    static Failure transport_failure(const Error& transport) {
        Error failed = eh::gemini_transport_failure(
            std::string(kTransportFailedPrefix) + transport.message, transport);
        // Must come before the return below, which moves the message and the service details out
        // of `failed`. Which kinds count is left to the breaker, so this is called for all of
        // them.
        breaker::record_gemini_failure(failed);
        return Failure(UploadError{std::move(failed.message), std::nullopt, failed.kind,
                                   std::move(failed.service)});
    }

    // Turns an answer outside 2xx into the caller's failure. The kind and the service details are
    // kept, because asked_wait reads both to decide whether the request is sent again.
    Failure refused(int status, const std::string& error_body) const {
        Error failed = files_api_error(status, error_body);
        logger::warn(kFilesLogTarget, "[Gemini:Files] upload failed provider=gemini http_status=" +
                                          std::to_string(status) +
                                          " google_status=" + failed.service.status +
                                          " file=" + logger::sanitize_path_for_log(path_));
        // Reported before the moves below empty `failed`. A rate limit passes through here as
        // well, on each attempt, but is not of a kind the breaker counts.
        breaker::record_gemini_failure(failed);
        return Failure(UploadError{std::move(failed.message), std::nullopt, failed.kind,
                                   std::move(failed.service)});
    }

    const std::filesystem::path& path_;
    const UploadOptions& options_;
};

// Asks about the file until it is active, has failed, the wait is over or the run stops.
std::expected<void, UploadError> wait_until_active(std::string_view api_key, GeminiFileInfo file,
                                                   const FilesCall& call,
                                                   const UploadOptions& options) {
    // The deadline is measured on the sleeper's own clock, so an injected sleeper governs both the
    // waits and the time limit.
    utils::Sleeper& sleeper = options.sleeper != nullptr ? *options.sleeper : utils::real_sleeper();
    const auto until = sleeper.steady_now() + options.activation.limit;
    std::chrono::milliseconds wait = options.activation.first_wait;
    // Worked out once from the name in the upload's reply. Later answers replace `file`, but the
    // polls keep going to this address.
    const auto url = urls::file_url(file.name);
    for (;;) {
        // The state is looked at before any request, so a file the upload reply already shows as
        // active costs no poll.
        switch (file_state(file)) {
            case FileState::active:
                return {};
            case FileState::failed:
                logger::warn(kFilesLogTarget, "[Gemini:Files] " + file.name + " state=FAILED");
                return std::unexpected(UploadError{std::string(kFileProcessingFailed), std::nullopt,
                                                   ErrorKind::bad_answer});
            case FileState::processing:
                break;
        }
        // Reached only while the file is processing: the address is needed for polling alone, and
        // a file that is already active passes without it.
        if (!url) {
            return std::unexpected(UploadError{std::string(kReplyUnreadable),
                                               "the file's name is not the service's form",
                                               ErrorKind::bad_answer});
        }
        // Rounds toward zero, so less than a millisecond left counts as over.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - sleeper.steady_now());
        // Checked after the state, so a file that became active during the last wait still
        // succeeds. The limit is tested between polls only; a poll under way, with any rate limit
        // waits, may run past it.
        if (left.count() <= 0) {
            logger::warn(kFilesLogTarget, "[Gemini:Files] " + file.name + " still " +
                                              file.state.value_or("PROCESSING") + " after " +
                                              std::to_string(options.activation.limit.count()) +
                                              "ms");
            return std::unexpected(UploadError{std::string(kFileStillProcessing), std::nullopt,
                                               ErrorKind::unavailable});
        }
        // The wait is cut to the time left, which allows one last poll at the deadline. With a
        // first wait of 1 s, a longest wait of 2 s and a limit of 5 s, and leaving out the
        // requests' own time, the polls come at 1, 3 and 5 s.
        if (!utils::sleep_in_slices(sleeper, std::min(wait, left), options.cancelled,
                                    std::chrono::milliseconds(100))) {
            return std::unexpected(UploadError{"Cancelled", std::nullopt, ErrorKind::cancelled});
        }
        wait = std::min(wait * 2, options.activation.longest_wait);

        // Goes through the same FilesCall as the upload, so a poll gets the same rate limit waits
        // and its failures reach the breaker too. A failed poll ends the waiting at once.
        auto answer = call.send({.method = "GET", .url = *url, .api_key = api_key});
        if (!answer)
            return std::unexpected(std::move(answer.error()));
        // A poll's answer is the bare file record, unlike the upload's answer, which wraps it in
        // "file".
        auto info = parse_gemini_file_info(answer->body);
        if (!info) {
            return std::unexpected(UploadError{std::string(kReplyUnreadable), info.error().message,
                                               ErrorKind::bad_answer});
        }
        file = std::move(*info);
    }
}

}  // namespace

// The name, the address and the type must be there, while the other four fields may be missing. A
// missing state has a meaning of its own: file_state takes it as active.
Result<GeminiFileInfo> read_gemini_file_info(const JsonNode& node) {
    RecordReader r(
        node, kFileInfoRecord,
        {"name", "uri", "mimeType", "sizeBytes", "createTime", "expirationTime", "state"});
    GeminiFileInfo info;
    r.required("name", info.name, utils::json_value::text);
    r.required("uri", info.uri, utils::json_value::text);
    r.required("mimeType", info.mime_type, utils::json_value::text);
    r.optional("sizeBytes", info.size_bytes, utils::json_value::text);
    r.optional("createTime", info.create_time, utils::json_value::text);
    r.optional("expirationTime", info.expiration_time, utils::json_value::text);
    r.optional("state", info.state, utils::json_value::text);
    return r.finish(std::move(info));
}

// Hands the nested record to read_gemini_file_info, so the file is held to the same rules here as
// in a poll's answer.
Result<GeminiFileUploadResponse> read_gemini_file_upload_response(const JsonNode& node) {
    RecordReader r(node, kUploadResponseRecord, {"file"});
    GeminiFileUploadResponse response;
    r.required_record("file", response.file, kFileInfoRecord, read_gemini_file_info);
    return r.finish(std::move(response));
}

Result<GeminiFileUploadResponse> parse_gemini_file_upload_response(std::string_view body) {
    return utils::read_json_text(body, read_gemini_file_upload_response);
}

Result<GeminiFileInfo> parse_gemini_file_info(std::string_view body) {
    return utils::read_json_text(body, read_gemini_file_info);
}

// Maps the service's word to what the polling does next. An absent state is active, so a reply
// without one does not cause polling.
FileState file_state(const GeminiFileInfo& file) {
    if (!file.state || *file.state == "ACTIVE")
        return FileState::active;
    if (*file.state == "FAILED")
        return FileState::failed;
    // Covers "PROCESSING" and any word not known here. An unknown state is therefore polled until
    // the time limit rather than taken as ready or failed.
    return FileState::processing;
}

std::optional<std::string_view> audio_mime_type_for_extension(std::string_view extension) {
    // Takes off one dot at most: ".MP3" becomes "MP3" and then matches "mp3", while "..mp3" keeps
    // a dot and matches nothing.
    if (extension.starts_with('.'))
        extension.remove_prefix(1);
    struct Entry {
        std::string_view extension;
        std::string_view mime;
    };
    // The chunk files are MP3, or AAC in an MP4 (.m4a) container when there is no MP3
    // encoder; "audio/aac" is the documented type closest to the latter.
    static constexpr std::array<Entry, 11> kTable = {{{"mp3", "audio/mp3"},
                                                      {"m4a", "audio/aac"},
                                                      {"mp4", "audio/aac"},
                                                      {"aac", "audio/aac"},
                                                      {"wav", "audio/wav"},
                                                      {"ogg", "audio/ogg"},
                                                      {"oga", "audio/ogg"},
                                                      {"opus", "audio/ogg"},
                                                      {"flac", "audio/flac"},
                                                      {"aif", "audio/aiff"},
                                                      {"aiff", "audio/aiff"}}};
    // The table is in lower case and compared exactly, so the extension has to be lowered first.
    const std::string ext = utils::ascii_lower(extension);
    for (const Entry& e : kTable) {
        if (e.extension == ext)
            return e.mime;
    }
    // An unlisted or empty extension has no default type; the caller has to decide what to do with
    // such a file.
    return std::nullopt;
}

// Builds the part of a request that refers to an uploaded file, as {"fileData": {"fileUri": ...,
// "mimeType": ...}}. With an empty type the "mimeType" key is left out rather than sent empty.
utils::Json file_data_part(std::string_view uri, std::string_view mime_type) {
    utils::Json data{{"fileUri", uri}};
    if (!mime_type.empty())
        data["mimeType"] = mime_type;
    return utils::Json{{"fileData", std::move(data)}};
}

std::string upload_part_file_name(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // A path ending in a slash has an empty file name, and one ending in ".." gives "..". Invalid
    // UTF-8 is replaced as well, because the name becomes part of the start request's JSON.
    if (name.empty() || name == "." || name == ".." || !utils::is_valid_utf8(name))
        return std::string(kFallbackFileName);
    return name;
}

// Joins the two parts as "message: cause", so a read failure ends with the operating system's
// reason, such as "No such file or directory". Without a cause the message stands alone.
std::string UploadError::full_text() const {
    return cause ? message + ": " + *cause : message;
}

namespace {

// `answered` is set when the service's answer came, whatever it said.
Result<void> delete_file(std::string_view api_key, std::string_view name,
                         const platform::HttpTimeouts& timeouts, bool& answered,
                         platform::CancelCheck cancelled);

}  // namespace

namespace {

// The file an upload whose finalize answer was lost may have left on the service: found by
// the display name only that upload had, and deleted, so that it does not stay for 48 hours.
// Best effort: a failure here is logged and the upload's own failure stands.
void forget_lost_upload(std::string_view api_key, std::string_view display_name) {
    // Fixed limits in place of the upload's own, since this runs after the upload has already
    // failed: the listing and each deletion get at most 20 seconds.
    constexpr platform::HttpTimeouts kTimeouts{.connect = std::chrono::seconds(10),
                                               .total = std::chrono::seconds(20),
                                               .idle = std::chrono::milliseconds(0)};
    auto request = services::gemini::build_request(
        {.method = "GET",
         .url = urls::files_list_url(),
         .api_key = api_key,
         .limits =
             services::gemini::limits_from(kTimeouts, services::gemini::no_progress_limit(), {})});
    auto client = platform::HttpClient::create();
    if (!request || !client)
        return;
    auto response = client->send(*request);
    if (!response || !response->is_success()) {
        logger::warn(kFilesLogTarget,
                     "[Gemini:Files] could not list the files after a lost "
                     "upload answer");
        return;
    }
    // Parsing without exceptions: malformed text gives a discarded value, which is not an object
    // and ends the cleanup below.
    const utils::Json doc = utils::Json::parse(response->body, nullptr, false);
    // An account without files may have no "files" key at all, which simply means there is nothing
    // to delete.
    const auto files = doc.is_object() ? doc.find("files") : doc.end();
    if (!doc.is_object() || files == doc.end() || !files->is_array())
        return;
    for (const utils::Json& file : *files) {
        // The object check has to come first, because value() throws on anything else. The display
        // name is compared whole, including the unique suffix, so other uploads of the same file
        // are left in place.
        if (!file.is_object() || file.value("displayName", std::string()) != display_name)
            continue;
        const std::string name = file.value("name", std::string());
        bool answered = false;
        // delete_file refuses a name from which no file address can be made, so an entry with an
        // odd or missing name leads to no request.
        if (auto deleted = delete_file(api_key, name, kTimeouts, answered, {}); deleted)
            logger::info(kFilesLogTarget, "[Gemini:Files] deleted " + name +
                                              " left by an upload whose answer was lost");
    }
}

// A display name no other upload has, so that a file left behind is told by it alone.
std::string unique_display_name(std::string_view file_name) {
    // Takes the first eight hex digits of the UUID: "talk.mp3" becomes something like "talk.mp3
    // (1a2b3c4d)". The same string must go to the start request and to forget_lost_upload, or the
    // lost file is not found.
    return std::string(file_name) + " (" + utils::new_uuid_v4().substr(0, 8) + ")";
}

}  // namespace

std::expected<UploadedFile, UploadError> upload_to_gemini_files(std::string_view api_key,
                                                                const std::filesystem::path& path,
                                                                std::string_view mime_type,
                                                                const UploadOptions& options) {
    // Asked before the file is read, so a running cooldown costs no disk work. The refusal keeps
    // its kind, which lets the caller tell it from a failed upload.
    if (auto available = breaker::ensure_gemini_available("audio upload"); !available)
        return Failure(
            UploadError{available.error().message, std::nullopt, available.error().kind});

    // The file is held in memory as a whole: the start request states its exact size, and the
    // finalize request sends all of it as one body.
    auto bytes = read_whole_file(path);
    if (!bytes)
        return Failure(UploadError{std::string(kReadFailed), std::move(bytes.error())});

    const std::string file_name = upload_part_file_name(path);
    // Neither of these is the service's fault, so neither is counted against it.
    if (!is_plausible_mime_type(mime_type))
        return Failure(UploadError{"Invalid MIME type", std::string(mime_type)});
    // Checked before the key goes into a request, so a malformed key ends the upload with nothing
    // sent.
    if (auto key_ok = commands::api_keys::check_api_key_for_header(api_key); !key_ok)
        return Failure(UploadError{key_ok.error().message, std::nullopt});

    const FilesCall call(path, options);
    const std::string display_name = unique_display_name(file_name);
    // This request sends only the description: the name in the body, and the size and type of the
    // coming bytes in the headers. The bytes follow in a second request to the address it returns.
    auto started = call.send(
        {.url = urls::upload_start_url(),
         .api_key = api_key,
         .body = utils::dump_json(utils::OrderedJson{{"file", {{"display_name", display_name}}}}),
         .headers = {{"X-Goog-Upload-Protocol", "resumable"},
                     {"X-Goog-Upload-Command", "start"},
                     {"X-Goog-Upload-Header-Content-Length", std::to_string(bytes->size())},
                     {"X-Goog-Upload-Header-Content-Type", std::string(mime_type)}}});
    if (!started)
        return Failure(std::move(started.error()));
    const std::optional<std::string> upload_url = started->header("x-goog-upload-url");
    // No cleanup is needed here or at the address check below, since none of the file's bytes have
    // been sent yet.
    if (!upload_url || upload_url->empty()) {
        return Failure(UploadError{std::string(kReplyUnreadable), "no x-goog-upload-url header",
                                   ErrorKind::bad_answer});
    }
    // The address is the service's to give, but bytes of the user's speech go only to the
    // service the user configured.
    if (!urls::is_service_address(*upload_url)) {
        logger::warn(kFilesLogTarget, "[Gemini:Files] upload address refused host=" +
                                          platform::url_host(*upload_url));
        return Failure(
            UploadError{std::string(kUploadAddressElsewhere), std::nullopt, ErrorKind::bad_answer});
    }

    // The address the service handed out carries its own authority: no key goes with it.
    auto finished = call.send(
        {.url = *upload_url,
         .content_type = std::string(mime_type),
         .body = std::move(*bytes),
         .headers = {{"X-Goog-Upload-Offset", "0"}, {"X-Goog-Upload-Command", "upload, finalize"}},
         .answer = services::gemini::AnswerShape::transfer});
    // The bytes went out but no answer named the file: it may exist all the same.
    if (!finished) {
        // (A cancel ends at once; what it left goes with the service's own 48 hours.)
        if (finished.error().service.http_status == 0 && !finished.error().is(ErrorKind::cancelled))
            forget_lost_upload(api_key, display_name);
        // Returned after the cleanup, whose result does not change the error the caller sees.
        return Failure(std::move(finished.error()));
    }
    auto reply = parse_gemini_file_upload_response(finished->body);
    if (!reply) {
        // The service answered with a success, so the file probably exists, but its name could not
        // be read. The display name is the one way left to find it.
        forget_lost_upload(api_key, display_name);
        return Failure(UploadError{std::string(kReplyUnreadable), reply.error().message,
                                   ErrorKind::bad_answer});
    }
    // Reported once the file's name is known and before the waiting, so a file the service later
    // fails to process does not take this success back.
    breaker::record_gemini_success();
    // Must run before wait_until_active. If the waiting fails or is cancelled, the file stays on
    // the service, and this name is what the caller needs to delete it.
    if (options.on_created)
        options.on_created(reply->file.name);

    // The record is passed by value, so the polling changes its own copy and the name and address
    // are still here for the result below.
    if (auto active = wait_until_active(api_key, reply->file, call, options); !active)
        return Failure(std::move(active.error()));
    logger::debug(kFilesLogTarget, "[Gemini:Files] Uploaded " +
                                       logger::sanitize_path_for_log(path) +
                                       " -> URI: " + reply->file.uri);
    // The type is the one the caller gave, not the one in the service's reply.
    return UploadedFile{std::move(reply->file.name), std::move(reply->file.uri),
                        std::string(mime_type)};
}

namespace {

// `answered` is set when the service's answer came, whatever it said.
Result<void> delete_file(std::string_view api_key, std::string_view name,
                         const platform::HttpTimeouts& timeouts, bool& answered,
                         platform::CancelCheck cancelled) {
    // Cleared first, so that each early return below reports that no answer came, whatever the
    // caller's variable held.
    answered = false;
    const auto url = urls::file_url(name);
    // The kind matters to delete_all: a bad name comes back as bad_answer with no answer seen, and
    // the loop goes on to the next file instead of giving up on the service.
    if (!url)
        return fail("Not a Gemini file name", ErrorKind::bad_answer);
    if (auto key_ok = commands::api_keys::check_api_key_for_header(api_key); !key_ok)
        return std::unexpected(key_ok.error());
    auto request = services::gemini::build_request(
        {.method = "DELETE",
         .url = *url,
         .api_key = api_key,
         .limits = services::gemini::limits_from(timeouts, services::gemini::no_progress_limit(),
                                                 std::move(cancelled))});
    if (!request)
        return std::unexpected(request.error());
    auto client = platform::HttpClient::create();
    if (!client)
        return std::unexpected(client.error());
    auto response = client->send(*request);
    if (!response) {
        return fail("Failed to delete file from Gemini Files API: " + response.error().message,
                    eh::transport_error_kind(response.error()));
    }
    // Set before the status is judged: a refusal, such as one for a file that is already gone,
    // still shows that the service can be reached.
    answered = true;
    if (!response->is_success())
        return std::unexpected(files_api_error(response->status, response->body));
    return {};
}

}  // namespace

// For a single file: runs without a cancel check and drops the `answered` flag, which matters only
// when more files are waiting.
Result<void> delete_gemini_file(std::string_view api_key, std::string_view name,
                                const platform::HttpTimeouts& timeouts) {
    bool answered = false;
    return delete_file(api_key, name, timeouts, answered, {});
}

void UploadedFiles::add(std::string name) {
    std::lock_guard lock(mu_);
    names_.push_back(std::move(name));
}

// Returns a copy made under the lock, so the caller can go through it while other threads add
// names.
std::vector<std::string> UploadedFiles::names() const {
    std::lock_guard lock(mu_);
    return names_;
}

void UploadedFiles::delete_all() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(mu_);
        // Takes the names out in one step, so no lock is held during the requests and add() is not
        // blocked by them. A second call finds the list empty, and names added meanwhile wait for
        // the next call. Names whose deletion fails are not put back.
        names.swap(names_);
    }
    // One grace for all of them: a cancelled run waits a moment, not a moment a file.
    const platform::CancelCheck stop = services::gemini::cleanup_cancel(cancelled_);
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool answered = false;
        Result<void> deleted = delete_file(api_key_, names[i], kDeleteTimeouts, answered, stop);
        if (deleted) {
            logger::debug(kFilesLogTarget, "[Gemini:Files] Deleted " + names[i]);
            continue;
        }
        logger::warn(kFilesLogTarget, "[Gemini:Files] Could not delete " + names[i] + ": " +
                                          deleted.error().message);
        // A service that does not answer at all will not answer the next one either.
        if (!answered && !deleted.error().is(ErrorKind::bad_answer)) {
            // Logged only when files remain. With five names and no answer at index 1, 5 - 1 - 1 =
            // 3 are reported as left; after the last name there is nothing to add.
            if (i + 1 < names.size()) {
                logger::warn(kFilesLogTarget, "[Gemini:Files] " +
                                                  std::to_string(names.size() - i - 1) +
                                                  " more files left for the service to expire");
            }
            break;
        }
    }
}

}  // namespace tarnwick::commands::gemini_files
