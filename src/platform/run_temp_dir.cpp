#include "platform/run_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/proc_stat.h"
#include "platform/tied_child.h"

namespace tarnwick::platform {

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

// One of ours that nobody else can look into.
bool private_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// The suffix mkdtemp adds to a run folder's name when the plain name is taken.
constexpr std::size_t kRandomSuffix = 6;

bool is_random_suffix(std::string_view s) {
    return s.size() == kRandomSuffix && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

class MadeFolders;
MadeFolders& made_folders();

// The folder with everything in it, but for the output ledgers still kept for results not
// stored yet: those, and the folder, are left to the next start, as a kill would leave them.
void remove_all_but_kept_ledgers(const fs::path& dir) {
    std::error_code ec;
    bool kept = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        if (is_kept_output_ledger(entry.path())) {
            kept = true;
            continue;
        }
        std::error_code remove_ec;
        fs::remove_all(entry.path(), remove_ec);
    }
    if (!kept)
        fs::remove_all(dir, ec);
}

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
    // The folder this process uses in `root`, while it is still private.
    std::optional<fs::path> chosen(const fs::path& root) {
        std::lock_guard lock(mu_);
        const fs::path parent = (root / "x").parent_path();  // the root without a final slash
        for (const fs::path& dir : dirs_)
            if (dir.parent_path() == parent && private_folder(dir))
                return dir;
        return std::nullopt;
    }
    void remove_all() {
        std::vector<fs::path> dirs;
        {
            std::lock_guard lock(mu_);
            dirs.swap(dirs_);
        }
        for (const fs::path& dir : dirs)
            remove_all_but_kept_ledgers(dir);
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
    std::string_view rest = name.substr(dash + 1);
    // "<start>-XXXXXX": the folder made when the plain name was taken.
    if (const auto second = rest.find('-'); second != std::string_view::npos) {
        if (!is_random_suffix(rest.substr(second + 1)))
            return std::nullopt;
        rest = rest.substr(0, second);
    }
    const auto start = whole_number<std::uint64_t>(rest);
    if (!pid || !start || *pid <= 0)
        return std::nullopt;
    return RunTempDirOwner{*pid, *start};
}

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
    const auto stat = read_proc_stat(pid);
    return stat ? std::optional(stat->start_ticks) : std::nullopt;
}

namespace {

// This process's folder in `root`, made when missing (see try_run_temp_dir).
Result<fs::path> own_run_dir_in(const fs::path& root) {
    static std::mutex making;
    const std::lock_guard lock(making);
    if (auto dir = made_folders().chosen(root))
        return *dir;
    fs::path dir = root / own_name();
    if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && private_folder(dir)) {
        made_folders().note(dir);
        return dir;
    }
    // The name is public (pid and start time), so anyone may have taken it: then a folder of
    // our own under a name nobody can guess. Never the shared folder itself.
    std::string pattern = (root / (own_name() + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) != nullptr && private_folder(pattern)) {
        made_folders().note(pattern);
        return fs::path(pattern);
    }
    return fail(fmt::format("Could not create a private temporary folder in {}: {}", root.string(),
                            std::system_category().message(errno)));
}

}  // namespace

Result<fs::path> try_run_temp_dir() {
    return own_run_dir_in(system_temp_dir());
}

fs::path run_temp_dir() {
    Result<fs::path> dir = try_run_temp_dir();
    if (!dir)
        throw std::runtime_error(dir.error().message);
    return *dir;
}

std::optional<fs::path> existing_run_temp_dir() {
    const fs::path root = system_temp_dir();
    if (auto dir = made_folders().chosen(root))
        return dir;
    fs::path dir = root / own_name();
    if (!private_folder(dir))
        return std::nullopt;
    return dir;
}

void remove_run_temp_dir() {
    made_folders().remove_all();
}

std::size_t remove_stale_run_temp_dirs(const fs::path& root, std::vector<NotedOutput>* unfinished,
                                       std::vector<NotedEnd>* ends) {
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
            std::vector<NotedEnd> ended =
                ends != nullptr ? noted_ends(entry.path()) : std::vector<NotedEnd>{};
            // The notes move to this process's folder first: the folder goes now, the outputs
            // only once the database tells which are owned, and a kill in between must not
            // lose them.
            if (!noted.empty() || !ended.empty()) {
                if (const Result<fs::path> keeper = own_run_dir_in(root))
                    adopt_output_ledgers(entry.path(), *keeper);
            }
            unfinished->insert(unfinished->end(), noted.begin(), noted.end());
            if (ends != nullptr)
                ends->insert(ends->end(), ended.begin(), ended.end());
        }
        std::error_code remove_ec;
        if (fs::remove_all(entry.path(), remove_ec) != static_cast<std::uintmax_t>(-1) &&
            !remove_ec)
            ++removed;
    }
    return removed;
}

}  // namespace tarnwick::platform
