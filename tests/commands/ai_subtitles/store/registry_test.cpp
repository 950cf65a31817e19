// The active-subtask registry and its sticky cancel signal.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/store/active_subtasks.h"
#include "support/log_capture.h"
#include "support/time_scale.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using commands::ai_subtitles::ActiveSubtaskRegistry;
using commands::ai_subtitles::CancelReceiver;
using commands::ai_subtitles::check_cancelled;

// Covers the registry through which a cancel reaches running subtasks. Registering a subtask id
// under a group id hands back a receiver; cancel_group signals the group's entries, and
// check_cancelled polls a receiver for that signal. Signalling and removal are separate steps: an
// entry outlives its signal until the run that owns it unregisters, or until a claim that no run
// adopted is released. The fixture builds a fresh registry and log capture for each test, so ids
// such as "s1" can recur.
class RegistryTest : public ::testing::Test {
  protected:
    ActiveSubtaskRegistry registry_;
    // Debug level is needed because the registering and unregistering lines compared below are
    // logged as DEBUG.
    LogCapture logs_{"debug"};
};

TEST_F(RegistryTest, ASignalReachesEveryReceiverOfTheRunAndStays) {
    CancelReceiver rx = registry_.register_subtask("s1", "g1");
    CancelReceiver reporter = rx.subscribe();
    EXPECT_FALSE(check_cancelled(rx));
    EXPECT_FALSE(check_cancelled(reporter));

    EXPECT_EQ(registry_.cancel_group("g1"), 1u);
    CancelReceiver late = rx.subscribe();  // subscribed after the signal: still told
    // Polling three times shows that reading the signal does not use it up, for a receiver made
    // before or after it.
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_TRUE(check_cancelled(rx)) << poll;
        EXPECT_TRUE(check_cancelled(reporter)) << poll;
        EXPECT_TRUE(check_cancelled(late)) << poll;
    }
    // Signalling does not unregister; a second signal changes nothing.
    EXPECT_TRUE(registry_.contains("s1"));
    // The count is of matching entries, not of newly cancelled ones, so an already signalled entry
    // still gives 1.
    EXPECT_EQ(registry_.cancel_group("g1"), 1u);
    EXPECT_TRUE(check_cancelled(rx));
}

TEST_F(RegistryTest, ManyPollersOfOneRunAllSeeOneSignal) {
    CancelReceiver rx = registry_.register_subtask("s1", "g1");
    constexpr int kPollers = 6;
    std::atomic<int> saw{0};
    // Seven parties: the six pollers and the test thread, which releases them.
    std::barrier signalled(kPollers + 1);
    {
        // The inner scope ends by joining the jthreads, so saw is final when it is compared.
        std::vector<std::jthread> pollers;
        for (int i = 0; i < kPollers; ++i) {
            // The init-capture runs on the test thread, so every poller is subscribed before the
            // signal is sent.
            pollers.emplace_back([&, mine = rx.subscribe()] {
                signalled.arrive_and_wait();
                // Every poller polls twice; with a consuming signal only one poll would be true.
                if (check_cancelled(mine) && check_cancelled(mine))
                    ++saw;
            });
        }
        // The signal must come before this thread reaches the barrier; in the other order a poller
        // could poll too early and saw would fall short of 6.
        registry_.cancel_group("g1");
        signalled.arrive_and_wait();
    }
    EXPECT_EQ(saw.load(), kPollers);
}

