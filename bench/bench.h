// Shared pieces of the benchmark: the worker's context, the generated accounts and files,
// the floors' own steps, and the counters of fsync calls and file reads.
//
// Each size N runs in a worker process of its own over a fresh root: the driver writes the N
// accounts' nss_wrapper files before the worker starts, since nss_wrapper reads them once per
// process. A benchmark writes the files it needs below the root before its timed loop.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnbench {

// What a worker measures.
struct Context {
    long size = 0;             // N: accounts, rules or other settings keys
    std::string root;          // the system root (VARN_SYSROOT) prepared by the driver
    double min_time = 0.1;     // seconds each run of a benchmark lasts at least
    double backend_limit = 60; // seconds the account backend's own lookups may take
    int repetitions = 5;       // runs of each benchmark; the median counts
    std::string filter;        // the benchmarks to run: a regular expression, empty for all

    // Whether the benchmark "<kind>:<name>/<N>" of either kind is to run, so that a setup
    // that costs seconds is made only for benchmarks that run.
    bool Selected(const std::string &name) const;
};

// The generated accounts: user i is "u" followed by i in six digits, primary group
// kUsersGid, home /home/<name>; a handful of groups, none with many members. The first
// `distinct` accounts have uids of their own, kFirstUid + i; the others share kSharedUid.
// With all N distinct, N home rules name N accounts; with N/5 distinct (the population of
// chroot_user_enum_bench), all N accounts are regular ones (uid 500 to 65533) that the
// platform's enumerations list, whatever N.
inline constexpr unsigned kFirstUid = 1000;
inline constexpr unsigned kSharedUid = 60000;
inline constexpr unsigned kUsersGid = 100;
std::string UserName(long i);
inline unsigned long Uid(long i) {
    return kFirstUid + static_cast<unsigned long>(i);
}
// Writes <dir>/passwd and <dir>/group for `count` accounts. False with errno set on failure.
bool WriteAccountFiles(const std::string &dir, long count, long distinct);
// Puts the worker's N accounts with `distinct` uids of their own in place, unless they are
// already; nss_wrapper reads a replaced file again at its next lookup, made here. False with
// errno set when the files cannot be written; UseAccounts skips the benchmark then.
bool PlaceAccounts(const Context &context, long distinct);
void UseAccounts(benchmark::State &state, const Context &context, long distinct);

// While it lives (and `on` was set), lookups by uid and by name are answered from an index
// of the worker's accounts with `distinct` uids of their own instead of by nss_wrapper's scan
// (account_index.cpp).
class AccountIndex {
public:
    AccountIndex(bool on, const Context &context, long distinct);
    ~AccountIndex();
    AccountIndex(const AccountIndex &) = delete;
    AccountIndex &operator=(const AccountIndex &) = delete;

private:
    bool on_;
};

// The real path of a system path below the root.
std::string RootPath(const Context &context, std::string_view system_path);

// Writes a file whole (no sync): the setup of a benchmark, outside the timed loop. Aborts
// the benchmark with the error when it cannot.
void WriteFileOrSkip(benchmark::State &state, const std::string &path, std::string_view content);
// Puts `content` back in place of a file an operation changed: a new file renamed over the
// old one, synced before and after like a durable replacement so that no write-back of the
// restore is left for the timed loop; the syncs are not counted.
void RestoreFileOrSkip(benchmark::State &state, const std::string &path, std::string_view content);

// Floors: the physical steps of an operation, done alone.
//
// One durable replacement of a file: a temporary file beside it (mode 0600, O_CLOEXEC), the
// content written whole, fsync, the old file's mode, close, rename over the file, fsync of
// the directory. What design.md's first safety rule asks of every writer, and nothing more.
bool DurableReplace(const std::string &path, std::string_view content);
// Reading a file's lines with the platform's reader (VLIBCFileReadLines), into a new list
// that is freed again. The line count, or -1.
int ReadLines(const char *system_path);

// Counters kept by the interposers of syscall_count.cpp.
struct SyscallCounts {
    long fsyncs = 0; // fsync and fdatasync calls
    long reads = 0;  // opens for reading of the watched file
};
SyscallCounts CurrentCounts();
// The real path whose opens for reading are counted (empty: none).
void WatchReadsOf(const std::string &path);
// Sets the per-iteration counters "fsyncs" and "reads" from the counts since `start`.
void ReportCounts(benchmark::State &state, const SyscallCounts &start);

// The rule lines of a file of `count` rules, each "\n"-terminated.
std::string JoinLines(const std::vector<std::string> &lines);

// Registration of the benchmarks of each group, for the worker's size.
void RegisterChrootBenchmarks(const Context &context);
void RegisterAccountBenchmarks(const Context &context);
void RegisterSettingsBenchmarks(const Context &context);

// Registers "op:<name>/<N>" or "floor:<name>/<N>" with the worker's timing settings: wall
// clock time, at least min_time seconds per run, `repetitions` runs of which the median counts.
benchmark::internal::Benchmark *Register(const Context &context, const std::string &kind,
                                         const std::string &name,
                                         std::function<void(benchmark::State &)> body);

} // namespace varnbench
