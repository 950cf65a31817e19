#include "commands/ai_subtitles/scheduler/quit_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/ai_subtitles/store/active_subtasks.h"
#include "platform/child_process.h"
#include "platform/run_temp_dir.h"
#include "support/time_scale.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;

class QuitStopTest : public ::testing::Test {
  protected:
    QuitStopTest() { active_subtasks().reset(); }
    ~QuitStopTest() override {
        active_subtasks().reset();
        platform::reopen_child_processes();
    }
};

// One run that ends as soon as it sees the signal, one that never looks: the first is waited
// for, the second only up to the limit; the child nobody polls is killed and the run folder
// goes.
TEST_F(QuitStopTest, SignalsEveryRunWaitsABoundedTimeThenKillsWhatIsLeft) {
    const CancelReceiver polite = register_active_subtask("run-polite", "g1");
    register_active_subtask("run-stuck", "g2");
    std::thread polite_run([polite] {
        while (!polite.cancelled())
            std::this_thread::sleep_for(1ms);
        unregister_active_subtask("run-polite", polite);
    });
    auto child = platform::ChildProcess::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child) << child.error().message;
    const std::filesystem::path dir = platform::run_temp_dir();
    std::ofstream(dir / "tarnwick_transcribe_x.m4a") << "x";

    const auto began = std::chrono::steady_clock::now();
    const QuitStop stop = stop_subtasks_for_quit(300ms);
    const auto took = std::chrono::steady_clock::now() - began;
    polite_run.join();

    EXPECT_EQ(stop.signalled, 2u);
    EXPECT_EQ(stop.still_running, 1u);
    EXPECT_EQ(stop.children_killed, 1u);
    EXPECT_GE(took, 300ms);
    // Not much longer than the limit: the stuck run would never end, the child not for 30 s.
    EXPECT_LT(took, testing::scaled(5s));
    EXPECT_TRUE(active_subtasks().quitting());
    EXPECT_FALSE(active_subtasks().contains("run-polite"));
    EXPECT_FALSE(std::filesystem::exists(dir));
    auto out = child->wait();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status.signal, SIGKILL);
}

TEST_F(QuitStopTest, WithNothingRunningItReturnsAtOnce) {
    const auto began = std::chrono::steady_clock::now();
    const auto limit = testing::must_happen_limit();
    const QuitStop stop = stop_subtasks_for_quit(limit);
    // Without waiting any of its limit out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, limit);
    EXPECT_EQ(stop.signalled, 0u);
    EXPECT_EQ(stop.still_running, 0u);
    EXPECT_TRUE(active_subtasks().quitting());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
