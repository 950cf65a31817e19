/*
 * Runs the transcription requests of a media file's chunks on parallel threads and gathers the
 * answers in chunk order. transcribe_chunks_concurrent builds the request each thread runs: it
 * looks among the kept chunks first, then asks the service behind a gate shared by the whole run.
 * run_chunk_tasks launches these threads as slots free up, and a mutex-guarded board tells it when
 * they end. Progress from the collecting thread and wait notices from the chunk threads meet in
 * one locking reporter, which merges them into a single message. The remaining functions word
 * these messages and the error for parts that failed.
 */
#include "commands/transcription_core/chunk_transcription.h"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/ffmpeg_tools.h"
#include "engine/progress_codes.h"
#include "logger/log.h"
#include "services/whisper/whisper_endpoints.h"
#include "utils/clock.h"

namespace tarnwick::commands::transcription_core {

namespace {

// What a chunk thread leaves behind: its result, or why it died.
struct ChunkTask {
    // Plain fields without a lock: the chunk thread writes result or failure, and the collecting
    // thread reads them after joining it. The one exception is a thread that could not start,
    // where the collecting thread writes failure itself.
    std::uint64_t index = 0;
    std::optional<Result<services::whisper::WhisperVerboseJson>> result;
    std::string failure;
    std::thread thread;

    // Neither copied nor moved, because the running thread holds a raw pointer to this object.
    ChunkTask() = default;
    ChunkTask(const ChunkTask&) = delete;
    ChunkTask& operator=(const ChunkTask&) = delete;
    // Whatever way the collecting loop is left, no thread is left running.
    ~ChunkTask() {
        if (thread.joinable())
            thread.join();
    }
};

// What the chunk threads tell the collecting thread: how many run and how many have
// answered, so that progress counts chunks in the order they finish.
struct ChunkBoard {
    // Guards both counters. They change together when a chunk ends, so a waiter that sees running
    // drop to 0 also sees the final answered count.
    std::mutex mu;
    std::condition_variable changed;
    std::size_t running = 0;
    // Counts requests that returned, whether with a transcript or an error; one that threw frees
    // its slot without counting here.
    std::size_t answered = 0;
};

// Hands every report on under one lock and remembers the last "transcribing" one, so that a
// rate-limit notice or a silent service told from a chunk thread can repeat its progress with
// the wait added.
class SerialReporter final : public engine::ProgressReporter {
  public:
    // The starting message is "Transcribing (0/total)", so a hold or silence told before any chunk
    // has answered still has a progress line to extend.
    SerialReporter(engine::ProgressReporter& inner, std::size_t total, std::string provider)
        : inner_(inner), provider_(std::move(provider)) {
        last_.message = transcribing_parts_text(0, total);
    }

    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> phase_label,
                      std::optional<std::uint32_t> current_step,
                      std::optional<std::uint32_t> total_steps) override {
        // The lock is held across the call to the inner reporter, so reports from different
        // threads reach it one at a time. The mutex is not recursive: the inner reporter must not
        // call back into a locking method here.
        std::lock_guard lock(mu_);
        if (phase == "transcribing") {
            last_ = Last{{std::string(message), {}}, progress, current_step, total_steps};
            // While a wait is showing, a newly finished chunk must not wipe it from the display,
            // so the new progress goes out through forward() with the wait text added again.
            if (resume_at_ || !silences_.empty())
                return forward();
        }
        inner_.report_phase(phase, message, progress, phase_label, current_step, total_steps);
    }
    void report_progress(std::string_view phase, const engine::ProgressText& message,
                         std::optional<float> progress, std::optional<std::string_view> phase_label,
                         std::optional<std::uint32_t> current_step,
                         std::optional<std::uint32_t> total_steps) override {
        std::lock_guard lock(mu_);
        if (phase == "transcribing") {
            last_ = Last{message, progress, current_step, total_steps};
            if (resume_at_ || !silences_.empty())
                return forward();
        }
        inner_.report_progress(phase, message, progress, phase_label, current_step, total_steps);
    }
    void report_error(std::string_view message) override {
        std::lock_guard lock(mu_);
        inner_.report_error(message);
    }
    // Takes no lock, so a cancellation check does not have to wait for a report that another
    // thread is making.
    bool is_cancelled() override { return inner_.is_cancelled(); }

