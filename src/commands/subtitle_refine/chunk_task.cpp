/*
 * Refines one span of a run's words into cues by asking a single Gemini model, within a time
 * limit. run_chunk_task adds the deadline to a copy of the run's context, and run_mode picks the
 * request form from the run's settings. The explicit-cache and standalone forms share
 * attempt_loop, which sends a request, mends and parses the streamed text, and lets the
 * model-chain runner decide on waits and further attempts. The result then comes back to
 * run_chunk_task, which tells a timeout from a user's stop, advances the counter shared by the
 * run's tasks and reports the outcome.
 */
#include "commands/subtitle_refine/chunk_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/implicit_cache_request.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "logger/log.h"
#include "services/gemini/gemini_calls.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using streaming_gemini::StreamingClientOptions;
using streaming_gemini::StreamingGeminiClient;
using streaming_gemini::StreamResult;
namespace gemini = services::gemini;

// Covers the two forms that attempt_loop serves. Implicit-cache requests have a function of their
// own and never carry a Mode.
enum class Mode : std::uint8_t { ExplicitCache, Standalone };

// Where an attempt loop differs between the two streamed modes.
struct StreamedChunk {
    // The callers fill this struct by position, and several neighbours have the same type.
    // Swapping api_key with model, or cache_name with system_instruction, would still compile, so
    // a change of order here has to be made in both callers too.
    Mode mode;
    std::string_view api_key;
    std::string_view model;
    std::string_view cache_name;          // explicit cache
    std::string_view system_instruction;  // standalone
    // Held by reference, like the settings and the context, while the texts are views. The struct
    // owns none of them and must not outlive the call it is built for.
    const std::vector<SubtitleWord>& words;
    const utils::Json& generation_config;
    std::uint64_t chunk_index;
    // start and end are word indices and both belong to the span.
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t attempt_limit;
    const RefineContext& context;
};

// The prompt is the sole turn of the conversation. Earlier answers are not sent back, so a
// repeated attempt knows nothing of the one before it.
std::vector<utils::Json> user_contents(std::string_view prompt) {
    return {utils::Json{{"parts", utils::Json::array({utils::Json{{"text", std::string(prompt)}}})},
                        {"role", "user"}}};
}

// Checks syntax and nothing else: a bare 12 or an empty array passes. Whether the value has the
// shape of cues is for parse_chunk_response to find out.
bool reads_as_json(std::string_view text) {
    return utils::Json::accept(text.begin(), text.end());
}

// Drains one streamed answer and gets it ready for parse_chunk_response: a cut-off answer is
// repaired where possible, and text that is no JSON is passed on for the parser's own
// extraction. Only a failed request is an error here, never the answer's content.
Result<std::string> prepare_streamed_answer(StreamResult sent, Mode mode,
                                            const RefineContext& context) {
    if (!sent)
        return std::unexpected(sent.error().to_error());
    auto collected = streaming_gemini::collect_answer_text(std::move(*sent));
    if (!collected) {
        // Noted while the stream error still has its own kind, before it is turned into the
        // general error.
        if (collected.error().kind() == streaming_gemini::StreamError::Kind::Blocked)
            context.note_blocked();
        return std::unexpected(collected.error().to_error());
    }
    std::string& answer = collected->text;

    // A known cut-off goes to the repair first. If that fails, the text still takes the ordinary
    // path below instead of failing the request.
    if (collected->finish_reason && collected->finish_reason->is_max_tokens()) {
        logger::warn(kLogTarget, fmt::format("[Sub:Refine] Streaming response hit MAX_TOKENS "
                                             "(length: {}), attempting JSON repair",
                                             answer.size()));
        if (auto repaired = try_fix_truncated_json(answer))
            return std::move(*repaired);
    }
    // Complete JSON is returned untouched; the repair below is for text that does not read.
    if (reads_as_json(answer))
        return std::move(answer);
    // Also catches an answer that breaks off without the service having named MAX_TOKENS as the
    // reason.
    if (auto repaired = try_fix_truncated_json(answer))
        return std::move(*repaired);
    // The mode decides about the warning alone; both modes return the same text.
    if (mode == Mode::ExplicitCache) {
        logger::warn(kLogTarget, fmt::format("[Sub:Refine] Streaming response JSON invalid "
                                             "(length: {}), returning as-is",
                                             answer.size()));
    }
    return std::move(answer);
}

