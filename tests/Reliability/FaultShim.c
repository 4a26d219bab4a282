/* A write-fault shim, loaded with LD_PRELOAD into a test's child process.
 * It watches the files whose path ends in ZODEZAZO_FAULT_FILE, or every file
 * when that is "*" (opened with fopen for writing or update, or with open,
 * an anonymous O_TMPFILE included, and streams made on such a descriptor
 * with fdopen) and counts every write to them:
 * fwrite, write, pwrite and ftruncate. The first ZODEZAZO_FAULT_AFTER of
 * them pass; the next ZODEZAZO_FAULT_COUNT (default: all) meet the fault of
 * ZODEZAZO_FAULT_MODE:
 *   fail      the call writes nothing and fails (EIO)
 *   short     the call writes half of what it was given, at least one byte less
 *   kill      the process sends itself SIGKILL instead of making the call
 *   close     fclose of a watched stream drops what it has buffered and fails;
 *             close of a watched descriptor closes it and fails
 *   truncate  only ftruncate calls are counted, and they fail
 *   chmod     only fchmod calls are counted, and the process sends itself
 *             SIGKILL instead of making them: the moment after a file is made
 *             and before its mode is set
 * Without ZODEZAZO_FAULT_MODE the shim does nothing. It is built without
 * sanitizers, so that it can be preloaded into sanitized programs too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum Mode { kNone, kFail, kShort, kKill, kClose, kTruncate, kChmod };

static enum Mode g_mode = kNone;
static const char* g_suffix = NULL;
static unsigned long g_after = 0;
static unsigned long g_count = (unsigned long)-1;
static unsigned long g_seen = 0;
static int g_ready = 0;

#define kMaxWatched 64
static FILE* g_streams[kMaxWatched];
static int g_fds[kMaxWatched];

static void Setup(void) {
    if (g_ready) return;
    g_ready = 1;
    for (int i = 0; i < kMaxWatched; ++i) g_fds[i] = -1;
    const char* mode = getenv("ZODEZAZO_FAULT_MODE");
    g_suffix = getenv("ZODEZAZO_FAULT_FILE");
    if (mode == NULL || g_suffix == NULL || *g_suffix == '\0') return;
    if (strcmp(mode, "fail") == 0) g_mode = kFail;
    else if (strcmp(mode, "short") == 0) g_mode = kShort;
    else if (strcmp(mode, "kill") == 0) g_mode = kKill;
    else if (strcmp(mode, "close") == 0) g_mode = kClose;
    else if (strcmp(mode, "truncate") == 0) g_mode = kTruncate;
    else if (strcmp(mode, "chmod") == 0) g_mode = kChmod;
    const char* after = getenv("ZODEZAZO_FAULT_AFTER");
    if (after != NULL) g_after = strtoul(after, NULL, 10);
    const char* count = getenv("ZODEZAZO_FAULT_COUNT");
    if (count != NULL && *count != '\0') g_count = strtoul(count, NULL, 10);
}

static int Matches(const char* path) {
    Setup();
    if (g_mode == kNone || path == NULL) return 0;
    if (strcmp(g_suffix, "*") == 0) return 1;
    size_t length = strlen(path), suffix = strlen(g_suffix);
    return length >= suffix && strcmp(path + length - suffix, g_suffix) == 0;
}

static void WatchStream(FILE* stream) {
    for (int i = 0; i < kMaxWatched; ++i)
        if (g_streams[i] == NULL) {
            g_streams[i] = stream;
            return;
        }
}

static int IsWatchedStream(FILE* stream) {
    for (int i = 0; i < kMaxWatched; ++i)
        if (stream != NULL && g_streams[i] == stream) return 1;
    return 0;
}

static void ForgetStream(FILE* stream) {
    for (int i = 0; i < kMaxWatched; ++i)
        if (g_streams[i] == stream) g_streams[i] = NULL;
}

static void WatchFd(int fd) {
    for (int i = 0; i < kMaxWatched; ++i)
        if (g_fds[i] < 0) {
            g_fds[i] = fd;
            return;
        }
}

static int IsWatchedFd(int fd) {
    if (fd < 0) return 0;
    for (int i = 0; i < kMaxWatched; ++i)
        if (g_fds[i] == fd) return 1;
    for (int i = 0; i < kMaxWatched; ++i)
        if (g_streams[i] != NULL && fileno(g_streams[i]) == fd) return 1;
    return 0;
}

static void ForgetFd(int fd) {
    for (int i = 0; i < kMaxWatched; ++i)
        if (g_fds[i] == fd) g_fds[i] = -1;
}

/* Counts one write; true when this one meets the fault. */
static int FaultNow(int isTruncate) {
    if (g_mode == kClose || g_mode == kChmod) return 0;
    if (g_mode == kTruncate && !isTruncate) return 0;
    unsigned long index = g_seen++;
    if (index < g_after || index - g_after >= g_count) return 0;
    if (g_mode == kKill) kill(getpid(), SIGKILL);
    return 1;
}

