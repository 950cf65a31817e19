#pragma once

// The upload track of a run: while the chunks are being transcribed, the same chunk files go
// to the Gemini Files API so that pre-analysis and audio refinement can name them by URI.
// Uploads run at most four at a time, started in chunk order as permits free, and their
// outcomes are taken in chunk order; a failed or cancelled upload only leaves its chunk out.
// Each chunk is declared as the audio its file holds. Every file the service stored goes into
// the run's set of uploaded files, which deletes them when the run ends. When glossary or
// speakers are wanted, the track starts pre-analysis on what was uploaded.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/pipeline/pipeline_types.h"
#include "commands/ai_subtitles/pipeline/pre_analysis_track.h"
#include "commands/gemini_files/gemini_files.h"
#include "commands/pre_analysis/perform.h"
#include "commands/transcription_core/chunk_windows.h"
#include "engine/engine_types.h"
#include "utils/clock.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::size_t kMaxConcurrentUploads = 4;

struct ChunkAudioCache {
    std::filesystem::path path;
    std::string uri;
    std::string mime_type;  // as the upload declared it
    std::size_t chunk_index = 0;
    std::int64_t created_at = 0;  // Unix seconds when the record was added
    double duration = 0.0;        // window end minus start, seconds
    transcription_core::ChunkWindow window{};

    bool operator==(const ChunkAudioCache&) const = default;
};

// The uploaded chunks of one run, in chunk order. Owned by one thread at a time.
class AudioCacheManager {
  public:
    explicit AudioCacheManager(const utils::Clock& clock = utils::system_clock())
        : clock_(&clock) {}

    void add_chunk(std::size_t chunk_index, std::filesystem::path path, std::string uri,
                   std::string mime_type, transcription_core::ChunkWindow window,
                   double duration);
    // (chunk index, URI, type) of every record, in record order.
    std::vector<pre_analysis::ChunkUri> get_all_uris() const;
    const std::vector<ChunkAudioCache>& chunks() const { return chunks_; }
    bool empty() const { return chunks_.empty(); }

    // Deletes the local chunk files (the uploaded copies go with the run's set of uploaded
    // files); errors are ignored, and a second call finds nothing to delete.
    void cleanup() const;

  private:
    const utils::Clock* clock_;
    std::vector<ChunkAudioCache> chunks_;
};

// How long an upload still running when transcription has finished may go on: after that
// it is given up and its chunk is refined from its words.
inline constexpr std::chrono::seconds kUploadGraceAfterTranscription{60};

// Set once by the driver when transcription has finished; shared with the upload threads.
class UploadDeadline {
  public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    explicit UploadDeadline(
        Now now = [] { return std::chrono::steady_clock::now(); },
        std::chrono::steady_clock::duration grace = kUploadGraceAfterTranscription);

    void start_grace();
    bool passed() const;

  private:
    Now now_;
    std::chrono::steady_clock::duration grace_;
    std::atomic<std::int64_t> ends_at_;  // steady ticks; the maximum while not started
};

struct UploadTrackInputs {
    std::string api_key;
    ExtractedChunkList chunks;
    // Glossary not "off", or speakers enabled.
    bool pre_analysis_wanted = false;
    // The task's language after the defaults; pre-analysis reports it as is when it skips.
    std::string primary_language = "auto";
    // Shared with the driver; must outlive the track and the pre-analysis thread it starts.
    engine::ProgressReporter* reporter = nullptr;
    // Pre-analysis retry waits; null: the real sleeper.
    utils::Sleeper* sleeper = nullptr;
    // null: uploads may take as long as they take.
    std::shared_ptr<const UploadDeadline> deadline{};
    // Where every stored file is noted; null: nothing is noted (and nothing deleted).
    std::shared_ptr<commands::gemini_files::UploadedFiles> uploaded_files{};
    // The waits for a stored file to become usable; null: the real sleeper.
    utils::Sleeper* activation_sleeper = nullptr;
};

struct UploadTrackResult {
    AudioCacheManager cache;
    std::optional<GlossaryState> glossary;  // present only when pre-analysis was started
    // Pre-analysis was wanted, but no chunk's audio reached the service, so it never ran.
    bool pre_analysis_without_audio = false;
};

// Runs the whole track on the calling thread (the driver gives it one of its own) and joins
// every upload thread before returning. Never fails as a whole. Once the run is cancelled no
// further upload starts and the transfers under way are aborted; no pre-analysis is started.
UploadTrackResult run_upload_track(UploadTrackInputs inputs);

}  // namespace tarnwick::commands::ai_subtitles
