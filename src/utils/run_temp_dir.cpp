#include "utils/run_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "utils/proc_stat.h"
#include "utils/tied_child.h"

namespace tarnwick::utils {

namespace fs = std::filesystem;

namespace {

template <typename T>
std::optional<T> whole_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// This process's folder name, worked out once: pid and start time do not change while it runs.
const std::string& own_name() {
    static const std::string name = [] {
        const std::int64_t pid = ::getpid();
        return run_temp_dir_name(pid, process_start_ticks(pid).value_or(0));
    }();
    return name;
}

// A real folder (not a link) of this user: in a shared temporary directory anyone can make a
// folder with our name.
bool own_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

class MadeFolders;
MadeFolders& made_folders();

// The run folders this process made (one per temporary directory it was pointed at), removed
// at a normal exit and at quit; after a crash the next start finds them.
class MadeFolders {
  public:
    void note(const fs::path& dir) {
        std::lock_guard lock(mu_);
        if (std::find(dirs_.begin(), dirs_.end(), dir) != dirs_.end())
            return;
        dirs_.push_back(dir);
        std::call_once(at_exit_, [] { std::atexit([] { made_folders().remove_all(); }); });
    }
    void remove_all() {
        std::vector<fs::path> dirs;
        {
            std::lock_guard lock(mu_);
            dirs.swap(dirs_);
        }
        for (const fs::path& dir : dirs) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }

  private:
    std::mutex mu_;
    std::vector<fs::path> dirs_;
    std::once_flag at_exit_;
};

MadeFolders& made_folders() {
    // Never destroyed: the exit hook runs after static destructors may have started.
    static auto* folders = new MadeFolders();
    return *folders;
}

}  // namespace

fs::path system_temp_dir() {
    std::error_code ec;
    fs::path root = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : root;
}

std::string run_temp_dir_name(std::int64_t pid, std::uint64_t start_ticks) {
    return fmt::format("{}{}-{}", kRunTempDirPrefix, pid, start_ticks);
}

std::optional<RunTempDirOwner> parse_run_temp_dir_name(std::string_view name) {
    if (!name.starts_with(kRunTempDirPrefix))
        return std::nullopt;
    name.remove_prefix(kRunTempDirPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto pid = whole_number<std::int64_t>(name.substr(0, dash));
    const auto start = whole_number<std::uint64_t>(name.substr(dash + 1));
    if (!pid || !start || *pid <= 0)
        return std::nullopt;
    return RunTempDirOwner{*pid, *start};
}

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
    const auto stat = read_proc_stat(pid);
    return stat ? std::optional(stat->start_ticks) : std::nullopt;
}

fs::path run_temp_dir() {
    const fs::path root = system_temp_dir();
    fs::path dir = root / own_name();
    if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && own_folder(dir)) {
        made_folders().note(dir);
        return dir;
    }
    return root;
}

std::optional<fs::path> existing_run_temp_dir() {
    fs::path dir = system_temp_dir() / own_name();
    if (!own_folder(dir))
        return std::nullopt;
    return dir;
}

void remove_run_temp_dir() {
    made_folders().remove_all();
}

std::size_t remove_stale_run_temp_dirs(const fs::path& root, std::vector<NotedOutput>* unfinished) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return 0;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        const auto owner = parse_run_temp_dir_name(name);
        if (!owner)
            continue;
        if (!own_folder(entry.path()))
            continue;
        const auto running_start = process_start_ticks(owner->pid);
        if (running_start && *running_start == owner->start_ticks)
            continue;
        // A child still running would go on writing into what is removed next.
        end_noted_children(entry.path());
        if (unfinished != nullptr) {
            std::vector<NotedOutput> noted = unfinished_outputs(entry.path());
            unfinished->insert(unfinished->end(), noted.begin(), noted.end());
        }
        std::error_code remove_ec;
        if (fs::remove_all(entry.path(), remove_ec) != static_cast<std::uintmax_t>(-1) &&
            !remove_ec)
            ++removed;
    }
    return removed;
}

}  // namespace tarnwick::utils
