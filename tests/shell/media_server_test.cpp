/*
 * Checks the media server at two levels. The first tests hand MediaRequest values straight to a
 * handler and read status, headers, body offset and body length from its answer, with no socket
 * involved; the later ones talk raw HTTP over the loopback to a running server through a small
 * blocking client. Both kinds share a fixture that builds a temporary folder with an allowed part
 * and a forbidden part. The server fixture derives from it and takes port and token from the base
 * address the server hands out, so a test with its own server must call use() before it composes a
 * request.
 */
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::shell {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 64 characters, the length a running server's token is also checked for further down.
const std::string kToken(64, 'a');
// Nothing listens on this port: the handler only compares it with the Host value. Some Host values
// in the refusal table spell 40123 out, so they have to change along with it.
constexpr std::uint16_t kPort = 40123;

// The page's encoding of a path: separators too.
std::string encode(const fs::path& p) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The byte is unsigned because std::isalnum is undefined for negative values and a negative c
    // >> 4 would index before the table. '/' (0x2F) becomes %2F.
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The temporary stream is closed at the end of the statement, so the bytes can be read as soon as
// this returns.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Byte i is 'a' + i % 26, so a slice taken at a wrong offset shows, unless it is off by a multiple
// of 26. Offset 990 starts with 'c', as 990 % 26 is 2.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// A scope of one folder, "in", beside a folder that is outside it.
class MediaFiles : public ::testing::Test {
  protected:
    MediaFiles() : scope({}, PathVariables{}) {
        fs::create_directories(in() / "sub");
        fs::create_directories(out());
        write_file(in() / "clip.webm", pattern(1000));
        write_file(in() / "empty.mp4", "");
        // This file really exists, so a 403 for it comes from the scope and not from a failed
        // lookup.
        write_file(out() / "secret-notes.mp4", "private");
        // The handler was already built from scope before this body runs, so the tests that expect
        // 200 rely on it seeing a folder allowed afterwards.
        scope.allow_directory(in());
    }
    fs::path in() const { return folder.path() / "in"; }
    fs::path out() const { return folder.path() / "out"; }

    // A good request: right token, right Host with port. encode() escapes the path's own slashes,
    // so the token ends at the second literal '/'. Without a range the header is absent, not
    // empty.
    MediaRequest get(const fs::path& file, std::optional<std::string> range = std::nullopt) const {
        return MediaRequest{"GET", "/" + kToken + "/" + encode(file),
                            "127.0.0.1:" + std::to_string(kPort), std::move(range)};
    }

    // Declaration order matters: the folder must exist before the constructor body fills it, and
    // scope before the handler made from it. Destruction runs the other way round.
    testing::TempFolder folder;
    AssetScope scope;
    MediaRequestHandler handler{scope, kToken, kPort};
};

TEST_F(MediaFiles, ServesAWholeFileInScopeWithItsType) {
    const auto r = handler.handle(get(in() / "clip.webm"));
    EXPECT_EQ(r.status, 200);
    // Asked for in lower case, while the lines below use capitals: header lookup has to ignore
    // case.
    EXPECT_EQ(r.header("content-type"), "video/webm");
    EXPECT_EQ(r.header("Content-Length"), "1000");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(r.header("Content-Range"));
    EXPECT_TRUE(r.file);
    EXPECT_EQ(r.body_offset, 0u);
    EXPECT_EQ(r.body_length, 1000u);

    // A query after the path changes nothing; HEAD answers the same without a body.
    auto with_query = get(in() / "clip.webm");
    // Added after encoding, so this '?' is literal and starts a query; one in a file name would
    // have become %3F.
    with_query.target += "?v=2";
    EXPECT_EQ(handler.handle(with_query).status, 200);
    auto head = get(in() / "clip.webm");
    head.method = "HEAD";
    const auto h = handler.handle(head);
    EXPECT_EQ(h.status, 200);
    // The header still tells the size a GET would send, while body_length, what is really to be
    // sent, is 0.
    EXPECT_EQ(h.header("Content-Length"), "1000");
    EXPECT_EQ(h.body_length, 0u);
    EXPECT_FALSE(h.file);
}

TEST_F(MediaFiles, RefusesOtherHostsTokensMethodsAndFiles) {
    const std::string good_host = "127.0.0.1:" + std::to_string(kPort);
    const std::string file = encode(in() / "clip.webm");
    // An absent host means no Host header at all, which is not the same as an empty one.
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        std::optional<std::string> host;
        int status;
    };
    // Each case departs from a good request in one respect, so the status shows which check
    // answered. 404 is given only inside the scope: in-x/a.mp4 does not exist either but gets 403,
    // so an answer does not tell what exists outside. The parent segment case decodes to
    // in/../out/secret-notes.mp4, which starts with the allowed folder as text and leaves it only
    // when the ".." is resolved. The 300-character name makes the file lookup itself fail, and
    // that has to count as missing.
    const Case cases[] = {
        {"another name for this address", "GET", "/" + kToken + "/" + file, "evil.example:40123",
         403},
        {"localhost is not the address handed out", "GET", "/" + kToken + "/" + file,
         "localhost:40123", 403},
        {"another port", "GET", "/" + kToken + "/" + file, "127.0.0.1:40124", 403},
        {"no port", "GET", "/" + kToken + "/" + file, "127.0.0.1", 403},
        {"no Host", "GET", "/" + kToken + "/" + file, std::nullopt, 403},
        {"a wrong token", "GET", "/" + std::string(64, 'b') + "/" + file, good_host, 403},
        {"a token cut short", "GET", "/" + kToken.substr(1) + "/" + file, good_host, 403},
        {"a token with more", "GET", "/" + kToken + "a/" + file, good_host, 403},
        {"no token", "GET", "/" + file, good_host, 403},
        {"the token alone", "GET", "/" + kToken, good_host, 403},
        {"a writing method", "PUT", "/" + kToken + "/" + file, good_host, 405},
        {"outside the scope", "GET", "/" + kToken + "/" + encode(out() / "secret-notes.mp4"),
         good_host, 403},
        {"out through a parent segment", "GET",
         "/" + kToken + "/" + encode(in()) + "%2F..%2Fout%2Fsecret-notes.mp4", good_host, 403},
        {"a look-alike folder", "GET", "/" + kToken + "/" + encode(folder.path() / "in-x/a.mp4"),
         good_host, 403},
        {"missing in the scope", "GET", "/" + kToken + "/" + encode(in() / "gone.mp4"), good_host,
         404},
        {"a folder is never listed", "GET", "/" + kToken + "/" + encode(in() / "sub"), good_host,
         404},
        {"a name longer than the system takes", "GET",
         "/" + kToken + "/" + encode(in() / std::string(300, 'n')), good_host, 404},
        {"not an origin-form target", "GET", "http://127.0.0.1/" + kToken + "/" + file, good_host,
         400},
    };
    // Whatever the reason, a refusal has no body but still states a length of 0; on a kept
    // connection the client could not tell otherwise where the answer ends.
    for (const auto& c : cases) {
        const auto r = handler.handle(MediaRequest{c.method, c.target, c.host, std::nullopt});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_FALSE(r.file) << c.what;
        EXPECT_EQ(r.body_length, 0u) << c.what;
        EXPECT_EQ(r.header("Content-Length"), "0") << c.what;
    }
    // A 405 has to name the methods that do work.
    EXPECT_EQ(handler.handle(MediaRequest{"POST", "/" + kToken + "/" + file, good_host, {}})
                  .header("Allow"),
              "GET, HEAD");
}

