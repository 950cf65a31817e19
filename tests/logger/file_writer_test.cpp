/*
 * Checks the log file and the queue in front of it against real temporary folders. The appender
 * tests drive a fake clock across a fixed local midnight, write through the appender, flush, then
 * read the dated files back. The writer tests put a queue and its own thread between caller and
 * sink: one blocks that thread to fill the queue, the other lets the writer go out of scope and
 * checks that nothing queued was lost. Both groups rely on a pinned time zone wherever a file name
 * is involved, since names come from the local date.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/file_appender.h"
#include "logger/writer.h"
#include "support/fake_clock.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::logger {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2025-03-14T23:59:59 at +08:00, one second before local midnight.
constexpr std::int64_t kBeforeMidnight = 1741967999;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class LogFileAppender : public ::testing::Test {
  protected:
    // POSIX zone strings count west as positive, so "TST-8" means eight hours ahead of UTC.
    testing::ScopedTimeZone tz_{"TST-8"};
    testing::TempFolder dir_;
    testing::FakeClock clock_ = testing::FakeClock::at_unix(kBeforeMidnight);

    // Returns null after recording a failure, so each caller asserts on the result before using
    // it.
    std::unique_ptr<LocalDateFileAppender> open() {
        auto appender = LocalDateFileAppender::open(dir_.path(), clock_);
        EXPECT_TRUE(appender) << (appender ? "" : appender.error().text());
        return appender ? std::move(*appender) : nullptr;
    }
    fs::path day(const char* date) { return dir_.path() / (std::string("tarnwick.log.") + date); }
};

TEST_F(LogFileAppender, NamesTheFileByLocalDate) {
    EXPECT_EQ(format_log_date(system_clock::time_point(seconds(kBeforeMidnight))), "2025-03-14");
    // One second later is 1741968000, which is 00:00:00 on the 15th at +08:00 though still 16:00
    // on the 14th in UTC.
    EXPECT_EQ(format_log_date(system_clock::time_point(seconds(kBeforeMidnight + 1))),
              "2025-03-15");
    auto appender = open();
    ASSERT_TRUE(appender);
    EXPECT_EQ(appender->current_path(), day("2025-03-14"));
    // The file exists before anything is written: opening the appender creates it.
    EXPECT_TRUE(fs::exists(day("2025-03-14")));
}

TEST_F(LogFileAppender, SwitchesAtFirstWriteAfterDateChange) {
    auto appender = open();
    ASSERT_TRUE(appender);
    appender->write("before\n");
    appender->flush();
    // From 23:59:59 to 00:00:00. Nothing but the clock changes here; the write that follows has to
    // notice the new date.
    clock_.advance(seconds(1));
    appender->write("after\n");
    appender->flush();
    // Set back a day: the earlier file is reopened and appended to.
    clock_.advance(-std::chrono::hours(24));
    appender->write("back again\n");
    appender->flush();

    EXPECT_EQ(read_file(day("2025-03-14")), "before\nback again\n");
    EXPECT_EQ(read_file(day("2025-03-15")), "after\n");
    EXPECT_EQ(appender->current_date(), "2025-03-14");
}

TEST_F(LogFileAppender, AppendsToAnExistingFile) {
    { std::ofstream(day("2025-03-14")) << "old line\n"; }
    // The stream above was a temporary, so "old line" is already on disk when the appender opens
    // the same file.
    auto appender = open();
    ASSERT_TRUE(appender);
    appender->write("new line\n");
    appender->flush();
    EXPECT_EQ(read_file(day("2025-03-14")), "old line\nnew line\n");
}

TEST_F(LogFileAppender, KeepsOldFileWhileNewDayCannotBeOpened) {
    auto appender = open();
    ASSERT_TRUE(appender);
    fs::create_directory(day("2025-03-15"));  // a folder where the next file should go
    clock_.advance(seconds(1));
    // This line ends up in neither file: it is not put under the wrong date, and the read after
    // the retry shows it was not kept for later.
    appender->write("lost\n");
    appender->flush();
    EXPECT_FALSE(appender->ensure_current_file());
    EXPECT_EQ(appender->current_date(), "2025-03-14");
    EXPECT_EQ(read_file(day("2025-03-14")), "");

    // Works because the folder is empty. With the obstacle gone, the next write tries the new day
    // again without reopening the appender.
    fs::remove(day("2025-03-15"));
    appender->write("retried\n");
    appender->flush();
    EXPECT_EQ(appender->current_date(), "2025-03-15");
    EXPECT_EQ(read_file(day("2025-03-15")), "retried\n");
}

TEST_F(LogFileAppender, OpenFailsWithTheSystemText) {
    // The parent folder is absent and open() does not create it, so the system's own error text
    // comes back.
    const auto appender = LocalDateFileAppender::open(dir_.path() / "missing", clock_);
    ASSERT_FALSE(appender);
    EXPECT_EQ(appender.error().text(), "No such file or directory");
}

// A sink that holds the writer thread in its first write until released, so the queue
// can be filled behind it. Waits are bounded so a broken test cannot hang.
class StalledSink final : public LineSink {
  public:
    // Shared between test and sink, because the sink itself is handed over to the writer. All
    // fields are guarded by `mu`.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false;
        bool released = false;
        std::vector<std::string> lines;
    };
    explicit StalledSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void write(std::string_view line) override {
        std::unique_lock lock(state_->mu);
        state_->entered = true;
        // Tells the test that the first line has left the queue. The wait below gives up the
        // mutex, so the test can then lock it to set `released`.
        state_->cv.notify_all();
        // Longer than the test's waits: only the test lets it go.
        state_->cv.wait_for(lock, 2 * testing::must_happen_limit(),
                            [&] { return state_->released; });
        // Runs with the mutex held again. Once `released` is set, later writes pass the wait at
        // once.
        state_->lines.emplace_back(line);
    }
    void flush() override {}

  private:
    std::shared_ptr<State> state_;
};

TEST(LogWriter, DropsLinesPastCapacityWithoutWaiting) {
    auto state = std::make_shared<StalledSink::State>();
    NonBlockingWriter writer(std::make_unique<StalledSink>(state), 4);

    // Taken out of the queue by the writer thread, which then blocks on it. With capacity 4, five
    // lines are thus accepted and the sixth is refused.
    ASSERT_TRUE(writer.try_write("held\n"));
    {
        // Without this wait "held" could still occupy a slot, and the fourth queued line would be
        // refused.
        std::unique_lock lock(state->mu);
        ASSERT_TRUE(
            state->cv.wait_for(lock, testing::must_happen_limit(), [&] { return state->entered; }));
    }
    // The writer is stuck in its write; the queue takes its capacity and no more.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(writer.try_write("queued " + std::to_string(i) + "\n"));
    EXPECT_FALSE(writer.try_write("dropped\n"));
    // A zero timeout just asks for the present state: not idle, as one line is being written and
    // four are waiting.
    EXPECT_FALSE(writer.wait_idle(std::chrono::milliseconds(0)));
    EXPECT_EQ(writer.dropped(), 1u);

    {
        // Set under the mutex so that the sink cannot miss the change between testing the flag and
        // going to sleep.
        std::lock_guard lock(state->mu);
        state->released = true;
    }
    state->cv.notify_all();
    ASSERT_TRUE(writer.wait_idle(testing::must_happen_limit()));
    std::lock_guard lock(state->mu);
    EXPECT_EQ(state->lines, (std::vector<std::string>{"held\n", "queued 0\n", "queued 1\n",
                                                      "queued 2\n", "queued 3\n"}));
}

TEST(LogWriter, WritesWhatIsQueuedBeforeStopping) {
    testing::TempFolder dir;
    testing::FakeClock clock = testing::FakeClock::at_unix(kBeforeMidnight);
    testing::ScopedTimeZone tz("TST-8");
    {
        // Clock, zone and folder are declared outside this block, so they outlive the writer that
        // uses them.
        auto appender = LocalDateFileAppender::open(dir.path(), clock);
        ASSERT_TRUE(appender);
        // No flush or wait follows: leaving the block must itself write out all 1000 lines before
        // the file is read.
        NonBlockingWriter writer(std::move(*appender));
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(writer.try_write(std::to_string(i) + "\n"));
    }
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(read_file(dir.path() / "tarnwick.log.2025-03-14"), expected);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::logger
