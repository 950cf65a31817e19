#include "commands/subtitle_burn/burn_in.h"

#include <utility>

#include "utils/replaceable.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

Result<std::string> burn_in_unavailable(const std::string&, const std::string&,
                                        ai_subtitles::BurnInOptions,
                                        transcription_core::ProgressReporter&, shell::EventSink*) {
    return fail(std::string(kBurnInUnavailable));
}

utils::Replaceable<BurnInExecutor>& installed() {
    static utils::Replaceable<BurnInExecutor> state(burn_in_unavailable);
    return state;
}

}  // namespace

Result<std::string> execute_burn_in(const std::string& video_path, const std::string& subtitle_path,
                                    ai_subtitles::BurnInOptions options,
                                    transcription_core::ProgressReporter& reporter,
                                    shell::EventSink* app) {
    return installed().get()(video_path, subtitle_path, std::move(options), reporter, app);
}

void set_burn_in_executor(BurnInExecutor executor) {
    installed().set(std::move(executor));
}

void reset_burn_in_executor() {
    set_burn_in_executor({});
}

}  // namespace tarnwick::commands::subtitle_burn
