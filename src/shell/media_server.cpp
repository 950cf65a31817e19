/*
 * Serves local files over HTTP on a loopback port, to clients whose requests carry the right Host
 * and a random token. The first base() call opens the socket and starts one thread running
 * accept_loop, which polls new connections until read_head has a full first head. Admitted
 * connections pass to admit, which gives each a thread running serve; others are refused on the
 * accepting thread and never cost one. MediaRequestHandler turns a parsed request into a status,
 * headers and an open file, and serve sends them. `mu_` guards the connection list and the start
 * and stop flags, and a wake pipe present in the polls ends the threads when stop() writes to it.
 */
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "logger/log.h"
#include "logger/redaction.h"
#include "shell/asset_protocol.h"
#include "shell/content_policy.h"
#include "utils/ascii_text.h"
#include "utils/encoding.h"
#include "utils/random.h"

namespace tarnwick::shell {

namespace {

constexpr std::string_view kMediaTarget = logger::targets::kApp;
// Limits the request head to 16384 bytes, both while waiting for a connection's first head and in
// serve for later ones.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// How long a refused connection's last bytes are read and dropped before it is closed.
constexpr auto kDrainTime = std::chrono::seconds(1);

// Comparing the sizes first keeps std::equal from reading past the end of `b`. The casts are
// needed because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool same_secret(std::string_view given, std::string_view expected) {
    // The length of the token is no secret; its bytes are compared in constant time.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// What follows "/<token>/" in a request target (query and fragment dropped), or nothing when
// the target does not start with this run's token.
std::optional<std::string_view> after_token(std::string_view target, std::string_view token) {
    // With token "ab12", "/ab12/dir/a.mp4?x=1" gives "dir/a.mp4", and "/ab12/" gives an empty
    // view, which still counts as a match. The result points into the caller's target string.
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.starts_with('/'))
        return std::nullopt;
    target.remove_prefix(1);
    const auto slash = target.find('/');
    if (slash == std::string_view::npos || !same_secret(target.substr(0, slash), token))
        return std::nullopt;
    return target.substr(slash + 1);
}

MediaResponse bare(int status) {
    MediaResponse r;
    r.status = status;
    // The explicit zero length tells a client on a kept connection that no body follows.
    r.headers.emplace_back("Content-Length", "0");
    return r;
}

std::string make_token() {
    // 32 random bytes become 64 hex digits, which need no escaping in a URL.
    const auto bytes = utils::secure_random_bytes(32);
    return utils::hex_encode(bytes);
}

// What a connection read: the request, and whether the client wants the connection kept.
struct ReadRequest {
    MediaRequest request;
    // Kept open by default, as HTTP/1.1 has it; parse_head changes this for HTTP/1.0 or a
    // Connection field.
    bool keep_alive = true;
    bool has_body = false;
};

// Expects the head without its final blank line but with the line break of the last field, as both
// callers cut it. The result holds copies, so the caller may change its buffer afterwards.
std::optional<ReadRequest> parse_head(std::string_view head) {
    ReadRequest out;
    auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    // The first and last space split the line. In "GET /t/a.mp4 HTTP/1.1" they are at 3 and 12, so
    // the target is the 8 characters from position 4. A single space makes both equal and is
    // refused.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return std::nullopt;
    out.request.method = std::string(line.substr(0, sp1));
    out.request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = line.substr(sp2 + 1);
    if (version == "HTTP/1.0") {
        out.keep_alive = false;
    } else if (version != "HTTP/1.1") {
        return std::nullopt;
    }
    // Since the split uses the outermost spaces, extra ones end up inside the target and are
    // caught here, as is the empty target left by two adjacent spaces.
    if (out.request.target.empty() || out.request.target.find(' ') != std::string::npos)
        return std::nullopt;

    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view field = head.substr(pos, end - pos);
        // May step past the end when the last field has no line break; the loop condition then
        // ends the parse.
        pos = end + 2;
        if (field.empty())
            break;
        const auto colon = field.find(':');
        // Folded lines and fields without a name are not HTTP we accept.
        if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' ||
            field.front() == '\t')
            return std::nullopt;
        const std::string_view name = field.substr(0, colon);
        const std::string value(utils::trim_ascii_blanks(field.substr(colon + 1)));
        if (iequals(name, "Host")) {
            // Two Host fields could name different servers, and the access check relies on there
            // being just one. A repeated Range is not refused: the last one counts.
            if (out.request.host)
                return std::nullopt;  // two Host fields
            out.request.host = value;
        } else if (iequals(name, "Range")) {
            out.request.range = value;
        } else if (iequals(name, "Connection")) {
            std::string lower = value;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // "close" is looked for first, so it wins when one field holds both words.
            // "keep-alive" can turn an HTTP/1.0 connection back into a kept one.
            if (lower.find("close") != std::string::npos)
                out.keep_alive = false;
            else if (lower.find("keep-alive") != std::string::npos)
                out.keep_alive = true;
        } else if (iequals(name, "Content-Length")) {
            // Any value but a plain "0" counts as a body, without parsing the number, and the
            // callers refuse such a request.
            if (value != "0")
                out.has_body = true;
        } else if (iequals(name, "Transfer-Encoding")) {
            out.has_body = true;
        }
    }
    return out;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check, assigning a handle to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<std::string> MediaResponse::header(std::string_view name) const {
    // Returns the first match, ignoring case, so a later header of the same name is not seen.
    for (const auto& [n, v] : headers) {
        if (iequals(n, name))
            return v;
    }
    return std::nullopt;
}

