/*
 * Callers draw numbered tickets under the mutex and sleep until their number is being served and a
 * permit is free; a dropped permit goes back through its shared owner.
 */
#include "utils/fifo_semaphore.h"

namespace tarnwick::utils {

void SemaphorePermit::release() {
    if (owner_ != nullptr) {
        owner_->give_back();
        owner_.reset();
    }
}

std::shared_ptr<FifoSemaphore> FifoSemaphore::make(std::size_t permits) {
    return std::shared_ptr<FifoSemaphore>(new FifoSemaphore(permits));
}

SemaphorePermit FifoSemaphore::acquire() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket && available_ > 0; });
    --available_;
    ++serving_;
    lock.unlock();
    // The next ticket may find a permit free already.
    cv_.notify_all();
    return SemaphorePermit(shared_from_this());
}

std::size_t FifoSemaphore::available() const {
    std::lock_guard lock(mu_);
    return available_;
}

void FifoSemaphore::give_back() {
    {
        std::lock_guard lock(mu_);
        ++available_;
    }
    // Everyone is woken, because a single wake could reach a ticket whose turn has not come and be
    // lost.
    cv_.notify_all();
}

}  // namespace tarnwick::utils