    // A hold began or grew (its end), or requests resumed (nothing).
    void rate_limit(std::optional<std::chrono::system_clock::time_point> resume_at) {
        std::lock_guard lock(mu_);
        resume_at_ = resume_at;
        forward();
    }

    // A chunk's request went unanswered and is being tried again, or (nothing) that chunk's
    // requests are answered again. The latest silence is the one shown.
    void unanswered(std::uint64_t chunk, const std::optional<UnansweredAttempt>& silence) {
        std::lock_guard lock(mu_);
        // Each chunk has at most one entry. Removing the old one before appending moves a chunk
        // that goes silent again to the back, which is the entry shown; when that chunk is
        // answered, the display falls back to the latest silence still open.
        std::erase_if(silences_, [chunk](const auto& told) { return told.first == chunk; });
        if (silence)
            silences_.emplace_back(chunk, *silence);
        forward();
    }

  private:
    struct Last {
        engine::ProgressText message;  // words empty for a report that came without them
        // 0.2 is the fraction run_chunk_tasks starts from with no chunk done, so an early wait
        // notice does not make the progress jump.
        std::optional<float> progress = 0.2f;
        std::optional<std::uint32_t> current_step;
        std::optional<std::uint32_t> total_steps;
    };
    // Call with mu_ held; it reads the shared state and does not lock. A silence outranks a rate
    // limit for the notice, but the text carries both: "Transcribing (1/8) - the service asked to
    // wait; resuming at 14:05:12 - no answer from Groq for 2 min; trying again (2/4)".
    void forward() {
        const std::string& text = last_.message.text;
        std::string message = resume_at_ ? rate_limit_wait_message(text, *resume_at_) : text;
        if (silences_.empty()) {
            if (resume_at_) {
                inner_.report_wait(
                    "transcribing", engine::ProgressText{message, last_.message.words},
                    last_.progress, "phases.transcribing", last_.current_step, last_.total_steps,
                    rate_limit_wait_notice(provider_, *resume_at_));
                return;
            }
            // No wait is left, so the last progress is repeated plainly, which replaces the wait
            // text on display. An empty code means it came in through report_phase, and it goes
            // out the same way.
            if (last_.message.words.code.empty())
                inner_.report_phase("transcribing", message, last_.progress, "phases.transcribing",
                                    last_.current_step, last_.total_steps);
            else
                inner_.report_progress("transcribing", last_.message, last_.progress,
                                       "phases.transcribing", last_.current_step,
                                       last_.total_steps);
            return;
        }
        const UnansweredAttempt& silence = silences_.back().second;
        inner_.report_wait(
            "transcribing",
            engine::ProgressText{unanswered_message(message, silence), last_.message.words},
            last_.progress, "phases.transcribing", last_.current_step, last_.total_steps,
            unanswered_notice(silence));
    }

    engine::ProgressReporter& inner_;
    std::string provider_;
    std::mutex mu_;
    Last last_;
    std::optional<std::chrono::system_clock::time_point> resume_at_;
    std::vector<std::pair<std::uint64_t, UnansweredAttempt>> silences_;  // in the order told
};

}  // namespace

engine::ProgressText transcribing_parts_text(std::uint64_t done, std::uint64_t total) {
    return engine::counted_progress_text(engine::progress_codes::kTranscribingParts, "Transcribing",
                                         done, total);
}

Error not_asked_error() {
    Error error{std::string(kNotAskedAfterFailure)};
    // missing_chunks_error recognises these parts by this reason, not by the message text.
    error.service.reason = std::string(kNotAskedReason);
    return error;
}

std::string span_time_text(double seconds) {
    // NaN, infinities and negative values become 0, and the cap at 1e12 keeps the cast to an
    // unsigned integer within range, since casting a value that does not fit is undefined.
    const double clamped = std::isfinite(seconds) && seconds > 0.0 ? std::min(seconds, 1e12) : 0.0;
    const auto whole = static_cast<std::uint64_t>(clamped);
    // For 3723.9 seconds, whole is 3723, giving h = 1, m = 62 % 60 = 2 and s = 3, so "1:02:03".
    // For 300 seconds h is 0 and the text is "05:00".
    const std::uint64_t h = whole / 3600;
    const std::uint64_t m = whole / 60 % 60;
    const std::uint64_t s = whole % 60;
    if (h > 0)
        return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{:02}:{:02}", m, s);
}

