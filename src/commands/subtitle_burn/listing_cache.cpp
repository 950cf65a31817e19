/*
 * Runs a program with one listing flag and remembers its output for the life of the process. A
 * request first hashes the program's bytes, then looks under path, flag and hash in a map guarded
 * by a mutex, and starts the program only on a miss. Successful runs go into the map; other
 * outcomes pass straight to the caller.
 */
#include "commands/subtitle_burn/listing_cache.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "commands/subtitle_burn/video_probe.h"
#include "utils/siphash.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

using Key = std::tuple<std::string, std::string, std::uint64_t>;

struct Cache {
    std::mutex mu;
    std::map<Key, utils::ProcessOutput> answers;
};

// Built on first use, which C++ makes thread-safe; hold mu around each access to answers.
Cache& cache() {
    static Cache instance;
    return instance;
}

// The program's bytes hashed; none when it cannot be read (then nothing is kept).
std::optional<std::uint64_t> program_hash(const std::string& program) {
    std::ifstream in(program, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return utils::siphash_1_3(0x7461726e7769636bULL, 0x6c697374696e6773ULL,
                              std::span<const std::uint8_t>(data, bytes.size()));
}

}  // namespace

Result<utils::ProcessOutput> run_capability_listing(const std::string& program,
                                                    std::string_view flag) {
    // Hashed on each request, even one the map then answers, since the hash is part of the key.
    const std::optional<std::uint64_t> hash = program_hash(program);
    std::optional<Key> key;
    if (hash) {
        key.emplace(program, std::string(flag), *hash);
        // The lock ends with this block, so no thread waits on it while a program runs; two
        // threads that miss together both run it.
        std::lock_guard lock(cache().mu);
        if (auto found = cache().answers.find(*key); found != cache().answers.end())
            return found->second;
    }
    utils::ProcessOptions options{};
    options.timeout = probe_time_limit();
    auto run = utils::run_process(program, {"-hide_banner", std::string(flag)}, std::move(options));
    if (run && key && !run->timed_out && run->status.success()) {
        std::lock_guard lock(cache().mu);
        // The later of two such runs replaces the earlier.
        cache().answers.insert_or_assign(*key, *run);
    }
    return run;
}

void clear_capability_listings() {
    std::lock_guard lock(cache().mu);
    cache().answers.clear();
}

}  // namespace tarnwick::commands::subtitle_burn