std::string_view media_status_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        // Covers 500 and any status without a case of its own.
        default:
            return "Internal Server Error";
    }
}

MediaRequestHandler::MediaRequestHandler(const AssetScope& scope, std::string token,
                                         std::uint16_t port)
    : scope_(scope), token_(std::move(token)), host_(fmt::format("{}:{}", kMediaHost, port)) {}

// Makes the Host and token checks of handle() without touching the disk, so that the accepting
// thread can decide whether a connection deserves a thread. Keep the two in step: read_head counts
// on handle() refusing whatever fails here.
bool MediaRequestHandler::admits(const MediaRequest& request) const {
    return request.host && *request.host == host_ && after_token(request.target, token_);
}

MediaResponse MediaRequestHandler::handle(const MediaRequest& request) const {
    // The Host header first: a page on another name that resolves here is turned away before
    // it can try tokens.
    if (!request.host || *request.host != host_) {
        other_host_->refused();
        return bare(403);
    }
    if (request.method != "GET" && request.method != "HEAD") {
        auto r = bare(405);
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    if (!std::string_view(request.target).starts_with('/'))
        return bare(400);
    const auto rest = after_token(request.target, token_);
    if (!rest) {
        no_token_->refused();
        return bare(403);
    }
    // Puts back the leading slash that after_token removed, so the scope gets the same form of
    // path as from the asset scheme.
    const std::string encoded = fmt::format("/{}", *rest);
    auto path = scope_.resolve_request(encoded);
    if (!path) {
        // The same line as the asset scheme, so one search of the log finds every refusal.
        logger::warn(kMediaTarget,
                     "[Asset] Refused a file outside the asset scope: " +
                         logger::sanitize_path_for_log(encoded),
                     {{"reason", path.error().text()}});
        return bare(403);
    }

    // Non-blocking, so that a FIFO placed where a file was expected cannot hold the open.
    FileHandle file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        // Saved at once, before another call can change errno.
        const int err = errno;
        // A name longer than the system takes names no file either.
        const bool missing = err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
        return bare(missing ? 404 : err == EACCES ? 403 : 500);
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the type and size belong to the very file
    // that will be sent, even if the path is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0)
        return bare(500);
    if (!S_ISREG(st.st_mode))
        return bare(404);  // folders are never listed
    const auto size = static_cast<std::uint64_t>(st.st_size);

    MediaResponse r;
    r.headers.emplace_back("Content-Type", mime_type_for(path->string()));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Cache-Control", "no-store");

    const auto range = parse_range_header(request.range, size);
    if (std::holds_alternative<Unsatisfiable>(range)) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        r.headers.emplace_back("Content-Length", "0");
        return r;
    }
    // For a file of 1000 bytes and a range of 200 to 499, the body starts at offset 200 and has
    // 300 bytes. The range is not shortened, since serve sends the file in chunks and never holds
    // it whole.
    if (const auto* part = std::get_if<ByteRange>(&range)) {
        r.status = 206;
        r.headers.emplace_back("Content-Range", content_range(*part, size));
        r.body_offset = part->first;
        r.body_length = part->length();
    } else {
        r.status = 200;
        r.body_length = size;
    }
    // Written before a HEAD request clears the body length, so that HEAD reports the same length
    // as GET. For HEAD the file closes on return, and serve sends no body.
    r.headers.emplace_back("Content-Length", std::to_string(r.body_length));
    if (request.method == "HEAD")
        r.body_length = 0;
    else
        r.file = std::move(file);
    return r;
}

