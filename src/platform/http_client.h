#pragma once

// The one HTTP client every provider call goes through (libcurl underneath).
//
// - Bodies: none, bytes, a file streamed from disk, or a multipart form.
// - Responses: whole (`send`) or pulled piece by piece as they arrive (`open`), which is
//   what the server-sent-event readers build on.
// - Limits per request: connect, idle (no bytes moving either way) and total.
// - Cancellation: a check polled many times a second while the transfer waits.
// - Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy);
//   loopback hosts are always reached directly (unless a request names its own proxy,
//   which then carries it whatever the host). Plain http is refused for any host that
//   is not loopback. Redirects are not followed unless a request asks for it, and a
//   request that carries a key must never ask. Verbose output is never on.
//
// Transport failures read "error sending request: curl: (<code>) <curl's text>" when no
// response has arrived yet, and "error reading response body: curl: (<code>) <curl's text>"
// once it has; a timeout's text always says "timed out", and its error's service status is
// kTimedOutStatus. A cancelled transfer fails with "Cancelled" (ErrorKind::cancelled). A
// response with any status is a success of this layer: callers judge it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace tarnwick::platform {

struct HttpHeader {
    std::string name{};
    std::string value{};
};
using HttpHeaders = std::vector<HttpHeader>;

// First value of a header, names compared without regard to ASCII case.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// True when the text holds a C0 control character or DEL (a header built from it could
// end early and inject another).
bool has_control_characters(std::string_view text);

// Time limits of one transfer. Zero means no limit.
struct HttpTimeouts {
    std::chrono::milliseconds connect{30'000};
    // From the start of the request to the last byte of the response.
    std::chrono::milliseconds total{0};
    // Longest stretch without a byte sent or received while the transfer is being driven.
    std::chrono::milliseconds idle{300'000};
};

// A request body read from a file while it is sent.
struct HttpFileBody {
    std::filesystem::path path{};
};

// One field of a multipart/form-data body: text data, or the contents of a file.
struct HttpFormPart {
    std::string name{};
    std::string data{};                           // used when `file` is absent
    std::optional<std::filesystem::path> file{};  // streamed from disk when present
    std::string filename{};                       // optional; the file's own name when empty
    std::string content_type{};                   // optional
};

struct HttpMultipart {
    std::vector<HttpFormPart> parts{};
};

// The body's Content-Type is a header of the request; a multipart body sets its own.
using HttpBody = std::variant<std::monostate, std::string, HttpFileBody, HttpMultipart>;

// An error answer is read only for its status words: a peer that sends an endless one must
// not make us hold it.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// No answer of the services we talk to comes near this.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{64} << 20;

// The status word of a transfer that ran out of one of its time limits (the word the services
// use for a deadline they missed themselves).
inline constexpr std::string_view kTimedOutStatus = "DEADLINE_EXCEEDED";
// The reason of a transfer that failed (other than by a cancel): before the answer's head came
// (the request was not sent whole, or nothing answered it), or while its body was read.
inline constexpr std::string_view kRequestNotSentReason = "REQUEST_NOT_SENT";
inline constexpr std::string_view kAnswerNotReadReason = "ANSWER_NOT_READ";

// Polled while a transfer waits; true ends the transfer with "Cancelled".
using CancelCheck = std::function<bool()>;

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};
    HttpBody body{};
    // Replaces the client's limits for this request when set.
    std::optional<HttpTimeouts> timeouts{};
    CancelCheck cancelled{};
    // Never on for a request that carries a key: the key would travel to the new host.
    bool follow_redirects = false;
    // When set, the request goes through this proxy (an absolute URL such as
    // "http://proxy:3128" or "socks5h://proxy:1080") whatever the host, loopback included,
    // and the environment's proxy variables and no_proxy are not consulted.
    std::optional<std::string> proxy{};
    // send() reads the body as HttpResponseStream::read_bounded with this limit.
    std::size_t max_body_bytes = kMaxResponseBodyBytes;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers{};
    std::string body{};

    std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
    bool is_success() const { return status >= 200 && status <= 299; }
};

class HttpTransfer;

// A response whose status and headers have arrived and whose body is pulled by the caller.
// Dropping it before the end aborts the transfer.
class HttpResponseStream {
  public:
    explicit HttpResponseStream(std::unique_ptr<HttpTransfer> transfer);
    HttpResponseStream(HttpResponseStream&&) noexcept;
    HttpResponseStream& operator=(HttpResponseStream&&) noexcept;
    ~HttpResponseStream();

    int status() const;
    const HttpHeaders& headers() const;
    std::optional<std::string> header(std::string_view name) const;

    // The next piece of the body as soon as any has arrived; nothing once the body is
    // complete. Pieces that arrived before a failure are handed out before the failure.
    Result<std::optional<std::string>> next_chunk();
    // The rest of the body: of a successful answer at most kMaxResponseBodyBytes (more fails
    // with "error decoding response body: the response body is too large"), of any other
    // answer its first kMaxErrorBodyBytes.
    Result<std::string> read_to_end();
    Result<std::string> read_bounded(std::size_t max_body_bytes);
    // The rest of the body up to `limit` bytes; what comes after is not read (the transfer
    // is dropped with the stream). `truncated`, when given, says whether there was more.
    Result<std::string> read_up_to(std::size_t limit, bool* truncated = nullptr);

  private:
    std::unique_ptr<HttpTransfer> transfer_;
};

struct HttpClientOptions {
    std::string user_agent{};
    HttpTimeouts timeouts{};
    // Keep connections, name lookups and TLS sessions between requests of this client.
    bool reuse_connections = true;
    // Speak HTTP/1.1 only: HTTP/2 is neither offered in the TLS handshake nor asked for by
    // upgrade.
    bool http1_only = false;
};

// Cheap to copy; copies share one connection pool. Safe to use from many threads at once.
class HttpClient {
  public:
    static Result<HttpClient> create(HttpClientOptions options = {});

    // Sends the request and reads the whole response.
    Result<HttpResponse> send(const HttpRequest& request) const;
    // Sends the request and returns once the status and headers have arrived.
    Result<HttpResponseStream> open(const HttpRequest& request) const;

    const HttpClientOptions& options() const;

    struct State;

  private:
    explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::platform
