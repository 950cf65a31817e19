#include "platform/output_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/run_temp_dir.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLedgerPrefix = "outputs-";

thread_local fs::path current_ledger;
// Whether the ledger open on this thread stays when its scope ends.
thread_local bool current_ledger_kept = false;

// Ledger files this process holds on to: those of dead runs moved into its run folder until
// their sweep is done, and those kept past their scope until their owner's result is stored.
struct HeldLedgers {
    std::mutex mu;
    std::vector<fs::path> files;

    void add(const fs::path& file) {
        const std::lock_guard lock(mu);
        files.push_back(file);
    }
    void erase(const fs::path& file) {
        const std::lock_guard lock(mu);
        std::erase(files, file);
    }
    bool holds(const fs::path& file) {
        const std::lock_guard lock(mu);
        return std::find(files.begin(), files.end(), file) != files.end();
    }
    std::vector<fs::path> take() {
        const std::lock_guard lock(mu);
        return std::exchange(files, {});
    }
};
HeldLedgers& adopted_ledgers() {
    static auto* adopted = new HeldLedgers();
    return *adopted;
}
HeldLedgers& kept_ledgers() {
    static auto* kept = new HeldLedgers();
    return *kept;
}

// The ledger goes, and with it a run folder held only for it; one still in use is not empty.
void remove_ledger_file(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    ::rmdir(file.parent_path().c_str());
}

// Names may hold any byte, line ends too.
std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (const char c : text.substr(i, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        out += static_cast<char>(value);
    }
    return out;
}

// The clock file times are taken from, so that a file made after a note never looks older.
std::int64_t coarse_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One write with O_APPEND: a line is never torn by another writer.
void append_line(const fs::path& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void note(char mark, const fs::path& path, std::string_view detail = {}) {
    if (current_ledger.empty())
        return;
    std::string time = mark == '?' ? fmt::format("{} ", coarse_now_ns()) : std::string();
    if (!detail.empty())
        time = fmt::format("{} ", detail);
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    append_line(current_ledger,
                fmt::format("{} {}{}\n", mark, time, hex((ec ? path : absolute).native())));
}

}  // namespace

OutputLedgerScope::OutputLedgerScope(std::string_view owner)
    : previous_(current_ledger), previous_kept_(current_ledger_kept) {
    static std::atomic<std::uint64_t> next{0};
    const Result<fs::path> dir = try_run_temp_dir();
    if (!dir)
        return;  // no run folder: nothing a later start would look at
    file_ = *dir / fmt::format("{}{}", kLedgerPrefix, next.fetch_add(1));
    append_line(file_, fmt::format("owner {}\n", hex(owner)));
    current_ledger = file_;
    current_ledger_kept = false;
}

OutputLedgerScope::~OutputLedgerScope() {
    if (file_.empty())
        return;
    const bool kept = current_ledger_kept;
    current_ledger = previous_;
    current_ledger_kept = previous_kept_;
    if (!kept)
        remove_ledger_file(file_);
}

fs::path keep_output_ledger() {
    if (current_ledger.empty())
        return {};
    if (!current_ledger_kept)
        kept_ledgers().add(current_ledger);
    current_ledger_kept = true;
    return current_ledger;
}

void drop_output_ledger(const fs::path& file) {
    if (file.empty())
        return;
    kept_ledgers().erase(file);
    remove_ledger_file(file);
}

void release_output_ledger() {
    if (current_ledger.empty() || !current_ledger_kept)
        return;
    kept_ledgers().erase(current_ledger);
    current_ledger_kept = false;
}

bool is_kept_output_ledger(const fs::path& file) {
    // A dead run's notes not swept yet (a start that never opened its database) are kept too.
    return kept_ledgers().holds(file) || adopted_ledgers().holds(file);
}

