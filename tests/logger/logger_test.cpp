/*
 * Runs the whole logging pipeline as the program would, with a fake clock, a temporary data folder
 * and a replaceable console. A test installs it, logs through the free functions, then reads back
 * the dated file, the console stream or the events sent to the window. The pipeline is shared by
 * the whole process, so the fixture resets it before and after each test, and tests that install
 * in a loop reset it themselves. File contents are written behind the caller's back and must be
 * flushed before reading.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logger/format.h"
#include "logger/log.h"
#include "logger/pipeline.h"
#include "support/fake_clock.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"
#include "utils/json_text.h"

namespace tarnwick::logger {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// 2025-03-14T09:05:07 at +08:00.
constexpr std::int64_t kMorning = 1741914307;

// Sets or unsets an environment variable for the fixture's life.
class ScopedEnv {
  public:
    // A null `value` unsets the variable. `name` is kept as a pointer and must outlive the object.
    // The old value is copied, as the text from getenv may not survive the setenv.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back the earlier value, or unsets the variable if there was none. Nested objects for
    // one name therefore have to end in reverse order, as scopes do.
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Keeps events in order of arrival. The lock allows emit() on any thread, and events() hands out a
// copy so that callers compare without holding it.
class RecordingSink final : public core::EventSink {
  public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The final newline adds no empty entry: "a\nb\n" gives two lines, so sizes in the tests equal the
// number of log lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string read_stream(std::FILE* stream) {
    // C streams need a flush or a seek between writing and reading. Rewinding then makes the read
    // start from the first byte.
    std::fflush(stream);
    std::rewind(stream);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stream)) > 0;)
        out.append(buf, n);
    return out;
}

class LoggerInit : public ::testing::Test {
  protected:
    // Runs after the members are built, so folder, zone, clock and environment are already in
    // place for the test.
    void SetUp() override { reset_logging_for_tests(); }
    void TearDown() override {
        // Comes before fclose, as the pipeline writes to this stream, and before the members it
        // uses, such as the clock, are destroyed.
        reset_logging_for_tests();
        if (console_)
            std::fclose(console_);
    }

    // Installs the whole pipeline with the fake clock, console into `console` (taken over), or
    // into a temporary file.
    Logger install(core::EventSink* events = nullptr, std::FILE* console = nullptr) {
        auto logger = Logger::create();
        EXPECT_TRUE(logger) << (logger ? "" : logger.error().text());
        // From here the fixture owns the stream and closes it in TearDown. A temporary file is
        // open for reading too, which console_text() needs.
        console_ = console != nullptr ? console : std::tmpfile();
        InitOptions options;
        options.clock = &clock_;
        options.console = console_;
        const auto done = logger->init(events, options);
        EXPECT_TRUE(done) << (done ? "" : done.error().text());
        return *logger;
    }
    // The date is that of kMorning, so this stays the first day's file even after a test moves the
    // clock.
    fs::path log_file() const { return data_.app_data_dir() / "logs" / "tarnwick.log.2025-03-14"; }
    std::vector<std::string> file_lines() {
        // Lines are queued for another thread, and reading without this flush could miss the
        // latest ones.
        EXPECT_TRUE(flush_log(testing::must_happen_limit()));
        return split_lines(read_file(log_file()));
    }
    std::string console_text() { return read_stream(console_); }
    // The number of the calling thread, so it matches lines logged from the test body but not from
    // a worker.
    std::string tid() const { return std::to_string(thread_number()); }

    testing::TempDataDir data_;
    testing::ScopedTimeZone tz_{"TST-8"};
    testing::FakeClock clock_ = testing::FakeClock::at_unix(kMorning);
    // Cleared so that settings in the developer's shell cannot change the filter or the colours.
    // Tests that need a value set it over this one.
    ScopedEnv no_env_filter_{"TARNWICK_LOG", nullptr};
    ScopedEnv no_color_{"NO_COLOR", nullptr};
    std::FILE* console_ = nullptr;
};

TEST_F(LoggerInit, CreateMakesTheLogsFolder) {
    const auto logger = Logger::create();
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->log_dir(), data_.app_data_dir() / "logs");
    EXPECT_TRUE(fs::is_directory(logger->log_dir()));
}

TEST_F(LoggerInit, CreateFailures) {
    {
        // With neither variable there is no place to derive the data folder from. Both come back
        // at the end of the block, which the second half depends on.
        ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv no_home("HOME", nullptr);
        const auto logger = Logger::create();
        ASSERT_FALSE(logger);
        EXPECT_TRUE(logger.error().text().starts_with("Failed to get app data dir: "))
            << logger.error().text();
    }
    // The application data directory is a file: the folder cannot be made.
    fs::create_directories(data_.root());
    { std::ofstream(data_.app_data_dir()) << "x"; }
    // "logs" would have to be made below a regular file, which the system refuses with this text.
    const auto logger = Logger::create();
    ASSERT_FALSE(logger);
    EXPECT_EQ(logger.error().text(), "Not a directory");
}

TEST_F(LoggerInit, WritesStartLinesToTodaysFile) {
    install();
    // Of these four calls two reach the file. The default filter drops debug everywhere and holds
    // the HTTP target to warn and above.
    info(targets::kDatabase, "[DB:Init] ready", {{"tables", 5}, {"mode", "wal"}});
    debug(targets::kDatabase, "[DB:Init] hidden by default");
    info(targets::kHttp, "[HTTP] hidden by default");
    warn(targets::kHttp, "[HTTP] shown");

    const std::string p = "2025-03-14T09:05:07+08:00  INFO [App:Logger] ";
    const std::string end = " (tid:" + tid() + ")";
    // The start lines show [PATH] in place of the real folder.
    EXPECT_EQ(file_lines(),
              (std::vector<std::string>{
                  p + "Logger initialized successfully" + end,
                  p + "Log directory: [PATH]" + end,
                  p + "Using local-date log file: [PATH]" + end,
                  p + "Using default log configuration" + end,
                  p + "Production logging: concise mode" + end,
                  "2025-03-14T09:05:07+08:00  INFO [DB:Init] ready tables=5 mode=\"wal\"" + end,
                  "2025-03-14T09:05:07+08:00  WARN [HTTP] shown" + end,
              }));
}

TEST_F(LoggerInit, FollowsTheLocalDateAcrossMidnight) {
    install();
    // The file follows the clock at write time, so let the start lines reach the disk first.
    ASSERT_TRUE(flush_log(testing::must_happen_limit()));
    // Fifteen hours after 09:05:07 is 00:05:07 on the 15th, local time.
    clock_.set(std::chrono::system_clock::time_point(std::chrono::seconds(kMorning + 15 * 3600)));
    info(targets::kApp, "next day");
    const auto next_day = data_.app_data_dir() / "logs" / "tarnwick.log.2025-03-15";
    ASSERT_TRUE(flush_log(testing::must_happen_limit()));
    EXPECT_EQ(read_file(next_day),
              "2025-03-15T00:05:07+08:00  INFO next day (tid:" + tid() + ")\n");
    // Still the first day's file: its five start lines and nothing of the next day.
    EXPECT_EQ(file_lines().size(), 5u);
}

TEST_F(LoggerInit, NamesTheFilterVariableWhenSet) {
    struct Case {
        const char* value;
        bool debug_shown;
    };
    for (const Case c : {Case{"debug", true}, Case{"info,=broken[", false}}) {
        SCOPED_TRACE(c.value);
        reset_logging_for_tests();
        // Otherwise the next round would append to the same dated file and the line counts would
        // be wrong. The reset comes first so that no pipeline is using the folder.
        fs::remove_all(data_.app_data_dir());
        // Must be set before install(), which picks the filter.
        ScopedEnv filter("TARNWICK_LOG", c.value);
        install();
        debug(targets::kApp, "a debug line");
        const auto lines = file_lines();
        // With the variable set there are four start lines, not five. The debug line makes the
        // fifth in the first case.
        ASSERT_EQ(lines.size(), c.debug_shown ? 5u : 4u);
        // The value is named as given even when it is malformed, and init still succeeds.
        EXPECT_EQ(lines[3],
                  "2025-03-14T09:05:07+08:00  INFO [App:Logger] Using TARNWICK_LOG "
                  "environment variable: " +
                      std::string(c.value) + " (tid:" + tid() + ")");
        if (c.debug_shown) {
            EXPECT_NE(lines[4].find(" DEBUG a debug line "), std::string::npos);
        }
    }
}

TEST_F(LoggerInit, SecondInitFailsAndKeepsTheFirstPipeline) {
    RecordingSink first_events;
    const Logger logger = install(&first_events);
    const auto pipeline = installed_pipeline();

    RecordingSink second_events;
    // Same clock but another sink, so any record that reached a second pipeline would show up
    // there.
    const auto again = logger.init(&second_events, InitOptions{nullptr, &clock_});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Failed to set log guard");
    EXPECT_EQ(installed_pipeline(), pipeline);

    info(targets::kApp, "still here");
    EXPECT_EQ(file_lines().back(),
              "2025-03-14T09:05:07+08:00  INFO still here (tid:" + tid() + ")");
    EXPECT_TRUE(second_events.events().empty());
    // Five start lines and the one logged after the refused init.
    EXPECT_EQ(first_events.events().size(), 6u);
}

TEST_F(LoggerInit, SendsEachRecordToTheWindow) {
    RecordingSink events;
    install(&events);
    error(targets::kAiSubtitles, "[Sub:Refine] failed", {{"chunk", 2}});
    // Read without a flush: a record must have reached the sink by the time the logging call
    // returns, unlike the file.
    const auto sent = events.events();
    ASSERT_EQ(sent.size(), 6u);
    for (const auto& [name, payload] : sent)
        EXPECT_EQ(name, "log:message");
    EXPECT_EQ(
        sent[0].second,
        R"({"timestamp":"2025-03-14T09:05:07+08:00","level":"INFO",)"
        R"("target":"tarnwick_lib::logger","message":"[App:Logger] Logger initialized successfully"})");
    const auto last = utils::Json::parse(sent.back().second);
    EXPECT_EQ(last["level"], "ERROR");
    EXPECT_EQ(last["target"], "tarnwick_lib::commands::ai_subtitles");
    EXPECT_EQ(last["message"], "[Sub:Refine] failed chunk=2");
}

// A pseudo-terminal in raw mode (no line-end translation): the console side as a stream, the
// other side read back.
class Terminal {
  public:
    // Opens both ends of the pair. Raw mode matters because a terminal would otherwise send "\r\n"
    // for "\n", and the test looks for a line ending in a bare "\n".
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        console_ = ::fdopen(slave, "w");
    }
    // Closes the master side alone. The console stream belongs to the fixture once it is passed to
    // install().
    ~Terminal() { ::close(master_); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    std::FILE* console() const { return console_; }
    // What reached the terminal so far.
    std::string text() {
        // Pushes out what the stream still buffers, or the other side would not see it.
        std::fflush(console_);
        std::string out;
        char buf[4096];
        pollfd p{master_, POLLIN, 0};
        // A terminal gives no end of file while its other side is open, so the read ends after 200
        // ms without new data.
        while (::poll(&p, 1, 200) == 1) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int master_ = -1;
    std::FILE* console_ = nullptr;
};

TEST_F(LoggerInit, ConsoleColourOnlyOnATerminalWithoutNoColor) {
    struct Case {
        bool terminal;
        const char* no_color;
        bool coloured;
    };
    // Colour needs a terminal, and NO_COLOR set to "1" turns it off even there. A plain file stays
    // uncoloured with the variable unset.
    for (const Case c : {Case{true, nullptr, true}, Case{true, "", true}, Case{true, "1", false},
                         Case{false, nullptr, false}}) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal, " : "file, ") +
                     (c.no_color ? c.no_color : "(unset)"));
        reset_logging_for_tests();
        // install() overwrites `console_`, so the last round's stream is closed here, after the
        // reset has detached it from the pipeline.
        if (console_)
            std::fclose(console_);
        // Keeps TearDown from closing the same stream twice if the round ends before a new one is
        // set.
        console_ = nullptr;
        fs::remove_all(data_.app_data_dir());
        ScopedEnv no_color("NO_COLOR", c.no_color);
        std::optional<Terminal> terminal;
        if (c.terminal)
            terminal.emplace();
        // Passing null makes install() fall back to a temporary file, the case without a terminal.
        install(nullptr, terminal ? terminal->console() : nullptr);
        const std::string text = terminal ? terminal->text() : console_text();
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << text;
        EXPECT_NE(text.find("[App:Logger] Logger initialized successfully\n"), std::string::npos);
        EXPECT_EQ(text.find("tid"), std::string::npos);
        EXPECT_EQ(text.find("tarnwick_lib"), std::string::npos);
        // Colour codes may stand among the time, level and message, so the exact start is compared
        // in the plain cases alone.
        if (!c.coloured) {
            EXPECT_TRUE(text.starts_with("09:05:07  INFO [App:Logger] Logger initialized")) << text;
        }
    }
}

TEST_F(LoggerInit, RecordsFromAnyThreadCarryTheirOwnNumber) {
    install();
    std::uint64_t worker = 0;
    std::thread t([&] {
        worker = thread_number();
        info(targets::kApp, "from worker");
    });
    // After the join the worker's line is queued and `worker` can be read, so the flush in
    // file_lines() brings that line out last.
    t.join();
    EXPECT_EQ(file_lines().back(),
              "2025-03-14T09:05:07+08:00  INFO from worker (tid:" + std::to_string(worker) + ")");
    EXPECT_NE(std::to_string(worker), tid());
}

TEST_F(LoggerInit, NothingIsWrittenBeforeInstallation) {
    info(targets::kApp, "too early");
    // With no pipeline even errors count as disabled.
    EXPECT_FALSE(enabled(Level::Error, targets::kApp));
    install();
    EXPECT_TRUE(enabled(Level::Info, targets::kApp));
    EXPECT_FALSE(enabled(Level::Debug, targets::kApp));
    // The early line was dropped, not held back to be written once a pipeline exists.
    for (const std::string& line : file_lines()) {
        EXPECT_EQ(line.find("too early"), std::string::npos);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::logger
