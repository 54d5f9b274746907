// Shared pieces of the benchmark: the cases (an operation with its two floors), the worker's
// context, the generated accounts and files, the floors' own steps, and the counters.
//
// Each size N and storage (a disk or tmpfs) runs in a worker process of its own over a fresh
// root: the driver writes the N accounts' nss_wrapper files before the worker starts, since
// nss_wrapper reads them once per process. The same cases run once more as the first call of a
// fresh process each (`--once`), for the time a new caller sees and for the heap's peak.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varncore.h"

namespace varnbench {

enum class Storage { kDisk, kTmpfs };
const char *StorageName(Storage storage);

// What a worker or a fresh process measures.
struct Context {
    long size = 0;    // N: accounts, rules or other settings keys
    std::string root; // the system root (VARN_SYSROOT) prepared by the driver
    Storage storage = Storage::kDisk;
    double min_time = 0.1;     // seconds each run of a benchmark lasts at least
    double backend_limit = 60; // seconds the account backend's own lookups may take
    int repetitions = 5;       // runs of each benchmark; the median counts
    std::string filter;        // the operations to run: a regular expression, empty for all

    // Whether the operation (e.g. "VARNFTPConfGet", "VARNFTPChrootUserEnum.indexed") runs.
    bool Selected(const std::string &name) const;
};

struct ListDeleter {
    void operator()(VLIBSZLIST *list) const { VLIBCSzListFree(list); }
};
using List = std::unique_ptr<VLIBSZLIST, ListDeleter>;
List NewList();

// What a call hands back: a list it returns is released after the call, outside the timing
// and after the heap has been measured.
struct Result {
    List list;
};

// One call of an operation or of one of its floors; false when it failed or answered wrong.
using Call = std::function<bool(Result &)>;

enum class Kind { kOp, kPhysical, kContract };
inline constexpr Kind kKinds[] = {Kind::kOp, Kind::kPhysical, Kind::kContract};
const char *KindName(Kind kind); // "op", "physical", "contract"

// An operation of the library and its floors.
//
// The physical floor is what the call cannot do without: the bytes of the files it must read
// and write, with raw system calls (open, read, write, fsync, rename), the fsyncs the safety
// rules ask for, the account lookups it must make, and a list it returns built with the
// platform's list. The contract floor is the platform calls its documented steps make (a
// read of the file's lines per file read, a durable replacement per file that must change),
// done alone.
struct Case {
    std::string name;
    bool writer = false;       // writes files (its target is the writers')
    bool slow_backend = false; // looks accounts up through nss_wrapper's scans
    bool indexed = false;      // looks accounts up through the index (account_index.cpp)
    long distinct = 0;         // accounts with uids of their own (0: all N)
    bool enumeration = false;  // returns a list: its heap peak has a target
    std::string watched;       // the real path whose reads are counted
    // Files and accounts in place, once per run; an error text, empty when ready.
    std::function<std::string()> prepare;
    // Puts back what one call changed, when a call changes what the next one sees; an error
    // text, empty when done.
    std::function<std::string()> restore;
    // Checks the files after the timed calls (a write that must change nothing); an error
    // text, empty when they are right. Optional.
    std::function<std::string()> verify;
    // The seconds the backend's own lookups of one call take, for slow_backend cases.
    std::function<double()> backend_seconds;
    Call op, physical, contract;

    const Call &Of(Kind kind) const;
};

// Every case for the context's size; their data is built by `prepare`.
std::vector<Case> MakeCases(const Context &context);
void AddChrootCases(const Context &context, std::vector<Case> &cases);
void AddAccountCases(const Context &context, std::vector<Case> &cases);
void AddSettingsCases(const Context &context, std::vector<Case> &cases);
void AddListCases(const Context &context, std::vector<Case> &cases);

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
// Puts the N accounts with `distinct` uids of their own (0: all) in place, unless they are
// already; nss_wrapper reads a replaced file again at its next lookup. An error text, or empty.
std::string PlaceAccounts(const Context &context, long distinct);
// Makes nss_wrapper load its account files now, through the C library's own lookups (not the
// index): a fresh process's first lookup would otherwise pay for parsing them.
void WarmBackend();

// While it lives (and `on` was set), lookups by uid and by name are answered from an index
// of the N accounts with `distinct` uids of their own instead of by nss_wrapper's scan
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

// Writes a file whole (no sync), for the setup; an error text, or empty.
std::string WriteFile(const std::string &path, std::string_view content);
// Puts `content` back in place of a file an operation changed: a new file renamed over the
// old one, synced before and after like a durable replacement so that no write-back of the
// restore is left for the timed call; the syncs are not counted. An error text, or empty.
std::string RestoreFile(const std::string &path, std::string_view content);
// Reads a whole file; false when it cannot.
bool ReadAll(const std::string &path, std::string &content);

// The floors' steps.
//
// Physical: reading a file whole with open, fstat, read and close into a buffer that the
// floor keeps; the byte count, or -1.
long RawRead(const std::string &path, std::vector<char> &buffer);
// Physical: syncing a file that needs no change (open, fsync, close).
bool RawSync(const std::string &path);
// Physical and contract: one durable replacement of a file: a temporary file beside it (mode
// 0600, O_CLOEXEC), the content written whole, fsync, the old file's mode, close, rename over
// the file, fsync of the directory. What design.md's first safety rule asks of every writer,
// and nothing more.
bool DurableReplace(const std::string &path, std::string_view content);
// Physical: the lines of a file read with RawRead, each pushed without its newline onto a new
// list in `result`: the list an enumeration of the file's lines returns. The line count, or -1.
long RawReadIntoList(const std::string &path, std::vector<char> &buffer, Result &result);
// Contract: reading a file's lines with the platform's reader (VLIBCFileReadLines), into a
// new list that is freed again. The line count, or -1.
int ReadLines(const char *system_path);

// The rule lines of a file, each "\n"-terminated.
std::string JoinLines(const std::vector<std::string> &lines);

// Counters kept by the interposers of syscall_count.cpp.
struct SyscallCounts {
    long fsyncs = 0; // fsync and fdatasync calls
    long reads = 0;  // opens for reading of the watched file
};
SyscallCounts CurrentCounts();
// The real path whose opens for reading are counted (empty: none).
void WatchReadsOf(const std::string &path);

// The `varnftp` command beside augtool on settings files of `sizes` other keys, in roots below
// `dir` (augtool_compare.cpp). Prints a Markdown table; 0, or 1 when it could not run.
int RunAugtoolComparison(const std::vector<long> &sizes, const std::string &dir);

// The heap meter (heap_meter.cpp), when it is preloaded: bytes in use now, and the most in
// use since the last reset. Both -1 without it.
long HeapInUse();
long HeapPeak();
void HeapResetPeak();

} // namespace varnbench
