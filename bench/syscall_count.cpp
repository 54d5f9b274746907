// Counting the fsync calls and the reads of one file that an operation makes.
//
// fsync, fdatasync, open and open64 are defined in the executable, which exports them, so
// the libraries' calls come here first; each counts and forwards to the next definition (the
// C library's) found with dlsym(RTLD_NEXT). The counters are process-wide: the benchmarks
// run on one thread.
#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "bench.h"

namespace {

std::atomic<long> g_fsyncs{0};
std::atomic<long> g_reads{0};
std::mutex g_watch_mutex;
std::string g_watched; // guarded by g_watch_mutex

template <typename Fn> Fn Next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void CountOpen(const char *path, int flags) {
    if (!path || (flags & O_ACCMODE) != O_RDONLY)
        return;
    std::lock_guard<std::mutex> guard(g_watch_mutex);
    if (!g_watched.empty() && g_watched == path)
        ++g_reads;
}

} // namespace

namespace varnbench {

SyscallCounts CurrentCounts() {
    return {g_fsyncs.load(), g_reads.load()};
}

void WatchReadsOf(const std::string &path) {
    std::lock_guard<std::mutex> guard(g_watch_mutex);
    g_watched = path;
}
} // namespace varnbench

extern "C" {

int fsync(int fd) {
    static auto next = Next<int (*)(int)>("fsync");
    ++g_fsyncs;
    return next(fd);
}

int fdatasync(int fd) {
    static auto next = Next<int (*)(int)>("fdatasync");
    ++g_fsyncs;
    return next(fd);
}

int open(const char *path, int flags, ...) {
    static auto next = Next<int (*)(const char *, int, ...)>("open");
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    CountOpen(path, flags);
    return next(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    static auto next = Next<int (*)(const char *, int, ...)>("open64");
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    CountOpen(path, flags);
    return next(path, flags, mode);
}

} // extern "C"