// With nine five-minute parts, where the second and eighth failed and the ninth was not asked, the
// text starts "2 of 9 parts failed (05:00–10:00, 35:00–40:00), 1 more not asked (40:00–45:00): "
// and ends with the second part's message.
Error missing_chunks_error(std::vector<MissingChunk> missing, std::size_t total) {
    std::stable_sort(missing.begin(), missing.end(),
                     [](const auto& a, const auto& b) { return a.window.index < b.window.index; });
    const auto not_asked = [](const MissingChunk& m) {
        return m.error.service.reason == kNotAskedReason;
    };
    const auto spans_of = [](const std::vector<MissingChunk>& chunks) {
        std::vector<std::string> spans;
        spans.reserve(chunks.size());
        for (const MissingChunk& m : chunks) {
            spans.push_back(fmt::format("{}\u2013{}", span_time_text(m.window.start),
                                        span_time_text(m.window.end)));
        }
        return spans;
    };
    // The parts not asked after a failure are no failure of their own, but they are missing
    // too: the text names every part a retry has to transcribe.
    std::vector<MissingChunk> skipped;
    // When every part given is a not-asked one, the list stays whole and these are counted as the
    // failures. Either way at least one entry remains for front() below.
    if (!std::all_of(missing.begin(), missing.end(), not_asked)) {
        std::copy_if(missing.begin(), missing.end(), std::back_inserter(skipped), not_asked);
        std::erase_if(missing, not_asked);
    }
    // After the sort this is the earliest failed part in the media, not the first to fail in time;
    // its kind and service details stand for the whole run.
    const Error& first = missing.front().error;
    std::string more;
    if (!skipped.empty())
        more = fmt::format(", {} more not asked ({})", skipped.size(),
                           fmt::join(spans_of(skipped), ", "));
    return Error(fmt::format("{} of {} parts failed ({}){}: {}", missing.size(), total,
                             fmt::join(spans_of(missing), ", "), more, first.message),
                 first.kind, first.service);
}