void adopt_output_ledgers(const fs::path& run_dir, const fs::path& keeper) {
    static std::atomic<std::uint64_t> next{0};
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(run_dir, ec)) {
        if (!entry.path().filename().native().starts_with(kLedgerPrefix))
            continue;
        const fs::path moved = keeper / fmt::format("{}adopted-{}", kLedgerPrefix, next++);
        std::error_code move_ec;
        fs::rename(entry.path(), moved, move_ec);
        if (!move_ec)
            adopted_ledgers().add(moved);
    }
}

void drop_adopted_output_ledgers() {
    for (const fs::path& file : adopted_ledgers().take())
        remove_ledger_file(file);
}

void note_output_intent(const fs::path& path) {
    note('?', path);
}

void note_output_created(const fs::path& path) {
    note('+', path);
}

void note_output_publish(const fs::path& path, std::uint64_t device, std::uint64_t inode) {
    note('=', path, fmt::format("{}:{}", device, inode));
}

namespace {

bool is_ledger(const fs::directory_entry& entry) {
    return entry.path().filename().native().starts_with(kLedgerPrefix);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_in(const std::string& line) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (std::sscanf(line.c_str() + 2, "%" SCNu64 ":%" SCNu64, &device, &inode) != 2)
        return std::nullopt;
    return std::pair(device, inode);
}

// The outputs one ledger names that its run made (see unfinished_outputs).
void outputs_of_ledger(const fs::path& file, std::vector<NotedOutput>& out) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::string owner;
    // Per name: the time of its first note before the create, and whether it was made.
    std::map<std::string, std::pair<std::optional<std::int64_t>, bool>> names;
    // Per name: the identities of the files noted as moved onto it.
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> moved;
    while (std::getline(in, line)) {
        const auto space = line.rfind(' ');
        if (space == std::string::npos)
            continue;
        const auto value = unhex(std::string_view(line).substr(space + 1));
        if (!value)
            continue;
        if (line.starts_with("owner ")) {
            owner = *value;
        } else if (line.starts_with("+ ")) {
            names[*value].second = true;
        } else if (line.starts_with("= ")) {
            if (const auto identity = identity_in(line)) {
                moved[*value].push_back(*identity);
                names.try_emplace(*value);
            }
        } else if (line.starts_with("? ")) {
            auto& noted_at = names[*value].first;
            if (!noted_at) {
                try {
                    noted_at = std::stoll(line.substr(2, space - 2));
                } catch (...) {
                }
            }
        }
    }
    for (const auto& [name, state] : names) {
        const fs::path path(name);
        struct stat st {};
        if (!path.is_absolute() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::int64_t changed =
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
        const auto identities = moved.find(name);
        const bool is_moved = identities != moved.end() &&
                              std::find(identities->second.begin(), identities->second.end(),
                                        std::pair<std::uint64_t, std::uint64_t>(
                                            st.st_dev, st.st_ino)) != identities->second.end();
        if (state.second || is_moved || (state.first && st.st_size == 0 && changed >= *state.first))
            out.push_back(NotedOutput{owner, path});
    }
}

// The file noted with `identity` still stands under `path`.
bool is_same_file(const fs::path& path, std::pair<std::uint64_t, std::uint64_t> identity) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino) == identity;
}

}  // namespace

namespace {

// The lines of an end: each file's identity, then the text; nothing when a file is missing.
std::optional<std::string> end_lines(std::string_view text, const std::vector<fs::path>& files) {
    std::string lines;
    for (const fs::path& file : files) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0)
            return std::nullopt;
        std::error_code ec;
        const fs::path absolute = fs::absolute(file, ec);
        lines += fmt::format("@ {}:{} {}\n", static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino),
                             hex((ec ? file : absolute).native()));
    }
    lines += fmt::format("end {}\n", hex(text));
    return lines;
}

// The name of a ledger must outlive a power cut too.
void sync_folder_of(const fs::path& file) {
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// Room for an end of usual size (its text is a result record: names and a few notes).
constexpr off_t kReservedEndBytes = 64 * 1024;

}  // namespace

