#include "logger/pipeline.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tarnwick::logger {

namespace {

// The installed pipeline, and the most verbose level it lets through so that filtered
// records cost one relaxed load.
class PipelineSlot {
  public:
    std::shared_ptr<const Pipeline> swap(std::shared_ptr<const Pipeline> next) {
        const int verbose = next ? next->filter().most_verbose() : kNothing;
        auto previous = current_.exchange(std::move(next));
        most_verbose_.store(verbose, std::memory_order_relaxed);
        return previous;
    }
    std::shared_ptr<const Pipeline> load() const { return current_.load(); }
    bool may_pass(Level level) const {
        return static_cast<int>(level) >= most_verbose_.load(std::memory_order_relaxed);
    }

  private:
    static constexpr int kNothing = static_cast<int>(Level::Error) + 1;
    std::atomic<std::shared_ptr<const Pipeline>> current_;
    std::atomic<int> most_verbose_{kNothing};
};

// Never destroyed: threads may still log while the process exits.
PipelineSlot& slot() {
    static PipelineSlot* const instance = new PipelineSlot;
    return *instance;
}

// Set while this thread hands a record to the outputs, so that an output which logs
// (an event sink reporting its own trouble, say) cannot recurse into the pipeline.
thread_local bool t_dispatching = false;

}  // namespace

void FileOutput::write(const Record& record) {
    writer_->try_write(format_file_line(record));
}

void ConsoleOutput::write(const Record& record) {
    const std::string line = format_console_line(record, colour_);
    // One call per line keeps lines of different threads apart (stdio locks the stream).
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

void EventOutput::write(const Record& record) {
    try {
        sink_.emit(kLogMessageEvent, log_message_payload(record));
    } catch (...) {
        // A failed emission is ignored; the other outputs are unaffected.
    }
}

bool console_colour_for(std::FILE* stream) {
    if (stream == nullptr || ::isatty(::fileno(stream)) != 1)
        return false;
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || value[0] == '\0';
}

Pipeline::Pipeline(Filter filter, const utils::Clock& clock,
                   std::vector<std::unique_ptr<Output>> outputs)
    : filter_(std::move(filter)), clock_(clock), outputs_(std::move(outputs)) {}

void Pipeline::dispatch(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) const {
    if (!filter_.enabled(level, target))
        return;
    try {
        Record record;
        record.level = level;
        record.target = target;
        record.time = clock_.now();
        record.timestamp = utils::rfc3339_local(record.time);
        record.thread = thread_number();
        render_fields(record, message, fields);
        for (const auto& output : outputs_) {
            try {
                output->write(record);
            } catch (...) {
                // One failing output must not keep the record from the others.
            }
        }
    } catch (...) {
        // Out of memory while rendering: the record is lost, the caller goes on.
    }
}

std::shared_ptr<const Pipeline> install_pipeline(std::shared_ptr<const Pipeline> pipeline) {
    return slot().swap(std::move(pipeline));
}

std::shared_ptr<const Pipeline> installed_pipeline() {
    return slot().load();
}

bool enabled(Level level, std::string_view target) {
    if (!slot().may_pass(level))
        return false;
    const auto pipeline = slot().load();
    return pipeline && pipeline->enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
    if (t_dispatching || !slot().may_pass(level))
        return;
    try {
        const auto pipeline = slot().load();
        if (!pipeline)
            return;
        t_dispatching = true;
        pipeline->dispatch(level, target, message, fields);
        t_dispatching = false;
    } catch (...) {
        t_dispatching = false;
    }
}

}  // namespace tarnwick::logger
