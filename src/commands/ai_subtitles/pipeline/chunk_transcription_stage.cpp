/*
 * Turns extracted audio chunks into words and segments on the media's timeline, all or nothing.
 * transcribe_chunks_per_chunk resolves the key and the HTTP client, runs the requests behind a
 * cancel latch and hands the raw results to collect_chunk_results. That function shifts the times,
 * marks missing chunks and returns either the chunk data in index order or a single error. One
 * silence test serves both this decision and the filter for kept chunks, so a retry reuses just
 * what the decision would accept.
 */
#include "commands/ai_subtitles/pipeline/chunk_transcription_stage.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/api_keys/api_key_store.h"
#include "commands/transcription_core/cancel_latch.h"
#include "commands/transcription_core/whisper_request.h"
#include "database/database.h"
#include "logger/log.h"
#include "platform/http_client.h"
#include "utils/error_wrap.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

namespace tc = transcription_core;

// Absent, empty and all-blank texts count alike. Just these six ASCII characters are blank: a text
// holding only an ideographic space (U+3000) is not, so such an answer is missing rather than
// silent.
bool is_blank(const std::optional<std::string>& text) {
    return !text || std::all_of(text->begin(), text->end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

// An answer with nothing in it: the service heard no speech in the chunk.
bool is_silent(const services::whisper::WhisperVerboseJson& answer) {
    const bool no_words = !answer.words || answer.words->empty();
    const bool no_segments = !answer.segments || answer.segments->empty();
    return no_words && no_segments && is_blank(answer.text);
}

// What a retry may reuse: exactly the answers that do not count as missing.
bool worth_keeping(const services::whisper::WhisperVerboseJson& answer) {
    // Must stay the exact opposite of the `missing` test in collect_chunk_results. An answer with
    // the text "Hello" but no words is not kept, so a retry asks for that chunk again; an empty
    // answer is kept as silence.
    return (answer.words && !answer.words->empty()) || is_silent(answer);
}

// One chunk's outcome while the decision is open. `error` has a meaning only when `missing` is
// set; `data` carries its window even then, because the error for missing parts is built from it.
struct ChunkRecord {
    ChunkPipelineData data;
    bool missing = false;
    Error error{};
};

}  // namespace

std::optional<std::filesystem::path> kept_chunks_folder(const SubTask& subtask) {
    return kept_chunks_folder_of(subtask.id);
}

tc::KeptChunks pipeline_kept_chunks(const std::filesystem::path& folder,
                                    const std::filesystem::path& media, std::string_view model) {
    return tc::KeptChunks(folder, tc::kept_chunk_context(media, model, std::nullopt, std::nullopt),
                          worth_keeping);
}

Result<std::vector<ChunkPipelineData>> collect_chunk_results(
    const ExtractedChunkList& chunks, std::vector<tc::ChunkTranscriptionResult> results,
    const ChunkAudioUris& audio_uris) {
    // Should an index appear twice among the uploads, the later URI wins. A chunk without an
    // upload gets no URI, which is not a failure.
    std::unordered_map<std::size_t, std::string> uri_of;
    for (const auto& [index, uri] : audio_uris)
        uri_of[index] = uri;
    const auto uri_for = [&](std::size_t index) -> std::optional<std::string> {
        const auto found = uri_of.find(index);
        if (found == uri_of.end())
            return std::nullopt;
        return found->second;
    };
    // A result whose index is not in the chunk list gets a zero window, so its times stay as the
    // service gave them.
    const auto window_for = [&](std::size_t index) {
        const auto found = std::find_if(chunks.begin(), chunks.end(),
                                        [&](const ExtractedChunk& c) { return c.index == index; });
        return found != chunks.end() ? found->window : tc::ChunkWindow{index, 0.0, 0.0};
    };

    // The first failed chunk in chunk order gives the error when nothing came back.
    std::stable_sort(results.begin(), results.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });

    std::vector<ChunkRecord> records;
    records.reserve(chunks.size());
    std::optional<Error> first_error;
    std::unordered_set<std::size_t> answered;
    for (tc::ChunkTranscriptionResult& result : results) {
        const std::size_t index = result.index;
        // Failed results are noted as well, so the pass over the chunk list below adds records
        // only for chunks that returned nothing at all.
        answered.insert(index);
        ChunkRecord record;
        record.data.chunk_index = index;
        record.data.window = window_for(index);
        record.data.audio_uri = uri_for(index);
        if (!result.result) {
            const std::string& error = result.result.error().message;
            // A cancel is no failure: said plainly, not as an error.
            if (result.result.error().is(ErrorKind::cancelled))
                logger::info(kTarget, fmt::format("[Sub:Transcribe] Chunk {} stopped: {}",
                                                  index + 1, error));
            else
                logger::error(
                    kTarget, fmt::format("[Sub:Transcribe] Chunk {} failed: {}", index + 1, error));
            // Only a failed request sets this. Answers without word timings and tasks without a
            // result are recorded as missing but leave it empty.
            if (!first_error)
                first_error = result.result.error();
            record.missing = true;
            record.error = result.result.error();
            records.push_back(std::move(record));
            continue;
        }
        services::whisper::WhisperVerboseJson& answer = *result.result;
        // Asked before the lists are moved out below: afterwards an answer with segments and no
        // text could pass for silence.
        const bool silent = is_silent(answer);
        record.data.language = std::move(answer.language);
        // The service's times count from the start of the chunk file. For a window that starts at
        // 300 s, a word at 1.5 to 2.0 s becomes 301.5 to 302.0 s.
        const double offset = record.data.window.start;
        record.data.segments =
            std::move(answer.segments).value_or(std::vector<services::whisper::WhisperSegment>{});
        record.data.words =
            std::move(answer.words).value_or(std::vector<services::whisper::WhisperWord>{});
        for (services::whisper::WhisperSegment& s : record.data.segments) {
            s.start += offset;
            s.end += offset;
        }
        for (services::whisper::WhisperWord& w : record.data.words) {
            w.start += offset;
            w.end += offset;
        }
        record.missing = record.data.words.empty() && !silent;
        if (record.missing)
            record.error = Error("the answer had no word timings", ErrorKind::bad_answer);
        logger::debug(kTarget,
                      fmt::format("[Sub:Transcribe] Chunk {} transcribed: {} segments, {} words, "
                                  "audio_uri={}",
                                  index + 1, record.data.segments.size(), record.data.words.size(),
                                  record.data.audio_uri ? "true" : "false"));
        records.push_back(std::move(record));
    }
    // A chunk whose task died has no result; it is as missing as a failed one.
    for (const ExtractedChunk& chunk : chunks) {
        // The insert is test and mark in one: it fails for an index already seen, so a chunk
        // listed twice still gets one record.
        if (!answered.insert(chunk.index).second)
            continue;
        logger::error(kTarget, fmt::format("[Sub:Transcribe] Chunk {} failed: its task ended "
                                           "without a result",
                                           chunk.index + 1));
        ChunkRecord record;
        record.data.chunk_index = chunk.index;
        record.data.window = chunk.window;
        record.data.audio_uri = uri_for(chunk.index);
        record.missing = true;
        record.error = Error("its task ended without a result");
        records.push_back(std::move(record));
    }
    // Records for chunks without a result were appended last. With chunk 1 lost, the order 0, 2, 1
    // becomes 0, 1, 2 again, which both the returned data and the list of missing spans depend on.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.data.chunk_index < b.data.chunk_index;
    });

    const std::size_t total = records.size();
    const bool any_words = std::any_of(records.begin(), records.end(),
                                       [](const auto& r) { return !r.data.words.empty(); });
    // Tested before the missing chunks are counted, so a run without a single word reports the
    // cause itself and not a count of parts. This also holds when every chunk was silent; with no
    // failed request to quote, the text ends in "Unknown error".
    if (!any_words) {
        // The first chunk's failure, in its words and with its kind and service.
        return std::unexpected(
            prefixed("Transcription failed: ", first_error.value_or(Error("Unknown error"))));
    }

    std::vector<tc::MissingChunk> missing;
    for (const ChunkRecord& r : records) {
        if (r.missing)
            missing.push_back({r.data.window, r.error});
    }
    // Silent chunks count as successful. With 12 chunks, one silent and two missing, the log says
    // 10/12 and the run still fails, because one missing chunk is enough.
    const std::size_t succeeded = total - missing.size();
    if (missing.empty()) {
        logger::info(kTarget, fmt::format("[Sub:Transcribe] Completed: {}/{} chunks successful",
                                          succeeded, total));
        std::vector<ChunkPipelineData> out;
        out.reserve(records.size());
        for (ChunkRecord& r : records)
            out.push_back(std::move(r.data));
        return out;
    }
    Error error = tc::missing_chunks_error(std::move(missing), total);
    logger::error(kTarget, fmt::format("[Sub:Transcribe] Partial failure: {}/{} chunks successful: "
                                       "{}",
                                       succeeded, total, error.message));
    return std::unexpected(std::move(error));
}

