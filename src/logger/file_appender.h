#pragma once

// The log file: one file a local day, "tarnwick.log.YYYY-MM-DD" in the log directory,
// opened for appending. The appender switches files at the first write or flush after
// the local date changes (either way), and never deletes old files.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::logger {

inline constexpr std::string_view kLogBaseName = "tarnwick.log";

// The local date of `t` as YYYY-MM-DD.
std::string format_log_date(std::chrono::system_clock::time_point t);

// Where the log writer thread puts whole lines. Implementations need no locking: only
// the writer thread calls them.
class LineSink {
  public:
    virtual ~LineSink() = default;
    // Takes one whole line (with its line feed). A line that cannot be written is dropped.
    virtual void write(std::string_view line) = 0;
    // Called after each batch of lines.
    virtual void flush() = 0;
};

class LocalDateFileAppender final : public LineSink {
  public:
    // Opens today's file (by `clock`) for appending, creating it when missing. Fails with
    // the operating system's text. `clock` must outlive the appender.
    static Result<std::unique_ptr<LocalDateFileAppender>> open(
        std::filesystem::path log_dir, const utils::Clock& clock,
        std::string base_name = std::string(kLogBaseName));

    ~LocalDateFileAppender() override;
    LocalDateFileAppender(const LocalDateFileAppender&) = delete;
    LocalDateFileAppender& operator=(const LocalDateFileAppender&) = delete;

    void write(std::string_view line) override;
    void flush() override;

    // Switches to the file of the clock's current date when it differs from the open
    // one. On failure the old file stays open and current; the next call tries again.
    Result<void> ensure_current_file();

    const std::string& current_date() const { return current_date_; }
    std::filesystem::path current_path() const;

  private:
    LocalDateFileAppender(std::filesystem::path log_dir, std::string base_name,
                          const utils::Clock& clock, std::string date, int fd);

    // Today's date by the clock, formatted at most once per clock second.
    const std::string& clock_date();
    // Writes out the buffered lines; on a write error they are dropped.
    void write_out();

    std::filesystem::path log_dir_;
    std::string base_name_;
    const utils::Clock& clock_;
    std::string current_date_;
    int fd_;
    std::string buffer_;
    std::int64_t cached_second_ = 0;
    std::string cached_date_;
};

}  // namespace tarnwick::logger
