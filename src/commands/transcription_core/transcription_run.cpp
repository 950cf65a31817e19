/*
 * Runs one transcription from input file to saved outputs. It checks the file and the API key,
 * prepares audio chunks, sends them to the speech service concurrently, moves each answer onto the
 * recording's timeline, merges the answers and writes the files as one set. One latching reporter
 * carries progress and cancellation through the stages, and one guard owns the temporary files, so
 * an early return cleans up by itself. A result is written only when every chunk has an answer.
 */
#include "commands/transcription_core/transcription_run.h"

#include "commands/transcription_core/cancel_latch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "commands/api_keys/api_key_store.h"
#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/chunk_transcription.h"
#include "commands/transcription_core/kept_chunks.h"
#include "commands/transcription_core/run_outputs.h"
#include "commands/transcription_core/run_preparation.h"
#include "commands/transcription_core/subtitle_writers.h"
#include "commands/transcription_core/temp_files.h"
#include "engine/ffmpeg_tools.h"
#include "engine/output_files.h"
#include "engine/progress_codes.h"
#include "language_utils/char_classes.h"
#include "language_utils/chinese_script.h"
#include "logger/log.h"
#include "segmentation/chinese_segments.h"
#include "segmentation/word_segmentation.h"
#include "utils/clock.h"
#include "utils/utf8.h"
#include "utils/uuid.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

namespace {

std::string index_list(const std::vector<std::uint64_t>& indexes) {
    return fmt::format("[{}]", fmt::join(indexes, ", "));
}

}  // namespace

// A given folder wins over the input's own. A bare "talk.mp3" has no parent, so it goes to the
// current directory; if that cannot be read, the result is an empty path.
fs::path output_folder_for(const fs::path& input, const std::optional<fs::path>& output_dir) {
    if (output_dir)
        return *output_dir;
    fs::path parent = input.parent_path();
    if (!parent.empty())
        return parent;
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    return ec ? fs::path() : current;
}

// Only the last extension goes: "talk.v2.mp3" gives "talk.v2". A path ending in a slash has no
// file name and, like "." or "..", takes the fallback. So does a name that is not valid UTF-8,
// since the stem is also used in text. The fallback is returned as it is, without the fitting
// step.
std::string output_stem_for(const fs::path& input, std::string_view fallback) {
    const std::string stem = input.filename().empty() ? std::string() : input.stem().native();
    if (stem.empty() || stem == "." || stem == ".." || !utils::is_valid_utf8(stem))
        return std::string(fallback);
    return engine::fit_output_stem(stem);
}

namespace {

bool asks_for(const std::vector<std::string>& formats, std::string_view format) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

}  // namespace

// Works on two parallel lists, names in `kinds` and texts in `contents`: entry i of one belongs to
// entry i of the other, and the paths that come back are read by the same index. A new format must
// be added to both lists at the same point.
Result<OutputFiles> write_output_files(const fs::path& folder, std::string_view stem,
                                       const std::vector<std::string>& formats,
                                       const OutputTexts& texts, std::int64_t unix_seconds,
                                       std::uint32_t max_counter) {
    // Ordered as the set is created; the labels name a file in an error.
    std::vector<std::pair<std::string_view, std::string_view>> kinds{
        {".verbose.json", "verbose_json"}, {".srt", "SRT"}};
    std::vector<std::string_view> contents{texts.verbose_json, texts.srt};
    if (asks_for(formats, "vtt")) {
        kinds.emplace_back(".vtt", "VTT");
        contents.push_back(texts.vtt);
    }
    if (asks_for(formats, "txt")) {
        kinds.emplace_back(".txt", "TXT");
        contents.push_back(texts.txt);
    }
    // The writer picks the suffix and asks for all names at once, so the files of a set share it:
    // stem "talk" with suffix "-2" gives "talk.origin-2.srt" beside "talk.origin-2.verbose.json".
    const auto names = [&](std::string_view suffix) {
        std::vector<std::string> out;
        for (const auto& [extension, label] : kinds)
            out.push_back(fmt::format("{}.origin{}{}", stem, suffix, extension));
        return out;
    };
    auto written = engine::write_file_set(folder, names, contents, unix_seconds, max_counter);
    if (!written) {
        // The error carries the index of the file that failed, which picks the label for the
        // message.
        return std::unexpected(written.error().to_error(fmt::format(
            "Failed to write {}: {}", kinds[written.error().file].second, written.error().error)));
    }
    // The indexes are crossed because the JSON is created first while OutputFiles takes the SRT
    // path first.
    OutputFiles out{(*written)[1], (*written)[0], {}, {}};
    // The optional files have no fixed index: with only "txt" asked for, index 2 is the TXT, with
    // both it is the VTT. The label therefore decides the field, and a format not asked for keeps
    // an empty path.
    for (std::size_t i = 2; i < kinds.size(); ++i)
        (kinds[i].second == "VTT" ? out.vtt : out.txt) = (*written)[i];
    return out;
}

