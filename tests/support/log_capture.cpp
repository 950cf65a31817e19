/*
 * Swaps the process-wide logging pipeline for one whose only output copies each record into a
 * locked list in memory. LogCapture and that output share the list, and the queries work on a copy
 * of it, so other threads may keep logging while a test looks. The destructor puts the earlier
 * pipeline back.
 */
#include "support/log_capture.h"

#include <mutex>
#include <stdexcept>

#include "logger/filter.h"
#include "utils/clock.h"

namespace tarnwick::testing {

namespace detail {

class CaptureSink {
  public:
    void add(CapturedRecord record) {
        std::lock_guard lock(mu_);
        records_.push_back(std::move(record));
    }
    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<CapturedRecord> records_;
};

}  // namespace detail

namespace {

class CaptureOutput final : public logger::Output {
  public:
    explicit CaptureOutput(std::shared_ptr<detail::CaptureSink> sink) : sink_(std::move(sink)) {}

    void write(const logger::Record& record) override {
        CapturedRecord captured;
        captured.level = record.level;
        captured.target = std::string(record.target);
        captured.message = record.message;
        for (const logger::RenderedField& f : record.fields) {
            captured.fields.emplace_back(f.key, f.value);
        }
        // Puts the level name, one space and the formatted message together, for example "INFO "
        // and then the message.
        captured.line =
            std::string(logger::level_name(record.level)) + " " + logger::formatted_message(record);
        sink_->add(std::move(captured));
    }

  private:
    std::shared_ptr<detail::CaptureSink> sink_;
};

// Throws on directives that do not parse. This happens while the new pipeline is still being
// built, so the installed one stays in place.
logger::Filter filter_of(std::string_view directives) {
    auto filter = logger::Filter::parse(directives);
    if (!filter)
        throw std::invalid_argument("LogCapture: bad filter directives");
    return *filter;
}

}  // namespace

LogCapture::LogCapture() : LogCapture(logger::kDefaultDirectives) {}

LogCapture::LogCapture(std::string_view directives)
    : sink_(std::make_shared<detail::CaptureSink>()) {
    std::vector<std::unique_ptr<logger::Output>> outputs;
    outputs.push_back(std::make_unique<CaptureOutput>(sink_));
    // Keeps the pipeline that was installed until now for the destructor.
    previous_ = logger::install_pipeline(std::make_shared<const logger::Pipeline>(
        filter_of(directives), utils::system_clock(), std::move(outputs)));
}

LogCapture::~LogCapture() {
    // Restores the saved pipeline whatever is installed at the moment, so nested captures must end
    // in reverse order of their creation.
    logger::install_pipeline(std::move(previous_));
}

std::vector<CapturedRecord> LogCapture::records() const {
    return sink_->records();
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const CapturedRecord& r : sink_->records())
        out.push_back(r.line);
    return out;
}

bool LogCapture::has_message(std::string_view message) const {
    for (const CapturedRecord& r : sink_->records()) {
        if (r.message == message)
            return true;
    }
    return false;
}

bool LogCapture::any_line_contains(std::string_view text) const {
    for (const CapturedRecord& r : sink_->records()) {
        if (r.line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

void LogCapture::clear() {
    // Drops the records so far; capturing goes on.
    sink_->clear();
}

}  // namespace tarnwick::testing
