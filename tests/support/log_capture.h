#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/log.h"
#include "logger/pipeline.h"

namespace tarnwick::testing {

namespace detail {
class CaptureSink;
}

struct CapturedRecord {
    logger::Level level = logger::Level::Info;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // values as rendered
    // The file line without timestamp and thread part, level unpadded:
    // "INFO [DB:Init] Database path: [PATH] key=\"value\"".
    std::string line;
};

// For its lifetime, the process-wide logging pipeline is one that records every record
// passing the filter (the default filter, or the directives given), from any thread. The
// previously installed pipeline, if any, is put back afterwards; the real file pipeline
// need not be installed.
class LogCapture {
  public:
    LogCapture();
    explicit LogCapture(std::string_view directives);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    std::vector<std::string> lines() const;
    // True when some record's message is exactly `message`.
    bool has_message(std::string_view message) const;
    // True when some line contains `text` (message, keys or values).
    bool any_line_contains(std::string_view text) const;
    void clear();

  private:
    std::shared_ptr<detail::CaptureSink> sink_;
    std::shared_ptr<const logger::Pipeline> previous_;
};

}  // namespace tarnwick::testing
