#include "commands/subtitle_burn/burn_in.h"

#include <mutex>
#include <utility>

namespace tarnwick::commands::subtitle_burn {

namespace {

Result<std::string> burn_in_unavailable(const std::string&, const std::string&,
                                        ai_subtitles::BurnInOptions,
                                        transcription_core::ProgressReporter&, shell::EventSink*) {
    return fail(std::string(kBurnInUnavailable));
}

struct InstalledExecutor {
    std::mutex mu;
    BurnInExecutor executor = burn_in_unavailable;
};

InstalledExecutor& installed() {
    static InstalledExecutor state;
    return state;
}

}  // namespace

Result<std::string> execute_burn_in(const std::string& video_path, const std::string& subtitle_path,
                                    ai_subtitles::BurnInOptions options,
                                    transcription_core::ProgressReporter& reporter,
                                    shell::EventSink* app) {
    BurnInExecutor executor;
    {
        std::lock_guard lock(installed().mu);
        executor = installed().executor;
    }
    // Called outside the lock: a render runs for minutes.
    return executor(video_path, subtitle_path, std::move(options), reporter, app);
}

void set_burn_in_executor(BurnInExecutor executor) {
    std::lock_guard lock(installed().mu);
    installed().executor = executor ? std::move(executor) : burn_in_unavailable;
}

void reset_burn_in_executor() {
    set_burn_in_executor({});
}

}  // namespace tarnwick::commands::subtitle_burn