namespace {

enum class Wait { Ready, Stop, Timeout };

// Waits for `fd` or the stop signal, and the stop signal wins when both are ready. Ready also
// covers an error or hang-up on `fd`, which the caller's next send or recv then reports.
Wait wait_for(int fd, short events, int wake_fd, int timeout_ms) {
    while (true) {
        // An interrupted poll starts again with the full timeout.
        std::array<pollfd, 2> fds{{{fd, events, 0}, {wake_fd, POLLIN, 0}}};
        const int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[1].revents != 0)
            return Wait::Stop;
        if (n == 0)
            return Wait::Timeout;
        return Wait::Ready;
    }
}

bool send_all(int fd, const char* data, std::size_t size, int wake_fd, int timeout_ms) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise
        // SIGPIPE could end the whole process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The timeout applies to each wait, not to the whole transfer, so a large file may
            // take long as long as the client keeps taking data.
            if (wait_for(fd, POLLOUT, wake_fd, timeout_ms) != Wait::Ready)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Answers and closes after a request that cannot be served. Whatever the client still sends is
// read and dropped for a moment, so that closing does not reset the connection before the
// client has read the answer.
void refuse_and_close(int fd, const std::string& head, int wake_fd, int timeout_ms) {
    // Despite the name, the descriptor stays open here; the connection's thread closes it once
    // serve has returned.
    if (!send_all(fd, head.data(), head.size(), wake_fd, timeout_ms))
        return;
    ::shutdown(fd, SHUT_WR);
    std::array<char, 4096> sink{};
    // One second in steps of 100 ms makes 10 rounds. Each reads at most 4096 bytes, so no more
    // than 40960 are dropped, and the first 100 ms without data ends the wait.
    const int rounds = static_cast<int>(kDrainTime / std::chrono::milliseconds(100));
    for (int round = 0; round < rounds; ++round) {
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), 100) <= 0 || fds[1].revents != 0)
            return;
        const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

std::string response_head(const MediaResponse& r, bool keep_alive) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, media_status_reason(r.status));
    for (const auto& [name, value] : r.headers)
        head += fmt::format("{}: {}\r\n", name, value);
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

}  // namespace

// One accepted connection and the thread that serves it.
struct MediaServer::Connection {
    // Owned by the connection's thread, which closes it when serve is over.
    int fd = -1;
    std::string buffer;  // what was read with the first head, the head included
    std::thread thread;
    // Set as the thread's last step, so that reap_finished joins only threads that are about to
    // end.
    std::atomic<bool> done{false};
};

// A connection that has not yet sent a complete first head, or that was refused and is read
// to its end before closing.
struct MediaServer::Waiting {
    // Becomes -1 once the connection is handed to admit, which tells accept_loop not to close it.
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string buffer;
    bool draining = false;
};

// The token is made once and stays the same for the life of the server. No socket is opened until
// base() is called.
MediaServer::MediaServer(const AssetScope& scope, MediaServerLimits limits)
    : scope_(scope), token_(make_token()), limits_(limits) {}

MediaServer::~MediaServer() {
    stop();
}

std::string MediaServer::origin() const {
    std::lock_guard lock(mu_);
    if (!started_)
        return {};
    return fmt::format("http://{}:{}", kMediaHost, port_);
}

Result<std::string> MediaServer::base() {
    // Held for the whole start, so that callers arriving together start one server and get the
    // same address.
    std::lock_guard lock(mu_);
    if (stopping_)
        return fail("the media server has stopped");
    if (!started_) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail(fmt::format("cannot open a socket: {}", std::strerror(errno)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port 0 lets the system pick a free port; getsockname below reads back which one it
        // chose.
        addr.sin_port = 0;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // Taken before the close, which may overwrite errno.
            const std::string why = std::strerror(errno);
            ::close(fd);
            return fail("cannot listen on the loopback address: " + why);
        }
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            ::close(fd);
            return fail("cannot make the media server's wake pipe");
        }
        // Members are set only after the socket and pipe both exist, so after a failure up to here
        // the next call can try again. They must be set before the thread starts, because
        // accept_loop reads them without the lock.
        listen_fd_ = fd;
        wake_read_ = pipe_fds[0];
        wake_write_ = pipe_fds[1];
        port_ = ntohs(addr.sin_port);
        handler_ = std::make_unique<MediaRequestHandler>(scope_, token_, port_);
        acceptor_ = std::thread([this] { accept_loop(); });
        started_ = true;
        logger::info(kMediaTarget, "[Media] Serving media on the loopback address",
                     {{"port", static_cast<std::int64_t>(port_)}});
    }
    return fmt::format("http://{}:{}/{}/", kMediaHost, port_, token_);
}