TEST_F(MediaFiles, LogsAScopeRefusalWithoutThePath) {
    // Has to exist before the request, or the line would be written uncaptured.
    testing::LogCapture log;
    EXPECT_EQ(handler.handle(get(out() / "secret-notes.mp4")).status, 403);
    EXPECT_TRUE(log.has_message("[Asset] Refused a file outside the asset scope: [PATH]"));
    EXPECT_FALSE(log.any_line_contains("secret-notes"));
    // The token is what admits a request, so it stays out of the log like the path.
    EXPECT_FALSE(log.any_line_contains(kToken));
}

TEST_F(MediaFiles, RefusalsAnyProcessCanSendAreCountedNotLoggedOneByOne) {
    testing::LogCapture log;
    const std::string file = encode(in() / "clip.webm");
    for (int i = 0; i < 10000; ++i) {
        // Right Host without a token, then right token with a wrong Host: each request trips one
        // check only.
        handler.handle(MediaRequest{"GET", "/" + file, "127.0.0.1:" + std::to_string(kPort), {}});
        handler.handle(MediaRequest{"GET", "/" + kToken + "/" + file, "evil.example", {}});
    }
    // 20,000 refusals leave one line per kind, so each kind needs its own count. This holds as
    // long as the loop ends before another line falls due.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.has_message("[Media] Refused requests without this run's token"));
    EXPECT_TRUE(log.has_message("[Media] Refused requests for another host"));
}

