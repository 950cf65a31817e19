// Reading streamed Gemini answers: how fast the event parser goes through many small events,
// and how long an event takes from its last byte to the consumer, both in memory and over a
// loopback connection through the real HTTP client.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/streaming_gemini/sse_parser.h"
#include "platform/http_client.h"

namespace {

using tarnwick::Result;
using tarnwick::commands::streaming_gemini::EventStream;
using tarnwick::commands::streaming_gemini::parse_sse_stream;
using SteadyClock = std::chrono::steady_clock;

// The closing CRLF pair makes the blank line that ends an event in the SSE format; without it the
// event would run on into the next one.
std::string small_event(int i) {
    return "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"word " + std::to_string(i) +
           " \"}],\"role\":\"model\"},\"index\":0}],\"modelVersion\":\"gemini-2.5-flash\"}\r\n\r\n";
}

// Many small events cut into network-sized pieces.
void BM_SseParseSmallEvents(benchmark::State& state) {
    std::string body;
    for (int i = 0; i < 2000; ++i)
        body += small_event(i);
    std::vector<std::string> pieces;
    // Cuts fall every 16 KiB wherever that lands, so an event can begin in one piece and end in
    // the next; the last piece is simply shorter.
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
        pieces.push_back(body.substr(at, 16 * 1024));

    std::size_t events = 0;
    for (auto _ : state) {
        std::size_t next = 0;
        // Hands out a copy of one piece per call, then an empty optional as the end of the stream.
        // It holds next by reference, and next starts at 0 again in each iteration, so every
        // iteration parses the whole body.
        EventStream stream = parse_sse_stream([&]() -> Result<std::optional<std::string>> {
            if (next < pieces.size())
                return std::optional<std::string>(pieces[next++]);
            return std::optional<std::string>();
        });
        while (auto item = stream.next()) {
            benchmark::DoNotOptimize(item);
            ++events;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    // The count runs over all iterations, and kIsRate divides it by the elapsed time.
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseParseSmallEvents);

// From the piece that completes an event to the chunk in the consumer's hands, in memory.
void BM_SseEventLatencyInMemory(benchmark::State& state) {
    const std::string event = small_event(7);
    // The event ends in CR LF CR LF. Holding back three bytes leaves the head ending in the first
    // CR, so the blank line, and with it the event, can only be completed by the tail.
    const std::string head = event.substr(0, event.size() - 3);
    const std::string tail = event.substr(event.size() - 3);
    bool give_head = true;
    // Alternates head and tail and never reports an end, so the loop below can ask for as many
    // events as the benchmark wants. Each event needs both pieces, so the timing takes in the head
    // as well as the tail.
    EventStream stream = parse_sse_stream([&]() -> Result<std::optional<std::string>> {
        const bool head_now = give_head;
        give_head = !give_head;
        return std::optional<std::string>(head_now ? head : tail);
    });
    for (auto _ : state) {
        auto item = stream.next();
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_SseEventLatencyInMemory);

// A minimal chunked event-stream server on 127.0.0.1 that writes one event each time it is
// asked to and remembers when it wrote it.
class LoopbackEventServer {
  public:
    LoopbackEventServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port; getsockname then reads back which one, for
        // url() to use.
        addr.sin_port = 0;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket is listening and port_ is set. A client that connects
        // before the thread reaches accept waits in the listen queue.
        thread_ = std::thread([this] { serve(); });
    }
    // Either wait of the server thread has to be ended before the join: done_ with the notify ends
    // the wait for a request, and the shutdown ends an accept that no client ever answered. The
    // listener is closed only after the join, so the thread never uses a closed descriptor.
    ~LoopbackEventServer() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }

    // Raises a count instead of setting a flag, so a request made before the server thread is
    // waiting is not lost, and two in a row give two events.
    void send_one() {
        {
            std::lock_guard lock(mu_);
            ++wanted_;
        }
        cv_.notify_all();
    }
    SteadyClock::time_point last_written() const { return written_at_.load(); }

  private:
    // Serves a single connection: reads the request up to its blank line without looking at what
    // it asks for, sends the headers at once, then one chunk per request until told to stop.
    void serve() {
        const int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0)
            return;
        // Turns off Nagle's algorithm, which could hold a small write back until earlier data is
        // acknowledged and so add to the measured latency.
        const int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        write_all(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n");
        const std::string event = small_event(1);
        char size_line[32];
        // A chunk starts with its length in hex, counting the event but not the CRLF after it.
        // This event has 128 bytes, so the line reads 80.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", event.size());
        const std::string chunk = size_line + event + "\r\n";
        std::uint64_t sent = 0;
        for (;;) {
            std::unique_lock lock(mu_);
            // Bounded: the benchmark asks often or says it is done.
            cv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_ || wanted_ > sent; });
            // Stops when done_ is set, even with requests still open, or when the wait ran out
            // with nothing new. With wanted_ at 2 and sent at 0, two rounds pass without waiting.
            if (done_ || wanted_ == sent)
                break;
            ++sent;
            // Released before the socket write, so send_one and the destructor never wait for the
            // network.
            lock.unlock();
            // Stored before the write, so the time is in place by the time the client can see the
            // event, and the latency includes the write call itself.
            written_at_ = SteadyClock::now();
            write_all(conn, chunk);
        }
        // The zero-length chunk marks the regular end of a chunked body.
        write_all(conn, "0\r\n\r\n");
        ::close(conn);
    }

    static void write_all(int fd, const std::string& data) {
        std::size_t at = 0;
        while (at < data.size()) {
            // A write may take only part of the data, so the loop goes on from where it stopped;
            // on an error the rest is dropped without a report.
            const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::uint64_t wanted_ = 0;
    // Atomic because the server thread stores it and the benchmark thread reads it, neither
    // holding mu_; done_ and wanted_ are guarded by mu_ instead.
    std::atomic<SteadyClock::time_point> written_at_{};
};

// From the server's write of an event to the chunk in the consumer's hands, through curl.
void BM_SseEventLatencyLoopback(benchmark::State& state) {
    // Declared first and so destroyed last, after the stream that holds the response.
    LoopbackEventServer server;
    auto client = tarnwick::platform::HttpClient::create();
    if (!client) {
        state.SkipWithError(client.error().message.c_str());
        return;
    }
    tarnwick::platform::HttpRequest request;
    request.url = server.url();
    auto response = client->open(request);
    if (!response) {
        state.SkipWithError(response.error().message.c_str());
        return;
    }
    EventStream stream =
        parse_sse_stream([r = std::move(*response)]() mutable { return r.next_chunk(); });
    for (auto _ : state) {
        // Only one event is under way at a time, so last_written() belongs to the item received
        // here; asking for several at once would let a later write overwrite the time.
        server.send_one();
        auto item = stream.next();
        const auto received = SteadyClock::now();
        if (!item || !*item) {
            state.SkipWithError("the stream ended early");
            break;
        }
        // With manual timing only this span is reported, which leaves out waking the server
        // thread.
        state.SetIterationTime(
            std::chrono::duration<double>(received - server.last_written()).count());
    }
}
BENCHMARK(BM_SseEventLatencyLoopback)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
