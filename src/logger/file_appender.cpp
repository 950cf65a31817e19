#include "logger/file_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::logger {

namespace {

// Lines gather here between writes; a batch bigger than this is written in parts.
constexpr std::size_t kBufferLimit = 64 * 1024;

Result<int> open_for_append(const std::filesystem::path& path) {
    // Owner-only: the log names the files the user worked on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 07700);  // a file from before, made under a wider rule
    return fd;
}

std::filesystem::path day_file(const std::filesystem::path& dir, const std::string& base,
                               const std::string& date) {
    return dir / (base + "." + date);
}

}  // namespace

std::string format_log_date(std::chrono::system_clock::time_point t) {
    return utils::local_date(t);
}

Result<std::unique_ptr<LocalDateFileAppender>> LocalDateFileAppender::open(
    std::filesystem::path log_dir, const utils::Clock& clock, std::string base_name) {
    std::string date = format_log_date(clock.now());
    auto fd = open_for_append(day_file(log_dir, base_name, date));
    if (!fd)
        return std::unexpected(fd.error());
    return std::unique_ptr<LocalDateFileAppender>(new LocalDateFileAppender(
        std::move(log_dir), std::move(base_name), clock, std::move(date), *fd));
}

LocalDateFileAppender::LocalDateFileAppender(std::filesystem::path log_dir, std::string base_name,
                                             const utils::Clock& clock, std::string date, int fd)
    : log_dir_(std::move(log_dir)),
      base_name_(std::move(base_name)),
      clock_(clock),
      current_date_(std::move(date)),
      fd_(fd) {
    buffer_.reserve(kBufferLimit);
}

LocalDateFileAppender::~LocalDateFileAppender() {
    write_out();
    ::close(fd_);
}

std::filesystem::path LocalDateFileAppender::current_path() const {
    return day_file(log_dir_, base_name_, current_date_);
}

const std::string& LocalDateFileAppender::clock_date() {
    const auto now = clock_.now();
    const std::int64_t second = utils::unix_seconds(now);
    if (cached_date_.empty() || second != cached_second_) {
        cached_second_ = second;
        cached_date_ = format_log_date(now);
    }
    return cached_date_;
}

Result<void> LocalDateFileAppender::ensure_current_file() {
    const std::string& date = clock_date();
    if (date == current_date_)
        return {};
    auto fd = open_for_append(day_file(log_dir_, base_name_, date));
    if (!fd)
        return std::unexpected(fd.error());
    // What was gathered so far belongs to the old day's file.
    write_out();
    ::close(fd_);
    fd_ = *fd;
    current_date_ = date;
    return {};
}

void LocalDateFileAppender::write(std::string_view line) {
    if (!ensure_current_file())
        return;  // the line is dropped; the next one retries
    buffer_.append(line);
    if (buffer_.size() >= kBufferLimit)
        write_out();
}

void LocalDateFileAppender::flush() {
    (void)ensure_current_file();
    write_out();
}

void LocalDateFileAppender::write_out() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the rest is dropped; the writer goes on with the next lines
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

}  // namespace tarnwick::logger
