#include "commands/subtitle_burn/burn_in.h"

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "commands/subtitle_burn/burn_failures.h"
#include "commands/subtitle_burn/ffmpeg_render.h"
#include "commands/subtitle_burn/filter_probe.h"
#include "commands/subtitle_burn/log_target.h"
#include "commands/subtitle_burn/output_path.h"
#include "commands/subtitle_burn/subtitle_preparation.h"
#include "commands/subtitle_burn/video_probe.h"
#include "engine/ffmpeg_tools.h"
#include "engine/output_files.h"
#include "engine/progress_codes.h"
#include "language_utils/char_classes.h"
#include "logger/log.h"
#include "utils/replaceable.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

namespace fs = std::filesystem;
using engine::ProgressReporter;

utils::Replaceable<BurnInExecutor>& installed() {
    static utils::Replaceable<BurnInExecutor> state(burn_subtitles_into_video);
    return state;
}

void report(ProgressReporter& reporter, std::string_view phase, std::string_view code,
            std::string_view message, float progress, std::string_view label) {
    reporter.report_progress(phase, engine::progress_text(code, std::string(message)), progress,
                             label, std::nullopt, std::nullopt);
}

namespace codes = engine::progress_codes;

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Against the working directory: ffmpeg runs in the temporary folder, where a relative name
// would point elsewhere, and a name starting with "-" would read as an option.
std::string absolute_text(std::string_view path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    return ec ? std::string(path) : absolute.native();
}

// The video being rendered goes on every exit but a success.
class OutputGuard {
  public:
    explicit OutputGuard(std::string path) : path_(std::move(path)) {}
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    ~OutputGuard() {
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};

// An empty file is an output never written.
bool is_written_file(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return is_regular_file(path) && !ec && size > 0;
}

Result<void> verify_output(const std::string& output, const VideoMetadata& input) {
    if (!is_written_file(output))
        return burn_failed(kOutputNotCreated);
    auto probed = probe_video_metadata(output);
    if (!probed)
        return std::unexpected(std::move(probed.error()));
    if (!probed->has_video)
        return burn_failed(kOutputHasNoVideo);
    if (input.has_audio && !probed->has_audio)
        return burn_failed(kOutputHasNoAudio);
    if (input.duration && probed->duration && *input.duration * 0.9 > *probed->duration)
        return burn_failed(kOutputTooShort);
    return {};
}

}  // namespace

