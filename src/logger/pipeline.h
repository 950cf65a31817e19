#pragma once

// The process-wide logging pipeline: one filter in front of a list of outputs. Every
// record the filter lets through is rendered once and handed to each output in order
// (file, console, window in the app). The slot holding the installed pipeline can be
// swapped, so tests install their own and put the previous one back.

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "logger/filter.h"
#include "logger/format.h"
#include "logger/writer.h"
#include "utils/clock.h"

namespace tarnwick::logger {

// One destination of records. Called on the logging thread; must not throw.
class Output {
  public:
    virtual ~Output() = default;
    virtual void write(const Record& record) = 0;
};

// File lines into the non-blocking writer.
class FileOutput final : public Output {
  public:
    explicit FileOutput(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
    void write(const Record& record) override;

  private:
    std::shared_ptr<NonBlockingWriter> writer_;
};

// Console lines into a stdio stream (standard output in the app, standard error in the
// headless host, whose standard output carries only its JSON lines).
class ConsoleOutput final : public Output {
  public:
    ConsoleOutput(std::FILE* stream, bool colour) : stream_(stream), colour_(colour) {}
    void write(const Record& record) override;

  private:
    std::FILE* stream_;
    bool colour_;
};

// "log:message" events to the window.
class EventOutput final : public Output {
  public:
    explicit EventOutput(core::EventSink& sink) : sink_(sink) {}
    void write(const Record& record) override;

  private:
    core::EventSink& sink_;
};

inline constexpr std::string_view kLogMessageEvent = "log:message";

// Colour codes only for a terminal: on when `stream` is one and NO_COLOR is unset or empty; a
// log piped to a file or another program gets plain text.
bool console_colour_for(std::FILE* stream);

class Pipeline {
  public:
    // `clock` gives the records' times and must outlive the pipeline.
    Pipeline(Filter filter, const utils::Clock& clock,
             std::vector<std::unique_ptr<Output>> outputs);

    bool enabled(Level level, std::string_view target) const {
        return filter_.enabled(level, target);
    }
    const Filter& filter() const { return filter_; }

    // Filters, renders and hands the record to every output. Never throws.
    void dispatch(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) const;

  private:
    Filter filter_;
    const utils::Clock& clock_;
    std::vector<std::unique_ptr<Output>> outputs_;
};

// Puts `pipeline` (or none) in the process-wide slot and returns what was there.
std::shared_ptr<const Pipeline> install_pipeline(std::shared_ptr<const Pipeline> pipeline);
std::shared_ptr<const Pipeline> installed_pipeline();

// Installs a pipeline for the handle's life and puts the previous one back afterwards.
class ScopedPipeline {
  public:
    explicit ScopedPipeline(std::shared_ptr<const Pipeline> pipeline)
        : previous_(install_pipeline(std::move(pipeline))) {}
    ~ScopedPipeline() { install_pipeline(std::move(previous_)); }
    ScopedPipeline(const ScopedPipeline&) = delete;
    ScopedPipeline& operator=(const ScopedPipeline&) = delete;

  private:
    std::shared_ptr<const Pipeline> previous_;
};

}  // namespace tarnwick::logger
