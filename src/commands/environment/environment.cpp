/*
 * Finds out whether ffmpeg and ffprobe can be used and reports the application's version. A
 * request goes from check_environment through the process-wide state to its run method, which
 * under the mutex chooses between the kept result, waiting, and a new check. The check itself
 * works without the lock: it locates each program, runs it with -version and reads the version
 * from the output. A program's failure is stored as text in its DependencyStatus and does not stop
 * the check of the other.
 */
#include "commands/environment/environment.h"

#include <utility>
#include <vector>

#include "app_config.h"
#include "platform/child_process.h"
#include "platform/external_binary.h"
#include "utils/utf8.h"

namespace tarnwick::commands::environment {

namespace {

utils::OrderedJson optional_text(const std::optional<std::string>& v) {
    return v ? utils::OrderedJson(*v) : utils::OrderedJson(nullptr);
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

utils::OrderedJson DependencyStatus::to_json() const {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["installed"] = installed;
    j["version"] = optional_text(version);
    j["path"] = optional_text(path);
    j["error"] = optional_text(error);
    return j;
}

utils::OrderedJson EnvironmentStatus::to_json() const {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["ffmpeg"] = ffmpeg.to_json();
    j["ffprobe"] = ffprobe.to_json();
    return j;
}

utils::OrderedJson AppVersionInfo::to_json() const {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["version"] = version;
    j["build_stamp"] = optional_text(build_stamp);
    j["display_version"] = display_version;
    return j;
}

BinaryLocator default_binary_locator() {
    return [](std::string_view name) { return platform::search_external_binary(name); };
}

std::string version_from_output(std::string_view stdout_bytes) {
    // The result ends up in JSON, so bad bytes are repaired first. The views below point into this
    // copy, which is why the chosen word is returned as a new string.
    const std::string text = utils::to_valid_utf8(stdout_bytes);
    std::string_view line(text);
    if (const auto lf = line.find('\n'); lf != std::string_view::npos)
        line = line.substr(0, lf);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size() && words.size() < 3) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words.size() >= 3 ? std::string(words[2]) : std::string("unknown");
}

DependencyStatus check_bundled_binary(std::string_view name, std::string_view label,
                                      const BinaryLocator& locate) {
    DependencyStatus status;
    const platform::BinarySearch search = locate(name);
    if (!search.path) {
        // A program that is there but fails its check was damaged or replaced: reinstalling
        // helps either way, but "not found" would send the user looking for a file that exists.
        status.error = "Bundled " + std::string(label) +
                       (search.failed_integrity ? " failed its integrity check" : " not found");
        return status;
    }
    const std::filesystem::path& found = *search.path;
    // Set before the run, so a program that is found but fails to start still reports where it is.
    status.path = utils::to_valid_utf8(found.native());

    // No time limit: the program passed its integrity check and -version returns at once.
    Result<platform::ProcessOutput> run = platform::run_process(found, {"-version"});
    if (!run) {
        status.error = "Unable to execute: " + run.error().message;
        return status;
    }
    if (!run->status.success()) {
        status.error = "Execution failed";
        return status;
    }
    status.installed = true;
    status.version = version_from_output(run->stdout_data);
    return status;
}

EnvironmentCheckState::EnvironmentCheckState(BinaryLocator locate) : locate_(std::move(locate)) {}

EnvironmentStatus EnvironmentCheckState::run(bool force) {
    BinaryLocator locate;
    {
        std::unique_lock lock(mu_);
        // Both conditions are tested again after every wake, because a wake may be spurious or
        // another waiter may have started its own check first. A forced caller skips the kept
        // result even after waiting, so it goes on to run a check itself.
        for (;;) {
            if (!force && cached_)
                return *cached_;
            if (!in_progress_)
                break;
            // Waiting on the condition releases the lock atomically, so the end of the
            // running check cannot slip by unnoticed.
            ++waiting_;
            finished_.wait(lock);
            --waiting_;
        }
        // Raised before the lock is released, so two callers cannot both leave the loop and check
        // at once.
        in_progress_ = true;
        // The check uses its own copy, since locate_ may be read only under the lock.
        locate = locate_;
    }

    // Whatever happens below, the flag goes down and the waiters wake; a waiter that finds
    // no result then runs the check itself.
    struct Finish {
        EnvironmentCheckState& self;
        std::optional<EnvironmentStatus> result;
        // The result is stored and the flag lowered under one lock, so a waiter never sees the
        // check finished without its result. If the check threw, result is empty and an earlier
        // kept result stays.
        ~Finish() {
            {
                std::lock_guard lock(self.mu_);
                if (result)
                    self.cached_ = *result;
                self.in_progress_ = false;
            }
            // Everyone must wake: all unforced waiters can return the same result, and no later
            // notification is sure to come for those left asleep.
            self.finished_.notify_all();
        }
    } finish{*this, std::nullopt};

    EnvironmentStatus status;
    status.ffmpeg = check_bundled_binary("ffmpeg", "FFmpeg", locate);
    status.ffprobe = check_bundled_binary("ffprobe", "FFprobe", locate);
    finish.result = status;
    return status;
}

std::optional<EnvironmentStatus> EnvironmentCheckState::cached() const {
    std::lock_guard lock(mu_);
    return cached_;
}

std::size_t EnvironmentCheckState::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

void EnvironmentCheckState::reset(BinaryLocator locate) {
    std::lock_guard lock(mu_);
    // A check still running would store its result after this and undo the reset.
    cached_.reset();
    locate_ = std::move(locate);
}

EnvironmentCheckState& environment_check_state() {
    // Built on first use; C++ makes that initialisation happen once even when threads race for it.
    static EnvironmentCheckState state;
    return state;
}

EnvironmentStatus run_environment_check(bool force) {
    return environment_check_state().run(force);
}

AppVersionInfo app_version_info() {
    std::string_view v = config::kAppVersion;
    while (!v.empty() && is_space(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && is_space(v.back()))
        v.remove_suffix(1);
    // Both version fields get the same trimmed text.
    return AppVersionInfo{std::string(v), std::nullopt, std::string(v)};
}

api_response::ApiResponse check_environment(std::optional<bool> force) {
    return api_response::ApiResponse::ok(run_environment_check(force.value_or(false)).to_json());
}

api_response::ApiResponse get_app_version_info() {
    return api_response::ApiResponse::ok(app_version_info().to_json());
}

}  // namespace tarnwick::commands::environment
