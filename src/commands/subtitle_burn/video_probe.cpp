/*
 * Runs ffprobe on a video, reads its JSON report into the facts burn-in works from, and derives
 * picture sizes from them. A full probe checks the path, finds the ffprobe command, runs it under
 * a time limit and hands the parsed report to a reader that treats missing or malformed fields as
 * absent. A second kind of run lists packet times for a file whose report has no duration, and
 * needs the video stream number that the first one found. The time limit is the only state the
 * calls share here.
 */
#include "commands/subtitle_burn/video_probe.h"
#include "engine/output_files.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/ffmpeg_tools.h"
#include "platform/child_process.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

using engine::parse_decimal;
using utils::Json;

// A JSON number of any kind, or a text that is a whole decimal number; finite only.
std::optional<double> number_of(const Json& value) {
    std::optional<double> out;
    if (value.is_number()) {
        out = value.get<double>();
    } else if (value.is_string()) {
        out = parse_decimal(value.get_ref<const std::string&>());
    }
    if (out && !std::isfinite(*out))
        return std::nullopt;
    return out;
}

// A non-negative whole JSON number that fits 32 bits; a fraction or exponent does not count.
std::optional<std::uint32_t> dimension_of(const Json& stream, const char* key) {
    const auto it = stream.find(key);
    if (it == stream.end())
        return std::nullopt;
    // The JSON parser stores a whole number without a minus sign as unsigned. This test comes
    // first because is_number_integer is true for both kinds. Each branch checks the range before
    // the cast, so 4294967296 gives nothing instead of wrapping to 0.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(v);
    } else if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

// The two numbers of "num<sep>den", as text.
std::optional<std::pair<double, double>> ratio_parts(std::string_view text, char sep) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto num = parse_decimal(text.substr(0, at));
    const auto den = parse_decimal(text.substr(at + 1));
    if (!num || !den)
        return std::nullopt;
    return std::pair{*num, *den};
}

// "num/den": the key "avg_frame_rate" wins whenever it is there, whatever it holds.
std::optional<double> frame_rate_of(const Json& stream) {
    auto it = stream.find("avg_frame_rate");
    if (it == stream.end())
        it = stream.find("r_frame_rate");
    if (it == stream.end() || !it->is_string())
        return std::nullopt;
    const auto parts = ratio_parts(it->get_ref<const std::string&>(), '/');
    // A zero denominator, as in "0/0", gives no rate rather than infinity or NaN; "30000/1001"
    // gives about 29.97.
    if (!parts || parts->second == 0.0)
        return std::nullopt;
    return parts->first / parts->second;
}

// "num:den" with both parts positive; 1:1 is square and gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> sample_aspect_of(const Json& stream) {
    const auto it = stream.find("sample_aspect_ratio");
    if (it == stream.end() || !it->is_string())
        return std::nullopt;
    const auto parts = ratio_parts(it->get_ref<const std::string&>(), ':');
    if (!parts)
        return std::nullopt;
    const auto [num, den] = *parts;
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    // The ranges are written as negated conditions so that a NaN fails them too, and they come
    // before the casts because converting a double outside the 32-bit range is undefined. "16:15"
    // passes; "0:1" and "1.5:1" do not.
    if (!(num >= 1.0 && num <= kMax) || !(den >= 1.0 && den <= kMax) || num != std::floor(num) ||
        den != std::floor(den) || num == den)
        return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(den)};
}