// Makes a new client for each request, because the generation settings are fixed in it and may
// change after a refused answer.
StreamingGeminiClient make_client(std::string_view api_key, std::string_view model,
                                  const utils::Json& generation_config,
                                  const RefineContext& context) {
    // A cancelled context aborts the transfer under way, not only the next attempt.
    return StreamingGeminiClient::with_generation_config(
        std::string(api_key), std::string(model), generation_config,
        StreamingClientOptions{.cancelled = context.is_cancelled});
}

// Sends the cache name and the prompt, with no system instruction and no word list of its own.
Result<std::string> call_gemini_streaming_with_cache(
    std::string_view api_key, std::string_view model, std::string_view cache_name,
    std::string_view prompt, const utils::Json& generation_config, const RefineContext& context) {
    const auto client = make_client(api_key, model, generation_config, context);
    // The answer is drained within this statement, while the client it comes from is still alive.
    return prepare_streamed_answer(
        client.stream_generate_with_cache(std::string(cache_name), user_contents(prompt)),
        Mode::ExplicitCache, context);
}

// The counterpart for a run without a cache: the system instruction goes along with every request,
// and the prompt has been built with the words in mind.
Result<std::string> call_gemini_streaming_standalone(
    std::string_view api_key, std::string_view model, std::string_view system_instruction,
    std::string_view prompt, const utils::Json& generation_config, const RefineContext& context) {
    const auto client = make_client(api_key, model, generation_config, context);
    return prepare_streamed_answer(
        client.stream_generate(user_contents(prompt), std::string(system_instruction)),
        Mode::Standalone, context);
}

