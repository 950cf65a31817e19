/*
 * Arms a number of failures with one text and hands them out one by one, under a mutex shared by
 * the whole process; arming again replaces what was left.
 */
#include "commands/ai_subtitles/store/store_faults.h"

#include <mutex>
#include <utility>

namespace tarnwick::commands::ai_subtitles {

namespace {

std::mutex& faults_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}

}  // namespace

void StoreFaults::fail_final_writes(std::size_t count, std::string text) {
    std::lock_guard lock(faults_mutex());
    remaining_ = count;
    text_ = std::move(text);
}

std::optional<Error> StoreFaults::take_final_write_fault() {
    std::lock_guard lock(faults_mutex());
    if (remaining_ == 0)
        return std::nullopt;
    --remaining_;
    return Error(text_);
}

void StoreFaults::reset() {
    // Leaves the locking to fail_final_writes, as the mutex is not recursive.
    fail_final_writes(0, {});
}

StoreFaults& store_faults() {
    static auto* faults = new StoreFaults();
    return *faults;
}

}  // namespace tarnwick::commands::ai_subtitles
