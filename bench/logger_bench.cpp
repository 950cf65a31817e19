// Logging costs: a log call while the file writer is stuck (it must return at once, the
// line dropped, never waiting for the disk), a call the filter rejects, and lines per
// second through the real file writer.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "logger/file_appender.h"
#include "logger/log.h"
#include "logger/pipeline.h"
#include "logger/writer.h"
#include "platform/temp_path.h"
#include "utils/clock.h"

namespace {

using namespace tarnwick;

// Holds the writer thread in its first write until released (at most a minute).
class StalledSink final : public logger::LineSink {
  public:
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        void release() {
            {
                std::lock_guard lock(mu);
                open = true;
            }
            cv.notify_all();
        }
    };
    explicit StalledSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    void write(std::string_view) override {
        std::unique_lock lock(gate_->mu);
        gate_->cv.wait_for(lock, std::chrono::minutes(1), [&] { return gate_->open; });
    }
    void flush() override {}

  private:
    std::shared_ptr<Gate> gate_;
};

std::shared_ptr<const logger::Pipeline> file_pipeline(
    std::shared_ptr<logger::NonBlockingWriter> writer) {
    std::vector<std::unique_ptr<logger::Output>> outputs;
    outputs.push_back(std::make_unique<logger::FileOutput>(std::move(writer)));
    return std::make_shared<const logger::Pipeline>(logger::Filter::default_filter(),
                                                    utils::system_clock(), std::move(outputs));
}

// Shared by the benchmark's threads; thread 0 sets it up before the timed loop and takes
// it down after (the loop starts and ends together in all threads).
struct StalledPipeline {
    std::shared_ptr<StalledSink::Gate> gate = std::make_shared<StalledSink::Gate>();
    std::shared_ptr<logger::NonBlockingWriter> writer;
    std::unique_ptr<logger::ScopedPipeline> installed;

    explicit StalledPipeline(std::size_t capacity)
        : writer(std::make_shared<logger::NonBlockingWriter>(std::make_unique<StalledSink>(gate),
                                                             capacity)),
          installed(std::make_unique<logger::ScopedPipeline>(file_pipeline(writer))) {}
    ~StalledPipeline() {
        installed.reset();
        gate->release();
    }
};
std::unique_ptr<StalledPipeline> g_stalled;

void BM_LogCallWriterStalled(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_stalled = std::make_unique<StalledPipeline>(static_cast<std::size_t>(state.range(0)));
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        logger::info(logger::targets::kAiSubtitles, "[Sub:Pool] chunk finished",
                     {{"chunk", ++n}, {"file", "[PATH]"}, {"ratio", 0.25}});
    }
    if (state.thread_index() == 0) {
        state.counters["dropped"] = static_cast<double>(g_stalled->writer->dropped());
        g_stalled.reset();
    }
}
BENCHMARK(BM_LogCallWriterStalled)->Arg(1024)->Arg(128'000)->Threads(1)->Threads(4);

void BM_LogCallFilteredOut(benchmark::State& state) {
    StalledPipeline stalled(logger::NonBlockingWriter::kDefaultCapacity);
    for (auto _ : state) {
        logger::debug(logger::targets::kDatabase, "[DB:Query] row", {{"id", 7}});
    }
}
BENCHMARK(BM_LogCallFilteredOut);

// Lines per second from the log call to the daily file, 10,000 lines a round.
void BM_FileWriterThroughput(benchmark::State& state) {
    constexpr int kLines = 10'000;
    auto dir = platform::TempDir::create("tarnwick-logger-bench-");
    if (!dir) {
        state.SkipWithError("no temp dir");
        return;
    }
    auto appender = logger::LocalDateFileAppender::open(dir->path(), utils::system_clock());
    if (!appender) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    auto writer = std::make_shared<logger::NonBlockingWriter>(std::move(*appender));
    {
        logger::ScopedPipeline installed(file_pipeline(writer));
        for (auto _ : state) {
            for (int i = 0; i < kLines; ++i) {
                logger::info(logger::targets::kAiSubtitles, "[Sub:Pool] chunk finished",
                             {{"chunk", i}, {"file", "[PATH]"}, {"ratio", 0.25}});
            }
            if (!writer->wait_idle(std::chrono::seconds(30))) {
                state.SkipWithError("writer did not drain");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.counters["dropped"] = static_cast<double>(writer->dropped());
}
BENCHMARK(BM_FileWriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
