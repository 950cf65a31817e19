/*
 * Tracks runs by subtask id and carries cancel signals to them through a small state shared by one
 * sender and its receivers. A scheduler pass makes an entry with claim_subtask, the run takes it
 * over with adopt_or_register, and unregister_subtask removes it at the end, while release_claim
 * removes an entry that no run took over. The maps, the token counter and the quit flag are
 * guarded by mu_; the signals are atomics, so polling a receiver takes no lock. Tokens tell two
 * runs of the same id apart.
 */
#include "commands/ai_subtitles/store/active_subtasks.h"

#include <atomic>
#include <string>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/store/run_lanes.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace detail {
struct CancelState {
    // Written once, before a receiver is handed out, so it needs no atomic.
    std::uint64_t token = 0;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> closed{false};
};
}  // namespace detail

bool CancelReceiver::cancelled() const {
    return state_ != nullptr && state_->cancelled.load(std::memory_order_acquire);
}

bool CancelReceiver::closed() const {
    return state_ == nullptr || state_->closed.load(std::memory_order_acquire);
}

std::uint64_t CancelReceiver::token() const {
    return state_ == nullptr ? 0 : state_->token;
}

CancelSender::CancelSender() : state_(std::make_shared<detail::CancelState>()) {}

CancelSender::CancelSender(std::uint64_t token) : CancelSender() {
    state_->token = token;
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
    if (this != &other) {
        // The state being overwritten is closed first, or its receivers would go on reporting an
        // open run. Moving leaves the other sender's state null, which is why close and send test
        // for it.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

CancelSender::~CancelSender() {
    close();
}

void CancelSender::close() {
    if (state_ != nullptr)
        state_->closed.store(true, std::memory_order_release);
}

void CancelSender::send() const {
    if (state_ != nullptr)
        state_->cancelled.store(true, std::memory_order_release);
}

CancelReceiver ActiveSubtaskRegistry::register_subtask(std::string_view subtask_id,
                                                       std::string_view group_id) {
    SubtaskHandle replaced;
    CancelReceiver receiver;
    {
        std::lock_guard lock(mu_);
        // The increment comes first, so 0 stays free to mean no run. If the first registration
        // gets token 1 and a second one of the same id gets 2, latest_ holds 2: is_current is then
        // false for the first run, and its unregister_subtask leaves the second run's entry alone.
        SubtaskHandle handle{std::string(group_id), CancelSender(++next_token_)};
        receiver = handle.cancel_sender.receiver();
        latest_[std::string(subtask_id)] = receiver.token();
        auto [it, inserted] = entries_.try_emplace(std::string(subtask_id));
        if (!inserted)
            replaced = std::move(it->second);  // closed when `replaced` goes
        it->second = std::move(handle);
        // A run registered after quitting began has missed the loop in cancel_all_for_quit, so it
        // is signalled here, before its receiver is returned.
        if (quitting_)
            it->second.cancel_sender.send();
        logger::debug(kTarget, "[Sub:Pool] Subtask " + std::string(subtask_id) +
                                   " registered for cancellation");
    }
    return receiver;
}

std::optional<CancelReceiver> ActiveSubtaskRegistry::claim_subtask(std::string_view subtask_id,
                                                                   std::string_view group_id) {
    {
        std::lock_guard lock(mu_);
        if (entries_.contains(std::string(subtask_id)))
            return std::nullopt;
    }
    CancelReceiver receiver = register_subtask(subtask_id, group_id);
    std::lock_guard lock(mu_);
    const auto it = entries_.find(std::string(subtask_id));
    if (it != entries_.end() && it->second.cancel_sender.receiver().token() == receiver.token())
        it->second.awaiting_run = true;
    return receiver;
}

void ActiveSubtaskRegistry::release_claim(std::string_view subtask_id) {
    {
        std::lock_guard lock(mu_);
        const auto it = entries_.find(std::string(subtask_id));
        if (it == entries_.end() || !it->second.awaiting_run)
            return;
        entries_.erase(it);
    }
    unregistered_.notify_all();
}

CancelReceiver ActiveSubtaskRegistry::adopt_or_register(std::string_view subtask_id,
                                                        std::string_view group_id) {
    {
        std::lock_guard lock(mu_);
        const auto it = entries_.find(std::string(subtask_id));
        if (it != entries_.end() && it->second.awaiting_run) {
            // Clearing the flag hands the entry to the run, and release_claim no longer removes
            // it. The signal and token stay those of the claim, so a cancel sent before the run
            // began already shows in the receiver.
            it->second.awaiting_run = false;
            return it->second.cancel_sender.receiver();
        }
    }
    return register_subtask(subtask_id, group_id);
}

void ActiveSubtaskRegistry::unregister_subtask(std::string_view subtask_id,
                                               const CancelReceiver& owner) {
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(subtask_id));
        if (it == entries_.end() || it->second.cancel_sender.receiver().token() != owner.token())
            return;
        entries_.erase(it);
        logger::debug(kTarget, "[Sub:Pool] Subtask " + std::string(subtask_id) + " unregistered");
    }
    unregistered_.notify_all();
    // Whatever lane the run held is free now.
    run_lanes().forget(subtask_id);
}

