#include "commands/ai_subtitles/scheduler/end_retry.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "database/database.h"
#include "logger/log.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Its own thread, not a background task: waiting for the background work (a test, the host's
// idle check) must not wait for a database that stays full.
struct Retrier {
    std::mutex mu;
    std::condition_variable wake;
    // Told when the loop has ended.
    std::condition_variable ended;
    bool running = false;
    bool stopping = false;
    std::thread thread;
};

bool quitting() {
    return active_subtasks().quitting();
}

Retrier& retrier() {
    static auto* r = new Retrier();
    return *r;
}

void announce(const UnstoredEnd& end) {
    if (end.window == nullptr)
        return;
    if (end.output) {
        utils::Json payload = utils::Json::object();
        payload["subtask_id"] = end.subtask_id;
        payload["group_id"] = end.group_id;
        try {
            end.window->emit(kSubtaskCompletedLifecycleEvent, utils::dump_json(payload));
        } catch (...) {
            // Best effort, as at a run's own end; the row holds the truth.
        }
    }
    utils::OrderedJson check = utils::OrderedJson::object();
    check["completed_subtask_id"] = end.subtask_id;
    emit_scheduler_check(end.window, check);
}

void retry_loop() {
    for (;;) {
        {
            std::unique_lock lock(retrier().mu);
            // On the monotonic clock: a wall clock set back does not stretch the wait.
            retrier().wake.wait_for(lock, kUnstoredEndRetryInterval,
                                    [] { return retrier().stopping || quitting(); });
            if (retrier().stopping || quitting() || unstored_ends().all().empty()) {
                retrier().running = false;
                retrier().ended.notify_all();
                return;
            }
        }
        auto manager = AiSubtitlesManager::from_db(nullptr);
        if (!manager) {
            std::lock_guard lock(retrier().mu);
            retrier().running = false;
            retrier().ended.notify_all();
            return;
        }
        (void)store_and_announce_unstored_ends(*manager);
    }
}

// A quit waits no longer than this for the retrier's try under way, and spends no longer on
// its own last try: a database another program holds must not keep the process past a session
// manager's patience. What is noted is stored by the next start.
constexpr std::chrono::milliseconds kQuitRetrierWait{500};
constexpr std::chrono::milliseconds kQuitBusyWait{1000};
constexpr std::chrono::seconds kQuitTryBudget{2};

// A connection of its own for the last try, whose waits for a held database are short.
std::optional<database::Pool> quick_pool() {
    auto data_dir = database::get_app_data_dir();
    if (!data_dir)
        return std::nullopt;
    database::ConnectOptions connect =
        database::database_connect_options(*data_dir / database::kDatabaseFileName);
    connect.mode = database::OpenMode::ReadWrite;
    for (auto& [name, value] : connect.pragmas)
        if (name == "busy_timeout")
            value = std::to_string(kQuitBusyWait.count());
    database::PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = kQuitBusyWait;
    options.reap_interval = std::chrono::milliseconds(0);
    auto pool = database::Pool::connect(std::move(connect), options);
    if (!pool)
        return std::nullopt;
    return std::move(*pool);
}

}  // namespace

std::size_t store_and_announce_unstored_ends(const AiSubtitlesManager& manager) {
    const std::vector<UnstoredEnd> stored = store_unstored_ends(manager);
    for (const UnstoredEnd& end : stored)
        announce(end);
    return stored.size();
}

void keep_storing_unstored_ends() {
    std::thread finished;
    {
        std::lock_guard lock(retrier().mu);
        if (retrier().running || quitting())
            return;
        finished = std::move(retrier().thread);
        retrier().running = true;
        retrier().stopping = false;
    }
    if (finished.joinable())
        finished.join();
    try {
        std::thread started(retry_loop);
        std::lock_guard lock(retrier().mu);
        retrier().thread = std::move(started);
    } catch (...) {
        std::lock_guard lock(retrier().mu);
        retrier().running = false;
        logger::warn(kTarget, "[Sub:Pool] Could not start retrying unstored ends: no thread");
    }
}

void store_unstored_ends_at_quit() {
    std::thread running;
    {
        std::unique_lock lock(retrier().mu);
        retrier().stopping = true;
        retrier().wake.notify_all();
        // A try under way may wait on a held database: it is not waited for past the bound.
        if (retrier().ended.wait_for(lock, kQuitRetrierWait, [] { return !retrier().running; }))
            running = std::move(retrier().thread);
        else if (retrier().thread.joinable())
            retrier().thread.detach();
    }
    if (running.joinable())
        running.join();
    if (unstored_ends().all().empty())
        return;
    const auto deadline = std::chrono::steady_clock::now() + kQuitTryBudget;
    if (auto pool = quick_pool()) {
        const AiSubtitlesManager manager(*pool, nullptr);
        std::size_t stored = 0;
        for (const UnstoredEnd& end : unstored_ends().all()) {
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            if (active_subtasks().contains(end.subtask_id))
                continue;
            const std::optional<bool> done = store_unstored_end(manager, end);
            if (!done)
                continue;
            unstored_ends().forget(end.subtask_id);
            stored += *done ? 1 : 0;
        }
        if (stored > 0)
            logger::info(kTarget, "[Sub:Pool] Quit: stored " + std::to_string(stored) +
                                      " end(s) of finished runs");
    }
    for (const UnstoredEnd& end : unstored_ends().all()) {
        // A completion noted beside its ledger or in the data folder is stored by the next
        // start; anything else is left to its recovery.
        const bool noted = end.output && (!end.ledger.empty() || !end.note.empty());
        logger::warn(kTarget, "[Sub:Pool] Quit: the end of [Task " +
                                  std::string(short_id(end.subtask_id)) + "] could not be stored" +
                                  (noted ? "; the next start stores it"
                                         : "; the next start marks it interrupted"));
    }
}

bool unstored_end_retrier_running() {
    std::lock_guard lock(retrier().mu);
    return retrier().running;
}

}  // namespace tarnwick::commands::ai_subtitles
