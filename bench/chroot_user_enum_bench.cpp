// The cost of the chroot user listings on an appliance with many accounts.
//
// A population is N local accounts of which C have a home rule. Each size runs:
//   PlatformEnum     the bare platform enumeration of the N accounts (VARNUserEnum),
//   UidLookups       the bare uid lookups of the C chrooted accounts (VARNUserGetByUID),
//   ChrootUserEnum   VARNFTPChrootUserEnum over the C home rules,
//   NonChrootUserEnum VARNFTPNonChrootUserEnum over the N accounts.
// The library's own share of NonChrootUserEnum is what remains after PlatformEnum and
// UidLookups, the account backend's floor. Doubling N and C together should double it.
//
// For comparison, at smaller sizes:
//   SetModePushes    C pushes onto a list in set mode (option word 16), which scans the list
//                    at every push,
//   CaseFindRemoval  removing C names from N entries by a case-insensitive find and a
//                    removal per name.
//
// Accounts come from nss_wrapper: the program re-executes itself with it preloaded, and
// replaces its account file for each population (nss_wrapper reloads a replaced file).
// nss_wrapper answers a uid lookup by scanning every account, so C lookups over N accounts
// cost N * C: that floor is the backend's, not the library's. The runs whose third argument
// is 1 ("indexed uid lookups") answer the uid lookups from a hash of the same accounts instead
// (getpwuid_r of this program, which the account library binds to), as an indexed directory would;
// enumeration stays nss_wrapper's.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <unordered_map>

#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr unsigned kFirstUid = 1000;
constexpr unsigned kSharedUid = 60000; // the accounts that are only ever enumerated share one

std::string g_root;

// The accounts by uid, for the indexed lookups; and whether they answer.
std::unordered_map<unsigned, std::string> g_by_uid;
bool g_indexed = false;

struct ListGuard {
    VLIBSZLIST *list = VLIBCSzListAlloc(1024);
    ~ListGuard() { VLIBCSzListFree(list); }
};

std::string Name(long i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%07ld", i);
    return name;
}

void WriteReplacing(const std::string &path, const std::string &content) {
    std::string temp = path + ".new";
    std::ofstream(temp, std::ios::trunc) << content;
    std::filesystem::rename(temp, path);
}

// Writes the accounts and rules of a population unless they are already in place. The C
// chrooted accounts come first with uids of their own (uid lookups see them in order); the
// others share one uid, since only uids 500 to 65533 count as regular accounts.
void Populate(long accounts, long chrooted) {
    static long current_accounts = -1, current_chrooted = -1;
    if (accounts == current_accounts && chrooted == current_chrooted)
        return;
    std::string passwd;
    std::string rules;
    g_by_uid.clear();
    passwd.reserve(static_cast<size_t>(accounts) * 48);
    for (long i = 0; i < accounts; ++i) {
        unsigned uid = i < chrooted ? kFirstUid + static_cast<unsigned>(i) : kSharedUid;
        passwd += Name(i) + ":x:" + std::to_string(uid) + ":100::/share/homes/" + Name(i) +
                  ":/bin/false\n";
        if (i < chrooted) {
            rules += "user:" + std::to_string(uid) + ":/home\n";
            g_by_uid[uid] = Name(i);
        }
    }
    WriteReplacing(g_root + "/nss/passwd", passwd);
    WriteReplacing(g_root + "/usr/varn/etc/ftpchrootrule.conf", rules);
    current_accounts = accounts;
    current_chrooted = chrooted;
    // nss_wrapper parses a replaced file at its next lookup: let that happen here, untimed.
    ::setpwent();
    ::getpwent();
    ::endpwent();
}

void SetCounters(benchmark::State &state) {
    state.counters["accounts"] = static_cast<double>(state.range(0));
    state.counters["chrooted"] = static_cast<double>(state.range(1));
}

// Sets the population and the uid backend of a run: range(2) 1 selects the indexed lookups.
void Prepare(benchmark::State &state) {
    Populate(state.range(0), state.range(1));
    g_indexed = state.range(2) != 0;
    state.SetLabel(g_indexed ? "indexed uid lookups" : "nss_wrapper uid lookups");
}

void BM_PlatformEnum(benchmark::State &state) {
    Populate(state.range(0), state.range(1));
    for (auto _ : state) {
        ListGuard users;
        if (VARNUserEnum(&users.list, 1) != state.range(0))
            state.SkipWithError("enumeration failed");
    }
    SetCounters(state);
}

void BM_UidLookups(benchmark::State &state) {
    Prepare(state);
    for (auto _ : state) {
        VARNUSER *user = nullptr;
        for (long i = 0; i < state.range(1); ++i)
            if (VARNUserGetByUID(kFirstUid + static_cast<unsigned long>(i), &user) < 0)
                state.SkipWithError("lookup failed");
        VARNUserFree(user);
    }
    SetCounters(state);
}

void BM_ChrootUserEnum(benchmark::State &state) {
    Prepare(state);
    for (auto _ : state) {
        ListGuard users;
        if (VARNFTPChrootUserEnum(&users.list, 1, nullptr, nullptr) != state.range(1))
            state.SkipWithError("chroot listing failed");
    }
    SetCounters(state);
}

