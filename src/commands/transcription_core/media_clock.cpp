#include "commands/transcription_core/media_clock.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "commands/transcription_core/audio_probe.h"
#include "engine/ffmpeg_tools.h"

namespace tarnwick::commands::transcription_core {

namespace {

// A start time as ffprobe writes it: a decimal in a string ("N/A" and absent give nothing).
std::optional<double> start_time_of(const utils::Json& object) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find("start_time");
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const std::optional<double> value = engine::parse_decimal(it->get_ref<const std::string&>());
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

std::string seconds_text(double seconds) {
    return engine::fixed_number(seconds, 6);
}

}  // namespace

MediaClock read_media_clock(const utils::Json& probe) {
    if (!probe.is_object())
        return {};
    const auto format = probe.find("format");
    const auto streams = probe.find("streams");
    if (format == probe.end() || streams == probe.end() || !streams->is_array())
        return {};
    const std::optional<double> presentation = start_time_of(*format);
    if (!presentation)
        return {};
    for (const utils::Json& stream : *streams) {
        if (!stream.is_object())
            continue;
        const auto type = stream.find("codec_type");
        if (type == stream.end() || !type->is_string() || *type != "audio")
            continue;
        const std::optional<double> audio = start_time_of(stream);
        if (!audio)
            return {};
        const double offset = *audio - *presentation;
        // A gap longer than any recording is a broken time stamp, not a late start.
        if (!(std::fabs(offset) <= kMaxMediaDurationSeconds))
            return {};
        return MediaClock{offset};
    }
    return {};
}

ClockedDecode clocked_decode(const MediaClock& clock) {
    if (!clock.audio_offset)
        return {{}, std::string(engine::kMediaClockFilter)};
    // Whatever ffmpeg re-based the input onto, the first decoded sample goes to the offset; the
    // resampler then pads from zero or drops what lies before it.
    const double offset = *clock.audio_offset;
    const std::string shift = offset == 0.0 ? std::string()
                                            : fmt::format("{}{}/TB", offset < 0.0 ? "-" : "+",
                                                          seconds_text(std::fabs(offset)));
    return {{}, fmt::format("asetpts=PTS-STARTPTS{},{}", shift, engine::kMediaClockFilter)};
}

ClockedDecode clocked_decode(const MediaClock& clock, double start, double end) {
    // A start a hair below zero (or not a number) is the beginning.
    const double from = start > 0.0 ? start : 0.0;
    const double audio_start = clock.audio_offset ? std::max(*clock.audio_offset, 0.0) : 0.0;
    if (from > audio_start) {
        // Before the input: the decoder starts at the span's exact sample.
        return {{"-ss", engine::fixed_number(from, 3), "-to", engine::fixed_number(end, 3)},
                std::string(engine::kMediaClockFilter)};
    }
    ClockedDecode decode = clocked_decode(clock);
    if (from > 0.0) {
        decode.filters += fmt::format(",atrim=start={}:end={},asetpts=PTS-STARTPTS",
                                      seconds_text(from), seconds_text(end));
    } else {
        decode.filters += fmt::format(",atrim=end={}", seconds_text(end));
    }
    return decode;
}

}  // namespace tarnwick::commands::transcription_core