// Runs the attempts of one chunk through the chain runner, with a chain of one model. The runner
// handles backoff, cancellation and the attempt limit, while the step below sends, parses and
// classifies. State that must survive from one attempt to the next lives in the locals ahead of
// the run, which the step captures by reference.
Result<ChunkResult> attempt_loop(const StreamedChunk& c) {
    const bool standalone = c.mode == Mode::Standalone;
    // The standalone prompt counts chunks from one, so index 0 is passed as 1, while logs and
    // errors keep the index itself. The cached prompt is given just the range, not the words.
    const std::string prompt =
        standalone ? build_standalone_chunk_prompt(c.chunk_index + 1, c.start, c.end, c.words)
                   : build_chunk_range_prompt(c.start, c.end);
    // A model the process found gone or out of its day's quota is not asked again.
    if (auto refused = gemini::model_availability().refusal(c.model))
        return std::unexpected(std::move(*refused));
    // Returns before the runner is involved. For chunk 4 the text reads "Chunk 4 failed after 0
    // attempts: ", with nothing after the colon.
    if (c.attempt_limit == 0)
        return fail(chunk_failed_text(c.chunk_index, 0, ""));

    // Switched to the changed request once the hold has refused an answer.
    std::optional<RetryAfterRefusal> changed;
    // Counts refused answers alone; failed requests do not use up the extra try a refusal is
    // given.
    std::uint32_t refusals = 0;
    // Set once the hold has refused an answer: a chunk no answer passes then fails as refused.
    bool refused = false;
    // The requests sent, for the failure text.
    std::uint64_t sent = 0;

    const std::string_view mode_note = standalone ? " (standalone)" : "";
    // Kept in a local because the wait callback below refers to it for as long as the chain runs.
    const RefineContext::WaitHooks card = c.context.wait_hooks();
    const gemini::ChainContext chain_context{
        .sleeper = &c.context.sleeper_or_real(),
        .cancelled = c.context.is_cancelled,
        // Once the breaker is open, asking again only meets its refusal.
        .hold_retries = [] { return gemini_circuit_breaker::is_gemini_cooldown_active(); },
        .on_wait =
            [&](const gemini::ChainWait& wait) {
                if (wait.service_asked) {
                    logger::debug(kLogTarget,
                                  fmt::format("[Sub:Refine] Retry {} for chunk {}, waiting {} as "
                                              "the service asked...",
                                              wait.attempt - 1, c.chunk_index,
                                              gemini::wait_text(wait.delay)));
                } else {
                    // The log counts retries, not attempts: a wait.attempt of 3 is shown as retry
                    // 2, and a delay of 4000 ms as 4s.
                    logger::debug(kLogTarget,
                                  fmt::format("[Sub:Refine] Retry {} for chunk {}{}, waiting {}s...",
                                              wait.attempt - 1, c.chunk_index, mode_note,
                                              wait.delay.count() / 1000));
                }
                // The hook is optional, and calling an empty std::function would throw.
                if (card.on_wait)
                    card.on_wait(wait);
            },
        .on_wait_over = card.on_wait_over,
        .on_model_failed = {},
        .log_target = kLogTarget,
        .log_label = "[Sub:Refine]"};
    // An owned copy of the name, since the runner takes a list of strings and c.model is a view.
    const std::string models[] = {std::string(c.model)};
    using ChunkAttempt = gemini::Attempt<ChunkResult>;
    auto outcome = gemini::run_model_chain<ChunkResult>(
        models, chunk_chain_policy(c.attempt_limit), chain_context,
        [&](const std::string&, std::uint32_t attempt) -> ChunkAttempt {
            // A stop noticed here costs no request and leaves the count of sent ones as it is.
            if (c.context.cancelled())
                return ChunkAttempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
            // Prompt and settings switch together once a refusal has filled in changed. Both are
            // references, possibly into changed itself, so they must not be read after it is
            // assigned again further down.
            const std::string& sent_prompt = changed ? changed->prompt : prompt;
            const utils::Json& config = changed ? changed->generation_config : c.generation_config;
            auto answer = standalone
                              ? call_gemini_streaming_standalone(c.api_key, c.model,
                                                                 c.system_instruction, sent_prompt,
                                                                 config, c.context)
                              : call_gemini_streaming_with_cache(c.api_key, c.model, c.cache_name,
                                                                 sent_prompt, config, c.context);
            // The breaker refuses before anything is sent.
            if (answer || answer.error().service.reason != gemini_circuit_breaker::kCooldownReason)
                ++sent;
            if (!answer) {
                // An aborted transfer is the user's stop, not a failure of the service.
                if (c.context.cancelled() || answer.error().is(ErrorKind::cancelled))
                    return ChunkAttempt::failed(
                        Error(std::string(kCancelled), ErrorKind::cancelled));
                Error error = std::move(answer.error());
                // Gone, or out of its day's quota: the runner remembers it for every chunk.
                if (error.is(ErrorKind::model_unavailable) ||
                    (error.is(ErrorKind::rate_limited) &&
                     error.service.quota == QuotaScope::per_day))
                    return ChunkAttempt::failed(std::move(error));
                // The two branches differ in the log text only. Whether the request is sent again
                // is up to the runner, which goes by the kind of the error and the attempt limit.
                if (error.is(ErrorKind::rate_limited)) {
                    logger::warn(kLogTarget,
                                 fmt::format("Rate limited on chunk {} (attempt {}), will retry...",
                                             c.chunk_index, attempt));
                } else {
                    logger::warn(kLogTarget, fmt::format("Chunk {} API error (attempt {}): {}",
                                                         c.chunk_index, attempt, error.message));
                }
                return ChunkAttempt::failed(std::move(error));
            }

            // The answer is parsed against the whole word list plus the span, as the indices in it
            // refer to the full list.
            auto parsed = parse_chunk_response(*answer, c.words, c.start, c.end,
                                               c.context.vocabulary_or_english());
            // An answer that reads but yields no cue is turned into a failure here. Otherwise the
            // chunk would count as completed and its stretch of the video would have no subtitles.
            if (parsed && parsed->segments.empty())
                parsed = fail(std::string(kNoCueKept), ErrorKind::bad_answer);
            if (!parsed) {
                // The model's answer, not the request, failed: asking again gets the same kind
                // of answer.
                Error error = std::move(parsed.error());
                // Whatever kind the parser gave, the fault lies with the answer. Just the kind is
                // overwritten; the other details stay for is_refusal and for the final error.
                error.kind = ErrorKind::bad_answer;
                logger::warn(kLogTarget, fmt::format("Chunk {} parse error (attempt {}): {}",
                                                     c.chunk_index, attempt, error.message));
                // Cues that do not say what their words say may come out right once more,
                // asked in another way; then the next model is asked.
                refused = refused || is_refusal(error);
                // The count is compared before it is raised. With a limit of 1, the first refusal
                // tests 0 < 1 and is asked again, and the second tests 1 < 1 and falls through to
                // the stop below.
                if (is_refusal(error) && refusals++ < kAttemptsAfterRefusal) {
                    // Derived from the original prompt and settings each time, so the changes of
                    // one refusal do not pile up on those of another.
                    changed = after_refusal(c.generation_config, prompt);
                    return ChunkAttempt::failed(std::move(error), gemini::Step::retry);
                }
                // Stops the runner outright, even with attempts left over.
                return ChunkAttempt::failed(std::move(error), gemini::Step::stop);
            }

            if (standalone) {
                logger::info(kLogTarget,
                             fmt::format("Chunk {} (standalone) completed: {} segments",
                                         c.chunk_index, parsed->segments.size()));
            } else if (parsed->last_word_end && *parsed->last_word_end < c.end) {
                // A warning and no more: with an end of 1499 and a last word at 1450, the cues are
                // still returned and the chunk counts as completed.
                logger::warn(kLogTarget,
                             fmt::format("[Sub:Refine] Chunk {} incomplete: expected end={}, got {}",
                                         c.chunk_index, c.end, *parsed->last_word_end));
            }
            // Added for the accepted answer alone, so refused attempts do not swell the totals.
            // The 0 is the count of retimed cues, which this path does not produce.
            c.context.add_held(parsed->restored_words, parsed->filled_words, 0);
            return ChunkAttempt::ok(ChunkResult{c.chunk_index, std::move(parsed->segments)});
        });
    // An answer that has arrived is kept, even if the stop or the deadline came in the meantime.
    if (outcome)
        return std::move(*outcome);
    const gemini::ChainFailure& failure = outcome.error();
    // The context passed in by run_chunk_task also reads as cancelled once the deadline is over. A
    // timeout therefore leaves here as a cancel, and run_chunk_task gives it its proper error.
    if (failure.last.is(ErrorKind::cancelled) || c.context.cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    // The model's own last error (the chain's may be reworded for a gone model).
    const Error& last = failure.failures.empty() ? failure.last : failure.failures.back().error;
    // Passes the requests really sent: if the first of three allowed attempts fails in transit and
    // the second answer cannot be parsed, the text says 2 attempts.
    return std::unexpected(chunk_failure(c.chunk_index, sent, last, refused));
}

// The fallback is static because a reference is returned; a local empty list would be gone by the
// time the caller reads it.
const std::vector<SubtitleWord>& words_of(const ChunkRun& run) {
    static const std::vector<SubtitleWord> kNoWords;
    return run.words ? *run.words : kNoWords;
}

// The context is a parameter of its own although the run has one: the caller's version carries the
// deadline, and run.context does not.
Result<ChunkResult> run_mode(const ChunkRun& run, const RefineContext& context,
                             const ChunkSpan& chunk, std::uint64_t attempt_limit) {
    const auto& words = words_of(run);
    // Tested first, so a run with a cache name uses the cache even if standalone is set as well.
    if (run.cache_name) {
        return process_chunk_with_retry(run.api_key, *run.cache_name, run.model_id, words,
                                        run.generation_config, chunk.index, chunk.start, chunk.end,
                                        attempt_limit, context);
    }
    if (run.standalone) {
        return process_chunk_standalone(run.api_key, run.model_id, run.system_instruction, words,
                                        run.generation_config, chunk.index, chunk.start, chunk.end,
                                        attempt_limit, context);
    }
    // The remaining case sends the system instruction and the run's prepared words block, and does
    // not pass through attempt_loop.
    return process_chunk_implicit_cache(run.api_key, run.model_id, run.system_instruction,
                                        run.words_block, words, chunk.index, chunk.start, chunk.end,
                                        attempt_limit, run.generation_config, context);
}

// The error is of kind unavailable rather than cancelled, and this matters to the caller: a
// cancelled chunk is not reported, while one that ran out of time is.
Error gave_up(std::uint64_t chunk_index, std::chrono::milliseconds bound) {
    Error error(fmt::format("Chunk {} gave up after {} without an answer", chunk_index,
                            gemini::limit_text(bound)),
                ErrorKind::unavailable);
    error.service.provider = std::string(gemini::kProvider);
    logger::warn(kLogTarget, "[Sub:Refine] " + error.text());
    return error;
}

// Sends one event for a finished chunk. It must run after the counter was raised, since completed
// is this chunk's place in the order of finishing.
void report_outcome(StreamingProgressReporter& reporter, const ChunkRun& run,
                    const ChunkSpan& chunk, std::uint64_t completed,
                    const Result<ChunkResult>& result) {
    if (!result) {
        // A reference into result, which stays alive for the whole call.
        const std::string& error = result.error().message;
        reporter.report_refined_chunk(chunk_type::kChunkError,
                                      fmt::format("Chunk {} failed: {}", chunk.index, error),
                                      utils::Json{{"chunk_id", chunk.index}, {"error", error}});
        return;
    }
    const std::uint64_t n = result->segments.size();
    // The text shows the order of finishing and chunk_id shows which chunk it was. If the chunk
    // with index 7 is the first of 10 to finish, the text reads "Chunk 1/10 completed" beside a
    // chunk_id of 7.
    reporter.report_refined_chunk(
        chunk_type::kChunkComplete,
        fmt::format("Chunk {}/{} completed: {} subtitle segments", completed, run.chunk_count, n),
        utils::Json{{"chunk_id", chunk.index},
                    {"completed", completed},
                    {"end_idx", chunk.end},
                    {"segment_count", n},
                    {"start_idx", chunk.start},
                    {"total_chunks", run.chunk_count}});
}

}  // namespace