bool note_output_end(const fs::path& ledger, std::string_view text,
                     const std::vector<fs::path>& files) {
    if (ledger.empty())
        return false;
    const std::optional<std::string> lines = end_lines(text, files);
    if (!lines)
        return false;
    const int fd = ::open(ledger.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One write: a kill never leaves half an end that reads as whole.
    const bool written =
        ::write(fd, lines->data(), lines->size()) == static_cast<ssize_t>(lines->size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written)
        return false;
    sync_folder_of(ledger);
    return true;
}

bool reserve_output_end(const fs::path& file, std::string_view owner) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string head = fmt::format("owner {}\n", hex(owner));
    // The owner first, then the room: zeros after the last line end read as no line.
    const bool made = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                      ::posix_fallocate(fd, 0, kReservedEndBytes) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!made) {
        fs::remove(file, ec);
        return false;
    }
    sync_folder_of(file);
    return true;
}

bool note_output_end_in(const fs::path& file, std::string_view owner, std::string_view text,
                        const std::vector<fs::path>& files) {
    const std::optional<std::string> lines = end_lines(text, files);
    if (!lines)
        return false;
    const std::string all = fmt::format("owner {}\n", hex(owner)) + *lines;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // In place, over the reserved zeros; the last line ends in a line feed, so whatever of
    // the room is left after it is read as nothing until the file is cut to the end's size.
    bool written = ::pwrite(fd, all.data(), all.size(), 0) == static_cast<ssize_t>(all.size());
    written = written && ::fdatasync(fd) == 0;
    if (written)
        (void)::ftruncate(fd, static_cast<off_t>(all.size()));
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    if (written)
        sync_folder_of(file);
    return written;
}

std::vector<NotedEnd> noted_ends(const fs::path& run_dir) {
    std::vector<NotedEnd> out;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(run_dir, ec)) {
        if (!is_ledger(entry))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        std::string owner;
        std::vector<std::pair<fs::path, std::pair<std::uint64_t, std::uint64_t>>> pending;
        std::optional<NotedEnd> end;
        while (std::getline(in, line)) {
            const auto space = line.rfind(' ');
            if (space == std::string::npos)
                continue;
            const auto value = unhex(std::string_view(line).substr(space + 1));
            if (!value)
                continue;
            if (line.starts_with("owner ")) {
                owner = *value;
            } else if (line.starts_with("@ ")) {
                if (const auto identity = identity_in(line))
                    pending.emplace_back(fs::path(*value), *identity);
            } else if (line.starts_with("end ")) {
                // A later end of the same run replaces an earlier one.
                NotedEnd noted{owner, *value, {}, true};
                for (const auto& [path, identity] : pending) {
                    noted.files.push_back(path);
                    noted.intact = noted.intact && is_same_file(path, identity);
                }
                end = std::move(noted);
                pending.clear();
            }
        }
        if (end)
            out.push_back(std::move(*end));
    }
    return out;
}

std::size_t remove_current_ledger_outputs(const OutputIsOwned& owned) {
    if (current_ledger.empty())
        return 0;
    std::vector<NotedOutput> made;
    outputs_of_ledger(current_ledger, made);
    return remove_unowned_outputs(made, owned);
}

std::vector<NotedOutput> unfinished_outputs(const fs::path& run_dir) {
    std::vector<NotedOutput> out;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(run_dir, ec))
        if (is_ledger(entry))
            outputs_of_ledger(entry.path(), out);
    return out;
}

std::size_t remove_unowned_outputs(const std::vector<NotedOutput>& outputs,
                                   const OutputIsOwned& owned) {
    std::size_t removed = 0;
    for (const NotedOutput& output : outputs) {
        struct stat st {};
        if (::lstat(output.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (owned && owned(output.owner, output.path))
            continue;
        if (::unlink(output.path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace tarnwick::platform