/* Counts one close in close mode; true when this one meets the fault. */
static int CloseFaultNow(void) {
    unsigned long index = g_seen++;
    return index >= g_after && index - g_after < g_count;
}

static int WritesFor(const char* mode) { return strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'); }

#define REAL(name)                               \
    static __typeof__(name)* real_##name = NULL; \
    if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

FILE* fopen(const char* path, const char* mode) {
    REAL(fopen);
    FILE* stream = real_fopen(path, mode);
    if (stream != NULL && mode != NULL && WritesFor(mode) && Matches(path)) WatchStream(stream);
    return stream;
}

FILE* fopen64(const char* path, const char* mode) {
    REAL(fopen64);
    FILE* stream = real_fopen64(path, mode);
    if (stream != NULL && mode != NULL && WritesFor(mode) && Matches(path)) WatchStream(stream);
    return stream;
}

/* A stream made on a watched descriptor is watched as the descriptor was. */
FILE* fdopen(int fd, const char* mode) {
    REAL(fdopen);
    FILE* stream = real_fdopen(fd, mode);
    if (stream != NULL && mode != NULL && WritesFor(mode) && IsWatchedFd(fd)) WatchStream(stream);
    return stream;
}

int fclose(FILE* stream) {
    REAL(fclose);
    /* The stream closes its descriptor without a call to close. */
    if (stream != NULL) ForgetFd(fileno(stream));
    if (IsWatchedStream(stream)) {
        ForgetStream(stream);
        if (g_mode == kClose && CloseFaultNow()) {
            __fpurge(stream);
            real_fclose(stream);
            errno = EIO;
            return EOF;
        }
    }
    return real_fclose(stream);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    REAL(fwrite);
    if (IsWatchedStream(stream) && size != 0 && count != 0 && FaultNow(0)) {
        if (g_mode == kShort) {
            size_t bytes = size * count;
            size_t part = bytes / 2;
            if (part == bytes) part = bytes - 1;
            size_t done = part == 0 ? 0 : real_fwrite(data, 1, part, stream);
            return done / size;
        }
        errno = EIO;
        return 0;
    }
    return real_fwrite(data, size, count, stream);
}

static int OpenFlagsWrite(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

int open(const char* path, int flags, ...) {
    REAL(open);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    int fd = real_open(path, flags, mode);
    if (fd >= 0 && OpenFlagsWrite(flags) && Matches(path)) WatchFd(fd);
    return fd;
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    int fd = real_open64(path, flags, mode);
    if (fd >= 0 && OpenFlagsWrite(flags) && Matches(path)) WatchFd(fd);
    return fd;
}

/* A failed close still frees the descriptor on Linux, so the fault is
 * reported after the real close. */
int close(int fd) {
    REAL(close);
    int watched = 0;
    for (int i = 0; i < kMaxWatched; ++i)
        if (fd >= 0 && g_fds[i] == fd) watched = 1;
    ForgetFd(fd);
    int result = real_close(fd);
    if (watched && result == 0 && g_mode == kClose && CloseFaultNow()) {
        errno = EIO;
        return -1;
    }
    return result;
}

ssize_t write(int fd, const void* data, size_t count) {
    REAL(write);
    if (IsWatchedFd(fd) && count != 0 && FaultNow(0)) {
        if (g_mode == kShort) return real_write(fd, data, count / 2 == count ? count - 1 : count / 2);
        errno = EIO;
        return -1;
    }
    return real_write(fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    REAL(pwrite);
    if (IsWatchedFd(fd) && count != 0 && FaultNow(0)) {
        if (g_mode == kShort) return real_pwrite(fd, data, count / 2, offset);
        errno = EIO;
        return -1;
    }
    return real_pwrite(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
    REAL(pwrite64);
    if (IsWatchedFd(fd) && count != 0 && FaultNow(0)) {
        if (g_mode == kShort) return real_pwrite64(fd, data, count / 2, offset);
        errno = EIO;
        return -1;
    }
    return real_pwrite64(fd, data, count, offset);
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    if (IsWatchedFd(fd) && FaultNow(1)) {
        errno = EIO;
        return -1;
    }
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off_t length) {
    REAL(ftruncate64);
    if (IsWatchedFd(fd) && FaultNow(1)) {
        errno = EIO;
        return -1;
    }
    return real_ftruncate64(fd, length);
}

/* Counted only in chmod mode, where the fault is always the kill. */
int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    if (g_mode == kChmod && IsWatchedFd(fd)) {
        unsigned long index = g_seen++;
        if (index >= g_after && index - g_after < g_count) kill(getpid(), SIGKILL);
    }
    return real_fchmod(fd, mode);
}