void MediaServer::stop() {
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mu_);
        // A server that never started is only marked as stopping, which makes later base() calls
        // fail.
        if (!started_ || stopping_) {
            stopping_ = true;
            return;
        }
        stopping_ = true;
        const char byte = 1;
        // Never read: from now on every poll of the wake end sees it ready.
        (void)!::write(wake_write_, &byte, 1);
    }
    // Joined first, because only this thread adds connections; after it the list can no longer
    // grow. The lock must not be held, as admit takes it and the join would then never end.
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    // These threads see the wake pipe in their next wait and give up, even in the middle of a
    // transfer that is blocked.
    for (auto& c : connections) {
        if (c->thread.joinable())
            c->thread.join();
    }
    std::lock_guard lock(mu_);
    // Closed last: until the joins above are done, threads may still poll these descriptors.
    for (int* fd : {&listen_fd_, &wake_read_, &wake_write_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// Moves finished connections out under the lock and joins them after releasing it. The caller must
// not hold `mu_`. It runs from admit, so ended threads stay listed until the next connection is
// admitted or the server stops.
void MediaServer::reap_finished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mu_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable())
            c->thread.join();
    }
}

// Takes over `fd` on every path: it goes to a thread or is closed here. `buffer` must still hold
// the first head, because serve parses it again.
void MediaServer::admit(int fd, std::string buffer) {
    reap_finished();
    std::lock_guard lock(mu_);
    // A connection over the limit gets a 503 at once and does not queue. The send must not block,
    // as the lock is held.
    if (stopping_ || connections_.size() >= kMaxConnections) {
        const auto head = response_head(bare(503), false);
        (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->buffer = std::move(buffer);
    // The thread uses this plain pointer. It stays valid when the unique_ptr moves into the list,
    // and the list entry is destroyed only after the thread is joined.
    Connection* raw = c.get();
    try {
        raw->thread = std::thread([this, raw] {
            // An exception leaving a thread's function would end the whole process.
            try {
                serve(*raw);
            } catch (...) {
                // A connection's fault ends that connection only.
            }
            ::close(raw->fd);
            raw->done.store(true);
        });
    } catch (...) {
        ::close(fd);  // no thread to serve it; the next one may get one
        return;
    }
    connections_.push_back(std::move(c));
}

void MediaServer::accept_new(std::list<Waiting>& waiting) {
    while (true) {
        // The listening socket is non-blocking, so the loop takes every pending connection and
        // then stops with EAGAIN.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;  // none left (EAGAIN), or a failure the next round may not have
        // Entries are added at the back, so the front is the oldest. Dropping it lets new clients
        // in even when many connections sit idle.
        if (waiting.size() >= kMaxWaiting) {
            ::close(waiting.front().fd);
            waiting.pop_front();
        }
        waiting.push_back(
            Waiting{fd, std::chrono::steady_clock::now() + limits_.head_timeout, {}, false});
    }
}

// Returns whether the connection should stay on the waiting list. False means the client is gone,
// or that admit has taken over the descriptor.
bool MediaServer::read_head(Waiting& w) {
    std::array<char, 4096> chunk{};
    while (true) {
        const ssize_t n = ::recv(w.fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;  // the client closed or failed
        // While draining, bytes are read only to empty the socket, and the buffer stays empty.
        if (!w.draining)
            w.buffer.append(chunk.data(), static_cast<std::size_t>(n));
        // Stops above 16384 + 4096 = 20480 bytes, so a fast sender cannot hold the accepting
        // thread. What remains in the socket is read later.
        if (w.buffer.size() > kMaxHead + chunk.size())
            break;  // enough to decide on
    }
    if (w.draining)
        return true;

    // A refusal is short and the send buffer of a new connection is empty, so one try sends
    // it; then the rest of what the client sends is dropped for a moment before closing.
    const auto refuse = [&](const MediaResponse& r) {
        const auto head = response_head(r, false);
        (void)!::send(w.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(w.fd, SHUT_WR);
        w.draining = true;
        w.buffer.clear();
        // The new deadline replaces the one for the head; accept_loop closes the connection when
        // it passes.
        w.deadline = std::chrono::steady_clock::now() + kDrainTime;
        return true;
    };
    const auto head_end = w.buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        if (w.buffer.size() > kMaxHead)
            return refuse(bare(431));
        return true;
    }
    // A head can be complete and still too long: an end found at 17000 is over 16384 and is
    // refused.
    if (head_end > kMaxHead)
        return refuse(bare(431));
    // The added 2 keeps the line break of the last field and leaves out the blank line.
    auto read = parse_head(std::string_view(w.buffer).substr(0, head_end + 2));
    if (!read || read->has_body)
        return refuse(bare(400));
    // When admits() says no, handle() returns before it reaches the scope or a file, so this is a
    // bodyless 403, 405 or 400.
    if (!handler_->admits(read->request))
        return refuse(handler_->handle(read->request));
    admit(std::exchange(w.fd, -1), std::move(w.buffer));
    return false;
}

void MediaServer::accept_loop() {
    std::list<Waiting> waiting;
    try {
        std::vector<pollfd> fds;
        while (true) {
            // Slots 0 and 1 are the listening socket and the wake pipe; waiting connections follow
            // from slot 2 in list order.
            fds.assign({{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}});
            auto next = std::chrono::steady_clock::time_point::max();
            for (const Waiting& w : waiting) {
                fds.push_back({w.fd, POLLIN, 0});
                next = std::min(next, w.deadline);
            }
            // With nobody waiting there is no deadline, and -1 makes poll sleep until something
            // happens.
            int timeout_ms = -1;
            if (!waiting.empty()) {
                // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would make the loop
                // spin until the deadline. A deadline already past is raised to 0, since a
                // negative timeout would mean no limit.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    next - std::chrono::steady_clock::now());
                timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            }
            if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents != 0)
                break;
            // The list has not changed since the poll set was made: its order is the same.
            const auto now = std::chrono::steady_clock::now();
            // Moves on for each polled entry, kept or erased, so it stays matched to the list.
            std::size_t at = 2;
            for (auto it = waiting.begin(); it != waiting.end(); ++at) {
                const bool keep = fds[at].revents != 0 ? read_head(*it) : it->deadline > now;
                // Checked again after read_head, which may have set a new drain deadline. Partial
                // data does not extend the first one, so a client sending its head byte by byte is
                // still cut off in time.
                if (keep && it->deadline > now) {
                    ++it;
                    continue;
                }
                if (it->fd >= 0)
                    ::close(it->fd);
                it = waiting.erase(it);
            }
            // Comes after the walk, because connections added earlier would have no slot in this
            // round's poll set.
            if ((fds[0].revents & POLLIN) != 0)
                accept_new(waiting);
        }
    } catch (...) {
        logger::error(kMediaTarget, "[Media] The media server stopped accepting connections");
    }
    // Only connections still waiting are closed here; admitted ones belong to their threads.
    for (const Waiting& w : waiting) {
        if (w.fd >= 0)
            ::close(w.fd);
    }
}

void MediaServer::serve(Connection& connection) {
    const int fd = connection.fd;
    const int idle = static_cast<int>(limits_.idle_timeout.count());
    // Starts with the head that read_head already checked, so the first request is parsed without
    // another read.
    std::string buffer = std::move(connection.buffer);
    std::vector<char> chunk(kChunk);
    while (true) {
        // Read one request head.
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHead) {
                refuse_and_close(fd, response_head(bare(431), false), wake_read_, idle);
                return;
            }
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                buffer.append(chunk.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                return;  // the client closed
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return;
            // The client is given up on when nothing arrives within the idle timeout, or when the
            // server stops.
            if (wait_for(fd, POLLIN, wake_read_, idle) != Wait::Ready)
                return;
        }
        auto read = parse_head(std::string_view(buffer).substr(0, head_end + 2));
        // Removes the head and its 4 end bytes. Anything left is the start of the next request,
        // sent without waiting for this answer.
        buffer.erase(0, head_end + 4);
        if (!read || read->has_body) {
            // Nothing here takes a body, and after a bad head the stream cannot be trusted.
            refuse_and_close(fd, response_head(bare(400), false), wake_read_, idle);
            return;
        }
        // Each request on a kept connection passes the full Host, token and scope checks again,
        // not just the first.
        MediaResponse r = handler_->handle(read->request);
        const bool keep_alive = read->keep_alive;
        const auto head = response_head(r, keep_alive);
        if (!send_all(fd, head.data(), head.size(), wake_read_, idle))
            return;
        std::uint64_t offset = r.body_offset;
        std::uint64_t left = r.body_length;
        // A body of 150000 bytes goes out as 65536, 65536 and 18928. A short read is fine, since
        // offset and remainder advance by what was actually read.
        while (left > 0 && r.file) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
            const ssize_t got =
                ::pread(r.file.get(), chunk.data(), want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;  // the file shrank or failed: the length promised cannot be kept
            if (!send_all(fd, chunk.data(), static_cast<std::size_t>(got), wake_read_, idle))
                return;
            offset += static_cast<std::uint64_t>(got);
            left -= static_cast<std::uint64_t>(got);
        }
        if (!keep_alive)
            return;
    }
}

}  // namespace tarnwick::shell