TEST(RefusalLog, OneLinePerIntervalWithTheCountSinceTheLast) {
    testing::LogCapture log;
    // The log reads the time through a lambda that captures this variable by reference, so adding
    // to it moves the clock without sleeping. It starts at the clock's zero, and the first refusal
    // must be logged even then.
    auto now = std::chrono::steady_clock::time_point{};
    RefusalLog refusals("[Media] Refused", std::chrono::seconds(60), [&] { return now; });
    refusals.refused();  // the first at once
    // These 99 refusals end 9.9 s after the first line, inside the 60 s interval, so they are
    // counted and not logged.
    for (int i = 0; i < 99; ++i) {
        now += std::chrono::milliseconds(100);
        refusals.refused();
    }
    // Now 69.9 s after the first line. It takes one more refusal to bring the held-back count out,
    // which is why that one is part of the 100.
    now += std::chrono::seconds(60);
    refusals.refused();  // the 99 held back and this one
    const auto records = log.records();
    // Fatal on a mismatch, because lines[0] and lines[1] are read below.
    ASSERT_EQ(records.size(), 2u);
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(lines[0].find("count=1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("count=100"), std::string::npos) << lines[1];
}

TEST_F(MediaFiles, AnswersByteRanges) {
    struct Case {
        const char* range;
        int status;
        std::optional<std::string> content_range;
        std::uint64_t offset;
        std::uint64_t length;
    };
    // The clip has 1000 bytes, so 999 is the last valid position. An end past it is cut (990-2000
    // gives 990-999, 10 bytes), but a start past it is a 416. "-0" asks for the last zero bytes,
    // which no range can express, so it is a 416 too. A range that runs backwards, 9-2, is ignored
    // rather than refused.
    const Case cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},  // open-ended
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},  // the last 100 bytes
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},    // more than there is
        {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        // Lists, other units and nonsense get the whole file.
        {"bytes=0-1,5-6", 200, std::nullopt, 0, 1000},
        {"items=0-1", 200, std::nullopt, 0, 1000},
        {"bytes=9-2", 200, std::nullopt, 0, 1000},
    };
    for (const auto& c : cases) {
        const auto r = handler.handle(get(in() / "clip.webm", c.range));
        EXPECT_EQ(r.status, c.status) << c.range;
        // Both sides are optional, so this also checks that a 200 has no Content-Range.
        EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(r.body_offset, c.offset) << c.range;
        EXPECT_EQ(r.body_length, c.length) << c.range;
        // The length of the part sent, not of the file: 100 for bytes=0-99, and 0 for a 416.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length)) << c.range;
    }
    // An empty file has no byte to start from.
    EXPECT_EQ(handler.handle(get(in() / "empty.mp4", "bytes=0-")).status, 416);
    EXPECT_EQ(handler.handle(get(in() / "empty.mp4")).header("Content-Length"), "0");
}