ChunkMergeInput chunk_result_for_merge(const services::whisper::WhisperVerboseJson& response,
                                       const ChunkWindow& window) {
    ChunkMergeInput out{window, {}, {}};
    bool shift_segments = true;
    if (response.segments && !response.segments->empty()) {
        out.segments = *response.segments;
    } else if (response.words) {
        // Built from the unshifted words, so these segments need the same shift as the service's
        // own.
        out.segments = segmentation::generate_segments_from_words(*response.words);
    } else if (response.text) {
        // Already on the media timeline.
        out.segments.push_back(
            services::whisper::WhisperSegment{window.start, window.end, *response.text});
        shift_segments = false;
    }
    if (response.words)
        out.words = *response.words;
    if (shift_segments) {
        for (services::whisper::WhisperSegment& s : out.segments) {
            s.start += window.start;
            s.end += window.start;
        }
    }
    // Words are shifted on their own, whichever branch gave the segments; `out.words` is a
    // separate copy, so no time is moved twice.
    for (services::whisper::WhisperWord& w : out.words) {
        w.start += window.start;
        w.end += window.start;
    }
    return out;
}

// An unknown language is written as null, while the "words" key is left out when there are none.
std::string verbose_json_document(const std::optional<std::string>& language,
                                  const std::vector<services::whisper::WhisperSegment>& segments,
                                  std::string_view full_text,
                                  const std::vector<services::whisper::WhisperWord>& words) {
    utils::Json document = utils::Json::object();
    document["language"] = language ? utils::Json(*language) : utils::Json(nullptr);
    document["segments"] = services::whisper::segments_to_json(segments);
    document["text"] = std::string(language_utils::trim_unicode_whitespace(full_text));
    if (!words.empty())
        document["words"] = services::whisper::words_to_json(words);
    // Two-space indent, with non-ASCII text kept readable instead of escaped. The replace handler
    // turns invalid UTF-8 into U+FFFD; the default handler would throw and lose the whole document
    // over one bad byte.
    return document.dump(2, ' ', false, utils::Json::error_handler_t::replace);
}

