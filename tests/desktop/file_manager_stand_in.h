// A file manager on the test's session bus: owns org.freedesktop.FileManager1, answers ShowItems
// and records the item addresses it was asked to show. It speaks the bus protocol itself (the
// desktop suite links no GIO) and stops with its owner, or at the latest once the suite's own
// limit (400 s times the time scale) has passed.

#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing::desktop {

class FileManagerStandIn {
  public:
    FileManagerStandIn();
    ~FileManagerStandIn();
    FileManagerStandIn(const FileManagerStandIn&) = delete;
    FileManagerStandIn& operator=(const FileManagerStandIn&) = delete;

    // True once the name is owned on the bus.
    bool ready() const { return owned_.load(); }
    // Empty when the stand-in could not start; says why.
    const std::string& problem() const { return problem_; }
    // Every address of every ShowItems call, in arrival order.
    std::vector<std::string> shown() const;

  private:
    void serve();

    int fd_ = -1;
    std::string problem_;
    std::atomic<bool> owned_{false};
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> shown_;
    std::thread thread_;
};

}  // namespace tarnwick::testing::desktop