// Degrees turned clockwise for display, to the nearest quarter turn: the display matrix's
// rotation (counter-clockwise, in the stream's side data) wins over the older "rotate" tag.
std::uint32_t rotation_of(const Json& stream) {
    std::optional<double> clockwise;
    const auto side = stream.find("side_data_list");
    if (side != stream.end() && side->is_array()) {
        for (const Json& entry : *side) {
            if (!entry.is_object())
                continue;
            const auto it = entry.find("rotation");
            if (it == entry.end())
                continue;
            // An entry whose rotation is not a number does not end the search; the first readable
            // one does. The sign flips because the matrix counts counter-clockwise: -90 becomes 90
            // clockwise.
            if (const auto value = number_of(*it)) {
                clockwise = -*value;
                break;
            }
        }
    }
    if (!clockwise) {
        const auto tags = stream.find("tags");
        if (tags != stream.end() && tags->is_object()) {
            const auto it = tags->find("rotate");
            if (it != tags->end())
                clockwise = number_of(*it);
        }
    }
    // The bound keeps the rounded quotient well inside the range of long; an angle beyond it
    // counts as upright.
    if (!clockwise || std::abs(*clockwise) > 1e6)
        return 0;
    const long quarters = std::lround(*clockwise / 90.0);
    // The remainder of a negative number is negative in C++, so 4 is added before the second
    // remainder: -90 gives -1 quarter, then 3, then 270. An angle of 450 gives 5, then 1, then 90.
    return static_cast<std::uint32_t>(((quarters % 4) + 4) % 4) * 90;
}