std::vector<ChunkTranscriptionResult> run_chunk_tasks(const std::vector<ChunkToTranscribe>& chunks,
                                                      std::size_t max_concurrent,
                                                      engine::ProgressReporter& reporter,
                                                      const ChunkRequest& request,
                                                      const std::function<bool()>& stop) {
    const auto stopped = [&] {
        if (!stop || !stop())
            return false;
        logger::info(engine::kLogTarget,
                     "[Sub:Concurrent] A part failed for good, launching no more");
        return true;
    };
    // With a limit of 0 the wait for running < limit could never end, so at least one slot is
    // granted.
    const std::size_t limit = std::max<std::size_t>(max_concurrent, 1);
    const auto total = static_cast<std::uint32_t>(chunks.size());
    ChunkBoard board;
    std::size_t reported = 0;
    // One report per chunk that answered since the last call; only this thread reports.
    const auto report_answered = [&](std::size_t answered) {
        while (reported < answered) {
            const auto done = static_cast<std::uint32_t>(++reported);
            // Maps the chunks onto 0.2 to 0.9 of the run: 2 of 8 gives 0.2 + 0.7 * 0.25 = 0.375.
            // An empty chunk list causes no division by zero, as nothing is ever answered then.
            const float progress =
                0.2f + 0.7f * static_cast<float>(done) / static_cast<float>(total);
            reporter.report_progress("transcribing", transcribing_parts_text(done, total), progress,
                                     "phases.transcribing", done, total);
        }
    };
    // Waits until `ready` holds, reporting chunks as they answer meanwhile.
    const auto wait_reporting = [&](const auto& ready) {
        std::unique_lock lock(board.mu);
        for (;;) {
            const std::size_t answered = board.answered;
            if (answered > reported) {
                // Reporting happens outside the lock so that a slow reporter does not keep chunk
                // threads from freeing their slots. Counts may have moved on meanwhile, so the
                // loop starts over, and `ready` is tested only once every answer seen so far has
                // been reported.
                lock.unlock();
                report_answered(answered);
                lock.lock();
                continue;
            }
            if (ready())
                return;
            board.changed.wait(lock);
        }
    };

    // Stable addresses: each thread writes into its own task.
    std::vector<std::unique_ptr<ChunkTask>> tasks;
    // Declared after the board so that it is destroyed first: its destructors join the threads,
    // which still use the board's mutex and condition variable.
    tasks.reserve(chunks.size());
    for (const ChunkToTranscribe& chunk : chunks) {
        if (reporter.is_cancelled()) {
            logger::info(engine::kLogTarget,
                         "[Sub:Concurrent] Cancellation detected, stopping chunk processing");
            break;
        }
        if (stopped())
            break;
        // Only this thread raises `running`, so a slot found free here is still free when it is
        // taken below.
        wait_reporting([&] { return board.running < limit; });
        // Asked again because the wait for a slot can last as long as a whole request with its
        // retries.
        if (reporter.is_cancelled()) {
            logger::info(engine::kLogTarget,
                         "[Sub:Concurrent] Cancellation detected after acquiring permit");
            break;
        }
        if (stopped())
            break;
        auto task = std::make_unique<ChunkTask>();
        task->index = chunk.index;
        // Still valid after the unique_ptr moves into `tasks`, since the move does not relocate
        // the ChunkTask itself.
        ChunkTask* slot = task.get();
        {
            std::lock_guard lock(board.mu);
            // Counted before the thread starts; otherwise a quick chunk could decrement first and
            // wrap the unsigned counter, or the final wait could miss it.
            ++board.running;
        }
        try {
            // The thread borrows the chunk, the request and the board; all of them outlive it
            // because every thread is joined before this function returns. Both catch clauses are
            // needed, as an exception leaving a thread function ends the process.
            slot->thread = std::thread([slot, &chunk, &request, &board] {
                bool answered = false;
                try {
                    slot->result = request(chunk);
                    answered = true;
                } catch (const std::exception& ex) {
                    slot->failure = ex.what();
                } catch (...) {
                    slot->failure = "unknown failure";
                }
                {
                    std::lock_guard lock(board.mu);
                    --board.running;
                    if (answered)
                        ++board.answered;
                }
                board.changed.notify_all();
            });
        } catch (const std::exception& ex) {
            slot->failure = std::string("could not start the chunk thread: ") + ex.what();
            std::lock_guard lock(board.mu);
            // The thread that would have given the slot back does not exist, so it is returned
            // here. The task has no result and is logged and left out below.
            --board.running;
        }
        tasks.push_back(std::move(task));
    }
    wait_reporting([&] { return board.running == 0; });

    std::vector<ChunkTranscriptionResult> results;
    results.reserve(tasks.size());
    for (const std::unique_ptr<ChunkTask>& task : tasks) {
        // A count of 0 running does not mean the threads have ended: one may still be about to
        // notify the board.
        if (task->thread.joinable())
            task->thread.join();
        // No result means the request threw or its thread did not start. Such a chunk is missing
        // from the returned list, so callers must match results by index, not by position.
        if (!task->result) {
            logger::error(engine::kLogTarget,
                          fmt::format("[Sub:Concurrent] Task panicked: {}", task->failure));
            continue;
        }
        results.push_back(ChunkTranscriptionResult{task->index, std::move(*task->result)});
    }
    std::stable_sort(results.begin(), results.end(),
                     [](const ChunkTranscriptionResult& a, const ChunkTranscriptionResult& b) {
                         return a.index < b.index;
                     });
    return results;
}

std::string rate_limit_wait_message(std::string_view progress_message,
                                    std::chrono::system_clock::time_point resume_at) {
    return fmt::format("{} - the service asked to wait; resuming at {}", progress_message,
                       utils::local_time_of_day(resume_at));
}

std::string unanswered_message(std::string_view progress_message,
                               const UnansweredAttempt& silence) {
    if (silence.busy)
        return fmt::format("{} - {} is busy; trying again ({}/{})", progress_message,
                           silence.provider, silence.attempt, silence.attempts);
    return fmt::format("{} - no answer from {} for {} min; trying again ({}/{})", progress_message,
                       silence.provider, silence.minutes, silence.attempt, silence.attempts);
}

utils::Notice rate_limit_wait_notice(std::string_view provider,
                                     std::chrono::system_clock::time_point resume_at) {
    utils::Notice notice{std::string(kSpeechRateLimitWaitCode)};
    notice.params["provider"] = std::string(provider);
    notice.params["time"] = utils::local_time_of_day(resume_at);
    return notice;
}