Result<ChunkResult> process_chunk_with_retry(std::string_view api_key, std::string_view cache_name,
                                             std::string_view model,
                                             const std::vector<SubtitleWord>& words,
                                             const utils::Json& generation_config,
                                             std::uint64_t chunk_index, std::uint64_t start,
                                             std::uint64_t end, std::uint64_t attempt_limit,
                                             const RefineContext& context) {
    // The empty braces fill the system_instruction slot, which explicit-cache requests do not
    // read.
    return attempt_loop({Mode::ExplicitCache,
                         api_key,
                         model,
                         cache_name,
                         {},
                         words,
                         generation_config,
                         chunk_index,
                         start,
                         end,
                         attempt_limit,
                         context});
}

Result<ChunkResult> process_chunk_standalone(std::string_view api_key, std::string_view model,
                                             std::string_view system_instruction,
                                             const std::vector<SubtitleWord>& words,
                                             const utils::Json& generation_config,
                                             std::uint64_t chunk_index, std::uint64_t start,
                                             std::uint64_t end, std::uint64_t attempt_limit,
                                             const RefineContext& context) {
    // Here the empty slot is cache_name, one place earlier than in the explicit-cache call.
    return attempt_loop({Mode::Standalone,
                         api_key,
                         model,
                         {},
                         system_instruction,
                         words,
                         generation_config,
                         chunk_index,
                         start,
                         end,
                         attempt_limit,
                         context});
}