bool is_codec(const Json& stream, std::string_view type) {
    if (!stream.is_object())
        return false;
    const auto it = stream.find("codec_type");
    return it != stream.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Cover art and thumbnails are video streams of one picture that plays for no time.
bool is_attached_picture(const Json& stream) {
    const auto it = stream.find("disposition");
    if (it == stream.end() || !it->is_object())
        return false;
    const auto pic = it->find("attached_pic");
    return pic != it->end() && pic->is_number() && pic->get<double>() != 0.0;
}

std::optional<std::string> text_of(const Json& stream, const char* key) {
    const auto it = stream.find(key);
    if (it == stream.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// The static is built on first use, and the atomic lets one thread change the limit while another
// reads it.
std::atomic<std::int64_t>& time_limit_ms() {
    static std::atomic<std::int64_t> limit{
        std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeLimit).count()};
    return limit;
}

}  // namespace

std::chrono::milliseconds probe_time_limit() {
    return std::chrono::milliseconds(time_limit_ms().load());
}

void set_probe_time_limit(std::optional<std::chrono::milliseconds> limit) {
    time_limit_ms() = limit.value_or(kProbeTimeLimit).count();
}

VideoMetadata parse_probe_metadata(const Json& report) {
    VideoMetadata out;
    const Json* streams = nullptr;
    if (report.is_object()) {
        const auto it = report.find("streams");
        if (it != report.end() && it->is_array())
            streams = &*it;
    }
    const Json* video = nullptr;
    if (streams != nullptr) {
        std::uint32_t video_streams = 0;
        for (const Json& stream : *streams) {
            if (is_codec(stream, "audio"))
                out.has_audio = true;
            if (!is_codec(stream, "video"))
                continue;
            if (video == nullptr && !is_attached_picture(stream)) {
                video = &stream;
                out.video_stream = video_streams;
            }
            // Attached pictures are counted as well, because ffmpeg's "v:N" numbers them too: with
            // cover art first and the film second, video_stream becomes 1.
            ++video_streams;
        }
    }

    if (report.is_object()) {
        const auto format = report.find("format");
        if (format != report.end() && format->is_object()) {
            const auto it = format->find("duration");
            if (it != format->end())
                out.duration = number_of(*it);
        }
    }
    // The container's duration comes first; the stream's own is asked only when that one is
    // missing or unreadable. If neither holds a number, the field stays absent.
    if (!out.duration && video != nullptr) {
        const auto it = video->find("duration");
        if (it != video->end())
            out.duration = number_of(*it);
    }

    // When the only video streams are attached pictures, none was chosen, so has_video stays false
    // and the sizes stay absent.
    if (video != nullptr) {
        out.has_video = true;
        out.width = dimension_of(*video, "width");
        out.height = dimension_of(*video, "height");
        out.frame_rate = frame_rate_of(*video);
        out.rotation = rotation_of(*video);
        out.sample_aspect = sample_aspect_of(*video);
        out.color_transfer = text_of(*video, "color_transfer");
        out.pixel_format = text_of(*video, "pix_fmt");
    }
    return out;
}

bool is_hdr(const VideoMetadata& metadata) {
    return metadata.color_transfer == "smpte2084" || metadata.color_transfer == "arib-std-b67";
}

std::optional<double> probe_packet_duration(const std::string& path, std::uint32_t video_stream) {
    auto ffprobe = engine::get_ffprobe_command();
    if (!ffprobe)
        return std::nullopt;
    platform::ProcessOptions options{};
    options.timeout = probe_time_limit();
    // One line per packet, "pts_time,duration_time"; only the latest end is kept.
    double latest = 0.0;
    bool any = false;
    options.on_stdout_line = [&](std::string_view line) {
        const std::size_t comma = line.find(',');
        const auto pts = parse_decimal(line.substr(0, comma));
        if (!pts || !std::isfinite(*pts))
            return;
        double end = *pts;
        // A packet without a usable duration still counts with its start: "12.5,0.04" ends at
        // 12.54, a bare "12.5" at 12.5.
        if (comma != std::string_view::npos) {
            if (const auto length = parse_decimal(line.substr(comma + 1));
                length && std::isfinite(*length) && *length > 0.0)
                end += *length;
        }
        // Packets come in decoding order, which can differ from display order when there are
        // B-frames, so the last line need not hold the latest end.
        latest = any ? std::max(latest, end) : end;
        any = true;
    };
    options.capture_limit = 64 * 1024;
    auto run = platform::run_process(
        *ffprobe,
        {"-v", "error", "-select_streams", fmt::format("v:{}", video_stream), "-show_entries",
         "packet=pts_time,duration_time", "-of", "csv=p=0", path},
        std::move(options));
    // After a timeout or a failed run the maximum may cover only part of the file, so it is
    // dropped rather than returned as a length that is too short.
    if (!run || run->timed_out || !run->status.success() || !any || !(latest > 0.0))
        return std::nullopt;
    return latest;
}

std::optional<DisplaySize> upright_size(const VideoMetadata& metadata) {
    if (!metadata.width || !metadata.height)
        return std::nullopt;
    if (metadata.rotation == 90 || metadata.rotation == 270)
        return DisplaySize{*metadata.height, *metadata.width};
    return DisplaySize{*metadata.width, *metadata.height};
}

std::optional<DisplaySize> display_size(const VideoMetadata& metadata) {
    auto size = upright_size(metadata);
    if (!size || !metadata.sample_aspect)
        return size;
    // The pixel shape describes the stored picture, so a quarter turn swaps its parts as well. A
    // stored 720x576 with 16:15 shows as 768x576; turned by 90 it is upright at 576x720 and shows
    // as 540x720.
    auto [num, den] = *metadata.sample_aspect;
    if (metadata.rotation == 90 || metadata.rotation == 270)
        std::swap(num, den);
    const double width = std::round(static_cast<double>(size->width) * num / den);
    // The clamp must come before the cast: an extreme aspect can push the width past 32 bits or
    // round it to 0.
    size->width = static_cast<std::uint32_t>(
        std::clamp(width, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    return size;
}

Result<VideoMetadata> probe_video_metadata(const std::string& path) {
    // The path is checked before ffprobe is looked up, so a bad input reports its own error even
    // when ffprobe is missing too.
    if (auto regular = engine::check_regular_input(path); !regular)
        return std::unexpected(std::move(regular.error()));
    auto ffprobe = engine::get_ffprobe_command();
    if (!ffprobe)
        return std::unexpected(std::move(ffprobe.error()));
    platform::ProcessOptions options{};
    options.timeout = probe_time_limit();
    auto run = platform::run_process(
        *ffprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path},
        std::move(options));
    if (!run || run->timed_out || !run->status.success())
        return fail(std::string(kProbeFailed));
    // With exceptions turned off, malformed text comes back as a discarded value, which gets its
    // own error, apart from that of a failed run.
    const Json report = Json::parse(run->stdout_data, nullptr, false);
    if (report.is_discarded())
        return fail(std::string(kInvalidProbeOutput));
    return parse_probe_metadata(report);
}

}  // namespace tarnwick::commands::subtitle_burn
