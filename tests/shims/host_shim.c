// Preloaded into a host under test (LD_PRELOAD), and only into it: moves its wall clock and
// fills its data disk when the test says so, through two files the test writes.
//
// TARNWICK_SHIM_CLOCK_FILE: a file holding a whole number of seconds added to the wall clock
//   (clock_gettime of the real-time clocks, gettimeofday, time); read again every 20 ms, so
//   the test can move the clock while the host runs. No file: no offset.
// TARNWICK_SHIM_FULL_FILE, TARNWICK_SHIM_FULL_DIR: while the first file exists, every write to
//   a file under the folder fails as a full disk does (ENOSPC).

#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void) {
    static _Atomic(clock_gettime_fn) real = NULL;
    clock_gettime_fn f = atomic_load(&real);
    if (f == NULL) {
        f = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
        atomic_store(&real, f);
    }
    return f;
}

static long long monotonic_ns(void) {
    struct timespec ts;
    real_clock_gettime()(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The offset in seconds, read from the clock file at most every 20 ms.
static long long clock_offset(void) {
    static _Atomic long long offset = 0;
    static _Atomic long long next_read = 0;
    const char* file = getenv("TARNWICK_SHIM_CLOCK_FILE");
    if (file == NULL)
        return 0;
    const long long now = monotonic_ns();
    if (now >= atomic_load(&next_read)) {
        atomic_store(&next_read, now + 20000000LL);
        long long value = 0;
        const int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[32] = {0};
            const ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            if (n > 0)
                value = strtoll(text, NULL, 10);
        }
        atomic_store(&offset, value);
    }
    return atomic_load(&offset);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    const int rc = real_clock_gettime()(id, ts);
    if (rc == 0 && ts != NULL && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += (time_t)clock_offset();
    return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tz;
    struct timespec ts;
    const int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0 && tv != NULL) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return rc;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

// Whether a write to `fd` must fail as on a full disk.
static int disk_is_full_for(int fd) {
    const char* flag = getenv("TARNWICK_SHIM_FULL_FILE");
    const char* dir = getenv("TARNWICK_SHIM_FULL_DIR");
    if (flag == NULL || dir == NULL || access(flag, F_OK) != 0)
        return 0;
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    const size_t length = strlen(dir);
    return strncmp(target, dir, length) == 0 && (target[length] == '/' || target[length] == '\0');
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))
#define REFUSE_WHEN_FULL(fd)        \
    do {                            \
        if (disk_is_full_for(fd)) { \
            errno = ENOSPC;         \
            return -1;              \
        }                           \
    } while (0)

ssize_t write(int fd, const void* data, size_t size) {
    REFUSE_WHEN_FULL(fd);
    return REAL("write", ssize_t(*)(int, const void*, size_t))(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    REFUSE_WHEN_FULL(fd);
    return REAL("pwrite", ssize_t(*)(int, const void*, size_t, off_t))(fd, data, size, at);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
    REFUSE_WHEN_FULL(fd);
    return REAL("pwrite64", ssize_t(*)(int, const void*, size_t, off64_t))(fd, data, size, at);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    REFUSE_WHEN_FULL(fd);
    return REAL("writev", ssize_t(*)(int, const struct iovec*, int))(fd, parts, count);
}

int fallocate(int fd, int mode, off_t at, off_t size) {
    REFUSE_WHEN_FULL(fd);
    return REAL("fallocate", int (*)(int, int, off_t, off_t))(fd, mode, at, size);
}

int posix_fallocate(int fd, off_t at, off_t size) {
    if (disk_is_full_for(fd))
        return ENOSPC;
    return REAL("posix_fallocate", int (*)(int, off_t, off_t))(fd, at, size);
}

// The host alone: the programs it starts (ffmpeg, ffprobe) keep the real clock and disk.
__attribute__((constructor)) static void host_alone(void) {
    unsetenv("LD_PRELOAD");
}
