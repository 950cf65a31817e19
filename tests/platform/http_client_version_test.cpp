/*
 * Finds out which HTTP versions the client offers by reading the raw ClientHello off a loopback
 * socket. offer_of starts a HelloCatcher, whose thread accepts one connection and gathers bytes in
 * hello_, then sends a request to its URL. The catcher closes the connection without answering, so
 * the request ends there. offer() joins the thread before alpn_offer parses hello_, and that join
 * is what lets the string be read without a lock.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

namespace tarnwick::platform {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;

// The protocols a TLS ClientHello offers through ALPN; nothing when it cannot be read.
std::optional<std::vector<std::string>> alpn_offer(const std::string& hello) {
    // Bounds-checked, so a hello that ends early gives nothing instead of a read past its end. The
    // unsigned cast matters: a plain char of 0x80 or more could turn negative and become a huge
    // length.
    const auto byte = [&](std::size_t at) -> std::optional<std::size_t> {
        if (at >= hello.size())
            return std::nullopt;
        return static_cast<unsigned char>(hello[at]);
    };
    const auto u16 = [&](std::size_t at) -> std::optional<std::size_t> {
        // Big-endian, as TLS sends its numbers: bytes 0x01 0x2c give 300.
        auto hi = byte(at), lo = byte(at + 1);
        if (!hi || !lo)
            return std::nullopt;
        return (*hi << 8) | *lo;
    };
    // Record header (5), handshake header (4), version (2), random (32).
    if (byte(0) != 0x16u || byte(5) != 0x01u)
        return std::nullopt;
    // Offset 43, the session id's length byte. Each field up to the extensions is skipped by its
    // own length prefix: one byte for the session id and the compression methods, two for the
    // cipher suites.
    std::size_t p = 5 + 4 + 2 + 32;
    auto session = byte(p);
    if (!session)
        return std::nullopt;
    p += 1 + *session;
    auto suites = u16(p);
    if (!suites)
        return std::nullopt;
    p += 2 + *suites;
    auto compression = byte(p);
    if (!compression)
        return std::nullopt;
    p += 1 + *compression;
    auto extensions = u16(p);
    if (!extensions)
        return std::nullopt;
    p += 2;
    // Taken from the length the hello declares, which can lie beyond the bytes received, so the
    // reads in the loop are still checked.
    const std::size_t end = p + *extensions;
    std::vector<std::string> offered;
    while (p + 4 <= end) {
        auto type = u16(p), length = u16(p + 2);
        if (!type || !length)
            return std::nullopt;
        if (*type == 0x0010) {
            std::size_t q = p + 6;  // past the list's own length
            // For "h2" and "http/1.1" the extension length is 14: 2 for the list length, 3 and 9
            // for the names with their length bytes. q then goes from p + 6 to p + 9 to p + 18,
            // where it stops.
            while (q < p + 4 + *length) {
                auto n = byte(q);
                if (!n || q + 1 + *n > hello.size())
                    return std::nullopt;
                offered.push_back(hello.substr(q + 1, *n));
                q += 1 + *n;
            }
        }
        p += 4 + *length;
    }
    // Empty when the hello has no ALPN extension, which is a different answer from nullopt.
    return offered;
}

// Accepts one TLS connection on 127.0.0.1, keeps what the client's hello offers and hangs up.
class HelloCatcher {
  public:
    HelloCatcher() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one and getsockname reads it back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(addr.sin_port);
        // Started only once the socket listens, so a client may connect before the thread reaches
        // accept.
        thread_ = std::thread([this] { catch_hello(); });
    }
    ~HelloCatcher() {
        // Joined before the close because the thread polls and accepts on fd_. It is no longer
        // joinable if offer() was called.
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    HelloCatcher(const HelloCatcher&) = delete;
    HelloCatcher& operator=(const HelloCatcher&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Valid once the client's request has returned.
    std::optional<std::vector<std::string>> offer() {
        if (thread_.joinable())
            thread_.join();
        return alpn_offer(hello_);
    }

  private:
    void catch_hello() {
        pollfd listening{fd_, POLLIN, 0};
        // Bounded, so a client that never connects cannot hang the join.
        if (::poll(&listening, 1, 10'000) != 1)
            return;
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0)
            return;
        // The hello is one record; read until it is whole (bounded by the poll waits).
        char buf[4096];
        for (;;) {
            if (hello_.size() >= 5) {
                // Bytes 3 and 4 hold the record's length without its 5-byte header: 0x02 0x00
                // makes want 517.
                const std::size_t want = 5 + ((static_cast<unsigned char>(hello_[3]) << 8) |
                                              static_cast<unsigned char>(hello_[4]));
                if (hello_.size() >= want)
                    break;
            }
            pollfd reading{conn, POLLIN, 0};
            if (::poll(&reading, 1, 5'000) != 1)
                break;
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            hello_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(conn);
    }

    int fd_ = -1;
    int port_ = 0;
    std::string hello_;
    std::thread thread_;
};

std::optional<std::vector<std::string>> offer_of(bool http1_only) {
    HelloCatcher server;
    auto client = HttpClient::create(
        {.timeouts = {.connect = 5s, .total = 10s, .idle = 10s}, .http1_only = http1_only});
    EXPECT_TRUE(client.has_value());
    // The handshake never completes; only what the client offered matters.
    (void)client->send({.url = server.url()});
    return server.offer();
}

TEST(HttpClientVersion, Http1OnlyOffersNothingButHttp11) {
    const auto only = offer_of(true);
    ASSERT_TRUE(only.has_value());
    EXPECT_EQ(*only, std::vector<std::string>{"http/1.1"});

    // The default offers HTTP/2 where the curl underneath speaks it, which is what the
    // option has to take away.
    if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) == 0)
        GTEST_SKIP() << "this curl has no HTTP/2";
    const auto fallback = offer_of(false);
    ASSERT_TRUE(fallback.has_value());
    // The order counts too: ALPN lists protocols by preference, so h2 has to come first.
    EXPECT_EQ(*fallback, (std::vector<std::string>{"h2", "http/1.1"}));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::platform
