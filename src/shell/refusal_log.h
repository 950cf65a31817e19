#pragma once

// A refusal that any local process can cause at will (a request to the media server without
// its token) must not be able to fill the disk through the log: such refusals are counted,
// and at most one line per interval says how many there were since the last.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tarnwick::shell {

class RefusalLog {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RefusalLog(
        std::string message, std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Counts one refusal; the first of a quiet spell is logged at once, with "count" 1, the
    // others with the next line once the interval has passed since the last one.
    void refused();

  private:
    std::string message_;
    std::chrono::steady_clock::duration interval_;
    Clock clock_;
    std::mutex mu_;
    std::uint64_t unlogged_ = 0;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_line_{};
};

}  // namespace tarnwick::shell
