#pragma once

// The page's audio and video, over plain HTTP on the loopback address.
//
// WebKitGTK plays media through GStreamer, which cannot read the shell's own URI schemes, so a
// video the user picked would never play from an "asset:" address. This server hands out the
// same files under the same rule: only what the asset scope allows at the moment of the request.
// Because anything on this machine can reach a loopback port, every address carries a secret
// token made for this run, and the Host header must name the loopback address itself (a page
// elsewhere whose name resolves to 127.0.0.1 sends its own name and is refused).
//
//   GET|HEAD http://127.0.0.1:<port>/<token>/<percent-encoded absolute path>
//
// Byte ranges (206, 416) let the player seek. Nothing lists a folder.
//
// Any local process may connect, so a connection earns a serving thread only with a complete
// request head that carries the token, sent within a few seconds of connecting. Until then one
// thread watches all such connections at once, and when too many wait, the oldest is dropped:
// connections that never ask (or ask a byte at a time) cannot keep the players out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/asset_scope.h"
#include "shell/refusal_log.h"
#include "utils/result.h"

namespace tarnwick::shell {

inline constexpr std::string_view kMediaHost = "127.0.0.1";

// One request as read from the connection; header values already trimmed.
struct MediaRequest {
    std::string method;
    std::string target;  // as sent: "/<token>/<encoded path>[?query]"
    std::optional<std::string> host;
    std::optional<std::string> range;
};

// An open file descriptor, closed with its owner.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct MediaResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length included
    // The body: `body_length` bytes of `file` from `body_offset`; none for HEAD and errors.
    FileHandle file;
    std::uint64_t body_offset = 0;
    std::uint64_t body_length = 0;

    // The value of a header (names compared without case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// "OK", "Partial Content", … for the statuses the server sends.
std::string_view media_status_reason(int status);

// Decides one request. Stateless apart from the scope, so tests drive it without sockets.
class MediaRequestHandler {
  public:
    MediaRequestHandler(const AssetScope& scope, std::string token, std::uint16_t port);

    MediaResponse handle(const MediaRequest& request) const;
    // Whether the request names this server's host and carries the token; only such a request
    // is given a serving thread.
    bool admits(const MediaRequest& request) const;

  private:
    const AssetScope& scope_;
    std::string token_;
    std::string host_;  // "127.0.0.1:<port>"
    // Any local process can send these: counted, at most a line a minute each.
    std::shared_ptr<RefusalLog> other_host_ =
        std::make_shared<RefusalLog>("[Media] Refused requests for another host");
    std::shared_ptr<RefusalLog> no_token_ =
        std::make_shared<RefusalLog>("[Media] Refused requests without this run's token");
};

struct MediaServerLimits {
    // From connecting to the end of the first request head; not renewed by each byte.
    std::chrono::milliseconds head_timeout{5'000};
    // A served connection that neither asks nor takes anything for this long is closed.
    std::chrono::milliseconds idle_timeout{60'000};
};

class MediaServer {
  public:
    // At most this many admitted connections are served at once; more are answered 503.
    static constexpr std::size_t kMaxConnections = 16;
    // Connections still sending their first head; a new one beyond this drops the oldest.
    static constexpr std::size_t kMaxWaiting = 256;

    // `scope` must outlive the server. Nothing is bound until the first call of base().
    explicit MediaServer(const AssetScope& scope, MediaServerLimits limits = {});
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Starts the server on first use, then gives "http://127.0.0.1:<port>/<token>/"; a file's
    // address is that followed by its percent-encoded absolute path.
    Result<std::string> base();
    // "http://127.0.0.1:<port>", empty while not started.
    std::string origin() const;

    // Closes the listening socket and every connection, and joins all threads. Idempotent.
    void stop();

  private:
    struct Connection;
    struct Waiting;
    void accept_loop();
    void accept_new(std::list<Waiting>& waiting);
    // Reads what a waiting connection sent; false once it is done with (handed on or closed).
    bool read_head(Waiting& w);
    void admit(int fd, std::string buffer);
    void serve(Connection& connection);
    void reap_finished();

    const AssetScope& scope_;
    const std::string token_;
    const MediaServerLimits limits_;

    mutable std::mutex mu_;
    bool started_ = false;
    bool stopping_ = false;
    int listen_fd_ = -1;
    int wake_read_ = -1;  // readable once stop() begins; every wait polls it
    int wake_write_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<MediaRequestHandler> handler_;
    std::thread acceptor_;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace tarnwick::shell
