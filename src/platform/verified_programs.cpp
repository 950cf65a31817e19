/*
 * Keeps a small mutex-guarded table of open program descriptors, matched by exact path text. A
 * descriptor from open_program_for_check belongs to the caller until remember_verified_program
 * wraps it in a shared ProgramImage. Lookups share ownership, so replacing, evicting or clearing
 * an entry closes its descriptor only once the last holder lets go.
 */
#include "platform/verified_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

// Enough for ffmpeg and ffprobe from a few origins; older entries fall out first.
constexpr std::size_t kKeptImages = 16;

struct Kept {
    std::string path;
    std::shared_ptr<const ProgramImage> image;
};

std::mutex g_mu;
std::deque<Kept> g_kept;

bool starts_with_shebang(int fd) {
    char head[2] = {};
    ssize_t n;
    do {
        // Reading at offset 0 ignores and keeps the file position, so an earlier read through this
        // descriptor does not matter.
        n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    return n == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

ProgramImage::~ProgramImage() {
    if (fd_ >= 0)
        ::close(fd_);
}

int open_program_for_check(const fs::path& path, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // Examines the opened file itself, since the path may name another one by now.
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        // errno is taken before close can overwrite it.
        error = stated ? EINVAL : errno;
        ::close(fd);
        return -1;
    }
    // Only the open had to be kept from waiting; reads of a regular file never wait anyway.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void remember_verified_program(const fs::path& path, int fd) {
    auto image = std::make_shared<const ProgramImage>(fd, starts_with_shebang(fd));
    std::lock_guard lock(g_mu);
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
        if (it->path == path.native()) {
            g_kept.erase(it);
            break;
        }
    }
    // A path remembered again moves to the back, while lookups leave the order alone: with 16
    // kept, a 17th distinct path drops the one remembered longest ago.
    g_kept.push_back(Kept{path.native(), std::move(image)});
    while (g_kept.size() > kKeptImages)
        g_kept.pop_front();
}

std::shared_ptr<const ProgramImage> verified_program_image(const fs::path& path) {
    std::lock_guard lock(g_mu);
    for (const Kept& kept : g_kept) {
        if (kept.path == path.native())
            return kept.image;
    }
    return nullptr;
}

void forget_verified_programs() {
    std::lock_guard lock(g_mu);
    g_kept.clear();
}

}  // namespace tarnwick::platform
