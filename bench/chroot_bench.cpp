// The rule file's operations over N rules: reading them, resolving a path whose deciding rule
// is the last, adding one user, and deleting N/10 rules by id. Each has a floor made of the
// physical steps it cannot avoid: reading the file's lines, one durable replacement of a
// file of the size it writes, and the account lookups it makes.
#include <cstring>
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
struct UserDeleter {
    void operator()(VARNUSER *user) const { VARNUserFree(user); }
};
using User = std::unique_ptr<VARNUSER, UserDeleter>;

std::string HomeRule(long i) {
    return "user:" + std::to_string(Uid(i)) + ":/home";
}

// N rules of every kind the file holds: home rules of the accounts, with a group rule for a
// share in every fourth line.
std::vector<std::string> MixedRules(long count) {
    std::vector<std::string> rules;
    rules.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i)
        rules.push_back(i % 4 == 3 ? "group:" + std::to_string(5000 + i) + ":/public/in"
                                   : HomeRule(i));
    return rules;
}

// The ids deleted by id: every tenth account's uid (all of them home rules of MixedRules).
bool IsDeleted(long i) {
    return i % 10 == 0;
}

void RuleEnum(const Context &context) {
    const std::string path = RootPath(context, kRuleFile);
    const std::string content = JoinLines(MixedRules(context.size));
    Register(context, "op", "VARNFTPChrootRuleEnum", [=](benchmark::State &state) {
        WriteFileOrSkip(state, path, content);
        WatchReadsOf(path);
        List list(VLIBCSzListAlloc(kCapacity));
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            VLIBSZLIST *raw = list.get();
            if (VARNFTPChrootRuleEnum(&raw) != context.size)
                state.SkipWithError("VARNFTPChrootRuleEnum did not list every rule");
        }
        ReportCounts(state, start);
    });
    Register(context, "floor", "VARNFTPChrootRuleEnum", [=](benchmark::State &state) {
        WriteFileOrSkip(state, path, content);
        WatchReadsOf(path);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state)
            if (ReadLines(kRuleFile) != context.size)
                state.SkipWithError("VLIBCFileReadLines did not read every line");
        ReportCounts(state, start);
    });
}

void PathGet(const Context &context) {
    const std::string path = RootPath(context, kRuleFile);
    const long last = context.size - 1;
    const std::string name = UserName(last);
    // Home rules of the other accounts and group rules of groups the user is not in; the
    // user's own rule comes last.
    std::vector<std::string> rules;
    rules.reserve(static_cast<size_t>(context.size));
    for (long i = 0; i < last; ++i)
        rules.push_back(i % 2 == 0 ? HomeRule(i)
                                   : "group:" + std::to_string(400000 + i) + ":/public");
    rules.push_back("user:" + std::to_string(Uid(last)) + ":/home/ftp");
    const std::string content = JoinLines(rules);
    const std::string expected = "/home/" + name + "/ftp";

    Register(context, "op", "VARNFTPChrootPathGet", [=](benchmark::State &state) {
        UseAccounts(state, context, context.size);
        WriteFileOrSkip(state, path, content);
        WatchReadsOf(path);
        char answer[4096];
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            int is_home = 0;
            if (VARNFTPChrootPathGet(name.c_str(), answer, sizeof answer, &is_home) != 0 ||
                expected != answer || is_home != 1)
                state.SkipWithError("VARNFTPChrootPathGet did not answer the last rule");
        }
        ReportCounts(state, start);
    });
    Register(context, "floor", "VARNFTPChrootPathGet", [=](benchmark::State &state) {
        UseAccounts(state, context, context.size);
        WriteFileOrSkip(state, path, content);
        WatchReadsOf(path);
        VARNUSER *slot = nullptr;
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            int found = VARNUserGet(name.c_str(), &slot);
            List groups(VLIBGroupInfoListGet(name.c_str(), 0));
            if (found != 0 || !groups || ReadLines(kRuleFile) != context.size)
                state.SkipWithError("a step of the floor failed");
        }
        ReportCounts(state, start);
        VARNUserFree(slot);
    });
}

void AddUser(const Context &context) {
    const std::string path = RootPath(context, kRuleFile);
    const std::string content = JoinLines(MixedRules(context.size));
    const long last = context.size - 1;
    const std::string name = UserName(last);
    const std::string written = HomeRule(last) + "\n" + content;

    Register(context, "op", "VARNFTPAddChrootUser", [=](benchmark::State &state) {
        UseAccounts(state, context, context.size);
        WatchReadsOf(path);
        VLIBSZLIST *raw = VLIBCSzListAlloc(kCapacity);
        VLIBCSzListPush(&raw, name.c_str());
        List names(raw);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            state.PauseTiming();
            RestoreFileOrSkip(state, path, content);
            state.ResumeTiming();
            if (VARNFTPAddChrootUser(names.get()) != 0)
                state.SkipWithError("VARNFTPAddChrootUser failed");
        }
        ReportCounts(state, start);
    });
    Register(context, "floor", "VARNFTPAddChrootUser", [=](benchmark::State &state) {
        UseAccounts(state, context, context.size);
        WatchReadsOf(path);
        VARNUSER *slot = nullptr;
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            state.PauseTiming();
            RestoreFileOrSkip(state, path, content);
            state.ResumeTiming();
            if (ReadLines(kRuleFile) != context.size || VARNUserGet(name.c_str(), &slot) != 0 ||
                !DurableReplace(path, written))
                state.SkipWithError("a step of the floor failed");
        }
        ReportCounts(state, start);
        VARNUserFree(slot);
    });
}

void DeleteById(const Context &context) {
    const std::string path = RootPath(context, kRuleFile);
    const std::vector<std::string> rules = MixedRules(context.size);
    const std::string content = JoinLines(rules);
    std::vector<std::string> kept;
    std::vector<std::string> ids;
    for (long i = 0; i < context.size; ++i) {
        if (IsDeleted(i))
            ids.push_back(std::to_string(Uid(i)));
        else
            kept.push_back(rules[static_cast<size_t>(i)]);
    }
    const std::string written = JoinLines(kept);

    Register(context, "op", "VARNFTPChrootRuleDeleteById", [=](benchmark::State &state) {
        WatchReadsOf(path);
        VLIBSZLIST *raw = VLIBCSzListAlloc(kCapacity);
        for (const std::string &id : ids)
            VLIBCSzListPush(&raw, id.c_str());
        List id_list(raw);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            state.PauseTiming();
            RestoreFileOrSkip(state, path, content);
            state.ResumeTiming();
            if (VARNFTPChrootRuleDeleteById(1, id_list.get()) != 0)
                state.SkipWithError("VARNFTPChrootRuleDeleteById failed");
        }
        ReportCounts(state, start);
        state.counters["ids"] = static_cast<double>(ids.size());
    });
    Register(context, "floor", "VARNFTPChrootRuleDeleteById", [=](benchmark::State &state) {
        WatchReadsOf(path);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            state.PauseTiming();
            RestoreFileOrSkip(state, path, content);
            state.ResumeTiming();
            if (ReadLines(kRuleFile) != context.size || !DurableReplace(path, written))
                state.SkipWithError("a step of the floor failed");
        }
        ReportCounts(state, start);
    });
}

} // namespace

void RegisterChrootBenchmarks(const Context &context) {
    RuleEnum(context);
    PathGet(context);
    AddUser(context);
    DeleteById(context);
}

} // namespace varnbench