utils::Notice unanswered_notice(const UnansweredAttempt& silence) {
    // A busy service did answer, so its notice has its own code and carries no minutes.
    utils::Notice notice{std::string(silence.busy ? kSpeechBusyCode : kSpeechNoAnswerCode)};
    notice.params["provider"] = silence.provider;
    if (!silence.busy)
        notice.params["minutes"] = silence.minutes;
    notice.params["attempt"] = silence.attempt;
    notice.params["attempts"] = silence.attempts;
    return notice;
}

std::vector<ChunkTranscriptionResult> transcribe_chunks_concurrent(
    const std::vector<ChunkToTranscribe>& chunks, const std::optional<std::string>& language,
    const std::optional<std::string>& prompt, std::string_view api_key,
    engine::ProgressReporter& reporter, const platform::HttpClient& client,
    const engine::SpeechModel& model, const engine::TranscriptionConfig& config,
    const RetryTiming& timing, const platform::CancelCheck& cancelled, const KeptChunks* kept) {
    // The gate tells of its holds from the chunk threads; one lock keeps the reports in order.
    SerialReporter serial(reporter, chunks.size(),
                          std::string(services::whisper::provider_display_name(
                              model.provider == engine::SpeechProviderKind::OpenAI
                                  ? services::whisper::Provider::openai
                                  : services::whisper::Provider::groq)));
    // One gate for all chunks, so a rate limit met by one of them can hold back the others too. It
    // is declared after `serial`, which its callback borrows.
    RateLimitGate gate(timing.sleeper_or_real(), timing.clock_or_real(),
                       [&serial](std::optional<std::chrono::system_clock::time_point> resume_at) {
                           serial.rate_limit(resume_at);
                       });
    std::atomic<std::size_t> reused{0};
    std::atomic<bool> failed_for_good{false};
    std::mutex asked_mu;
    std::vector<std::uint64_t> asked;
    // Runs on the chunk threads, several at once, so what it shares is atomic or under a lock.
    const ChunkRequest request =
        [&](const ChunkToTranscribe& chunk) -> Result<services::whisper::WhisperVerboseJson> {
        {
            std::lock_guard lock(asked_mu);
            // Recorded before the kept chunks are searched, so a reused chunk counts as asked, and
            // so does one whose request later throws.
            asked.push_back(chunk.index);
        }
        if (kept != nullptr) {
            if (auto earlier = kept->find(chunk.window)) {
                reused.fetch_add(1);
                // A reused chunk returns normally, so it counts in the progress like a fresh
                // answer, without passing the gate.
                return std::move(*earlier);
            }
        }
        auto answer = transcribe_chunk_with_retry(
            client, chunk.path, model, api_key, language, prompt, config, timing, cancelled, &gate,
            [&serial, index = chunk.index](const std::optional<UnansweredAttempt>& silence) {
                serial.unanswered(index, silence);
            });
        if (answer && kept != nullptr)
            kept->keep(chunk.window, *answer);
        // Set before this chunk's slot frees, so no later chunk takes it.
        if (!answer && !answer.error().is(ErrorKind::cancelled))
            failed_for_good.store(true);
        return answer;
    };
    auto results = run_chunk_tasks(chunks, config.max_concurrent, serial, request,
                                   [&] { return failed_for_good.load(); });
    // Fills in the chunks held back by a failure. After a cancellation alone nothing is added, and
    // the list just ends up shorter.
    if (failed_for_good.load()) {
        for (const ChunkToTranscribe& chunk : chunks) {
            // Read without asked_mu: run_chunk_tasks has joined every thread that could write to
            // the list.
            if (std::find(asked.begin(), asked.end(), chunk.index) == asked.end())
                results.push_back({chunk.index, std::unexpected(not_asked_error())});
        }
        // The added entries stand at the end, so chunk order has to be restored.
        std::stable_sort(results.begin(), results.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
    }
    if (reused.load() > 0) {
        logger::info(engine::kLogTarget,
                     fmt::format("[Transcribe] {} of {} chunks reused from an earlier attempt",
                                 reused.load(), chunks.size()));
    }
    return results;
}

}  // namespace tarnwick::commands::transcription_core
