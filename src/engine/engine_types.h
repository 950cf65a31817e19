#pragma once

// The small types through which the rest of the back end drives the speech-to-text engine:
// what a caller wants of one run, the engine's tuning values, the speech service a model
// identifier names, the reporting interface and the files a run produced.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/notice.h"

namespace tarnwick::engine {

// What the caller wants of one run.
struct TranscriptionOptions {
    // Provider, colon, model name (see SpeechProviderKind::from_str).
    std::string model = "groq:whisper-large-v3-turbo";
    // Sent with every chunk request and written into the verbose JSON.
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    // "vtt" and "txt" add files; the SRT and verbose JSON are always written.
    std::vector<std::string> output_formats{"srt"};
    // Absent: the input file's folder.
    std::optional<std::filesystem::path> output_dir;
    // Where the answers of finished chunks wait for a retry when the run fails (see
    // kept_chunks.h); the run removes the folder once its files are written. Absent: nothing is
    // kept.
    std::optional<std::filesystem::path> keep_chunks_in;

    static TranscriptionOptions defaults() { return {}; }
};

// The engine's tuning values for one run. The defaults are the only set the application
// uses; tests shorten the chunk length to reach the long-file paths with short fixtures.
struct TranscriptionConfig {
    std::size_t max_concurrent = 3;
    std::uint32_t target_chunk_seconds = 300;  // must be at least 1
    std::uint32_t overlap_seconds = 0;
    float loudness_target_lufs = -23.0f;
    float silence_threshold_db = -35.0f;
    float min_silence_seconds = 0.3f;
    std::uint32_t max_retries = 3;
    bool enable_normalization = true;
    bool enable_smart_split = true;
};

struct SpeechModel;

// The speech service that serves a model.
class SpeechProviderKind {
  public:
    enum Value : std::uint8_t { Groq, OpenAI };

    constexpr SpeechProviderKind(Value v = Groq) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // "groq" / "openai": the key under which the provider's API key is stored.
    std::string_view id() const;
    // "Groq" / "OpenAI", for messages to the user.
    std::string_view display_name() const;

    // Splits "provider:model" at the first colon. The provider part is compared with
    // "openai" ignoring case; anything else is Groq. The model name is kept exactly as
    // given (it may be empty or hold further colons). Without any colon the result is
    // Groq's "whisper-large-v3-turbo" whatever the text said. Never fails.
    static SpeechModel from_str(std::string_view identifier);

  private:
    Value value_;
};

// A parsed model identifier.
struct SpeechModel {
    SpeechProviderKind provider;
    std::string model;

    bool operator==(const SpeechModel& other) const {
        return provider == other.provider && model == other.model;
    }
};

// The files of a successful run, and why it is degraded when it is (kept in the row).
struct TranscriptionOutput {
    std::filesystem::path srt_path;
    std::filesystem::path verbose_json_path;
    std::optional<std::filesystem::path> vtt_path;
    std::optional<std::filesystem::path> txt_path;
    std::optional<std::string> warning{};
    std::vector<utils::Notice> warning_codes{};  // the warning as codes the interface words
};

// A progress message twice: the English the log and the event's "message" carry, and the same
// as a code with its numbers (progress_codes.h), which the interface words in the user's
// language.
struct ProgressText {
    std::string text;
    utils::Notice words;
};

// How a long operation tells the user where it is and learns that it should stop. The
// subtask executor implements it; the engine calls it only from the run's own thread.
class ProgressReporter {
  public:
    virtual ~ProgressReporter() = default;

    virtual void report_phase(std::string_view phase, std::string_view message,
                              std::optional<float> progress,
                              std::optional<std::string_view> phase_label,
                              std::optional<std::uint32_t> current_step,
                              std::optional<std::uint32_t> total_steps) = 0;
    // The same report with what the phase waits for (a service's silence, as a code and its
    // parameters for the interface to word); the phase's next plain report clears it. The
    // message's text is the English of both, its words the phase's own message (its count,
    // say) so that the interface shows the phase beside the wait. A reporter that shows no
    // waits keeps this default, which drops the notice.
    virtual void report_wait(std::string_view phase, const ProgressText& message,
                             std::optional<float> progress,
                             std::optional<std::string_view> phase_label,
                             std::optional<std::uint32_t> current_step,
                             std::optional<std::uint32_t> total_steps,
                             const utils::Notice& notice) {
        (void)notice;
        report_phase(phase, message.text, progress, phase_label, current_step, total_steps);
    }
    // A wait beside a phase message that has no code.
    void report_wait(std::string_view phase, std::string_view message,
                     std::optional<float> progress, std::optional<std::string_view> phase_label,
                     std::optional<std::uint32_t> current_step,
                     std::optional<std::uint32_t> total_steps, const utils::Notice& notice) {
        report_wait(phase, ProgressText{std::string(message), {}}, progress, phase_label,
                    current_step, total_steps, notice);
    }
    // The same report with its message as a code too; a reporter that words no messages keeps
    // this default, which passes the English on.
    virtual void report_progress(std::string_view phase, const ProgressText& message,
                                 std::optional<float> progress,
                                 std::optional<std::string_view> phase_label,
                                 std::optional<std::uint32_t> current_step,
                                 std::optional<std::uint32_t> total_steps) {
        report_phase(phase, message.text, progress, phase_label, current_step, total_steps);
    }
    virtual void report_error(std::string_view message) = 0;
    // True when a cancellation was signalled since the previous call; never waits. An
    // implementation may answer true only once per signal, so stop at the first true.
    virtual bool is_cancelled() = 0;
};

// A phase of the run's own steps, without step counts.
inline void report_step(ProgressReporter& reporter, std::string_view phase,
                        std::string_view message, float progress, std::string_view label) {
    reporter.report_phase(phase, message, progress, label, std::nullopt, std::nullopt);
}
inline void report_step(ProgressReporter& reporter, std::string_view phase,
                        const ProgressText& message, float progress, std::string_view label) {
    reporter.report_progress(phase, message, progress, label, std::nullopt, std::nullopt);
}

// The object a transcription run is started on. Its flag is shared so every copy of the
// engine sees the same value; nothing in the application sets it (runs are cancelled
// through the reporter), but a run still checks it first at each of its cancellation points.
class TranscriptionEngine {
  public:
    TranscriptionEngine() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

    bool is_cancelled() const { return cancelled_->load(std::memory_order_acquire); }
    void cancel() const { cancelled_->store(true, std::memory_order_release); }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace tarnwick::engine