Result<engine::TranscriptionOutput> transcribe_with_config(
    const engine::TranscriptionEngine& engine, const fs::path& input,
    engine::TranscriptionOptions options, const engine::TranscriptionConfig& config,
    engine::ProgressReporter& outer_reporter, const RetryTiming& timing) {
    std::error_code ec;
    const fs::file_status input_status = fs::status(input, ec);
    // An input whose status cannot be read gets the same message as a missing one.
    if (ec || !fs::exists(input_status))
        return fail("Input file does not exist");

    const engine::SpeechModel model = engine::SpeechProviderKind::from_str(options.model);
    // The key is settled before any audio is prepared, so a missing or unusable one costs the user
    // no conversion time.
    const Result<std::string> api_key = api_keys::require_api_key(
        model.provider.id(), std::string(model.provider.display_name()) +
                                 " API key not configured. Please set it in Settings first.");
    if (!api_key)
        return std::unexpected(api_key.error());
    if (auto usable = api_keys::check_api_key_for_header(*api_key); !usable)
        return std::unexpected(usable.error());

    const std::string run_uuid = utils::new_uuid_v4();
    // The engine's flag is asked first; a cancellation once seen stays seen.
    CancelLatchReporter reporter(outer_reporter, [&engine] { return engine.is_cancelled(); });
    // Later stages ask through the latch rather than the engine, so they all agree once a cancel
    // has been seen.
    const auto cancelled = [&] { return reporter.is_cancelled(); };

    // The shares reported directly in this function rise 0.05, 0.20, 0.95, 1.0; a new step has to
    // fit between its neighbours to keep the bar from going back.
    engine::report_step(
        reporter, "converting",
        engine::progress_text(engine::progress_codes::kPreparingAudio, "Preparing audio..."), 0.05f,
        "phases.preparing");
    if (cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);

    if (auto preflight = ensure_audio_stream_available(input); !preflight)
        return std::unexpected(preflight.error());

    // Owns every temporary file of the run from here on: converted audio and chunks.
    TempFileGuard temp_files;
    // The guard is passed in so that files are registered as they are planned; if preparation
    // fails halfway, the return below still removes them.
    Result<std::vector<ChunkToTranscribe>> prepared =
        prepare_run_chunks(input, run_uuid, config, temp_files, reporter, cancelled);
    if (!prepared)
        return std::unexpected(prepared.error());
    std::vector<ChunkToTranscribe> chunks = std::move(*prepared);
    const std::size_t n = chunks.size();
    // Frees the chunks' disk space as soon as the requests are done instead of at the end of the
    // run. A path the guard does not hold is left alone.
    const auto remove_chunk_files = [&] {
        if (n < 2)
            return;  // the one chunk may be the converted audio, which the guard removes
        for (const ChunkToTranscribe& chunk : chunks)
            temp_files.remove(chunk.path);
    };

    auto client = create_whisper_client();
    if (!client)
        return fail("Failed to create HTTP client: " + client.error().message);

    // Stays empty when no folder is given, and the transcription call then gets a null pointer. It
    // lives in this scope because that call works through the pointer.
    std::optional<KeptChunks> kept;
    if (options.keep_chunks_in) {
        kept.emplace(*options.keep_chunks_in,
                     kept_chunk_context(input, options.model, options.language, options.prompt));
    }

    engine::report_step(reporter, "transcribing", transcribing_parts_text(0, n), 0.20f,
                        "phases.transcribing");
    std::vector<ChunkTranscriptionResult> results = transcribe_chunks_concurrent(
        chunks, options.language, options.prompt, *api_key, reporter, *client, model, config,
        timing, cancelled, kept ? &*kept : nullptr);
    remove_chunk_files();
    // A cancel that arrived while the chunks were running ends the run here, before anything
    // is written from a partial set of chunks.
    if (cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);

    std::vector<ChunkMergeInput> merge_list;
    merge_list.reserve(results.size());
    std::string full_text;
    // Every chunk without an answer, in chunk order: a failed request or a task that died.
    std::vector<MissingChunk> missing;
    // Walks the chunks, not the results, for two reasons: the merge list comes out in chunk order
    // whatever order the requests finished in, and a chunk with no result at all is noticed.
    for (const ChunkToTranscribe& chunk : chunks) {
        const auto found = std::find_if(results.begin(), results.end(),
                                        [&](const auto& r) { return r.index == chunk.index; });
        if (found == results.end()) {
            logger::error(engine::kLogTarget,
                          fmt::format("[Transcribe] Chunk {} failed: its task ended "
                                      "without a result",
                                      chunk.index));
            missing.push_back({chunk.window, Error("its task ended without a result")});
            continue;
        }
        if (!found->result) {
            // A cancel is no failure: said plainly, not as an error.
            if (found->result.error().is(ErrorKind::cancelled))
                logger::info(engine::kLogTarget,
                             fmt::format("[Transcribe] Chunk {} stopped: {}", chunk.index,
                                         found->result.error().message));
            else
                logger::error(engine::kLogTarget,
                              fmt::format("[Transcribe] Chunk {} failed: {}", chunk.index,
                                          found->result.error().message));
            // A stopped chunk counts as missing too; only its log level differs.
            missing.push_back({chunk.window, found->result.error()});
            continue;
        }
        merge_list.push_back(chunk_result_for_merge(*found->result, chunk.window));
        if (found->result->text) {
            full_text += *found->result->text;
            full_text += ' ';
        }
    }
    // With 5 chunks and 2 missing, the run ends in an error that carries both windows; with all 5
    // missing, it ends in the first chunk's error, whose kind and service details are kept for the
    // caller.
    if (!missing.empty()) {
        std::vector<std::uint64_t> failed;
        for (const MissingChunk& m : missing)
            failed.push_back(m.window.index);
        logger::warn(engine::kLogTarget, fmt::format("[Transcribe] {} chunks failed: {}",
                                                     failed.size(), index_list(failed)));
        // The cause follows the fixed text, so the error policy can tell a rejected key or an
        // exhausted quota from a run that simply heard nothing.
        if (missing.size() == chunks.size()) {
            const Error& first = missing.front().error;
            return std::unexpected(
                Error("Transcription failed: no results returned: " + first.message, first.kind,
                      first.service));
        }
        // A hole in the timeline is never a result: the answers that came are kept for the
        // retry, and nothing is written.
        return std::unexpected(missing_chunks_error(std::move(missing), chunks.size()));
    }

    MergedTimeline merged = merge_overlapping_chunks(std::move(merge_list),
                                                     static_cast<double>(config.overlap_seconds));
    // An answer with an empty text still added a space to `full_text`, so this fails only when no
    // answer had a text field and the merge left no segment.
    if (merged.segments.empty() && full_text.empty())
        return fail("Transcription failed: no results returned");

    std::vector<services::whisper::WhisperSegment> final_segments = final_segments_for(merged);
    // The saved transcript comes from the merged timeline; `full_text` is the raw answers end to
    // end and serves only the check above.
    std::string transcript_text = timeline_text(merged);
    // Must run before the texts below are built, so that the subtitles, the plain text and the
    // JSON share one script.
    convert_to_requested_script(options.language, final_segments, transcript_text);

    // Cancellation was last asked right after the requests, so a cancel arriving now no longer
    // stops the save.
    engine::report_step(
        reporter, "saving",
        engine::progress_text(engine::progress_codes::kSavingResults, "Saving results..."), 0.95f,
        "phases.saving");

    const fs::path folder = output_folder_for(input, options.output_dir);
    const std::string stem = output_stem_for(input);

    std::string document;
    try {
        // The JSON gets segments already split for Chinese. `final_segments` itself stays unsplit,
        // since generate_srt does its own splitting and the VTT and TXT writers take whole
        // segments.
        document = verbose_json_document(
            options.language, segmentation::preprocess_segments_for_chinese(final_segments),
            transcript_text, merged.words);
    } catch (const std::exception& ex) {
        return fail(std::string("Failed to serialize result: ") + ex.what());
    }

    // SRT and JSON are made on every run, whatever formats were asked for. The tests for VTT and
    // TXT must match those in write_output_files: a format accepted there but not filled here
    // would be written as an empty file.
    OutputTexts texts{std::move(document), generate_srt(final_segments), {}, {}};
    if (asks_for(options.output_formats, "vtt"))
        texts.vtt = generate_vtt(final_segments);
    if (asks_for(options.output_formats, "txt"))
        texts.txt = generate_txt(final_segments);
    // Whole or absent: on any failure none of the set is left.
    auto files = write_output_files(folder, stem, options.output_formats, texts, utils::unix_now());
    if (!files)
        return std::unexpected(files.error());
    engine::TranscriptionOutput output{files->srt, files->verbose_json, std::nullopt, std::nullopt};
    // An empty path means the format was not asked for; the caller sees that as an absent value.
    if (!files->vtt.empty())
        output.vtt_path = files->vtt;
    if (!files->txt.empty())
        output.txt_path = files->txt;

    // The kept answers stay until the caller has stored this result: a result it cannot store
    // must not cost the retry every answer again.
    engine::report_step(reporter, "completed",
                        engine::progress_text(engine::progress_codes::kCompleted, "Completed"),
                        1.0f, "status.completed");
    return output;
}

Result<engine::TranscriptionOutput> transcribe(const engine::TranscriptionEngine& engine,
                                               const fs::path& input,
                                               engine::TranscriptionOptions options,
                                               engine::ProgressReporter& reporter) {
    // The entry point with the default configuration and retry timing.
    return transcribe_with_config(engine, input, std::move(options), engine::TranscriptionConfig{},
                                  reporter);
}

}  // namespace tarnwick::commands::transcription_core
