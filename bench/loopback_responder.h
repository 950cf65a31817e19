/*
 * The constructor binds and listens, then starts an accept thread that gives each connection a
 * worker thread of its own; the worker reads the request, calls the answer function and writes the
 * reply. Workers share that function and may call it at the same time, so it must bear concurrent
 * calls, and what it captures by reference must outlive the responder. Check ok() before using
 * origin(), which stays empty when setup fails.
 */
#pragma once

// A small loopback HTTP responder for benchmarks (they link only the library): it answers
// every request on its address at once with 200 and what its answer function gives for the
// request line (and body), one connection per request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::bench {

class LoopbackResponder {
  public:
    // The body for a request line such as "POST /upload/v1beta/files HTTP/1.1".
    using Answer = std::function<std::string(std::string_view request_line)>;
    // A body alone makes a JSON reply; an answer of another kind names its type as the second
    // value.
    struct Reply {
        std::string body;
        std::string content_type = "application/json";
    };
    using FullAnswer =
        std::function<Reply(std::string_view request_line, const std::string& request_body)>;

    // The number of parameters the callable takes picks the constructor: a lambda of the request
    // line alone lands here and is wrapped to ignore the body.
    LoopbackResponder(const char* address, Answer answer)
        : LoopbackResponder(
              address, [answer = std::move(answer)](std::string_view line, const std::string&) {
                  return Reply{answer(line)};
              }) {}

    LoopbackResponder(const char* address, FullAnswer answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port; getsockname reads it back below for the origin.
        addr.sin_port = 0;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0) {
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        origin_ = std::string("http://") + address + ":" + std::to_string(port_);
        // Started last, since the thread reads fd_ as soon as it runs.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackResponder() {
        // Set before the shutdown, which wakes the blocked accept4 with an error and so ends the
        // loop.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        // Only the accept thread adds workers, so once it is joined the list is final and needs no
        // lock.
        for (std::thread& t : workers_)
            t.join();
        ::close(fd_);
    }
    LoopbackResponder(const LoopbackResponder&) = delete;
    LoopbackResponder& operator=(const LoopbackResponder&) = delete;

    bool ok() const { return port_ != 0; }
    const std::string& origin() const { return origin_; }

  private:
    void accept_loop() {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            workers_.emplace_back([this, client] { serve(client); });
        }
    }

    // Reads the head, confirms an Expect: 100-continue, reads the body, answers.
    void serve(int client) const {
        std::string data;
        char buffer[64 * 1024];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            data.append(buffer, static_cast<std::size_t>(n));
            // Searches all data so far, because the blank line ending the head may be split
            // between two reads.
            head_end = data.find("\r\n\r\n");
        }
        const std::string request_line = data.substr(0, data.find("\r\n"));
        std::string head = data.substr(0, head_end);
        // Header names are case-insensitive; the request line was copied before this and keeps its
        // case.
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Stays 0 without the header, so no body is awaited.
        std::size_t length = 0;
        if (const auto at = head.find("content-length:"); at != std::string::npos)
            length = std::stoull(head.substr(at + 15));
        // Must precede the body loop: such a client may hold its body back until it gets this.
        if (head.find("expect: 100-continue") != std::string::npos) {
            const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            ::send(client, cont.data(), cont.size(), MSG_NOSIGNAL);
        }
        // The last read may already hold body bytes: with a length of 100 and 30 here, the loop
        // waits for 70 more.
        std::string request_body = data.substr(head_end + 4);
        while (request_body.size() < length) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request_body.append(buffer, static_cast<std::size_t>(n));
        }
        const Reply answer = answer_(request_line, request_body);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: " + answer.content_type +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(answer.body.size()) +
            "\r\n\r\n" + answer.body;
        // One send may take only part of a large reply. MSG_NOSIGNAL turns a vanished client into
        // an error instead of a SIGPIPE that would end the benchmark.
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n =
                ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    FullAnswer answer_;
    int fd_ = -1;
    int port_ = 0;
    std::string origin_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace tarnwick::bench
