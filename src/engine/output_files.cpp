#include "engine/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/output_ledger.h"

namespace tarnwick::engine {

namespace fs = std::filesystem;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string_view write_failure_reason(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return error_handling::kOutputFolderFullReason;
        case EROFS:
        case EACCES:
        case EPERM:
            return error_handling::kOutputFolderNotWritableReason;
        default:
            return {};
    }
}

Error SetWriteFailure::to_error(std::string text) const {
    Error out(std::move(text));
    out.service.reason = reason;
    return out;
}

namespace {

// A failed write of a result file: the system's text, coded by what it is.
std::unexpected<Error> write_failed(int error) {
    Error out(errno_text(error));
    out.service.reason = std::string(write_failure_reason(error));
    return std::unexpected(std::move(out));
}

}  // namespace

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
            return write_failed(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// A finished temporary file and the identity the ledger knows it by.
struct WrittenTemporary {
    fs::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Writes `content` whole and synced under a new hidden name beside `path`. The name is noted
// first, so what a kill leaves of it goes at the next start.
Result<WrittenTemporary> write_temporary(const fs::path& path, std::string_view content) {
    const fs::path temporary = hidden_sibling_for(path);
    platform::note_output_intent(temporary);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return write_failed(errno);
    platform::note_output_created(temporary);
    Result<void> done = write_all(fd, content);
    // A full disk may show only at the sync or the close (delayed allocation, a network share).
    if (done && ::fsync(fd) != 0)
        done = write_failed(errno);
    struct stat info {};
    if (done && ::fstat(fd, &info) != 0)
        done = fail(errno_text(errno));
    if (::close(fd) != 0 && done)
        done = write_failed(errno);
    if (!done) {
        remove_quietly(temporary);
        return std::unexpected(std::move(done.error()));
    }
    return WrittenTemporary{temporary, static_cast<std::uint64_t>(info.st_dev),
                            static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

void sync_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

// Without it a crash may bring back the entry a rename replaced.
void sync_folder(const fs::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

fs::path hidden_sibling_for(const fs::path& path) {
    static std::atomic<std::uint64_t> next{0};
    const std::string tag = fmt::format("{}-{}.part", ::getpid(), next.fetch_add(1));
    std::string name = fmt::format(".{}.{}", path.filename().string(), tag);
    // A name at the file system's limit has no room for the tag.
    if (name.size() > 255)
        name = fmt::format(".tarnwick-{}", tag);
    return path.parent_path() / name;
}

MoveOutcome move_without_replacing(const fs::path& from, const fs::path& to, std::string& error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return MoveOutcome::Moved;
    if (errno == EEXIST)
        return MoveOutcome::Taken;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        error = errno_text(errno);
        return MoveOutcome::Failed;
    }
    // A file system without the no-replace move (some network ones): a second link fails
    // just as well when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
        (void)::unlink(from.c_str());
        return MoveOutcome::Moved;
    }
    if (errno == EEXIST)
        return MoveOutcome::Taken;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        error = errno_text(errno);
        return MoveOutcome::Failed;
    }
    // Neither (FAT and the like): the name is taken with an exclusive create and the file
    // renamed over that empty reservation at once.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return MoveOutcome::Taken;
        error = errno_text(errno);
        return MoveOutcome::Failed;
    }
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = errno_text(errno);
        (void)::unlink(to.c_str());
        return MoveOutcome::Failed;
    }
    return MoveOutcome::Moved;
}

Result<void> write_text_file(const fs::path& path, std::string_view content) {
    // Written whole under a name of its own, synced, then renamed onto `path`: a crash at any
    // moment leaves the old file or the new one, never a part of it.
    auto temporary = write_temporary(path, content);
    if (!temporary)
        return std::unexpected(std::move(temporary.error()));
    if (::rename(temporary->path.c_str(), path.c_str()) != 0) {
        const int error = errno;
        remove_quietly(temporary->path);
        return write_failed(error);
    }
    sync_folder(path.parent_path());
    return {};
}

