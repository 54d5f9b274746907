/*
 * Keeps one process-wide record of armed faults, call counts by symbol and a trace of system
 * calls, with one mutex around all of it. Tests arm, reset and read it through the public
 * functions, while interposers ask Trigger whether the present call must fail and hand Trace the
 * text to record. The harness depth stands apart: it belongs to each thread and needs no lock.
 */
#include "support/faults.h"

#include <map>
#include <mutex>
#include <unistd.h>

#include "varncore.h"

namespace varntest {
namespace {

struct Armed {
    FaultSpec spec;
    int seen = 0;
    int failed = 0;
};

struct State {
    std::mutex mutex;
    std::map<std::string, Armed> armed;
    std::map<std::string, int> calls;
    std::string trace_needle;
    std::vector<std::string> trace;
    bool tracing = false;
};

// A depth and not a flag, so that the end of a nested scope leaves the outer one in force.
thread_local int t_harness_depth = 0;

State &Global() {
    static State *state = new State; // outlives every static destructor that may still call
    return *state;
}

} // namespace

void ArmFault(const std::string &symbol, FaultSpec spec) {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Arming a symbol again replaces its fault and starts `seen` and `failed` from 0.
    g.armed[symbol] = Armed{std::move(spec)};
}

void DisarmFaults() {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.armed.clear();
}

int CallCount(const std::string &symbol) {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.calls.find(symbol);
    return it == g.calls.end() ? 0 : it->second;
}

void ResetCallCounts() {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.calls.clear();
}

void StartSyscallTrace(const std::string &needle) {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.trace_needle = needle;
    g.trace.clear();
    g.tracing = true;
}

std::vector<std::string> StopSyscallTrace() {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.tracing = false;
    // Moved out while the lock is held; StartSyscallTrace clears whatever the move leaves behind.
    return std::move(g.trace);
}

bool InHarness() {
    return t_harness_depth > 0;
}

namespace detail {

HarnessScope::HarnessScope() {
    ++t_harness_depth;
}
HarnessScope::~HarnessScope() {
    --t_harness_depth;
}

std::optional<FaultSpec> Trigger(const char *symbol, const std::string &subject, bool exact) {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Counted before any test of the fault, so CallCount works for symbols with nothing armed.
    ++g.calls[symbol];
    auto it = g.armed.find(symbol);
    if (it == g.armed.end())
        return std::nullopt;
    Armed &a = it->second;
    if (!a.spec.match.empty() &&
        (exact ? subject != a.spec.match : subject.find(a.spec.match) == std::string::npos))
        return std::nullopt;
    // Only matching calls get this far. With skip = 1 and times = 2, the first passes (0 < 1), the
    // second and third fail, and the fourth passes because `failed` has reached 2.
    if (a.seen++ < a.spec.skip)
        return std::nullopt;
    if (a.spec.times >= 0 && a.failed >= a.spec.times)
        return std::nullopt;
    ++a.failed;
    return a.spec;
}

bool Tracing() {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.tracing;
}

void Trace(const char *symbol, const std::string &what) {
    auto &g = Global();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.tracing && what.find(g.trace_needle) != std::string::npos)
        g.trace.push_back(std::string(symbol) + " " + what);
}

std::string FdPath(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so the text is built from the length it returns.
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0)
        return {};
    return std::string(target, static_cast<size_t>(n));
}

void SetInjectedError() {
    VLIBCErrSetEx(kInjectedError, kInjectedFile, kInjectedLine);
}

} // namespace detail
} // namespace varntest
