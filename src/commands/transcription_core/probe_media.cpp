/*
 * Answers how long and how large a media file is, as far as either can be found out. A request
 * runs through `probe_media_file`, which takes the size from the file system, then starts ffprobe
 * and hands its output to `read_media_duration`; `to_json` turns the result into the answer. A
 * step that fails ends the probe early and leaves its field and the later ones absent, so a size
 * can come without a duration but not a duration without a size.
 */
#include "commands/transcription_core/probe_media.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "engine/ffmpeg_tools.h"
#include "platform/child_process.h"
#include "utils/utf8.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

namespace {

// The interface asks once per added file; a probe stuck on a dead network share must not
// keep a worker.
constexpr std::chrono::seconds kProbeTimeout{60};

// Only a regular file has a size and is probed: ffprobe on a FIFO would wait for a writer
// until its timeout, and a device has no length to show.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    struct stat st {};
    // `stat` follows symbolic links, so a link to a regular file counts as that file and gives the
    // size of its target.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

utils::OrderedJson MediaProbeResult::to_json() const {
    utils::OrderedJson out = utils::OrderedJson::object();
    // JSON has no notation for NaN or infinity, hence null for them as for a missing duration.
    if (duration && std::isfinite(*duration)) {
        out["duration"] = *duration;
    } else {
        out["duration"] = nullptr;
    }
    if (file_size) {
        out["file_size"] = *file_size;
    } else {
        out["file_size"] = nullptr;
    }
    return out;
}

std::optional<double> read_media_duration(std::string_view stdout_bytes) {
    utils::Json json;
    try {
        // A parse error arrives as an exception and ends here as "no duration", so callers need no
        // handler for output that is empty or cut short.
        json = utils::Json::parse(utils::to_valid_utf8(stdout_bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!json.is_object())
        return std::nullopt;
    auto format = json.find("format");
    if (format == json.end() || !format->is_object())
        return std::nullopt;
    auto duration = format->find("duration");
    if (duration == format->end())
        return std::nullopt;
    if (duration->is_number())
        return duration->get<double>();
    // ffprobe writes the duration as a quoted decimal: {"format": {"duration": "12.500000"}} takes
    // this branch, not the one for numbers.
    if (duration->is_string())
        return engine::parse_decimal(duration->get_ref<const std::string&>());
    return std::nullopt;
}

MediaProbeResult probe_media_file(const fs::path& path) {
    MediaProbeResult result;
    if (path.empty())
        return result;
    result.file_size = regular_file_size(path);
    // This tests for presence, not for zero: an empty regular file has size 0 and still goes on to
    // ffprobe.
    if (!result.file_size)
        return result;

    Result<std::string> ffprobe = engine::get_ffprobe_command();
    if (!ffprobe)
        return result;
    platform::ProcessOptions options;
    options.timeout = kProbeTimeout;
    Result<platform::ProcessOutput> out =
        platform::run_process(*ffprobe,
                              {"-v", "error", "-show_entries", "format=duration", "-of", "json",
                               engine::media_path_arg(path)},
                              options);
    // A failed start and a failing exit status end alike: the size found above is returned alone.
    if (!out || !out->status.success())
        return result;
    result.duration = read_media_duration(out->stdout_data);
    return result;
}

api_response::ApiResponse probe_media(const std::string& path) {
    return api_response::ApiResponse::ok(probe_media_file(path).to_json());
}

}  // namespace tarnwick::commands::transcription_core
