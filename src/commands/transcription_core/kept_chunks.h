#pragma once

// The answers of the chunks a run has transcribed, kept in a folder of their own until the
// run has written its files, so that a retry after a failure asks the service only for the
// chunks still missing. An answer is reused only for the same window of the same input (its
// size and modification time) under the same model, language and prompt; anything else is
// transcribed again. Keeping is best effort: a folder that cannot be written costs a retry
// the reuse, never the run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/transcription_core/chunk_windows.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::transcription_core {

class KeptChunks {
  public:
    // Which answers are worth keeping: one that the run would count as missing must be asked
    // for again on the retry.
    using Filter = std::function<bool(const services::whisper::WhisperVerboseJson&)>;

    // `folder` need not exist yet; `context` is what else must match for an answer to be
    // reused (see kept_chunk_context). Without a filter every answer is kept.
    KeptChunks(std::filesystem::path folder, std::string context, Filter worth_keeping = {})
        : folder_(std::move(folder)),
          context_(std::move(context)),
          worth_keeping_(std::move(worth_keeping)) {}

    const std::filesystem::path& folder() const { return folder_; }

    // The answer kept for this window, if one was kept under the same context.
    std::optional<services::whisper::WhisperVerboseJson> find(const ChunkWindow& window) const;
    // Keeps the answer (times as the service gave them, relative to the chunk). A failure is
    // logged and otherwise ignored. Safe to call from several chunk threads at once.
    void keep(const ChunkWindow& window, const services::whisper::WhisperVerboseJson& answer) const;
    // Removes the folder and everything in it, ignoring a failure.
    void discard() const;

  private:
    std::filesystem::path folder_;
    std::string context_;
    Filter worth_keeping_;
};

// The context of one run's answers: the input's path, size and modification time, the model,
// the language and the prompt.
std::string kept_chunk_context(const std::filesystem::path& input, std::string_view model,
                               const std::optional<std::string>& language,
                               const std::optional<std::string>& prompt);

// The verbose JSON of an answer, as read_whisper_verbose_json reads it back.
std::string answer_to_json_text(const services::whisper::WhisperVerboseJson& answer);

}  // namespace tarnwick::commands::transcription_core
