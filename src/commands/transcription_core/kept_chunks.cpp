/*
 * Stores a chunk's answer as a file holding a key and then the answer's JSON, and hands it back
 * only when the key matches exactly. keep() writes that file and find() checks it; both take the
 * name and the key from the same two helpers, so the two sides cannot drift apart. A file that
 * cannot be read, matched or parsed counts as not kept.
 */
#include "commands/transcription_core/kept_chunks.h"

#include <fmt/format.h>

#include <system_error>

#include "engine/ffmpeg_tools.h"
#include "engine/output_files.h"
#include "logger/log.h"
#include "utils/json_text.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

namespace {

std::string file_name(const ChunkWindow& window) {
    return fmt::format("chunk_{}.json", window.index);
}

// The window's bounds are part of the key: a retry that cuts the audio differently reuses
// nothing of it.
std::string window_key(const std::string& context, const ChunkWindow& window) {
    // fmt prints a double with the shortest digits that read back as the same value, so bounds
    // that differ at all give different keys.
    return fmt::format("{}\n{}\n{}\n{}", context, window.index, window.start, window.end);
}

}  // namespace

std::string answer_to_json_text(const services::whisper::WhisperVerboseJson& answer) {
    utils::Json document = utils::Json::object();
    // An absent field is left out rather than written as null or as an empty value.
    if (answer.text)
        document["text"] = *answer.text;
    if (answer.language)
        document["language"] = *answer.language;
    if (answer.segments)
        document["segments"] = services::whisper::segments_to_json(*answer.segments);
    if (answer.words)
        document["words"] = services::whisper::words_to_json(*answer.words);
    return document.dump(-1, ' ', false, utils::Json::error_handler_t::replace);
}

std::string kept_chunk_context(const fs::path& input, std::string_view model,
                               const std::optional<std::string>& language,
                               const std::optional<std::string>& prompt) {
    std::error_code ec;
    const auto size = fs::file_size(input, ec);
    const auto size_text = ec ? std::string("?") : std::to_string(size);
    const auto written = fs::last_write_time(input, ec);
    const auto written_text =
        ec ? std::string("?") : std::to_string(written.time_since_epoch().count());
    // null keeps an absent language or prompt apart from an empty one.
    utils::Json key =
        utils::Json::array({input.string(), size_text, written_text, std::string(model),
                            language ? utils::Json(*language) : utils::Json(nullptr),
                            prompt ? utils::Json(*prompt) : utils::Json(nullptr)});
    // Line breaks in a prompt come out escaped, so the context stays on one line. Bytes that are
    // not valid UTF-8, as a path may hold, are replaced instead of making dump throw.
    return key.dump(-1, ' ', false, utils::Json::error_handler_t::replace);
}

std::optional<services::whisper::WhisperVerboseJson> KeptChunks::find(
    const ChunkWindow& window) const {
    auto text = engine::read_whole_file(folder_ / file_name(window));
    if (!text)
        return std::nullopt;
    // The first line is the key, the rest the answer.
    const std::string key = window_key(context_, window);
    // The size test comes first so that the index stays in range. Without the line break test, a
    // key ending in 12.5 would accept a file kept for 12.55.
    if (text->size() <= key.size() || text->compare(0, key.size(), key) != 0 ||
        (*text)[key.size()] != '\n') {
        return std::nullopt;
    }
    auto answer = services::whisper::read_whisper_verbose_json(
        std::string_view(*text).substr(key.size() + 1));
    if (!answer)
        return std::nullopt;
    return std::move(*answer);
}

void KeptChunks::keep(const ChunkWindow& window,
                      const services::whisper::WhisperVerboseJson& answer) const {
    if (worth_keeping_ && !worth_keeping_(answer))
        return;
    std::error_code ec;
    // A folder that cannot be created shows up as a failed write below; a successful rename clears
    // `ec`.
    fs::create_directories(folder_, ec);
    const fs::path target = folder_ / file_name(window);
    // Written aside and renamed, so a file under the final name is always whole.
    const fs::path partial = target.string() + ".part";
    auto written = engine::write_text_file(
        partial, window_key(context_, window) + "\n" + answer_to_json_text(answer));
    if (written)
        fs::rename(partial, target, ec);
    if (!written || ec) {
        engine::remove_quietly(partial);
        logger::warn(engine::kLogTarget,
                     fmt::format("[Transcribe] Could not keep chunk {} for a retry: {}",
                                 window.index, written ? ec.message() : written.error().message));
    }
}

// A folder that was never created is no error for remove_all.
void KeptChunks::discard() const {
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

}  // namespace tarnwick::commands::transcription_core
