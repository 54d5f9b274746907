// Fault arming for platform functions and system calls.
//
// The test executable interposes the platform's exported functions and a few system calls
// (interpose.cpp); each interposer forwards to the real function with dlsym(RTLD_NEXT) unless
// a fault is armed for it. An armed platform function returns its failure value and records
// the last error kInjectedError from the file "injected"; an armed system call sets errno and
// returns -1.
#pragma once

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varntest {

constexpr int kInjectedError = 0x7F00;
constexpr char kInjectedFile[] = "injected";
constexpr int kInjectedLine = 4242;

struct FaultSpec {
    int skip = 0;            // let this many matching calls through first
    int times = 1;           // then fail this many (-1: every one after)
    int err = EIO;           // errno for system calls
    std::optional<long> ret; // result to return instead of the function's failure value
    // Fail only matching calls: a platform function's key, name, path or id must equal this
    // text; a system call's path (or its descriptor's path) must contain it. Empty: every call.
    std::string match;
    // Where an interposer supports it (VLIBGroupInfoListGet, getgrgid_r): run at the call,
    // which then goes on to the real function instead of failing (cut to `ret` groups where
    // the interposer says so): a directory that stops answering between two steps.
    std::function<void()> before;
};

void ArmFault(const std::string &symbol, FaultSpec spec = {});
void DisarmFaults();

// Calls seen by the interposer of `symbol` since the last ResetCallCounts().
int CallCount(const std::string &symbol);
void ResetCallCounts();

// System calls on paths containing `needle` are recorded as "name path" (rename: "rename from
// to") while tracing is on.
void StartSyscallTrace(const std::string &needle);
std::vector<std::string> StopSyscallTrace();

// True while this thread runs the harness's own code inside an interposer or the syslog
// capture, whose allocations belong to the test and not to the code under test (a test that
// makes allocations fail counts only the others).
bool InHarness();

namespace detail {
// Marks harness code for InHarness(), for the lifetime of the object.
struct HarnessScope {
    HarnessScope();
    ~HarnessScope();
    HarnessScope(const HarnessScope &) = delete;
    HarnessScope &operator=(const HarnessScope &) = delete;
};

// Called by every interposer: counts the call and says whether it must fail now.
std::optional<FaultSpec> Trigger(const char *symbol, const std::string &subject, bool exact);
void Trace(const char *symbol, const std::string &what);
bool Tracing();
std::string FdPath(int fd);
void SetInjectedError();
} // namespace detail

} // namespace varntest