bool ActiveSubtaskRegistry::is_current(std::string_view subtask_id,
                                       const CancelReceiver& owner) const {
    std::lock_guard lock(mu_);
    const auto it = latest_.find(std::string(subtask_id));
    return it != latest_.end() && it->second == owner.token();
}

bool ActiveSubtaskRegistry::wait_until_unregistered(std::string_view subtask_id,
                                                    std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting and after each wake-up, and its last value is
    // returned: an absent id gives true at once, a timeout with the entry still there gives false.
    // The condition variable is shared by all ids, so a wake-up may be for another one.
    return unregistered_.wait_for(lock, limit,
                                  [&] { return !entries_.contains(std::string(subtask_id)); });
}

std::uint64_t ActiveSubtaskRegistry::cancel_group(std::string_view group_id) {
    std::lock_guard lock(mu_);
    std::uint64_t count = 0;
    for (const auto& [id, handle] : entries_) {
        if (handle.group_id == group_id) {
            handle.cancel_sender.send();
            // Counts entries, not fresh signals: a second cancel of the group counts those still
            // registered again.
            ++count;
        }
    }
    // The wake below runs with mu_ held, so it must not call back into this registry; the mutex is
    // not recursive.
    if (count > 0) {
        logger::info(kTarget, "[Sub:Cancel] Group " + std::string(group_id) + " - " +
                                  std::to_string(count) + " subtask(s) cancelled");
        // A run waiting for a lane hears it at once.
        run_lanes().wake();
    }
    return count;
}

std::size_t ActiveSubtaskRegistry::count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

bool ActiveSubtaskRegistry::contains(std::string_view subtask_id) const {
    std::lock_guard lock(mu_);
    return entries_.contains(std::string(subtask_id));
}

std::uint64_t ActiveSubtaskRegistry::cancel_all_for_quit() {
    std::lock_guard lock(mu_);
    // Set under the same lock as the loop, so a registration is either in entries_ already or sees
    // the flag.
    quitting_ = true;
    for (const auto& [id, handle] : entries_)
        handle.cancel_sender.send();
    if (!entries_.empty()) {
        logger::info(kTarget, "[Sub:Cancel] Quitting - " + std::to_string(entries_.size()) +
                                  " running subtask(s) signalled");
    }
    run_lanes().wake();
    return entries_.size();
}

bool ActiveSubtaskRegistry::quitting() const {
    std::lock_guard lock(mu_);
    return quitting_;
}

void ActiveSubtaskRegistry::reset() {
    std::unordered_map<std::string, SubtaskHandle> dropped;
    {
        std::lock_guard lock(mu_);
        // Swapped out so that the handles are destroyed, and their receivers closed but not
        // cancelled, after mu_ is released. next_token_ is left alone, so a receiver from before
        // the reset cannot match a later run.
        dropped.swap(entries_);
        latest_.clear();
        quitting_ = false;
    }
    unregistered_.notify_all();
    run_lanes().reset();
}

ActiveSubtaskRegistry& active_subtasks() {
    // Never destroyed: executor threads may still unregister while the process ends.
    static auto* registry = new ActiveSubtaskRegistry();
    return *registry;
}

CancelReceiver register_active_subtask(std::string_view subtask_id, std::string_view group_id) {
    return active_subtasks().register_subtask(subtask_id, group_id);
}

void unregister_active_subtask(std::string_view subtask_id, const CancelReceiver& owner) {
    active_subtasks().unregister_subtask(subtask_id, owner);
}

std::uint64_t cancel_group_subtasks(std::string_view group_id) {
    return active_subtasks().cancel_group(group_id);
}

std::size_t active_subtask_count() {
    return active_subtasks().count();
}

}  // namespace tarnwick::commands::ai_subtitles