TEST_F(RegistryTest, GroupsMatchExactlyAndOnlySignalledEntriesCount) {
    CancelReceiver a = registry_.register_subtask("a", "group");
    CancelReceiver b = registry_.register_subtask("b", "group");
    // "group-2" extends "group" and "grou" is a prefix of it, so matching by prefix in either
    // direction would cancel one of them.
    CancelReceiver c = registry_.register_subtask("c", "group-2");
    CancelReceiver d = registry_.register_subtask("d", "grou");
    logs_.clear();

    EXPECT_EQ(registry_.cancel_group("group"), 2u);
    EXPECT_TRUE(check_cancelled(a));
    EXPECT_TRUE(check_cancelled(b));
    EXPECT_FALSE(check_cancelled(c));
    EXPECT_FALSE(check_cancelled(d));
    // One line covers the whole group, and the registration lines were cleared, so the full list
    // can be compared.
    EXPECT_EQ(logs_.lines(),
              std::vector<std::string>{"INFO [Sub:Cancel] Group group - 2 subtask(s) cancelled"});

    logs_.clear();
    // A group without entries gives 0 and logs nothing.
    EXPECT_EQ(registry_.cancel_group("nobody"), 0u);
    EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(RegistryTest, UnregisteringClosesTheRunButKeepsASignalAlreadySent) {
    CancelReceiver quiet = registry_.register_subtask("quiet", "g");
    CancelReceiver cancelled = registry_.register_subtask("cancelled", "g2");
    registry_.cancel_group("g2");
    logs_.clear();

    registry_.unregister_subtask("quiet", quiet);
    registry_.unregister_subtask("cancelled", cancelled);
    EXPECT_TRUE(quiet.closed());
    // Closed and cancelled are independent: this run ended without a signal.
    EXPECT_FALSE(check_cancelled(quiet));
    EXPECT_TRUE(cancelled.closed());
    EXPECT_TRUE(check_cancelled(cancelled));  // the cancel command signals, then unregisters
    EXPECT_EQ(registry_.count(), 0u);
    EXPECT_EQ(logs_.lines(),
              (std::vector<std::string>{"DEBUG [Sub:Pool] Subtask quiet unregistered",
                                        "DEBUG [Sub:Pool] Subtask cancelled unregistered"}));

    logs_.clear();
    // An id without an entry is ignored without a log line, even when the receiver passed belongs
    // to another run.
    registry_.unregister_subtask("never-registered", quiet);
    EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(RegistryTest, ASecondRegistrationReplacesTheFirst) {
    logs_.clear();
    CancelReceiver first = registry_.register_subtask("s1", "g1");
    CancelReceiver second = registry_.register_subtask("s1", "g1");
    EXPECT_EQ(registry_.count(), 1u);
    EXPECT_TRUE(first.closed());
    EXPECT_FALSE(second.closed());

    EXPECT_EQ(registry_.cancel_group("g1"), 1u);
    // The signal goes only to the entry now held, so the replaced receiver is closed but never
    // told to cancel.
    EXPECT_FALSE(check_cancelled(first));
    EXPECT_TRUE(check_cancelled(second));
    EXPECT_EQ(logs_.lines()[0], "DEBUG [Sub:Pool] Subtask s1 registered for cancellation");
}

// A run that was replaced (retried while it still unwound) neither removes the newer run's
// entry nor counts as current any more, even after the newer run has ended.
TEST_F(RegistryTest, OnlyTheOwningRunRemovesItsEntryAndOnlyTheLatestIsCurrent) {
    CancelReceiver old_run = registry_.register_subtask("s1", "g1");
    CancelReceiver new_run = registry_.register_subtask("s1", "g1");
    // Both runs share one subtask id, so the token is what tells them apart.
    EXPECT_NE(old_run.token(), new_run.token());
    EXPECT_FALSE(registry_.is_current("s1", old_run));
    EXPECT_TRUE(registry_.is_current("s1", new_run));

    // A late unregister from the replaced run leaves the entry alone, so the cancel below still
    // reaches the newer run.
    registry_.unregister_subtask("s1", old_run);
    EXPECT_TRUE(registry_.contains("s1"));
    EXPECT_EQ(registry_.cancel_group("g1"), 1u);
    EXPECT_TRUE(check_cancelled(new_run));

    registry_.unregister_subtask("s1", new_run);
    EXPECT_FALSE(registry_.contains("s1"));
    EXPECT_TRUE(registry_.is_current("s1", new_run));  // its last writes still count
    EXPECT_FALSE(registry_.is_current("s1", old_run));
    // For an id that was never registered no run is current.
    EXPECT_FALSE(registry_.is_current("other", new_run));
}

TEST_F(RegistryTest, WaitingForARunToUnwindEndsWhenItsOwnerRemovesIt) {
    // With no entry there is nothing to wait for, so even a zero timeout succeeds.
    EXPECT_TRUE(registry_.wait_until_unregistered("s1", std::chrono::milliseconds(0)));
    CancelReceiver run = registry_.register_subtask("s1", "g1");
    EXPECT_FALSE(registry_.wait_until_unregistered("s1", std::chrono::milliseconds(20)));
    // The delay gives the wait below time to block; it also returns true if the removal comes
    // first.
    std::thread owner([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        registry_.unregister_subtask("s1", run);
    });
    EXPECT_TRUE(registry_.wait_until_unregistered("s1", tarnwick::testing::must_happen_limit()));
    // A joinable std::thread must be joined before it is destroyed, and the EXPECT above lets a
    // failed wait still get here.
    owner.join();
}

// A pass registers its claim before the row reads "processing"; the run adopts that entry, so
// a cancel sent in between is not lost.
TEST_F(RegistryTest, ARunAdoptsItsPassesClaimWithACancelSentMeanwhile) {
    const auto claim = registry_.claim_subtask("s1", "g1");
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(registry_.cancel_group("g1"), 1u);
    const CancelReceiver run = registry_.adopt_or_register("s1", "g1");
    // The same token means the claim's own entry was taken over, not replaced, which is why the
    // earlier signal is still there.
    EXPECT_EQ(run.token(), claim->token());
    EXPECT_TRUE(check_cancelled(run));
    // Adopted: the pass can no longer take it back, only its run removes it.
    registry_.release_claim("s1");
    EXPECT_TRUE(registry_.contains("s1"));
    registry_.unregister_subtask("s1", run);
    EXPECT_FALSE(registry_.contains("s1"));
}

TEST_F(RegistryTest, AClaimWaitsForAnEarlierRunAndATakenBackClaimLeavesNothing) {
    const CancelReceiver earlier = registry_.register_subtask("s1", "g1");
    // Unlike register_subtask, a claim does not replace an existing entry: it is refused and the
    // earlier run stays current.
    EXPECT_FALSE(registry_.claim_subtask("s1", "g1").has_value());
    EXPECT_TRUE(registry_.is_current("s1", earlier));
    registry_.unregister_subtask("s1", earlier);

    ASSERT_TRUE(registry_.claim_subtask("s1", "g1").has_value());
    registry_.release_claim("s1");
    EXPECT_FALSE(registry_.contains("s1"));
    // A run that finds no claim registers anew.
    const CancelReceiver fresh = registry_.adopt_or_register("s1", "g1");
    EXPECT_FALSE(check_cancelled(fresh));
    EXPECT_TRUE(registry_.contains("s1"));
}

TEST_F(RegistryTest, AReceiverOfNoRunIsNeverCancelled) {
    // A default-constructed receiver belongs to no entry: it reads as closed, not as cancelled.
    CancelReceiver none;
    EXPECT_FALSE(check_cancelled(none));
    EXPECT_TRUE(none.closed());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
