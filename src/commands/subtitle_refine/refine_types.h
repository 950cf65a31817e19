#pragma once

// The records refinement hands from one step to the next: the timed words it refines, the
// word-indexed cues the model answers with, the options of a run, a chunk's result, the
// chunk types of its progress reports, and the context every refinement call runs in.
// The cue itself is the system's common SubtitleSegment.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/pre_analysis/pre_analysis_records.h"
#include "commands/subtitle_refine/cue_tokens.h"
#include "commands/subtitle_refine/streaming_progress_reporter.h"
#include "platform/http_client.h"
#include "segmentation/subtitle_segment.h"
#include "services/gemini/model_chain.h"
#include "utils/clock.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::subtitle_refine";

using pre_analysis::GlossaryItem;
using segmentation::SubtitleSegment;

// One transcribed word. Its position in the run's word list (from 0) is its word index.
struct SubtitleWord {
    std::string word;
    double start = 0.0;  // seconds
    double end = 0.0;

    bool operator==(const SubtitleWord&) const = default;
};

// The word list is built once by the caller and shared read-only by every part of a run.
using SharedWords = std::shared_ptr<const std::vector<SubtitleWord>>;

// One cue of the model's answer: the words word_start..word_end (inclusive) and their text.
struct WordIndexedSegment {
    std::uint64_t word_start = 0;
    std::uint64_t word_end = 0;
    std::string text;

    bool operator==(const WordIndexedSegment&) const = default;

    // Three required keys; indices must be non-negative JSON integers. Other keys are ignored.
    static Result<WordIndexedSegment> from_json(const utils::JsonNode& node);
};

// A whole JSON text that must be one array of word-indexed cues; one bad element fails it.
Result<std::vector<WordIndexedSegment>> parse_word_indexed_segments(std::string_view text);

struct RefinementOptions {
    std::string model;     // picks the one-request threshold only; requests use the chain
    std::string language;  // primary subtag "en" selects the English prompts
    std::optional<std::vector<GlossaryItem>> glossary;
    std::uint64_t max_concurrent = 1;
};

struct ChunkResult {
    std::uint64_t chunk_index = 0;
    std::vector<SubtitleSegment> segments;
};

// What the answers of a run had to give back to the first pass, added up across its calls
// (and threads) so the run can tell the user.
struct RefineTally {
    // Words written from the first pass: claimed by cues that did not hold them (garbled), or
    // by none (left out); and kept cues whose times moved to their words.
    std::atomic<std::uint64_t> restored_words{0};
    std::atomic<std::uint64_t> left_out_words{0};
    std::atomic<std::uint64_t> retimed_cues{0};

    // Set once the model's safety filter refused a request of the run.
    std::atomic<bool> blocked{false};
    // Chunks whose every answer the hold refused, written from the first pass: a fallback,
    // though no request failed.
    std::atomic<std::uint64_t> refused_chunks{0};
    // Words of the chunks written whole from their first pass (refused, or failed while
    // others were refined); counted apart from `restored_words`, so each word is told once.
    std::atomic<std::uint64_t> fallback_words{0};

    void add_restored(std::uint64_t n) {
        if (n > 0)
            restored_words.fetch_add(n, std::memory_order_relaxed);
    }
};

// What a refinement call may be asked to stop for, and how it waits between attempts.
struct RefineContext {
    platform::CancelCheck is_cancelled{};  // empty: never cancelled
    utils::Sleeper* sleeper = nullptr;     // null: the real sleeper
    std::shared_ptr<RefineTally> tally{};  // null: not told
    // How answers are read against the words (the run's language and glossary); null: English
    // numbers and no glossary.
    std::shared_ptr<const TokenVocabulary> vocabulary{};
    // Told of each wait a request's chain sits out (true: the card took it up and is owed its
    // end) and of that wait's end; called from the chunks' own threads. Empty: not told.
    std::function<bool(const services::gemini::ChainWait&)> on_wait{};
    std::function<void()> on_wait_over{};

    bool cancelled() const { return is_cancelled && is_cancelled(); }
    // The chain hooks of one request: its waits told to on_wait, and the end of each one it
    // took up told to on_wait_over.
    struct WaitHooks {
        std::function<void(const services::gemini::ChainWait&)> on_wait;
        std::function<void()> on_wait_over;
    };
    WaitHooks wait_hooks() const {
        if (!on_wait)
            return {};
        auto owed = std::make_shared<bool>(false);
        return {
            [told = on_wait, owed](const services::gemini::ChainWait& wait) { *owed = told(wait); },
            [over = on_wait_over, owed] {
                if (*owed && over)
                    over();
                *owed = false;
            }};
    }
    void add_held(std::uint64_t restored, std::uint64_t left_out, std::uint64_t retimed) const {
        if (!tally)
            return;
        tally->add_restored(restored);
        tally->left_out_words.fetch_add(left_out, std::memory_order_relaxed);
        tally->retimed_cues.fetch_add(retimed, std::memory_order_relaxed);
    }
    // A chunk written from its first pass: `words` of it, every one.
    void add_fallback_chunk(std::uint64_t words, bool refused) const {
        if (!tally)
            return;
        tally->fallback_words.fetch_add(words, std::memory_order_relaxed);
        if (refused)
            tally->refused_chunks.fetch_add(1, std::memory_order_relaxed);
    }
    void note_blocked() const {
        if (tally)
            tally->blocked.store(true, std::memory_order_relaxed);
    }
    const TokenVocabulary& vocabulary_or_english() const {
        return vocabulary ? *vocabulary : english_vocabulary();
    }
    utils::Sleeper& sleeper_or_real() const {
        return sleeper != nullptr ? *sleeper : utils::real_sleeper();
    }
};

// The vocabulary answers of a run in `language` with `glossary` are read with: its terms and
// their translations each one token.
std::shared_ptr<const TokenVocabulary> vocabulary_for(std::string_view language,
                                                      const std::vector<GlossaryItem>& glossary);

inline constexpr std::string_view kCancelled = "Cancelled";
// An answer that read but whose cues all fell outside the word list.
inline constexpr std::string_view kNoCueKept = "Failed to reconstruct segments from word indices";

// The chunk types of "ai-subtask:stream-chunk" reports.
namespace chunk_type {
inline constexpr std::string_view kRefineStart = "refine_start";
inline constexpr std::string_view kRefineSingleChunk = "refine_single_chunk";
inline constexpr std::string_view kRefineChunking = "refine_chunking";
inline constexpr std::string_view kRefineComplete = "refine_complete";
inline constexpr std::string_view kRefineError = "refine_error";
inline constexpr std::string_view kTokenCount = "token_count";
inline constexpr std::string_view kCacheCreating = "cache_creating";
inline constexpr std::string_view kCacheCreated = "cache_created";
inline constexpr std::string_view kCacheSkip = "cache_skip";
inline constexpr std::string_view kCacheFallback = "cache_fallback";
inline constexpr std::string_view kProcessingStart = "processing_start";
inline constexpr std::string_view kChunkComplete = "chunk_complete";
inline constexpr std::string_view kChunkError = "chunk_error";
inline constexpr std::string_view kPartialErrors = "partial_errors";
inline constexpr std::string_view kRefineFailed = "refine_failed";
}  // namespace chunk_type

}  // namespace tarnwick::commands::subtitle_refine
