#include "commands/transcription_core/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/output_ledger.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

CreateOutcome create_exclusive(const fs::path& path, std::string& error) {
    // Noted before the create, so a kill at any moment leaves nothing unnoted.
    platform::note_output_intent(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        platform::note_output_created(path);
        return CreateOutcome::Created;
    }
    if (errno == EEXIST)
        return CreateOutcome::Exists;
    error = errno_text(errno);
    return CreateOutcome::Failed;
}

std::string fit_output_stem(std::string_view stem, std::size_t name_max) {
    const std::size_t limit = name_max > kOutputSuffixRoom ? name_max - kOutputSuffixRoom : 1;
    if (stem.size() <= limit)
        return std::string(stem);
    std::size_t end = limit;
    // Back to the first byte of a character (never inside one).
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80)
        --end;
    return std::string(stem.substr(0, end));
}

namespace {

Result<void> write_all(int fd, std::string_view content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// Makes a rename in `folder` last: without it a crash may bring back the old entry.
void sync_folder(const fs::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

// A hidden name beside `path` that no other write uses.
fs::path temporary_name_for(const fs::path& path) {
    static std::atomic<std::uint64_t> next{0};
    return path.parent_path() /
           fmt::format(".{}.{}-{}.part", path.filename().string(), ::getpid(), next.fetch_add(1));
}

}  // namespace

Result<void> write_text_file(const fs::path& path, std::string_view content) {
    // Written whole under a name of its own, synced, then renamed onto `path`: a crash at any
    // moment leaves the old file or the new one, never a part of it. The temporary name is
    // noted first, so what a kill leaves of it goes at the next start.
    const fs::path temporary = temporary_name_for(path);
    platform::note_output_intent(temporary);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(errno_text(errno));
    platform::note_output_created(temporary);
    Result<void> done = write_all(fd, content);
    if (done && ::fsync(fd) != 0)
        done = fail(errno_text(errno));
    if (::close(fd) != 0 && done)
        done = fail(errno_text(errno));
    if (done && ::rename(temporary.c_str(), path.c_str()) != 0)
        done = fail(errno_text(errno));
    if (!done) {
        remove_quietly(temporary);
        return done;
    }
    sync_folder(path.parent_path());
    return {};
}

namespace {

// The rest of an open file, read in pieces: `cancelled` (when given) is asked before each,
// and more than `limit` bytes fail with the text `too_large`.
Result<std::string> read_pieces(int fd, std::size_t expected, std::uint64_t limit,
                                const std::function<bool()>& cancelled,
                                const std::string& too_large) {
    std::string bytes;
    bytes.reserve(expected);
    char buffer[64 * 1024];
    for (;;) {
        if (cancelled && cancelled())
            return fail("Cancelled", ErrorKind::cancelled);
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return bytes;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        if (bytes.size() + static_cast<std::size_t>(n) > limit)
            return fail(too_large);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<std::string> read_subtitle_input(const fs::path& path,
                                        const std::function<bool()>& cancelled,
                                        std::uint64_t limit) {
    const std::string name = path.filename().string();
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(errno_text(errno));
    Result<std::string> bytes = [&]() -> Result<std::string> {
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            return fail(errno_text(errno));
        if (!S_ISREG(info.st_mode))
            return fail(name + " is not a regular file");
        const std::string too_large = name + " is too large for a subtitle file";
        if (static_cast<std::uint64_t>(info.st_size) > limit)
            return fail(too_large);
        return read_pieces(fd, static_cast<std::size_t>(info.st_size), limit, cancelled, too_large);
    }();
    ::close(fd);
    return bytes;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Result<void> check_regular_input(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {};  // missing or unreachable: the reader's own error says so
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return fail(path.filename().string() + " is not a regular file");
    return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(errno_text(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(errno_text(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(path.filename().string() + " is not a regular file");
    }
    const std::size_t expected = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    Result<std::string> bytes =
        read_pieces(fd, expected, std::numeric_limits<std::uint64_t>::max(), {}, {});
    ::close(fd);
    return bytes;
}

std::expected<std::vector<fs::path>, ReservationFailure> reserve_file_set(
    const fs::path& folder, const NamesForSuffix& names, std::int64_t unix_seconds,
    std::uint32_t max_counter) {
    // Nothing: a name of the suffix is taken.
    const auto try_suffix = [&](const std::string& suffix)
        -> std::expected<std::optional<std::vector<fs::path>>, ReservationFailure> {
        std::vector<fs::path> created;
        const std::vector<std::string> wanted = names(suffix);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const fs::path path = folder / wanted[i];
            std::string error;
            const CreateOutcome outcome = create_exclusive(path, error);
            if (outcome == CreateOutcome::Created) {
                created.push_back(path);
                continue;
            }
            for (const fs::path& p : created)
                remove_quietly(p);
            if (outcome == CreateOutcome::Exists)
                return std::optional<std::vector<fs::path>>();
            return std::unexpected(ReservationFailure{i, std::move(error)});
        }
        return std::optional<std::vector<fs::path>>(std::move(created));
    };
    const std::string unix_suffix = fmt::format("({})", unix_seconds);
    for (const bool with_time : {false, true}) {
        for (std::uint32_t c = 0; c <= max_counter; ++c) {
            std::string suffix = with_time ? unix_suffix : std::string();
            if (c > 0)
                suffix += fmt::format("({})", c);
            auto reserved = try_suffix(suffix);
            if (!reserved)
                return std::unexpected(std::move(reserved.error()));
            if (*reserved)
                return std::move(**reserved);
        }
    }
    return std::unexpected(ReservationFailure{0, errno_text(EEXIST)});
}

}  // namespace tarnwick::commands::transcription_core
