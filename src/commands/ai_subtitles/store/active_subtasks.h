#pragma once

// The registry of running subtasks and the cancel signal that reaches them.
//
// The executor registers a subtask when its run starts and keeps the returned receiver; the
// cancel and delete commands signal every entry of a group; long operations poll the receiver
// (or receivers subscribed from it) at their own checkpoints and stop with "Cancelled".
//
// The signal is sticky: once sent, every poll of every receiver of that run answers true. A
// consuming signal would let one of several pollers (chunk tasks, the driver's own checks)
// swallow the cancel while the others carry on and write partial output.
//
//   auto rx = register_active_subtask(subtask.id, subtask.group_id);
//   auto reporter_rx = rx.subscribe();
//   ...
//   if (check_cancelled(rx)) return fail("Cancelled");

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::commands::ai_subtitles {

namespace detail {
struct CancelState;
}

// The receiving side of one run's cancel signal. Cheap to copy; copies and subscriptions share
// the signal. A default-made receiver belongs to no run and is never cancelled.
class CancelReceiver {
  public:
    CancelReceiver() = default;

    // True once the run's signal was sent, for every receiver of the run and every later poll.
    // Never waits.
    bool cancelled() const;
    // True when the registry no longer holds the run's entry (unregistered, or replaced by a
    // newer registration of the same id). A closed receiver that was never signalled stays
    // false.
    bool closed() const;
    // Another receiver of the same run, e.g. for the progress reporter or a chunk task.
    CancelReceiver subscribe() const { return *this; }
    // The run's token: each registration of a subtask gets a new one; 0 for no run.
    std::uint64_t token() const;

  private:
    friend class CancelSender;
    explicit CancelReceiver(std::shared_ptr<detail::CancelState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::CancelState> state_;
};

// The sending side, owned by the registry entry. Dropping it closes the run's receivers.
class CancelSender {
  public:
    CancelSender();
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept;
    CancelSender(const CancelSender&) = delete;
    CancelSender& operator=(const CancelSender&) = delete;
    ~CancelSender();

    // Non-blocking; repeated sends change nothing more.
    void send() const;
    CancelReceiver receiver() const { return CancelReceiver(state_); }

  private:
    friend class ActiveSubtaskRegistry;
    explicit CancelSender(std::uint64_t token);
    void close();
    std::shared_ptr<detail::CancelState> state_;
};

struct SubtaskHandle {
    std::string group_id;
    CancelSender cancel_sender;
    // Made by a scheduler pass for its claim; the run adopts it when it starts.
    bool awaiting_run = false;
};

// Subtask id -> handle, at most one entry per id. Each registration is a run with its own
// token; only that run removes its entry, so a run that is still unwinding (after a cancel)
// keeps the id taken until it has written its last word. Every operation holds the lock only
// for its own map access and log line; nothing waits on a subtask while holding it.
class ActiveSubtaskRegistry {
  public:
    // Adds the entry (replacing and closing any earlier one of the same id) and returns the
    // receiver of its new signal.
    CancelReceiver register_subtask(std::string_view subtask_id, std::string_view group_id);
    // A scheduler pass about to claim the subtask: the entry exists before the row reads
    // "processing", so a cancel in between reaches the run. Nothing (and no entry made) while
    // an earlier run of the id is still registered.
    std::optional<CancelReceiver> claim_subtask(std::string_view subtask_id,
                                                std::string_view group_id);
    // Removes the claim's entry when no run has adopted it (the claim did not happen, or the
    // run never started).
    void release_claim(std::string_view subtask_id);
    // The run's registration: it adopts the entry its pass made (with any cancel already sent
    // to it), else registers anew.
    CancelReceiver adopt_or_register(std::string_view subtask_id, std::string_view group_id);
    // Removes the entry of `owner`'s run, when it is still that run's. Its receivers stay
    // cancelled when they were signalled.
    void unregister_subtask(std::string_view subtask_id, const CancelReceiver& owner);
    // True while `owner`'s run is the latest registered for the id: a run that is no longer
    // current writes nothing to the row.
    bool is_current(std::string_view subtask_id, const CancelReceiver& owner) const;
    // Waits up to `limit` for the id's entry to go; true when it has (or there was none).
    bool wait_until_unregistered(std::string_view subtask_id, std::chrono::milliseconds limit);
    // Signals every entry whose group id equals `group_id` exactly; the entries stay. Returns
    // the number signalled.
    std::uint64_t cancel_group(std::string_view group_id);
    std::size_t count() const;
    bool contains(std::string_view subtask_id) const;
    // The process is quitting: every entry is signalled, and so is every run registered from
    // now on, at once. Returns the number signalled.
    std::uint64_t cancel_all_for_quit();
    // True once cancel_all_for_quit was called: runs that stop now leave their rows to the
    // next start's recovery, and passes claim nothing more.
    bool quitting() const;
    // Drops every entry and the quit state (tests).
    void reset();

  private:
    mutable std::mutex mu_;
    std::condition_variable unregistered_;
    std::unordered_map<std::string, SubtaskHandle> entries_;
    // The token of each id's latest run, kept after it ends so that a late write of an older
    // run is still known for one.
    std::unordered_map<std::string, std::uint64_t> latest_;
    std::uint64_t next_token_ = 0;
    bool quitting_ = false;
};

// The process's registry, created on first use and never destroyed.
ActiveSubtaskRegistry& active_subtasks();

// The process registry's operations under their usual names.
CancelReceiver register_active_subtask(std::string_view subtask_id, std::string_view group_id);
void unregister_active_subtask(std::string_view subtask_id, const CancelReceiver& owner);
std::uint64_t cancel_group_subtasks(std::string_view group_id);
std::size_t active_subtask_count();

// One poll of a receiver: true when the run was cancelled. Never waits.
inline bool check_cancelled(const CancelReceiver& receiver) {
    return receiver.cancelled();
}

}  // namespace tarnwick::commands::ai_subtitles
