/*
 * Runs ffmpeg once to list its filters, picks the one that will draw the subtitles, and turns each
 * way this can go wrong into its own error. The text of both output streams is joined into one
 * listing, which is searched line by line for a filter name in the second column. A start failure,
 * a failed or overlong run, and a listing without either filter are reported separately.
 */
#include "commands/subtitle_burn/filter_probe.h"

#include <fmt/format.h>

#include <utility>

#include "commands/subtitle_burn/burn_failures.h"
#include "commands/subtitle_burn/log_target.h"
#include "commands/subtitle_burn/video_probe.h"
#include "engine/ffmpeg_tools.h"
#include "language_utils/char_classes.h"
#include "language_utils/subtitle_text.h"
#include "logger/log.h"
#include "platform/child_process.h"
#include "utils/utf8.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

using language_utils::first_word;

// The line's second piece between white space.
std::string_view second_word(std::string_view line) {
    const std::string_view flags = first_word(line);
    if (flags.empty())
        return {};
    // The first word is a view into the line, so the pointer difference is its offset: in " T. ass
    // V->V" the flags start at 1 and are 2 long, so the search resumes at 3.
    const std::size_t after = static_cast<std::size_t>(flags.data() - line.data()) + flags.size();
    return first_word(line.substr(after));
}

}  // namespace

std::string unsupported_ffmpeg_error() {
    return "SUBTITLE_BURN_UNSUPPORTED_FFMPEG: ffmpeg subtitle filters are unavailable";
}

bool filter_list_has(std::string_view listing, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= listing.size()) {
        std::size_t end = listing.find('\n', pos);
        if (end == std::string_view::npos)
            end = listing.size();
        std::string_view line = listing.substr(pos, end - pos);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (second_word(line) == name)
            return true;
        // When the last line has no newline, end is the listing's size, so this steps past it and
        // ends the loop.
        pos = end + 1;
    }
    return false;
}

Result<SubtitleBurnFilter> detect_subtitle_burn_filter(const std::string& ffmpeg) {
    logger::info(kLogTarget, "[Sub:Burn] Probing subtitle filter capability");
    platform::ProcessOptions options{};
    options.timeout = probe_time_limit();
    const auto run =
        platform::run_process(ffmpeg, {"-hide_banner", "-filters"}, std::move(options));
    if (!run) {
        return burn_failed(fmt::format("Subtitle burn-in failed: ffmpeg could not be started: {}",
                                       run.error().message));
    }
    // A timed-out run is refused whatever its status, because its listing may be cut short.
    if (run->timed_out || !run->status.success()) {
        return std::unexpected(
            engine::ffmpeg_failure(kFilterProbeLabel, run->status, run->stderr_data));
    }
    std::string listing = utils::to_valid_utf8(run->stdout_data);
    // Keeps the last line of stdout from running into the first line of stderr, which would shift
    // the columns.
    listing.push_back('\n');
    listing.append(utils::to_valid_utf8(run->stderr_data));
    // Tested first, so this filter wins when ffmpeg lists both.
    if (filter_list_has(listing, "subtitles")) {
        logger::info(kLogTarget, "[Sub:Burn] Subtitle filter selected capability=subtitles");
        return SubtitleBurnFilter::Subtitles;
    }
    if (filter_list_has(listing, "ass")) {
        logger::info(kLogTarget, "[Sub:Burn] Subtitle filter selected capability=ass");
        return SubtitleBurnFilter::Ass;
    }
    logger::warn(
        kLogTarget,
        "[Sub:Burn] Subtitle filter probe failed error_code=SUBTITLE_BURN_UNSUPPORTED_FFMPEG");
    return coded_burn_failure(unsupported_ffmpeg_error(), error_handling::kUnsupportedFfmpegReason);
}

}  // namespace tarnwick::commands::subtitle_burn
