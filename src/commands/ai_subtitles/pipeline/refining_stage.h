#pragma once

// The refining stage of a transcribe-with-refine run: the first-pass lines of every chunk
// that has words, rewritten by Gemini, one worker per chunk and at most two at work at once.
// "none" keeps the first-pass lines; "text" refines from the words alone; any other mode
// listens to the chunk's uploaded audio, or refines from the words when the chunk has none.
// The first pass is the floor: a chunk whose refinement fails for any reason but a cancel
// keeps its own lines (split where too long), and words a refined chunk lost come back from
// its first pass.

#include <cstddef>
#include <string>
#include <vector>

#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/model/transcribe_with_refine_options.h"
#include "commands/ai_subtitles/pipeline/pipeline_types.h"
#include "commands/ai_subtitles/pipeline/pre_analysis_track.h"
#include "commands/ai_subtitles/pipeline/upload_track.h"
#include "engine/engine_types.h"
#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"
#include "utils/clock.h"
#include "utils/notice.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::size_t kMaxConcurrentRefinements = 2;

struct RefiningInputs {
    const TranscribeWithRefineOptions& options;  // mode and refine model, after the defaults
    bool upload_flag;
    const std::vector<ChunkPipelineData>& chunks;  // in chunk order
    const std::vector<services::whisper::WhisperSegment>& pre_segmented;
    std::size_t merged_segment_count;  // for the completion log
    const AnalysisResult& analysis;
    const AudioCacheManager* audio_cache;            // its local files go after audio refinement
    engine::ProgressReporter& reporter;              // cancellation latched
    StreamingProgressReporter& streaming;
    utils::Sleeper* sleeper = nullptr;  // retry waits; null: the real one
    // Set to what the user is told when some chunks kept their first pass; may be null.
    std::string* fallback_note = nullptr;
    // The same as codes with their numbers, for the interface's words; may be null.
    std::vector<utils::Notice>* fallback_codes = nullptr;
};

// Reports "refining", asks for cancellation, then refines. Fails only with "Cancelled" (asked
// before the work and once more after every worker has ended).
Result<std::vector<segmentation::SubtitleSegment>> run_refining_stage(const RefiningInputs& in);

}  // namespace tarnwick::commands::ai_subtitles
