// How quickly a cancelled transfer gives up. The server is a bare listening socket on
// loopback that never answers: the kernel completes the handshake, nothing more.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The class never calls accept: connections sit completed in the listen backlog, so a client can
// connect and send its request, then waits for bytes that never come.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port. The number exists only after bind, so
        // getsockname reads it back for url().
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 128);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hang"; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Time from raising the cancel flag to the transfer's return.
void BM_CancelWaitingTransfer(benchmark::State& state) {
    SilentListener server;
    auto client = tarnwick::platform::HttpClient::create(
        {.timeouts = {.connect = 5s, .total = 10s, .idle = 0ms}, .reuse_connections = false});
    if (!client) {
        state.SkipWithError("no client");
        return;
    }
    for (auto _ : state) {
        std::atomic<bool> cancel{false};
        std::atomic<Clock::rep> raised{0};
        // send() blocks this thread, so a second one raises the flag. The 20 ms pause gives the
        // transfer time to reach its wait.
        std::thread canceller([&] {
            std::this_thread::sleep_for(20ms);
            // The time is stored before the flag, so the measured span cannot start later than the
            // cancellation.
            raised = Clock::now().time_since_epoch().count();
            cancel = true;
        });
        auto r = client->send({.url = server.url(), .cancelled = [&] { return cancel.load(); }});
        const auto ended = Clock::now().time_since_epoch().count();
        // The join comes after `ended` is taken, so it is not measured, and before the returns,
        // because the thread refers to locals of this loop body.
        canceller.join();
        if (r || r.error().text() != "Cancelled") {
            state.SkipWithError("transfer was not cancelled");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(Clock::duration(ended - raised.load())).count());
    }
}
BENCHMARK(BM_CancelWaitingTransfer)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
