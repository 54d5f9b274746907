// The enumerations that look accounts up: the chrooted users over N home rules, and the users
// who are not chrooted over N accounts of which N/5 have a home rule. Their floors are
// reading the rule file's lines plus the platform's own lookups (and, for the second, its
// own enumeration) of the same accounts.
//
// The account backend of the benchmark, nss_wrapper, answers a lookup by uid with a linear
// scan of its table, so N lookups over N accounts cost N^2/2 entry visits in the backend
// itself. Where a sample of them says that the floor's lookups alone would take longer than
// the backend limit (a minute unless told), the size is skipped and says so.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "bench.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace varnbench {
namespace {

constexpr char kRuleFile[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr int kCapacity = 1024;

struct ListDeleter {
    void operator()(VLIBSZLIST *list) const { VLIBCSzListFree(list); }
};
using List = std::unique_ptr<VLIBSZLIST, ListDeleter>;

std::string HomeRule(long i) {
    return "user:" + std::to_string(Uid(i)) + ":/home";
}

// The k-th account lookup of a call, into the call's record slot.
using Lookup = std::function<int(size_t k, VARNUSER **slot)>;

Lookup ByUid(const std::vector<unsigned long> &uids) {
    return [&uids](size_t k, VARNUSER **slot) { return VARNUserGetByUID(uids[k], slot); };
}

// The seconds that `count` lookups take, from a timed sample spread evenly over them (the
// backend's cost of a lookup grows with the position of the account).
double EstimateLookups(size_t count, const Lookup &lookup) {
    const size_t sample = std::min<size_t>(count, 100);
    if (sample == 0)
        return 0;
    VARNUSER *slot = nullptr;
    auto start = std::chrono::steady_clock::now();
    for (size_t k = 0; k < sample; ++k)
        lookup(k * count / sample, &slot);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    VARNUserFree(slot);
    return elapsed.count() * static_cast<double>(count) / static_cast<double>(sample);
}

// The floor's lookups: one slot for all of them, as the operations use it.
bool LookUpAll(const std::vector<unsigned long> &uids) {
    VARNUSER *slot = nullptr;
    bool ok = true;
    for (unsigned long uid : uids)
        ok = VARNUserGetByUID(uid, &slot) == 0 && ok;
    VARNUserFree(slot);
    return ok;
}

// Registers a pair whose backend lookups would take too long as skipped, saying why.
bool SkipWhenTooSlow(const Context &context, const std::string &name, size_t count,
                     const Lookup &lookup, double &estimate) {
    estimate = context.Selected(name) ? EstimateLookups(count, lookup) : 0;
    if (estimate <= context.backend_limit)
        return false;
    char why[160];
    std::snprintf(why, sizeof why,
                  "skipped: the backend's own %zu lookups alone take about %.0f s (limit %.0f s)",
                  count, estimate, context.backend_limit);
    const std::string message = why;
    for (const char *kind : {"op", "floor"})
        Register(context, kind, name, [message](benchmark::State &state) {
            state.SkipWithError(message.c_str());
            for (auto _ : state) {
            }
        })->Repetitions(1);
    return true;
}

// Above this many seconds a call is measured once: its own length evens out the noise.
constexpr double kSingleRunSeconds = 2;

// The two account backends the listings run over.
enum class Backend { kNssWrapper, kIndexed };

std::string Named(const char *name, Backend backend) {
    return std::string(name) + (backend == Backend::kIndexed ? ".indexed" : "");
}

// Registers nothing and says false when the benchmark does not run; registers skipped
// benchmarks and says false when nss_wrapper's own lookups would take too long. Otherwise
// sets `runs`: through nss_wrapper a call taking seconds is measured once.
bool Plan(const Context &context, const std::string &name, Backend backend, size_t count,
          const Lookup &lookup, int &runs) {
    runs = context.repetitions;
    if (!context.Selected(name))
        return false;
    if (backend == Backend::kIndexed)
        return true;
    double estimate = 0;
    if (SkipWhenTooSlow(context, name, count, lookup, estimate))
        return false;
    if (estimate > kSingleRunSeconds)
        runs = 1;
    return true;
}

void ChrootUserEnum(const Context &context, Backend backend) {
    const std::string name = Named("VARNFTPChrootUserEnum", backend);
    const std::string path = RootPath(context, kRuleFile);
    std::vector<std::string> rules;
    std::vector<unsigned long> uids;
    for (long i = 0; i < context.size; ++i) {
        rules.push_back(HomeRule(i));
        uids.push_back(Uid(i));
    }
    const std::string content = JoinLines(rules);
    const bool indexed = backend == Backend::kIndexed;
    int runs = 0;
    if (!Plan(context, name, backend, uids.size(), ByUid(uids), runs))
        return;

    Register(context, "op", name, [=](benchmark::State &state) {
        UseAccounts(state, context, context.size);
        AccountIndex index(indexed, context, context.size);
        WriteFileOrSkip(state, path, content);
        WatchReadsOf(path);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            List list(VLIBCSzListAlloc(kCapacity));
            VLIBSZLIST *raw = list.release();
            int count = VARNFTPChrootUserEnum(&raw, VARN_ACCOUNT_LOCAL, nullptr, nullptr);
            list.reset(raw);
            if (count != context.size)
                state.SkipWithError("VARNFTPChrootUserEnum did not list every user");
        }
        ReportCounts(state, start);
    })->Repetitions(runs);
    Register(context, "floor", name, [=](benchmark::State &state) {
        UseAccounts(state, context, context.size);
        AccountIndex index(indexed, context, context.size);
        WriteFileOrSkip(state, path, content);
        WatchReadsOf(path);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state)
            if (ReadLines(kRuleFile) != context.size || !LookUpAll(uids))
                state.SkipWithError("a step of the floor failed");
        ReportCounts(state, start);
    })->Repetitions(runs);
}

