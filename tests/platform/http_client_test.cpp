/*
 * Runs the HTTP client against a fake server on loopback and checks both sides of an exchange:
 * what the server recorded and what the caller got back. A test queues a reply with enqueue() or
 * attaches a handler with route() before sending, then reads a whole reply through send() or a
 * piecewise one through open() and next_chunk(). Transport failures come back as error values
 * whose first words tell whether sending or reading the body failed. The fixture gives each test
 * its own server, so request counts start at zero.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_servers.h"
#include "support/temp_data_dir.h"

namespace tarnwick::platform {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;

// Error texts are read by marker words and by status numbers found in them; a transport
// failure must never carry a number that reads as an HTTP status.
bool has_three_digit_run(const std::string& text) {
    int run = 0;
    for (char c : text) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold for bytes outside ASCII.
        run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run >= 3)
            return true;
    }
    return false;
}

class HttpClientTest : public ::testing::Test {
  protected:
    // Builds a new client on each call. Tests that want several requests to share one keep it in a
    // variable.
    HttpClient client(HttpTimeouts t = {}) {
        // The agent name is fixed here so that a test can look for it among the headers the server
        // recorded.
        auto c = HttpClient::create({.user_agent = "TestAgent/1.0", .timeouts = t});
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    std::string url(const std::string& path) const { return server.origin() + path; }

    FakeServer server{"127.0.0.1"};
};

// A 404 is still a complete answer: the result holds a value, and only is_success() tells it from
// a good one. Errors are kept for exchanges that did not finish.
TEST_F(HttpClientTest, GetSendsHeadersAndReadsStatusHeadersAndBody) {
    server.enqueue("GET", "/v1/things",
                   FakeReply{.status = 404, .headers = {{"X-Trace", "abc"}}, .body = R"({"e":1})"});
    const auto r = client().send(
        {.url = url("/v1/things?page=2"), .headers = {{"Accept", "application/json"}}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 404);
    EXPECT_FALSE(r->is_success());
    EXPECT_EQ(r->body, R"({"e":1})");
    // The server sent "X-Trace", so this lookup must ignore case.
    EXPECT_EQ(r->header("x-trace"), "abc");

    ASSERT_EQ(server.request_count(), 1u);
    const RecordedRequest sent = server.requests()[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, "/v1/things");
    EXPECT_EQ(sent.param("page"), "2");
    EXPECT_EQ(sent.header("accept"), "application/json");
    // libcurl adds an Accept header of its own unless it is given one, so the caller's must
    // replace it and not join it.
    EXPECT_EQ(sent.header_count("accept"), 1u);
    EXPECT_EQ(sent.header("user-agent"), "TestAgent/1.0");
    EXPECT_FALSE(sent.header("expect").has_value());
}

TEST_F(HttpClientTest, SendsEachKindOfBody) {
    testing::TempFolder dir;
    const auto audio = dir.path() / "chunk.mp3";
    // The bytes include a NUL, so the length 17 has to be given; without it the string would end
    // after "ID3". The unnamed stream closes at the end of the statement, so the file is complete
    // before it is sent.
    std::ofstream(audio, std::ios::binary) << std::string("ID3\x00\x01 audio bytes", 17);

    server.route("POST", "*", [](const RecordedRequest&) { return FakeReply::json(200, "{}"); });
    server.route("PUT", "*", [](const RecordedRequest&) { return FakeReply::json(200, "{}"); });
    // One client sends all four requests, so a setting left over from one kind of body would show
    // in the next.
    const HttpClient c = client();

    ASSERT_TRUE(c.send({.method = "POST",
                        .url = url("/json"),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = std::string(R"({"a":[1,2]})")}));
    ASSERT_TRUE(c.send({.method = "PUT",
                        .url = url("/file"),
                        .headers = {{"Content-Type", "audio/mpeg"}},
                        .body = HttpFileBody{audio}}));
    // No Content-Type is passed for the form, since that header must carry the boundary chosen
    // when the parts are put together. The file part gets its name from the last element of the
    // path.
    ASSERT_TRUE(c.send({.method = "POST",
                        .url = url("/form"),
                        .body = HttpMultipart{{
                            {.name = "model", .data = "whisper-1"},
                            {.name = "file", .file = audio, .content_type = "audio/mpeg"},
                        }}}));
    ASSERT_TRUE(c.send({.method = "POST", .url = url("/empty")}));

    const auto reqs = server.requests();
    // Requests are sent one after another, so the indexes below follow the order of the calls
    // above.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].body, R"({"a":[1,2]})");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].body, std::string("ID3\x00\x01 audio bytes", 17));
    ASSERT_NE(reqs[2].part("model"), nullptr);
    EXPECT_EQ(reqs[2].part("model")->content, "whisper-1");
    ASSERT_NE(reqs[2].part("file"), nullptr);
    EXPECT_EQ(reqs[2].part("file")->filename, "chunk.mp3");
    EXPECT_EQ(reqs[2].part("file")->content_type, "audio/mpeg");
    EXPECT_EQ(reqs[2].part("file")->content, std::string("ID3\x00\x01 audio bytes", 17));
    // A POST without a body must still state a length of zero, so that the server does not wait
    // for one.
    EXPECT_EQ(reqs[3].header("content-length"), "0");
    // libcurl can add "Expect: 100-continue" to a request with a body and then wait for the
    // server's go-ahead before sending it, so the client has to suppress that header.
    for (const auto& r : reqs)
        EXPECT_FALSE(r.header("expect").has_value()) << r.path;
}

TEST_F(HttpClientTest, StreamedBodyArrivesPieceByPieceBeforeTheEnd) {
    // The second piece is held back far longer than the test takes, so the first can
    // only be seen if it is handed out as soon as it arrives.
    server.enqueue("POST", "/stream",
                   FakeReply::event_stream({"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n"}, 30s));
    // The client is a temporary that is gone after this statement, so the stream must stay usable
    // without the object that opened it.
    auto stream =
        client().open({.method = "POST", .url = url("/stream"), .body = std::string("{}")});
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
    // The result has two layers: the outer one holds an error if the transfer failed, the inner
    // one is empty once the body has ended.
    const auto first = stream->next_chunk();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, "data: {\"n\":1}\n\n");
}

TEST_F(HttpClientTest, StreamedBodyReadsToTheEnd) {
    server.enqueue("GET", "/stream", FakeReply::event_stream({"a", "b", "c"}, 5ms));
    auto stream = client().open({.url = url("/stream")});
    ASSERT_TRUE(stream.has_value());
    // The pieces are joined before comparing, because the network may merge or split what the
    // server wrote.
    std::string all;
    for (;;) {
        auto piece = stream->next_chunk();
        ASSERT_TRUE(piece.has_value()) << piece.error().text();
        if (!*piece)
            break;
        all += **piece;
    }
    EXPECT_EQ(all, "abc");
    // Once finished it stays finished.
    auto again = stream->next_chunk();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

// A failure before any response arrives is worded as sending, one after it as reading the body.
// Callers tell the phases apart by these words alone, so each case pins the prefix.
TEST_F(HttpClientTest, TransportFailuresAreWordedByPhase) {
    struct Case {
        const char* name;
        FakeReply reply;
        HttpTimeouts timeouts;
        const char* prefix;
        bool timed_out;
    };
    // A limit of 0ms is switched off, so the cases using this can fail only through the broken
    // connection and not through a timeout of their own.
    const HttpTimeouts no_limits{.connect = 5s, .total = 0ms, .idle = 0ms};
    // In the first case the server announces 4000 bytes and stops after 1000, which curl reports
    // as 18, a partial file. Code 28 is curl's timeout, reached either by the total limit or by a
    // silence longer than the idle limit, such as 200ms against a gap of 30s.
    const std::vector<Case> cases = {
        {"closed mid-body", FakeReply{.body = std::string(4000, 'x'), .drop_after = 1000},
         no_limits, "error reading response body: curl: (18) ", false},
        {"closed mid-stream",
         [] {
             auto r = FakeReply::event_stream({"data: 1\n\n"});
             // On a stream the pieces still go out before the connection breaks, which the next
             // test relies on.
             r.drop_after = 0;
             return r;
         }(),
         no_limits, "error reading response body: curl: (", false},
        {"never answers, idle limit",
         FakeReply{.never_answer = true},
         {.connect = 5s, .total = 0ms, .idle = 200ms},
         "error sending request: curl: (28) ",
         true},
        {"never answers, total limit",
         FakeReply{.never_answer = true},
         {.connect = 5s, .total = 300ms, .idle = 0ms},
         "error sending request: curl: (28) ",
         true},
        {"stalls mid-stream, idle limit",
         FakeReply::event_stream({"data: 1\n\n", "data: 2\n\n"}, 30s),
         {.connect = 5s, .total = 0ms, .idle = 200ms},
         "error reading response body: curl: (28) ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue("GET", "/x", c.reply);
        auto r = client(c.timeouts).send({.url = url("/x")});
        ASSERT_FALSE(r.has_value());
        const std::string text = r.error().text();
        EXPECT_TRUE(text.starts_with(c.prefix)) << text;
        // Checked in both directions: the marker words must appear for a timeout and must be
        // absent from any other failure.
        EXPECT_EQ(text.find("timed out") != std::string::npos, c.timed_out) << text;
        EXPECT_FALSE(has_three_digit_run(text)) << text;
    }
}

// The piece and the break can reach the client almost together. The data must be handed out first
// and the error kept for the following call, or the caller would lose text that did arrive.
TEST_F(HttpClientTest, PiecesThatArrivedComeBeforeTheFailure) {
    auto reply = FakeReply::event_stream({"data: 1\n\n"});
    reply.drop_after = 0;
    server.enqueue("GET", "/x", reply);
    auto stream = client().open({.url = url("/x")});
    ASSERT_TRUE(stream.has_value());
    auto first = stream->next_chunk();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->value_or(""), "data: 1\n\n");
    auto second = stream->next_chunk();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().text().starts_with("error reading response body: curl: ("))
        << second.error().text();
}

TEST(HttpClient, RefusedConnectionIsASendingError) {
    std::string origin;
    {
        // Started only to obtain an origin that was just in use. Once the block ends nothing
        // listens there, so the connection is refused at once.
        FakeServer gone("127.0.0.1");
        origin = gone.origin();
    }
    auto c = HttpClient::create();
    ASSERT_TRUE(c.has_value());
    auto r = c->send({.url = origin + "/v1/models"});
    ASSERT_FALSE(r.has_value());
    // The whole text is compared, so neither host nor port may appear in it; their digits could be
    // read as a status.
    EXPECT_EQ(r.error().text(), "error sending request: curl: (7) Couldn't connect to server");
}

TEST_F(HttpClientTest, CancellationEndsAWaitingTransferPromptly) {
    server.enqueue("GET", "/hang", FakeReply{.never_answer = true});
    server.enqueue("GET", "/stall", FakeReply::event_stream({"data: 1\n\n", "data: 2\n\n"}, 30s));
    const HttpClient c = client();
    // Atomic because one thread sets it while the transfer polls it from another through the
    // check.
    std::atomic<bool> cancel{false};
    const CancelCheck check = [&] { return cancel.load(); };

    std::thread canceller([&] {
        // Waits until the server has the request, so the cancellation falls while the client
        // awaits an answer and not before it has sent anything.
        server.wait_for_requests(1);
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = c.send({.url = url("/hang"), .cancelled = check});
    // Must come before the assertions: one that fails returns from the test, and destroying a
    // thread not yet joined ends the process.
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Cancelled");
    EXPECT_TRUE(r.error().is(ErrorKind::cancelled));
    // Well within what the fake would hold it: until it stops, idle for kMaxIdle (scaled).
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              testing::scaled(testing::FakeServer::kMaxIdle / 3));

    // The same check is used again below, so a flag left set would cancel the stream while it
    // opens.
    cancel = false;
    auto stream = c.open({.url = url("/stall"), .cancelled = check});
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(stream->next_chunk().has_value());
    // Set between two reads this time. The next call must notice it instead of waiting for the
    // second piece, which is 30s away.
    cancel = true;
    auto next = stream->next_chunk();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text(), "Cancelled");
    EXPECT_TRUE(next.error().is(ErrorKind::cancelled));
}

// A line break in a value would start a header of its own, and a NUL would cut the value short
// where it is handled as a C string. The length 10 keeps that NUL and the "b" after it. A space is
// not allowed in a header name. The ftp case uses a loopback host to show that the scheme is
// checked apart from the host.
TEST_F(HttpClientTest, RefusesUnsafeRequestsBeforeSendingAnything) {
    struct Case {
        HttpRequest request;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{.url = url("/x"), .headers = {{"x-goog-api-key", "abc\r\nX-Injected: 1"}}},
         "Request header contains control characters"},
        {{.url = url("/x"), .headers = {{"Authorization", std::string("Bearer a\0b", 10)}}},
         "Request header contains control characters"},
        {{.url = url("/x"), .headers = {{"Bad Name", "v"}}},
         "Request header contains control characters"},
        {{.url = "http://example.com/v1/models"}, "Plain http is allowed only for loopback hosts"},
        {{.url = "ftp://127.0.0.1/x"}, "Unsupported URL: only http and https are allowed"},
    };
    for (const Case& c : cases) {
        auto r = client().send(c.request);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
    }
    // Counted before the request with the tab, which does reach the server.
    EXPECT_EQ(server.request_count(), 0u);
    // A tab inside a value is ordinary header text.
    EXPECT_TRUE(client().send({.url = url("/x"), .headers = {{"X-A", "a\tb"}}}).has_value());
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
    // The target is on the same server, so a redirect that was followed would be recorded there.
    // Following it would also carry the key header to an address the caller did not choose.
    server.enqueue("GET", "/models",
                   FakeReply{.status = 302, .headers = {{"Location", url("/elsewhere")}}});
    auto r = client().send({.url = url("/models"), .headers = {{"x-goog-api-key", "secret"}}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(server.requests_to("GET", "/elsewhere").size(), 0u);
}

TEST_F(HttpClientTest, LoopbackIsReachedDirectlyWhateverTheProxySettings) {
    const char* old = std::getenv("http_proxy");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("http_proxy", "http://127.0.0.9:9", 1);
    // The client is created after the variable is set, so the proxy would take effect whether it
    // is read at creation or on sending.
    auto r = client().send({.url = url("/v1/models")});
    // Restored before the assertions, since a failing one returns early and would leave the
    // setting to every later test in the process.
    if (saved) {
        ::setenv("http_proxy", saved->c_str(), 1);
    } else {
        ::unsetenv("http_proxy");
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
    // Answers with the part after "/n/", so a request for /n/3-7 gets "3-7". Each thread can then
    // tell its own answer from one meant for another.
    server.route("GET", "/n/*",
                 [](const RecordedRequest& r) { return FakeReply::text(200, r.path.substr(3)); });
    const HttpClient c = client();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because all threads are joined before those variables
        // go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                auto r = c.send({.url = url("/n/" + id)});
                if (r && r->status == 200 && r->body == id)
                    ++good;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Eight threads with ten requests each. A failed request or a body that belongs to another
    // thread leaves the count below 80.
    EXPECT_EQ(good.load(), 80);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::platform