Result<std::string> burn_subtitles_into_video(const std::string& video_path,
                                              const std::string& subtitle_path,
                                              BurnInOptions options, ProgressReporter& reporter,
                                              core::EventSink* app) {
    if (!is_regular_file(video_path))
        return burn_failed(kVideoUnavailable);
    if (!is_regular_file(subtitle_path))
        return burn_failed(kSubtitleUnavailable);
    const std::string video = absolute_text(video_path);
    std::optional<std::string> output_dir;
    if (options.output_dir) {
        const std::string_view dir = language_utils::trim_unicode_whitespace(*options.output_dir);
        if (!dir.empty())
            output_dir = absolute_text(dir);
    }
    report(reporter, "preparing_video", codes::kPreparingVideo, "Preparing video...", 0.02f,
           "phases.preparingVideo");

    auto ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));
    // The input probe and the encoder listing do not depend on the filter: they run beside
    // the filter listing, which saves two program start-ups of waiting. Results and errors
    // are taken in the order of the steps.
    auto input_probe =
        std::async(std::launch::async, [video] { return probe_video_metadata(video); });
    auto encoder_list = std::async(std::launch::async, [path = *ffmpeg, &options] {
        return detect_burn_in_encoders(path, options.video_codec);
    });
    auto filter = detect_subtitle_burn_filter(*ffmpeg);
    if (!filter)
        return std::unexpected(std::move(filter.error()));

    report(reporter, "probing", codes::kProbingVideo, "Probing video metadata...", 0.05f,
           "phases.probing");
    auto input = input_probe.get();
    if (!input)
        return std::unexpected(std::move(input.error()));
    if (!input->has_video)
        return burn_failed(kInputHasNoVideo);
    // Without a length progress cannot move and the output's length cannot be checked.
    if (!input->duration) {
        input->duration = probe_packet_duration(video, input->video_stream);
        if (input->duration)
            logger::info(kLogTarget, fmt::format("[Sub:Burn] Video duration read from its packets: "
                                                 "{:.3f}s",
                                                 *input->duration));
    }

    // The working folder comes before the output, so that the video being rendered is noted
    // in it before it exists (see note_reserved_output).
    // The script is sized to the picture as it is shown, turned upright and with square pixels.
    const auto shown = display_size(*input);
    auto prepared =
        prepare_subtitle_file(subtitle_path, shown ? std::optional(shown->width) : std::nullopt,
                              shown ? std::optional(shown->height) : std::nullopt, options, app,
                              options.style_override_ass);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));

    const OutputName name = default_output_name(video, options.container, output_dir);
    if (!name.folder.empty()) {
        std::error_code ec;
        fs::create_directories(name.folder, ec);
        if (ec || !fs::is_directory(name.folder, ec))
            return burn_failed(kOutputFolderUnavailable);
    }
    // Rendered under a hidden name in the output folder and moved onto a free final name
    // only once verified, so a final name never holds a cut-off video.
    const std::string rendering = rendering_path(name).native();
    if (auto noted = note_reserved_output(prepared->temp_dir, rendering); !noted)
        return std::unexpected(std::move(noted.error()));
    // Taken now, so a folder that cannot be written is found before the render.
    std::string create_error;
    if (engine::create_exclusive(rendering, create_error) != engine::CreateOutcome::Created)
        return burn_failed(kOutputFolderUnavailable);
    OutputGuard output(rendering);

    const bool copy_audio = options.audio_mode == BurnInAudioMode::Copy;
    bool audio_copy_refused = false;
    BurnRender render{video,   output.path(), reporter,   *prepared,          *input,
                      options, *filter,       copy_audio, &audio_copy_refused};
    auto rendered = run_ffmpeg_burn(render, encoder_list.get());
    // Rendering again with AAC only helps when the copy was what failed; any other failure
    // would come back the same after a second full render.
    if (!rendered && copy_audio && input->has_audio && audio_copy_refused &&
        !rendered.error().is(ErrorKind::cancelled)) {
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Burn] Audio copy burn failed, retrying AAC audio: {}",
                                 rendered.error().message));
        render.copy_audio = false;
        rendered = run_ffmpeg_burn(render);
    }
    if (!rendered)
        return std::unexpected(std::move(rendered.error()));

    report(reporter, "verifying", codes::kVerifyingVideo, "Verifying output video...", 0.95f,
           "phases.verifying");
    if (auto verified = verify_output(output.path(), *input); !verified)
        return std::unexpected(std::move(verified.error()));

    report(reporter, "saving", codes::kBurnInCompleted, "Subtitle burn-in completed.", 1.0f,
           "phases.saving");
    engine::sync_file(output.path());
    auto published = publish_output(output.path(), name, current_unix_seconds());
    if (!published)
        return std::unexpected(std::move(published.error()));
    engine::sync_folder(name.folder);
    forget_reserved_output(prepared->temp_dir);
    output.keep();
    return published;
}

Result<std::string> execute_burn_in(const std::string& video_path, const std::string& subtitle_path,
                                    BurnInOptions options, ProgressReporter& reporter,
                                    core::EventSink* app) {
    return installed().get()(video_path, subtitle_path, std::move(options), reporter, app);
}

void set_burn_in_executor(BurnInExecutor executor) {
    installed().set(std::move(executor));
}

void reset_burn_in_executor() {
    set_burn_in_executor({});
}

}  // namespace tarnwick::commands::subtitle_burn
