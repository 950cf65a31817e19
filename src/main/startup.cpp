#include "main/startup.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/subtitle_burn/subtitle_preparation.h"
#include "core/app_paths.h"
#include "logger/log.h"
#include "main/data_folder_lock.h"
#include "platform/output_ledger.h"
#include "platform/run_temp_dir.h"
#include "utils/private_files.h"

namespace tarnwick::main {

using logger::targets::kApp;

namespace {

// One write per line, so a line never interleaves with another thread's output.
void write_line(std::ostream& out, const std::string& line) {
    out << (line + "\n") << std::flush;
}

// A file named by the end a dead run noted: its run finished, so it is never swept, whether
// or not the end could be stored yet.
bool named_by_noted_end(const std::vector<platform::NotedEnd>& ends, std::string_view owner,
                        const std::filesystem::path& path) {
    const std::filesystem::path normal = path.lexically_normal();
    return std::any_of(ends.begin(), ends.end(), [&](const platform::NotedEnd& end) {
        return end.owner == owner &&
               std::any_of(end.files.begin(), end.files.end(), [&](const std::filesystem::path& f) {
                   return f.lexically_normal() == normal;
               });
    });
}

// Outputs a killed run had made or was moving into place and no stored result owns: removed
// once the database can tell which are owned (platform/output_ledger.h); without it every one
// stays.
void remove_unfinished_outputs(const StartupHooks& hooks, const database::Pool& pool,
                               const std::vector<platform::NotedOutput>& unfinished,
                               const std::vector<platform::NotedEnd>& ends) {
    if (unfinished.empty() || !hooks.output_is_owned)
        return;
    const std::size_t removed = platform::remove_unowned_outputs(
        unfinished, [&](std::string_view owner, const std::filesystem::path& path) {
            return named_by_noted_end(ends, owner, path) ||
                   hooks.output_is_owned(pool, owner, path);
        });
    if (removed > 0)
        logger::info(kApp, "[App:Init] Removed " + std::to_string(removed) +
                               " unfinished output(s) left by ended runs");
}

// Tries `step` until it succeeds, the waits say to stop trying (or have added up to their
// limit) or the application quits.
bool retry_while_busy(const StartupHooks& hooks, std::string_view what,
                      const std::function<bool()>& step) {
    std::size_t tries = 0;
    std::chrono::milliseconds waited{0};
    for (;;) {
        if (step())
            return true;
        if (hooks.busy_retry_waits.empty() || (hooks.stopping && hooks.stopping()))
            return false;
        if (waited >= hooks.busy_retry_limit) {
            logger::error(kApp, "[App:Init] The database still refuses " + std::string(what) +
                                    "; it is left for the next start");
            return false;
        }
        if (tries == 0)
            logger::warn(kApp, "[App:Init] The database is busy; " + std::string(what) +
                                   " waits for it and is tried again");
        const auto wait =
            hooks.busy_retry_waits[std::min(tries, hooks.busy_retry_waits.size() - 1)];
        ++tries;
        waited += wait;
        // In short steps, so that a quit is not held up by the wait.
        constexpr std::chrono::milliseconds kStep{100};
        for (auto left = wait; left.count() > 0; left -= kStep) {
            if (hooks.stopping && hooks.stopping())
                return false;
            std::this_thread::sleep_for(std::min(left, kStep));
        }
    }
}

// The ends noted in the data folder, added to `ends` where the run folders noted none of the
// same run; the notes read, to be removed once stored.
std::vector<std::filesystem::path> add_data_folder_ends(const StartupHooks& hooks,
                                                        const std::filesystem::path& data_dir,
                                                        std::vector<platform::NotedEnd>& ends) {
    std::vector<std::filesystem::path> notes;
    if (!hooks.noted_ends_folder)
        return notes;
    const std::filesystem::path folder = hooks.noted_ends_folder(data_dir);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        notes.push_back(entry.path());
    for (platform::NotedEnd& end : platform::noted_ends(folder)) {
        const bool known = std::any_of(ends.begin(), ends.end(), [&](const platform::NotedEnd& e) {
            return e.owner == end.owner;
        });
        if (!known)
            ends.push_back(std::move(end));
    }
    return notes;
}

void run_steps(const StartupHooks& hooks, std::ostream& err) {
    // Runs that were killed or crashed never removed their temporary files.
    const std::filesystem::path tmp = platform::system_temp_dir();
    std::vector<platform::NotedOutput> unfinished;
    std::vector<platform::NotedEnd> ends;
    if (const std::size_t removed = platform::remove_stale_run_temp_dirs(tmp, &unfinished, &ends) +
                                    commands::subtitle_burn::remove_abandoned_burn_dirs(tmp);
        removed > 0) {
        logger::info(kApp, "[App:Init] Removed " + std::to_string(removed) +
                               " temporary folder(s) left by ended runs");
    }

    logger::info(kApp, "[App:Init] Starting async database initialization...");

    // The folder is locked before anything in it is opened: a second process on it must not
    // recover (cancel) the first one's running work.
    auto dir =
        hooks.resolve_app_data_dir ? hooks.resolve_app_data_dir() : core::resolve_app_data_dir();
    if (dir) {
        if (auto made = utils::ensure_private_directory(*dir); !made)
            dir = std::unexpected(made.error());
    }
    if (dir) {
        if (auto locked = lock_data_folder(*dir); !locked) {
            logger::error(kApp, "[App:Init] " + locked.error().text());
            write_line(err, locked.error().text());
            return;
        }
    }
    const Result<void> init =
        dir ? database::init_database([&dir] { return Result<std::filesystem::path>(*dir); })
            : Result<void>(std::unexpected(dir.error()));
    if (!init) {
        logger::error(kApp, "[App:Init] Failed to initialize database: " + init.error().text());
        write_line(err, "Failed to initialize database: " + init.error().text());
        return;
    }
    logger::info(kApp, "[App:Init] Database initialization completed successfully");

    auto pool = database::get_db();
    if (!pool) {
        write_line(err, "Failed to get database for startup initialization");
        return;
    }
    const std::vector<std::filesystem::path> data_notes = add_data_folder_ends(hooks, *dir, ends);
    // Before the sweep and the recovery: a run whose end is known finished, and its row says
    // so rather than "interrupted". A held database is waited for: the recovery would
    // otherwise mark the run interrupted.
    const bool ends_stored = ends.empty() || !hooks.store_noted_ends ||
                             retry_while_busy(hooks, "storing the ends of finished runs",
                                              [&] { return hooks.store_noted_ends(*pool, ends); });
    remove_unfinished_outputs(hooks, *pool, unfinished, ends);
    // Only now: until the sweep is done its notes must outlive a kill; an end still unstored
    // keeps them for the next start.
    if (ends_stored) {
        platform::drop_adopted_output_ledgers();
        for (const std::filesystem::path& note : data_notes) {
            std::error_code ignored;
            std::filesystem::remove(note, ignored);
        }
    }
    if (!ends_stored)
        return;  // the recovery would mark the unstored ends' runs interrupted

    // Subtasks already running belong to this run; what looks orphaned is theirs.
    if (hooks.active_subtask_count && hooks.active_subtask_count() > 0) {
        return;
    }
    if (hooks.recover_orphans) {
        (void)retry_while_busy(hooks, "the clean-up of tasks an ended run left",
                               [&] { return hooks.recover_orphans(*pool); });
    }
}

}  // namespace

void run_startup_task(const StartupHooks& hooks) {
    std::ostream& err = hooks.error_stream != nullptr ? *hooks.error_stream : std::cerr;
    try {
        run_steps(hooks, err);
    } catch (const std::exception& e) {
        logger::error(kApp, std::string("[App:Init] Start-up task failed: ") + e.what());
    } catch (...) {
        logger::error(kApp, "[App:Init] Start-up task failed");
    }
    if (hooks.finished) {
        try {
            hooks.finished();
        } catch (...) {
            logger::error(kApp, "[App:Init] Start-up task failed");
        }
    }
}

void StartupTask::wait() const {
    if (done_.valid()) {
        done_.wait();
    }
}

bool StartupTask::wait_for(std::chrono::milliseconds timeout) const {
    if (!done_.valid()) {
        return true;
    }
    return done_.wait_for(timeout) == std::future_status::ready;
}

StartupTask spawn_startup_task(StartupHooks hooks) {
    auto shared_hooks = std::make_shared<const StartupHooks>(std::move(hooks));
    auto promise = std::make_shared<std::promise<void>>();
    StartupTask task(promise->get_future().share());
    try {
        std::thread([shared_hooks, promise] {
            run_startup_task(*shared_hooks);
            promise->set_value();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: better late on this thread than never.
        run_startup_task(*shared_hooks);
        promise->set_value();
    }
    return task;
}

}  // namespace tarnwick::main