namespace {

// The rest of an open file, read in pieces: `cancelled` (when given) is asked before each,
// and more than `limit` bytes fail with the text `too_large`.
// A refusal of the input itself, its cause kept where callers read it (not in the text).
std::unexpected<Error> refused_input(std::string text, std::string_view reason) {
    Error error(std::move(text));
    error.service.reason = std::string(reason);
    return std::unexpected(std::move(error));
}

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
            // A failed read of an input says nothing of the output folder.
            return fail(errno_text(errno));
        }
        if (bytes.size() + static_cast<std::size_t>(n) > limit)
            return refused_input(too_large, kTooLargeInputReason);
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
            return refused_input(name + " is not a regular file", kNotRegularFileReason);
        const std::string too_large = name + " is too large for a subtitle file";
        if (static_cast<std::uint64_t>(info.st_size) > limit)
            return refused_input(too_large, kTooLargeInputReason);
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
        return refused_input(path.filename().string() + " is not a regular file",
                             kNotRegularFileReason);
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
        return refused_input(path.filename().string() + " is not a regular file",
                             kNotRegularFileReason);
    }
    const std::size_t expected = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    Result<std::string> bytes =
        read_pieces(fd, expected, std::numeric_limits<std::uint64_t>::max(), {}, {});
    ::close(fd);
    return bytes;
}

std::expected<std::vector<fs::path>, SetWriteFailure> write_file_set(
    const fs::path& folder, const NamesForSuffix& names,
    const std::vector<std::string_view>& contents, std::int64_t unix_seconds,
    std::uint32_t max_counter) {
    // Every file whole and synced before any name is taken, so a final name never holds
    // less than its whole file, whenever the process dies.
    std::vector<WrittenTemporary> written;
    const auto remove_temporaries = [&] {
        for (const WrittenTemporary& t : written)
            remove_quietly(t.path);
    };
    const std::vector<std::string> first_names = names("");
    for (std::size_t i = 0; i < contents.size() && i < first_names.size(); ++i) {
        auto temporary = write_temporary(folder / first_names[i], contents[i]);
        if (!temporary) {
            remove_temporaries();
            return std::unexpected(SetWriteFailure{i, std::move(temporary.error().message),
                                                   std::move(temporary.error().service.reason)});
        }
        written.push_back(std::move(*temporary));
    }

    // Nothing: a name of the suffix is taken.
    const auto try_suffix = [&](const std::string& suffix)
        -> std::expected<std::optional<std::vector<fs::path>>, SetWriteFailure> {
        std::vector<fs::path> moved;
        const std::vector<std::string> wanted = names(suffix);
        // The files moved so far go back under their hidden names.
        const auto undo = [&] {
            for (std::size_t j = 0; j < moved.size(); ++j) {
                std::string ignored;
                if (move_without_replacing(moved[j], written[j].path, ignored) !=
                    MoveOutcome::Moved)
                    remove_quietly(moved[j]);
            }
        };
        for (std::size_t i = 0; i < written.size() && i < wanted.size(); ++i) {
            const fs::path path = folder / wanted[i];
            platform::note_output_publish(path, written[i].device, written[i].inode);
            std::string error;
            const MoveOutcome outcome = move_without_replacing(written[i].path, path, error);
            const int code = errno;
            if (outcome == MoveOutcome::Moved) {
                moved.push_back(path);
                continue;
            }
            undo();
            if (outcome == MoveOutcome::Taken)
                return std::optional<std::vector<fs::path>>();
            return std::unexpected(
                SetWriteFailure{i, std::move(error), std::string(write_failure_reason(code))});
        }
        return std::optional<std::vector<fs::path>>(std::move(moved));
    };
    const std::string unix_suffix = fmt::format("({})", unix_seconds);
    for (const bool with_time : {false, true}) {
        for (std::uint32_t c = 0; c <= max_counter; ++c) {
            std::string suffix = with_time ? unix_suffix : std::string();
            if (c > 0)
                suffix += fmt::format("({})", c);
            auto published = try_suffix(suffix);
            if (!published) {
                remove_temporaries();
                return std::unexpected(std::move(published.error()));
            }
            if (*published) {
                sync_folder(folder);
                return std::move(**published);
            }
        }
    }
    remove_temporaries();
    return std::unexpected(SetWriteFailure{0, errno_text(EEXIST), {}});
}

}  // namespace tarnwick::engine