// Over the loopback: one request text in, the whole response out (the server closes after it).
class Client {
  public:
    // `read_limit` bounds every read, should the server not answer.
    explicit Client(std::uint16_t port,
                    std::chrono::milliseconds read_limit = testing::must_happen_limit()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000. A limit of 0
        // would mean waiting forever, so it must be positive.
        timeval tv{static_cast<time_t>(read_limit.count() / 1000),
                   static_cast<suseconds_t>(read_limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is only recorded, since one test expects it.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The client owns its descriptor, and a copy would close it twice; lists of clients therefore
    // hold unique_ptr.
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // The result is dropped because the server may have closed already, as when bytes are trickled
    // past the head timeout. MSG_NOSIGNAL turns that into an error instead of a SIGPIPE that would
    // end the test program.
    void send(const std::string& text) {
        (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
    std::string read_all() {
        std::string out;
        std::array<char, 8192> buf{};
        ssize_t n;
        // Runs until recv gives 0 or -1. errno is looked at straight after the loop, before
        // another call can change it.
        while ((n = ::recv(fd_, buf.data(), buf.size(), 0)) > 0)
            out.append(buf.data(), static_cast<std::size_t>(n));
        // A server that closes with bytes of ours unread resets the connection: that is its
        // close too. Only the read limit ends a read with EAGAIN.
        closed_ = n == 0 || (n < 0 && errno == ECONNRESET);
        return out;
    }
    // Reads up to the end of one answer's head.
    std::string read_head() {
        // One byte at a time, so nothing after the blank line is taken and the next read starts at
        // the following answer. A close or the read limit returns what came so far.
        std::string out;
        char c;
        while (!out.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1)
            out.push_back(c);
        return out;
    }
    // Whether the last read_all ended because the server closed (not by the read limit).
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    // Only read_all sets this; read_head leaves it alone.
    bool closed_ = false;
};

// base, token and port belong to the server last given to use(), and request() and exchange() read
// them at the time of the call.
class MediaServerTest : public MediaFiles {
  protected:
    void SetUp() override { use(server); }
    // Points the requests below at `s`.
    void use(MediaServer& s) {
        auto b = s.base();
        // A failure leaves only use(). When called from SetUp, GoogleTest then skips the test
        // body; a test that calls use() itself goes on.
        ASSERT_TRUE(b) << b.error().text();
        base = *b;
        // The last ':' stands before the port, and stoi stops at the '/' after it: "4321/ab.../"
        // gives 4321.
        port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
        token = base.substr(base.find('/', 7) + 1);
        token.pop_back();
    }
    // `extra` must be whole header lines, each with its own \r\n; the last \r\n here is the blank
    // line that ends the head.
    std::string request(const std::string& method, const fs::path& file,
                        const std::string& extra = "") const {
        return method + " /" + token + "/" + encode(file) +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
    }
    // For requests after which the server closes. On a connection it keeps open, read_all would
    // sit until the read limit.
    std::string exchange(const std::string& text) const {
        Client c(port);
        EXPECT_TRUE(c.connected());
        c.send(text);
        return c.read_all();
    }
    static std::string body_of(const std::string& response) {
        auto at = response.find("\r\n\r\n");
        return at == std::string::npos ? "" : response.substr(at + 4);
    }

    // scope belongs to the base class, so it is ready before this server is built and outlives it.
    MediaServer server{scope};
    std::string base;
    std::string token;
    std::uint16_t port = 0;
};

TEST_F(MediaServerTest, HandsOutOneLoopbackBaseWithAFreshToken) {
    EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
    EXPECT_EQ(server.origin(), base.substr(0, base.find('/', 7)));
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // Asking again gives the same address, so those already handed out stay good.
    EXPECT_EQ(server.base(), base);
    MediaServer other(scope);
    auto other_base = other.base();
    ASSERT_TRUE(other_base);
    // The last 65 characters are the token and its closing '/'. Whole addresses would differ by
    // the port alone and prove nothing about the token.
    EXPECT_NE(other_base->substr(other_base->size() - 65), base.substr(base.size() - 65));
}

TEST_F(MediaServerTest, StreamsWholeFilesAndRangesOverKeptConnections) {
    const std::string big = pattern(300 * 1024);  // several chunks
    write_file(in() / "long.mkv", big);

    const auto whole = exchange(request("GET", in() / "long.mkv", "Connection: close\r\n"));
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 200);
    EXPECT_NE(whole.find("Content-Type: video/x-matroska\r\n"), std::string::npos);
    EXPECT_NE(whole.find("Connection: close\r\n"), std::string::npos);
    // A plain comparison, so a failure does not print 300 KB.
    EXPECT_TRUE(body_of(whole) == big);

    // Two requests on one connection, the second asking to close: a range, then a HEAD.
    const auto both = exchange(request("GET", in() / "clip.webm", "Range: bytes=-10\r\n") +
                               request("HEAD", in() / "clip.webm", "Connection: close\r\n"));
    // Both requests leave in one send, so the server has to keep what it read past the first head.
    // The first body is 10 bytes long, and the second answer starts right behind it.
    const auto first_end = both.find("\r\n\r\n") + 4;
    EXPECT_TRUE(both.starts_with("HTTP/1.1 206 Partial Content\r\n")) << both.substr(0, 200);
    EXPECT_NE(both.find("Content-Range: bytes 990-999/1000\r\n"), std::string::npos);
    EXPECT_EQ(both.substr(first_end, 10), pattern(1000).substr(990));
    const auto second = both.substr(first_end + 10);
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second.substr(0, 200);
    EXPECT_NE(second.find("Content-Length: 1000\r\n"), std::string::npos);
    EXPECT_TRUE(second.ends_with("\r\n\r\n")) << "a HEAD answer carries no body";
}

TEST_F(MediaServerTest, RefusesMalformedRequestsAndClosesTheConnection) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // In order: no request line, version 2.0, a header folded onto a second line, Host given twice
    // even with equal values, and a GET that announces a body. The last names a good file, so only
    // the body is at fault; its three bytes could otherwise be taken for the next request.
    const std::string cases[] = {
        "nonsense\r\n\r\n",
        "GET /" + token + "/x HTTP/2.0\r\n" + host + "\r\n",
        "GET /" + token + "/x HTTP/1.1\r\n" + host + " folded\r\n\r\n",
        "GET /" + token + "/x HTTP/1.1\r\n" + host + host + "\r\n",
        request("GET", in() / "clip.webm", "Content-Length: 3\r\n") + "abc",
    };
    for (const auto& text : cases) {
        const auto r = exchange(text);
        EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << text << "\n->\n" << r;
        EXPECT_NE(r.find("Connection: close"), std::string::npos) << text;
    }
    // No blank line follows, so this head never ends and the answer has to come from the size
    // limit.
    const auto huge = exchange("GET /" + std::string(20000, 'x') + " HTTP/1.1\r\n");
    EXPECT_TRUE(huge.starts_with("HTTP/1.1 431 ")) << huge;
    // A wrong Host over the wire, as a rebinding page would send it.
    const auto rebound = exchange("GET /" + token + "/" + encode(in() / "clip.webm") +
                                  " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
                                  "\r\nConnection: close\r\n\r\n");
    // 403 and not 400: the request is well formed, with the right token and a file in the scope,
    // and only its Host is turned down.
    EXPECT_TRUE(rebound.starts_with("HTTP/1.1 403 Forbidden\r\n")) << rebound;
}

// Connections that never finish a head, all held at once, without the token.
TEST_F(MediaServerTest, IdleAndTricklingConnectionsNeverKeepARealRequestOut) {
    // The holders' heads are given longer than any wait here, so the answer can only come
    // while every one of them is still held.
    MediaServer patient(scope, {.head_timeout = 2 * testing::must_happen_limit()});
    use(patient);
    const std::string big = pattern(300 * 1024);
    write_file(in() / "long.mkv", big);
    struct Case {
        const char* what;
        std::string opening;
        bool trickle;  // then one more byte a second
    };
    const Case cases[] = {
        {"idle after a request line", "GET / HTTP/1.1\r\n", false},
        {"one byte a second", "G", true},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<Client>> holders;
        for (int i = 0; i < 64; ++i) {
            holders.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(holders.back()->connected()) << c.what;
            holders.back()->send(c.opening);
        }
        std::atomic<bool> done{false};
        std::thread trickler([&] {
            // For the idle case the loop never runs and the thread ends at once.
            while (c.trickle && !done) {
                // Ten short sleeps instead of one second, so `done` is noticed within about 100
                // ms.
                for (int step = 0; step < 10 && !done; ++step)
                    std::this_thread::sleep_for(100ms);
                // An "x" can never complete the blank line that ends a head, so these connections
                // stay unfinished.
                for (auto& h : holders)
                    h->send("x");
            }
        });
        // The first trickled byte is due after one second, so 1500 ms lets a round go out before
        // the real request; the idle openings only need time to arrive.
        std::this_thread::sleep_for(c.trickle ? 1500ms : 100ms);

        Client real(port);
        ASSERT_TRUE(real.connected()) << c.what;
        real.send(
            request("GET", in() / "long.mkv", "Range: bytes=100-199\r\nConnection: close\r\n"));
        const auto answer = real.read_all();
        // Set before the join, or a trickling thread would never end. The join comes before
        // `holders` is destroyed, because the thread sends through it.
        done = true;
        trickler.join();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 206 Partial Content\r\n"))
            << c.what << "\n"
            << answer.substr(0, 200);
        EXPECT_EQ(body_of(answer), big.substr(100, 100)) << c.what;
    }
}

TEST_F(MediaServerTest, AFirstHeadMustBeCompleteInTimeHoweverManyBytesArrive) {
    MediaServer quick(scope, {.head_timeout = 300ms});
    use(quick);
    // The server must close it; the client's own read limit is only there for a server that
    // never does, so it is the long bound.
    Client slow(port, testing::must_happen_limit());
    ASSERT_TRUE(slow.connected());
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        // A request with the token, a byte every 50 ms: far slower than the head time allows.
        const std::string text = request("GET", in() / "clip.webm");
        // Stops one byte short, so the head stays incomplete even if everything is sent. The text
        // is over 100 bytes, so it takes more than 5 s against a limit of 300 ms. With a byte
        // every 50 ms, a limit on the silence between bytes would never be reached.
        for (std::size_t i = 0; i + 1 < text.size() && !done; ++i) {
            slow.send(text.substr(i, 1));
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto answer = slow.read_all();
    done = true;
    trickler.join();
    EXPECT_TRUE(slow.closed()) << "the server closes it, not the client's read limit";
    // Running out of time closes the connection without any answer.
    EXPECT_EQ(answer, "");

    // Once a request was served, the connection may rest far longer than the head time.
    Client kept(port);
    kept.send(request("HEAD", in() / "clip.webm"));
    // read_head, because the connection stays open and read_all would wait for a close. A HEAD
    // answer has no body that could be left over for the next read.
    EXPECT_TRUE(kept.read_head().starts_with("HTTP/1.1 200 OK\r\n"));
    std::this_thread::sleep_for(700ms);
    kept.send(request("HEAD", in() / "clip.webm", "Connection: close\r\n"));
    const auto second = kept.read_all();
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
}

TEST_F(MediaServerTest, AdmittedConnectionsBeyondTheServingSlotsAreToldToComeBack) {
    std::vector<std::unique_ptr<Client>> kept;
    // Each connection is served once and then left open, so it keeps its slot. Reading the answer
    // first makes sure it was admitted before the next one connects.
    for (std::size_t i = 0; i < MediaServer::kMaxConnections; ++i) {
        kept.push_back(std::make_unique<Client>(port));
        kept.back()->send(request("HEAD", in() / "clip.webm"));
        ASSERT_TRUE(kept.back()->read_head().starts_with("HTTP/1.1 200 OK\r\n")) << i;
    }
    // This request does not ask to close, so read_all ends before its limit only if the server
    // closes after the 503.
    const auto refused = exchange(request("HEAD", in() / "clip.webm"));
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
}

TEST_F(MediaServerTest, StopEndsIdleConnectionsAndRefusesNewOnes) {
    Client idle(port);  // connected, never asks
    ASSERT_TRUE(idle.connected());
    Client half(port);
    ASSERT_TRUE(half.connected());
    half.send("GET /" + token + "/");
    server.stop();
    EXPECT_EQ(idle.read_all(), "");
    EXPECT_FALSE(Client(port).connected());
    // After stop there is no base to hand out, so no page gets an address that leads nowhere.
    EXPECT_FALSE(server.base());
    server.stop();  // again: nothing to do
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::shell