// Sets up the deadline, runs the chunk, sorts out why it ended, then counts and reports it. That
// order matters: the report relies on a timeout having already been told apart from a cancel.
Result<ChunkResult> run_chunk_task(const ChunkRun& run, ChunkSpan chunk,
                                   std::uint64_t attempt_limit) {
    // The bound ends the request under way and every wait as a cancel would; the user's own
    // cancel is told apart afterwards.
    const utils::Sleeper& clock = run.context.sleeper_or_real();
    // Fixed once, before the first request, so all attempts and the waits between them share one
    // allowance. It is read from the run's sleeper, so a replaced clock governs the deadline too.
    const auto deadline = clock.steady_now() + run.bound;
    const auto past_bound = [&clock, deadline] { return clock.steady_now() >= deadline; };
    // A copy, because run is shared with other tasks and each has its own deadline. run.context
    // keeps the user's signal alone, which the checks below depend on.
    RefineContext bounded = run.context;
    // Asks run.context and not bounded: a call back into bounded would end up in this same
    // function again.
    bounded.is_cancelled = [&run, past_bound] { return run.context.cancelled() || past_bound(); };
    // Called on the spot, so that the breaker's scope closes as soon as the attempts are over and
    // before the result is sorted and reported.
    Result<ChunkResult> result = [&] {
        // The chunk's attempts are one request to the breaker.
        gemini_circuit_breaker::FailureScope scope(run.counting);
        return run_mode(run, bounded, chunk, attempt_limit);
    }();
    // All the conditions are needed. A success or a genuine error that arrives late is kept as it
    // is, and a stop by the user stays a cancel even when the deadline has passed too.
    if (!result && result.error().is(ErrorKind::cancelled) && !run.context.cancelled() &&
        past_bound())
        result = std::unexpected(gave_up(chunk.index, run.bound));
    // Failed and cancelled chunks count too, so the last chunk to finish reports the total.
    const std::uint64_t completed = run.completed.fetch_add(1) + 1;
    // Once the user has stopped the run, nothing more is reported.
    const bool cancelled =
        run.context.cancelled() || (!result && result.error().is(ErrorKind::cancelled));
    // The reporter may be null. A chunk that ran out of time passes this test, as its error has
    // been replaced above.
    if (run.reporter && !cancelled)
        report_outcome(*run.reporter, run, chunk, completed, result);
    return result;
}

}  // namespace tarnwick::commands::subtitle_refine
