/*
 * Turns timed segments into one transcript by splitting them, building a prompt per chunk and
 * generating the chunks strictly in order. The key is fetched once and used for every chunk. Texts
 * gather in memory, so a failure at any chunk discards those already generated.
 */
#include "commands/video_transcript/transcript_run.h"

#include <fmt/format.h>

#include <optional>

#include "commands/api_keys/api_key_store.h"
#include "commands/video_transcript/transcript_chunk_generation.h"
#include "commands/video_transcript/transcript_prompts.h"
#include "commands/video_transcript/transcript_text.h"
#include "logger/log.h"

namespace tarnwick::commands::video_transcript {

Result<std::string> generate_video_transcript_with_streaming(
    const std::vector<TranscriptSegment>& segments, const TranscriptGenerationOptions& options,
    utils::Sleeper& sleeper) {
    // Checked before the segments are looked at, so a missing key is an error even when there is
    // nothing to transcribe.
    const Result<std::string> key = api_keys::require_api_key("gemini", kGeminiKeyNotConfigured);
    if (!key)
        return std::unexpected(key.error());

    const auto chunks = split_segments_for_transcript(segments);
    logger::info(kLogTarget, fmt::format("[Transcript] Processing {} segments in {} chunks (60 min "
                                         "each)",
                                         segments.size(), chunks.size()));
    std::string transcript;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        logger::info(kLogTarget, fmt::format("[Transcript] Chunk {}/{}: {} segments", i + 1,
                                             chunks.size(), chunks[i].size()));
        const std::string prompt = build_transcript_prompt(chunks[i], options.language);
        auto text =
            generate_transcript_chunk_with_fallback(prompt, *key, i, chunks.size(), sleeper);
        if (!text)
            return std::unexpected(std::move(text.error()));
        // Decided by position and not by whether transcript has text: an empty first chunk would
        // still be followed by the blank line.
        if (i > 0)
            transcript.append("\n\n");
        transcript.append(*text);
    }
    return transcript;
}

}  // namespace tarnwick::commands::video_transcript