void NonChrootUserEnum(const Context &context, Backend backend) {
    // The population of chroot_user_enum_bench: the first N/5 accounts have uids of their
    // own and a home rule each, the others share one uid.
    const std::string name = Named("VARNFTPNonChrootUserEnum", backend);
    const std::string path = RootPath(context, kRuleFile);
    const long chrooted = context.size / 5;
    std::vector<std::string> rules;
    std::vector<unsigned long> uids;
    for (long i = 0; i < chrooted; ++i) {
        rules.push_back(HomeRule(i));
        uids.push_back(Uid(i));
    }
    const long listed = context.size - chrooted;
    const std::string content = JoinLines(rules);
    const long rule_count = static_cast<long>(rules.size());
    const bool indexed = backend == Backend::kIndexed;
    int runs = 0;
    if (!context.Selected(name) || !PlaceAccounts(context, chrooted) ||
        !Plan(context, name, backend, uids.size(), ByUid(uids), runs))
        return;

    Register(context, "op", name, [=](benchmark::State &state) {
        UseAccounts(state, context, chrooted);
        AccountIndex index(indexed, context, chrooted);
        WriteFileOrSkip(state, path, content);
        WatchReadsOf(path);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            List list(VLIBCSzListAlloc(kCapacity));
            VLIBSZLIST *raw = list.release();
            int count = VARNFTPNonChrootUserEnum(&raw, VARN_ACCOUNT_LOCAL, nullptr, nullptr);
            list.reset(raw);
            if (count != listed)
                state.SkipWithError("VARNFTPNonChrootUserEnum did not answer the others");
        }
        ReportCounts(state, start);
    })->Repetitions(runs);
    Register(context, "floor", name, [=](benchmark::State &state) {
        UseAccounts(state, context, chrooted);
        AccountIndex index(indexed, context, chrooted);
        WriteFileOrSkip(state, path, content);
        WatchReadsOf(path);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            List list(VLIBCSzListAlloc(kCapacity));
            VLIBSZLIST *raw = list.release();
            int enumerated = VARNUserEnum(&raw, VARN_ACCOUNT_LOCAL);
            list.reset(raw);
            if (enumerated < 0 || ReadLines(kRuleFile) != rule_count || !LookUpAll(uids))
                state.SkipWithError("a step of the floor failed");
        }
        ReportCounts(state, start);
    })->Repetitions(runs);
}

// Setting the rule set from a text of N names: N lookups by name and one write of N home
// rules (the file is not read).
void SetChrootList(const Context &context, Backend backend) {
    const std::string name = Named("VARNUISetFTPChrootList", backend);
    const std::string path = RootPath(context, kRuleFile);
    std::vector<std::string> names;
    std::vector<std::string> rules;
    std::string text;
    for (long i = 0; i < context.size; ++i) {
        names.push_back(UserName(i));
        rules.push_back(HomeRule(i));
        text += (i ? "," : "") + names.back();
    }
    const std::string content = JoinLines(rules);
    const bool indexed = backend == Backend::kIndexed;
    int runs = 0;
    Lookup by_name = [&names](size_t k, VARNUSER **slot) {
        return VARNUserGet(names[k].c_str(), slot);
    };
    if (!Plan(context, name, backend, names.size(), by_name, runs))
        return;

    Register(context, "op", name, [=](benchmark::State &state) {
        UseAccounts(state, context, context.size);
        AccountIndex index(indexed, context, context.size);
        WatchReadsOf(path);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state)
            if (VARNUISetFTPChrootList(text.c_str()) != 0)
                state.SkipWithError("VARNUISetFTPChrootList failed");
        ReportCounts(state, start);
    })->Repetitions(runs);
    Register(context, "floor", name, [=](benchmark::State &state) {
        UseAccounts(state, context, context.size);
        AccountIndex index(indexed, context, context.size);
        WatchReadsOf(path);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            VARNUSER *slot = nullptr;
            bool ok = true;
            for (const std::string &user : names)
                ok = VARNUserGet(user.c_str(), &slot) == 0 && ok;
            VARNUserFree(slot);
            if (!ok || !DurableReplace(path, content))
                state.SkipWithError("a step of the floor failed");
        }
        ReportCounts(state, start);
    })->Repetitions(runs);
}

} // namespace

void RegisterAccountBenchmarks(const Context &context) {
    for (Backend backend : {Backend::kNssWrapper, Backend::kIndexed}) {
        ChrootUserEnum(context, backend);
        NonChrootUserEnum(context, backend);
        SetChrootList(context, backend);
    }
}

} // namespace varnbench