Result<std::vector<ChunkPipelineData>> transcribe_chunks_per_chunk(
    const ExtractedChunkList& chunks, const ChunkAudioUris& audio_uris,
    std::string_view speech_model, engine::ProgressReporter& reporter, const tc::KeptChunks* kept) {
    const engine::SpeechModel model = engine::SpeechProviderKind::from_str(speech_model);
    logger::info(kTarget, fmt::format("[Sub:Transcribe] Starting speech recognition for {} chunks",
                                      chunks.size()));

    // The key is looked up before the client is made and before any request starts, so a missing
    // key ends the stage without sending audio.
    const Result<std::string> key = api_keys::require_api_key(
        model.provider.id(), fmt::format("{} API key not configured. Please set it in Settings "
                                         "first.",
                                         model.provider.display_name()));
    if (!key)
        return std::unexpected(key.error());
    auto client = tc::create_whisper_client(/*http1_only=*/true);
    if (!client)
        return fail(fmt::format("Failed to create HTTP client: {}", client.error().message));

    // The requests, their cancel check and the test after them all ask this one object, so a
    // cancel noticed during the requests and the final verdict come from the same source. The
    // lambda holds it by reference, so it has to outlive the call below.
    tc::CancelLatchReporter latched(reporter);
    const platform::CancelCheck cancelled = [&latched] { return latched.is_cancelled(); };
    std::vector<tc::ChunkTranscriptionResult> results = tc::transcribe_chunks_concurrent(
        chunks, std::nullopt, std::nullopt, *key, latched, *client, model,
        engine::TranscriptionConfig{}, tc::RetryTiming{}, cancelled, kept);
    // Chunks cut short or never started say nothing about the audio: the run stops as
    // cancelled, not as a failed transcription.
    if (latched.is_cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    return collect_chunk_results(chunks, std::move(results), audio_uris);
}

}  // namespace tarnwick::commands::ai_subtitles
