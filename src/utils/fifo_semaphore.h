#pragma once

// A counting semaphore that hands permits out in the order they were asked for
// (std::counting_semaphore promises no order, so a waiter could be passed over for ever).
// A permit is an RAII object: it goes back when the holder drops it, however the holder ends.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::utils {

class FifoSemaphore;

class SemaphorePermit {
  public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, nullptr);
        }
        return *this;
    }
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

    bool held() const { return owner_ != nullptr; }
    // Gives the permit back now; does nothing when none is held.
    void release();

  private:
    friend class FifoSemaphore;
    explicit SemaphorePermit(std::shared_ptr<FifoSemaphore> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<FifoSemaphore> owner_;
};

// Shared by its permits, so it outlives every holder: create it with `make`.
class FifoSemaphore : public std::enable_shared_from_this<FifoSemaphore> {
  public:
    static std::shared_ptr<FifoSemaphore> make(std::size_t permits);

    // Waits until every earlier caller has been served and a permit is free.
    SemaphorePermit acquire();
    std::size_t available() const;

  private:
    friend class SemaphorePermit;
    explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
    void give_back();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t available_;
    std::uint64_t next_ticket_ = 0;  // handed to the next caller
    std::uint64_t serving_ = 0;      // the ticket whose turn it is
};

}  // namespace tarnwick::utils
