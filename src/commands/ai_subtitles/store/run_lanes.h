#pragma once

// The lanes a subtask holds by what it is doing. A transcription with refinement uses two
// lanes, one after the other: it holds the speech lane while it transcribes and the Gemini lane
// once it reaches its Gemini work, where it waits for that lane if another run has it. Held
// for the whole run, the lane of the other phase would idle while work that needs only it
// waits behind.
//
// A pass's claim and a run's take of the Gemini lane are made one at a time (claim_lock), each
// reading the lanes afresh, so two runs never both come to hold one lane.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/scheduler_resources.h"
#include "commands/ai_subtitles/model/task_records.h"

namespace tarnwick::commands::ai_subtitles {

class RunLanes {
  public:
    std::unique_lock<std::mutex> claim_lock() { return std::unique_lock(claim_mu_); }

    // The run of `subtask_id` left its speech work and waits for the Gemini lane; its ticket
    // orders it among the runs waiting so (the oldest first).
    std::uint64_t start_waiting(std::string_view subtask_id);
    // The run holds the Gemini lane now.
    void hold_gemini(std::string_view subtask_id);
    // Whether `subtask_id` waits and no run waited longer.
    bool first_waiting(std::string_view subtask_id) const;
    // The run has ended (or stopped waiting): it holds nothing more.
    void forget(std::string_view subtask_id);

    // How many wakes there have been: read before looking at the lanes, so that a wake after
    // the look ends the wait that follows it.
    std::uint64_t wakes() const;
    // Waits, under the claim lock, until a lane may have come free since `seen` (a run ended,
    // or a cancel was sent) or `limit` is up.
    void wait(std::unique_lock<std::mutex>& claim, std::uint64_t seen,
              std::chrono::milliseconds limit);
    void wake();
    void reset();

    enum class Gemini { Untouched, Waiting, Held };
    Gemini gemini_state(std::string_view subtask_id) const;

  private:
    std::mutex claim_mu_;
    std::condition_variable_any woken_;
    std::uint64_t wakes_ = 0;
    mutable std::mutex mu_;
    struct State {
        Gemini gemini = Gemini::Untouched;
        std::uint64_t ticket = 0;
    };
    std::map<std::string, State, std::less<>> runs_;
    std::uint64_t next_ticket_ = 0;
};

// The process's lanes, never destroyed.
RunLanes& run_lanes();

// The lanes `subtask` holds now. A transcription with refinement holds one: pending, the lane
// it starts on (speech, or Gemini for a "Refine again", whose answers are kept); processing,
// speech until its run moves on to Gemini (waiting for it counts: no younger claim takes it
// first). With `waiting_holds` false a run that only waits holds nothing.
std::vector<SchedulerResource> held_scheduler_resources(const SubTask& subtask,
                                                        bool waiting_holds = true);

}  // namespace tarnwick::commands::ai_subtitles