void BM_NonChrootUserEnum(benchmark::State &state) {
    Prepare(state);
    for (auto _ : state) {
        ListGuard users;
        if (VARNFTPNonChrootUserEnum(&users.list, 1, nullptr, nullptr) !=
            state.range(0) - state.range(1))
            state.SkipWithError("non-chroot listing failed");
    }
    SetCounters(state);
}

void BM_SetModePushes(benchmark::State &state) {
    for (auto _ : state) {
        ListGuard list;
        list.list->nOption = VLIBSZLIST_OPT_UNIQUE;
        for (long i = 0; i < state.range(0); ++i)
            VLIBCSzListPush(&list.list, Name(i).c_str());
    }
    state.counters["pushes"] = static_cast<double>(state.range(0));
}

void BM_CaseFindRemoval(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        ListGuard list;
        for (long i = 0; i < state.range(0); ++i)
            VLIBCSzListPush(&list.list, Name(i).c_str());
        state.ResumeTiming();
        for (long i = 0; i < state.range(1); ++i) {
            int at =
                VLIBCSzListCaseFind(list.list, Name(i * (state.range(0) / state.range(1))).c_str());
            if (at >= 0)
                VLIBCSzListRemove(list.list, at);
        }
    }
    SetCounters(state);
}

// The population sizes: 100,000 accounts with 20,000 chrooted, and twice that; the third
// argument selects the uid backend (0 nss_wrapper, 1 indexed).
void Populations(benchmark::internal::Benchmark *b) {
    b->Args({100000, 20000, 0})->Args({200000, 40000, 0});
    b->Unit(benchmark::kMillisecond)->Iterations(5);
}
// Through nss_wrapper's uid lookups a run takes seconds: once is enough.
void NssWrapperPopulations(benchmark::internal::Benchmark *b) {
    b->Args({100000, 20000, 0})->Args({200000, 40000, 0});
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}
void IndexedPopulations(benchmark::internal::Benchmark *b) {
    b->Args({100000, 20000, 1})->Args({200000, 40000, 1});
    b->Unit(benchmark::kMillisecond)->Iterations(5);
}

BENCHMARK(BM_PlatformEnum)->Apply(Populations);
BENCHMARK(BM_UidLookups)->Apply(IndexedPopulations);
BENCHMARK(BM_ChrootUserEnum)->Apply(IndexedPopulations);
BENCHMARK(BM_NonChrootUserEnum)->Apply(IndexedPopulations);
BENCHMARK(BM_UidLookups)->Apply(NssWrapperPopulations);
BENCHMARK(BM_ChrootUserEnum)->Apply(NssWrapperPopulations);
BENCHMARK(BM_NonChrootUserEnum)->Apply(NssWrapperPopulations);
BENCHMARK(BM_SetModePushes)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_CaseFindRemoval)
    ->Args({25000, 5000})
    ->Args({50000, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Runs the program again with nss_wrapper preloaded, when it is not yet.
void EnsureNssWrapper(char **argv) {
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "nss_wrapper") != nullptr)
        return;
    std::string value = VARN_NSS_WRAPPER_LIBRARY;
    if (preload != nullptr && *preload != '\0')
        value = std::string(preload) + ":" + value;
    ::setenv("LD_PRELOAD", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("re-executing with nss_wrapper");
    std::exit(1);
}

} // namespace

// The indexed backend's uid lookup; every other lookup, and every lookup outside the indexed
// runs, goes to nss_wrapper.
extern "C" int getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                          struct passwd **result) {
    using Real = int (*)(uid_t, struct passwd *, char *, size_t, struct passwd **);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getpwuid_r"));
    if (!g_indexed)
        return real(uid, pw, buffer, size, result);
    *result = nullptr;
    auto it = g_by_uid.find(uid);
    if (it == g_by_uid.end())
        return 0;
    const std::string &name = it->second;
    std::string home = "/share/homes/" + name;
    const std::string shell = "/bin/false";
    if (name.size() + home.size() + shell.size() + 7 > size)
        return ERANGE;
    char *p = buffer;
    auto put = [&p](const std::string &text) {
        char *start = p;
        std::memcpy(p, text.c_str(), text.size() + 1);
        p += text.size() + 1;
        return start;
    };
    pw->pw_name = put(name);
    pw->pw_passwd = put("x");
    pw->pw_gecos = put("");
    pw->pw_dir = put(home);
    pw->pw_shell = put(shell);
    pw->pw_uid = uid;
    pw->pw_gid = 100;
    *result = pw;
    return 0;
}

int main(int argc, char **argv) {
    EnsureNssWrapper(argv);
    char pattern[] = "/tmp/varn-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_root = pattern;
    for (const char *dir : {"/nss", "/usr/varn/etc", "/etc"})
        std::filesystem::create_directories(g_root + dir);
    std::ofstream(g_root + "/nss/group") << "users:x:100:\n";
    std::ofstream(g_root + "/nss/passwd") << "";
    ::setenv("VARN_SYSROOT", g_root.c_str(), 1);
    ::setenv("NSS_WRAPPER_PASSWD", (g_root + "/nss/passwd").c_str(), 1);
    ::setenv("NSS_WRAPPER_GROUP", (g_root + "/nss/group").c_str(), 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_root);
    return 0;
}
