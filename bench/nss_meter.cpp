// libvarnbench_nss.so: where a process's account lookups go, for directory_bench's profiles.
//
// Preloaded (ahead of nss_wrapper, where that is preloaded too), it counts the calls of the C
// library's account functions and the wall time spent inside them, whoever calls them (the
// platform, the library, the command), and at exit appends one line per function that was
// called to the file $VARNBENCH_NSS_METER: name, calls, seconds, tab-separated.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>

namespace {

// Each value indexes both kNames and g_meters, so a new function goes before kFunctions, with its
// name at the same position in kNames; otherwise the report pairs counts with the wrong names.
enum Function {
    kSetpwent,
    kGetpwentR,
    kEndpwent,
    kGetpwnamR,
    kGetpwuidR,
    kGetgrnamR,
    kGetgrgidR,
    kGetgrouplist,
    kSetgrent,
    kGetgrentR,
    kEndgrent,
    kFunctions
};

constexpr const char *kNames[kFunctions] = {
    "setpwent",   "getpwent_r",   "endpwent", "getpwnam_r", "getpwuid_r", "getgrnam_r",
    "getgrgid_r", "getgrouplist", "setgrent", "getgrent_r", "endgrent"};

// Atomic because several threads may make lookups at once.
struct Meter {
    std::atomic<long> calls{0};
    std::atomic<long> nanoseconds{0};
};
// Constant-initialized, so a lookup made from another library's constructor already finds zeroed
// counters.
Meter g_meters[kFunctions];

long Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 5 ns give 2000000005, which needs a 64-bit long. The monotonic clock keeps a change
    // of the system time out of the differences.
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

// RTLD_NEXT starts the search after this library, so a wrapper finds the definition it hides and
// not itself, which would recurse without end.
template <typename Fn> Fn Next(const char *name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Calls the next definition of the function, counted and timed.
template <typename Fn, typename... Args> auto Metered(Function which, Fn real, Args... args) {
    const long start = Now();
    auto answer = real(args...);
    // Counted after the call returns, whatever its answer, so failed lookups count too. Relaxed
    // order is enough: the sums guard no other data.
    g_meters[which].calls.fetch_add(1, std::memory_order_relaxed);
    g_meters[which].nanoseconds.fetch_add(Now() - start, std::memory_order_relaxed);
    return answer;
}

// Separate from Metered because a void result cannot be held in a variable while the clock is
// read.
template <typename Fn> void MeteredVoid(Function which, Fn real) {
    const long start = Now();
    real();
    g_meters[which].calls.fetch_add(1, std::memory_order_relaxed);
    g_meters[which].nanoseconds.fetch_add(Now() - start, std::memory_order_relaxed);
}

// Runs at normal exit or when the library is unloaded; a process ended by _exit or a signal
// reports nothing.
__attribute__((destructor)) void Report() {
    const char *path = std::getenv("VARNBENCH_NSS_METER");
    if (path == nullptr || *path == '\0')
        return;
    // Append mode lets successive processes add to one file.
    FILE *out = std::fopen(path, "a");
    if (out == nullptr)
        return;
    for (int i = 0; i < kFunctions; ++i)
        if (long calls = g_meters[i].calls.load())
            std::fprintf(out, "%s\t%ld\t%.9f\n", kNames[i], calls,
                         static_cast<double>(g_meters[i].nanoseconds.load()) / 1e9);
    std::fclose(out);
}

} // namespace

extern "C" {

void setpwent() {
    // Resolved once, at the first call, and before the clock starts, so the symbol search is not
    // in the measured time.
    static auto real = Next<void (*)()>("setpwent");
    MeteredVoid(kSetpwent, real);
}

void endpwent() {
    static auto real = Next<void (*)()>("endpwent");
    MeteredVoid(kEndpwent, real);
}

// One call per entry: walking 3 accounts to the end counts 4 calls, the last finding no more.
int getpwent_r(passwd *pw, char *buffer, size_t size, passwd **result) {
    static auto real = Next<int (*)(passwd *, char *, size_t, passwd **)>("getpwent_r");
    return Metered(kGetpwentR, real, pw, buffer, size, result);
}

// A caller that retries with a larger buffer after ERANGE counts twice.
int getpwnam_r(const char *name, passwd *pw, char *buffer, size_t size, passwd **result) {
    static auto real =
        Next<int (*)(const char *, passwd *, char *, size_t, passwd **)>("getpwnam_r");
    return Metered(kGetpwnamR, real, name, pw, buffer, size, result);
}

int getpwuid_r(uid_t uid, passwd *pw, char *buffer, size_t size, passwd **result) {
    static auto real = Next<int (*)(uid_t, passwd *, char *, size_t, passwd **)>("getpwuid_r");
    return Metered(kGetpwuidR, real, uid, pw, buffer, size, result);
}

int getgrnam_r(const char *name, group *gr, char *buffer, size_t size, group **result) {
    static auto real = Next<int (*)(const char *, group *, char *, size_t, group **)>("getgrnam_r");
    return Metered(kGetgrnamR, real, name, gr, buffer, size, result);
}

int getgrgid_r(gid_t gid, group *gr, char *buffer, size_t size, group **result) {
    static auto real = Next<int (*)(gid_t, group *, char *, size_t, group **)>("getgrgid_r");
    return Metered(kGetgrgidR, real, gid, gr, buffer, size, result);
}

int getgrouplist(const char *user, gid_t gid, gid_t *groups, int *count) {
    static auto real = Next<int (*)(const char *, gid_t, gid_t *, int *)>("getgrouplist");
    return Metered(kGetgrouplist, real, user, gid, groups, count);
}

void setgrent() {
    static auto real = Next<void (*)()>("setgrent");
    MeteredVoid(kSetgrent, real);
}

void endgrent() {
    static auto real = Next<void (*)()>("endgrent");
    MeteredVoid(kEndgrent, real);
}

int getgrent_r(group *gr, char *buffer, size_t size, group **result) {
    static auto real = Next<int (*)(group *, char *, size_t, group **)>("getgrent_r");
    return Metered(kGetgrentR, real, gr, buffer, size, result);
}

} // extern "C"
