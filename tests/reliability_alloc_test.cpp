// Running out of memory: every allocation the library makes in a call may be the one that fails.
//
// This executable replaces operator new. For each exported function, the call is repeated with
// the first allocation failing, then the second, and so on until a call makes no more
// allocations than are allowed to succeed. Every such call must return (no exception crosses
// the C interface, nothing terminates the process), report failure with a last error (or
// succeed where the function may absorb the failure), and leave every file we own complete,
// old or new, with no temporary file beside it. A function's sweep runs in a child of its own,
// so that a crash names the function and the allocation.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <new>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

// The allocation counter: while armed, the allocation numbered `fail_at` throws.
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};

// Allocations of the harness's interposers and syslog capture are not the library's: they
// neither count nor fail.
bool Counted() {
    return g_armed.load(std::memory_order_relaxed) && !varntest::InHarness();
}

void *Allocate(std::size_t size) {
    if (Counted() && ++g_count == g_fail_at.load())
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *AllocateAligned(std::size_t size, std::size_t alignment) {
    if (Counted() && ++g_count == g_fail_at.load())
        throw std::bad_alloc();
    void *p = nullptr;
    if (::posix_memalign(&p, std::max(alignment, sizeof(void *)), size ? size : 1) == 0)
        return p;
    throw std::bad_alloc();
}

} // namespace

// The replacements, exported from the executable so that the libraries' allocations come here.
void *operator new(std::size_t size) {
    return Allocate(size);
}
void *operator new[](std::size_t size) {
    return Allocate(size);
}
void *operator new(std::size_t size, std::align_val_t a) {
    return AllocateAligned(size, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t size, std::align_val_t a) {
    return AllocateAligned(size, static_cast<std::size_t>(a));
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kSettings[] = "/etc/varninfo.conf";
constexpr char kIni[] = "/etc/opentftp.ini";
constexpr long kMaxAllocations = 5000; // a sweep that goes beyond this has gone wrong

// While it lives, allocations are neither counted nor failed: the test's own setup inside a
// call under the sweep.
struct Unarmed {
    bool was = g_armed.exchange(false);
    ~Unarmed() { g_armed = was; }
};

// A caller's list, built inside the call under the sweep. The platform's lists take their
// memory from operator new, so it is built unarmed: only the call's own allocations count.
struct List {
    VLIBSZLIST *p = nullptr;
    explicit List(std::initializer_list<const char *> items = {}) {
        Unarmed setup;
        p = VLIBCSzListAlloc(8);
        for (const char *item : items)
            VLIBCSzListPush(&p, item);
    }
    ~List() { VLIBCSzListFree(p); }
};

// One function under the sweep: `call` returns true when its result is a success.
struct Subject {
    const char *name;
    std::function<bool(bool &failed)> call; // sets `failed` for a reported failure
    // A log line that marks a success which left the files as they were on purpose: deletion
    // by name skips, with this line, a name whose lookup fails for whatever reason.
    const char *skip_log = nullptr;
};

// What a child reports back: how far the sweep went and the first thing that went wrong.
struct Report {
    std::atomic<long> allocations; // allocations the call makes when none fails
    std::atomic<long> failures;    // injected failures survived
    std::atomic<long> current;     // the allocation failing right now
    char problem[512];
};

class ReliabilityAllocTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        WriteFile("/etc/varn/shares.conf",
                  "[public]\npath=" + Path("/share/public") +
                      "\nread=ftp\n[secret]\npath=" + Path("/share/secret") + "\ndeny=ftp\n");
        Seed();
        report_ = static_cast<Report *>(::mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(report_, MAP_FAILED);
    }
    void TearDown() override {
        ::munmap(report_, sizeof(Report));
        SysRootTest::TearDown();
    }

    // The files every call starts from.
    void Seed() {
        for (const char *dir : {"/usr/varn/etc", "/etc", "/etc/varn"})
            for (const auto &name : DirEntries(dir))
                if (std::regex_match(name, std::regex(R"(.*\.(conf|ini)\.[A-Za-z0-9]{6})")))
                    ::unlink(Path(std::string(dir) + "/" + name).c_str());
        WriteFile(kRules, "user:501:/home\ngroup:100:/public\nuser:10001:/home\n", 0640);
        WriteSettings("hostname=\"nas\"\nuserHomeEnable=\"yes\"\ndomainjoined=\"yes\"\n"
                      "enableduserhome=\"yes\"\nftpport=\"21\"\nftp_use_utf8=\"no\"\n"
                      "ftptimeout=\"300\"\nsftpPort=\"22\"\npxebootloader=\"pxelinux.0\"\n"
                      "pxeenable=\"yes\"\n");
        WriteFile(kIni, "[HOME]\nvarn_tftproot=/share/pxe\n[TFTP-OPTIONS]\nwrite=Y\ntimeout=3\n");
    }

    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (const char *f : {kRules, kSettings, kIni})
            files[f] = ReadFile(f).value_or("<missing>");
        return files;
    }

    // Names of temporary files left beside the files we own.
    std::string Temporaries() const {
        std::string found;
        for (const char *dir : {"/usr/varn/etc", "/etc", "/etc/varn"})
            for (const auto &name : DirEntries(dir))
                if (std::regex_match(name, std::regex(R"(.*\.(conf|ini)\.[A-Za-z0-9]{6})")))
                    found += " " + std::string(dir) + "/" + name;
        return found;
    }

    static bool SettingsWellFormed(const std::string &text) {
        static const std::regex line(R"(([A-Za-z0-9_.-]+="[^"\n]*"\n)*)");
        return std::regex_match(text, line);
    }

    // Sweeps one function in a child; returns the number of failures it survived.
    long Sweep(const Subject &s) {
        std::memset(static_cast<void *>(report_), 0, sizeof(Report));
        Report *report = report_;
        // What the files become when the call succeeds.
        Seed();
        bool failed = false;
        bool ok = s.call(failed);
        EXPECT_TRUE(ok) << s.name << " fails without any injected failure";
        const auto after = Files();
        int status = varntest::RunInChild([&] {
            auto problem = [&](const std::string &what) {
                std::snprintf(report->problem, sizeof report->problem, "%s", what.c_str());
                return 1;
            };
            for (long n = 1; n <= kMaxAllocations; ++n) {
                Seed();
                const auto before = Files();
                report->current = n;
                VLIBCErrSetEx(0, "", 0);
                varntest::ClearLogs();
                bool failed = false;
                g_count = 0;
                g_fail_at = n;
                g_armed = true;
                bool ok = false;
                try {
                    ok = s.call(failed);
                } catch (const std::exception &e) {
                    g_armed = false;
                    return problem("allocation " + std::to_string(n) + ": " + e.what() +
                                   " crossed the C interface");
                }
                g_armed = false;
                long made = g_count.load();
                if (made < n) { // no allocation failed: the sweep is complete
                    report->allocations = made;
                    return ok ? 0 : problem("fails once no allocation fails");
                }
                ++report->failures;
                if (ok == failed)
                    return problem("allocation " + std::to_string(n) + ": result " +
                                   (ok ? "success" : "neither success nor failure"));
                if (failed && VLIBCErrGet() == 0)
                    return problem("allocation " + std::to_string(n) + ": failed, no last error");
                auto now = Files();
                bool skipped = false;
                if (s.skip_log)
                    for (const auto &line : varntest::LogTexts())
                        skipped |= line.find(s.skip_log) != std::string::npos;
                if (ok && now != after && !(skipped && now == before))
                    return problem("allocation " + std::to_string(n) +
                                   ": success reported, but the files are not what a success "
                                   "leaves");
                for (const auto &[file, content] : now) {
                    bool whole = content == before.at(file) || content == after.at(file) ||
                                 (file == kSettings && SettingsWellFormed(content));
                    if (!whole)
                        return problem("allocation " + std::to_string(n) + ": " + file +
                                       " left as:\n" + content);
                }
                if (auto left = Temporaries(); !left.empty())
                    return problem("allocation " + std::to_string(n) + ": left" + left);
            }
            return problem("more than " + std::to_string(kMaxAllocations) + " allocations");
        });
        EXPECT_EQ(status, 0) << s.name << ": "
                             << (status > 128 ? "died with signal " + std::to_string(status - 128) +
                                                    " at allocation " +
                                                    std::to_string(report->current.load())
                                              : std::string(report->problem));
        return report->failures.load();
    }

    Report *report_ = nullptr;
};

// Result conventions: 0 success and -1 failure; enumerations a count or -1.
bool Zero(int r, bool &failed) {
    failed = r == -1;
    return r == 0;
}
bool Count(int r, bool &failed) {
    failed = r == -1;
    return r >= 0;
}

TEST_F(ReliabilityAllocTest, EveryAllocationOfEveryCallMayFail) {
    const std::vector<Subject> subjects = {
        {"VARNFTPChrootRuleFormat",
         [](bool &f) {
             char rule[2048];
             return Zero(VARNFTPChrootRuleFormat(rule, sizeof rule, 1, 501, "/home"), f);
         }},
        {"VARNFTPChrootRuleParse",
         [](bool &f) {
             int kind;
             unsigned long id;
             char target[4096];
             return Zero(VARNFTPChrootRuleParse("group:100:/a:b", &kind, &id, target, 4096), f);
         }},
        {"VARNFTPChrootRuleParseToName",
         [](bool &f) {
             int kind;
             char name[256], target[4096];
             return Zero(
                 VARNFTPChrootRuleParseToName("user:501:/home", &kind, name, 256, target, 4096), f);
         }},
        {"VARNFTPChrootRuleEnum",
         [](bool &f) {
             List l;
             return Count(VARNFTPChrootRuleEnum(&l.p), f);
         }},
        {"VARNFTPChrootRuleSave",
         [](bool &f) {
             List l({"user:502:/home", "group:200:/public"});
             return Zero(VARNFTPChrootRuleSave(l.p), f);
         }},
        {"VARNFTPAddChrootUser",
         [](bool &f) {
             List l({"backup", "guest"});
             return Zero(VARNFTPAddChrootUser(l.p), f);
         }},
        {"VARNUISetFTPChrootList",
         [](bool &f) { return Zero(VARNUISetFTPChrootList("backup,clerk"), f); }},
        {"VARNFTPChrootRuleDelete",
         [](bool &f) {
             List l({"clerk"});
             return Zero(VARNFTPChrootRuleDelete(1, l.p), f);
         },
         "Failed to VARNUserGet()"},
        {"VARNFTPChrootRuleDeleteById",
         [](bool &f) {
             List l({"100"});
             return Zero(VARNFTPChrootRuleDeleteById(0, l.p), f);
         }},
        {"VARNFTPChrootDomainRuleDeleteAll",
         [](bool &f) { return Zero(VARNFTPChrootDomainRuleDeleteAll(), f); }},
        {"VARNFTPChrootPathGet",
         [](bool &f) {
             char path[4096];
             int home;
             return Zero(VARNFTPChrootPathGet("clerk", path, sizeof path, &home), f);
         }},
        {"VARNFTPChrootUserEnum",
         [](bool &f) {
             List l;
             return Count(VARNFTPChrootUserEnum(&l.p, 11, nullptr, nullptr), f);
         }},
        {"VARNFTPNonChrootUserEnum",
         [](bool &f) {
             List l;
             return Count(VARNFTPNonChrootUserEnum(&l.p, 3, "e", nullptr), f);
         }},
        {"VARNFTPConfGet",
         [](bool &f) {
             FTPCONF c;
             return Zero(VARNFTPConfGet(&c), f);
         }},
        {"VARNFTPConfSet",
         [](bool &f) {
             FTPCONF c;
             std::memset(&c, 0, sizeof c);
             std::strcpy(c.szPort, "2121");
             std::strcpy(c.szAnonymousRoot, "/share/ftp");
             c.nLowPort = 50000;
             c.nHighPort = 50100;
             return Zero(VARNFTPConfSet(&c), f);
         }},
        {"VARNFTPUseUTF8Set", [](bool &f) { return Zero(VARNFTPUseUTF8Set(1), f); }},
        {"VARNFTPFIPSEnabledGet",
         [](bool &f) {
             int r = VARNFTPFIPSEnabledGet();
             f = r == -1;
             return r == 0;
         }},
        {"VARNFTPTimeOutSet", [](bool &f) { return Zero(VARNFTPTimeOutSet(600), f); }},
        {"VARNFTPShareEnum",
         [](bool &f) {
             List l;
             return Zero(VARNFTPShareEnum(&l.p, 0), f);
         }},
        {"VARNSFTPConfigGet",
         [](bool &f) {
             SFTPCONFIG c;
             std::memset(&c, 0, sizeof c);
             int r = VARNSFTPConfigGet(3, &c);
             VARNSFTPConfigFree(&c);
             return Zero(r, f);
         }},
        {"VARNTFTPConfGet",
         [](bool &f) {
             TFTPCONF c;
             return Zero(VARNTFTPConfGet(&c), f);
         }},
        {"VARNTFTPConfSet",
         [](bool &f) {
             TFTPCONF c;
             std::memset(&c, 0, sizeof c);
             std::strcpy(c.szRootPath, "/share/boot");
             std::strcpy(c.szPXEBootLoader, "grubx64.efi");
             c.nTimeout = 9;
             return Zero(VARNTFTPConfSet(&c), f);
         }},
    };
    long survived = 0;
    int functions = 0;
    for (const auto &s : subjects) {
        long n = Sweep(s);
        survived += n;
        ++functions;
        std::printf("out of memory: %-34s %4ld allocations, each failed once\n", s.name, n);
    }
    std::printf("out of memory: %d functions, %ld failed allocations survived\n", functions,
                survived);
    RecordProperty("failed_allocations", static_cast<int>(survived));
    EXPECT_GT(survived, 0);
}

// The platform's lists fail too (they are allocated with malloc): each list allocation of a
// call fails in turn. The rule parser allocates one list per rule, so among these are rules
// that fail to parse for want of memory: they must never be dropped from the file, passed over
// when resolving a path (a later, wider rule would decide) or left out of the chrooted users.
TEST_F(ReliabilityAllocTest, RulesThatCannotBeParsedForWantOfMemoryAreNeverDropped) {
    struct Case {
        const char *name;
        std::function<int(std::string &)> call; // returns the result; fills what it answered
        std::string answer;                     // what a success answers
    };
    const std::vector<Case> cases = {
        {"VARNFTPAddChrootUser",
         [](std::string &) {
             List l({"backup"});
             return VARNFTPAddChrootUser(l.p);
         }},
        {"VARNFTPChrootRuleDeleteById",
         [](std::string &) {
             List l({"200"});
             return VARNFTPChrootRuleDeleteById(0, l.p);
         }},
        {"VARNFTPChrootPathGet",
         [](std::string &answer) {
             char path[4096] = "";
             int home = 0;
             int r = VARNFTPChrootPathGet("clerk", path, sizeof path, &home);
             answer = std::string(path) + (home ? " home" : " share");
             return r;
         },
         "/share/homes/clerk home"},
        {"VARNFTPChrootUserEnum",
         [](std::string &answer) {
             List l;
             if (!l.p)
                 return -1; // the test's own list
             int r = VARNFTPChrootUserEnum(&l.p, 11, nullptr, nullptr);
             for (int i = 0; i < l.p->nCount; ++i)
                 answer += std::string(l.p->ppszItem[i]) + " ";
             return r < 0 ? -1 : 0;
         },
         "clerk OFFICE\\clerk "},
    };
    int failures = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Seed();
        std::string answer;
        varntest::DisarmFaults();
        ASSERT_EQ(c.call(answer), 0);
        const auto after = Files();
        if (!c.answer.empty()) {
            ASSERT_EQ(answer, c.answer);
        }
        for (int k = 0;; ++k) {
            Seed();
            const auto before = Files();
            varntest::DisarmFaults();
            varntest::ResetCallCounts();
            varntest::ArmFault("VLIBCSzListAlloc", {.skip = k});
            answer.clear();
            int r = c.call(answer);
            bool reached = varntest::CallCount("VLIBCSzListAlloc") > k;
            varntest::DisarmFaults();
            if (!reached) {
                EXPECT_EQ(r, 0);
                break;
            }
            ++failures;
            SCOPED_TRACE("list allocation " + std::to_string(k + 1) + " failed");
            if (r == 0) {
                EXPECT_EQ(Files(), after) << "success reported, but not the files of a success";
                if (!c.answer.empty()) {
                    EXPECT_EQ(answer, c.answer) << "success reported with another answer";
                }
            } else {
                EXPECT_EQ(Files(), before);
            }
        }
    }
    std::printf("out of memory: %d list allocations failed in rule readers, no rule dropped "
                "or passed over\n",
                failures);
    EXPECT_GT(failures, 8);
}

// The list operations themselves, each allocation of a call failing in turn (the lists, their
// text blocks and the tables of the whole-list operations come from operator new). A call that
// fails returns its failure value with ERR_NOMEM and leaves the list as it was or, for a union
// or a split, with its old items followed by the first of those it would have added; a call
// that absorbs the failure (a removal whose compaction cannot allocate keeps the bytes instead)
// leaves the items of a success. Either way the list stays usable.
TEST_F(ReliabilityAllocTest, ListOperationsFailWithTheirResultAndLastError) {
    using Items = std::vector<std::string>;
    auto items_of = [](const VLIBSZLIST *psl) {
        return Items(psl->ppszItem, psl->ppszItem + psl->nCount);
    };
    auto push_all = [](VLIBSZLIST **ppsl, int count, size_t length) {
        for (int i = 0; i < count; ++i) {
            std::string item = "item-" + std::to_string(i) + "-";
            item.resize(length, 'x');
            VLIBCSzListPush(ppsl, item.c_str());
        }
    };
    // Texts larger than the free space of a list's blocks: a new block, or one of its own.
    std::string fields;
    for (int i = 0; i < 40; ++i)
        fields += (i ? ",field-" : "field-") + std::to_string(i % 30) + "-of-a-split";
    const std::string longer(600, 'L');
    const std::string large(20 * 1024, 'L');
    const std::string lines = std::string(70 * 1024, 'l') + "\nuser:501:/home\n" +
                              std::string(100, 'm') + "\nlast line without a newline";
    WriteFile("/etc/varn/lines.conf", lines);

    struct Case {
        const char *name;
        std::function<void(VLIBSZLIST **)> prepare; // unarmed
        std::function<int(VLIBSZLIST **)> call;
        int failure;  // the result of a failed call
        bool partial; // a failed call may leave the first of the items it adds
    };
    const std::vector<Case> cases = {
        {"VLIBCSzListAlloc", [](VLIBSZLIST **) {},
         [](VLIBSZLIST **) {
             VLIBSZLIST *fresh = VLIBCSzListAlloc(1024);
             VLIBCSzListFree(fresh);
             return fresh ? 0 : -1;
         },
         -1, false},
        {"VLIBCSzListPush", [&](VLIBSZLIST **l) { push_all(l, 16, 20); },
         [&](VLIBSZLIST **l) { return VLIBCSzListPush(l, large.c_str()); }, -1, false},
        {"VLIBCSzListUnshift", [&](VLIBSZLIST **l) { push_all(l, 16, 20); },
         [&](VLIBSZLIST **l) { return VLIBCSzListUnshift(l, longer.c_str()); }, -1, false},
        {"VLIBCSzListOr", [&](VLIBSZLIST **l) { push_all(l, 3, 20); },
         [&](VLIBSZLIST **l) {
             List other;
             {
                 Unarmed setup;
                 push_all(&other.p, 60, 40);
             }
             return VLIBCSzListOr(l, other.p, 0);
         },
         0, true},
        {"VLIBCStrSep", [&](VLIBSZLIST **l) { push_all(l, 3, 20); },
         [&](VLIBSZLIST **l) { return VLIBCStrSep(fields.c_str(), ",", l); }, -1, true},
        {"VLIBCStrSep into a set",
         [&](VLIBSZLIST **l) {
             push_all(l, 3, 20);
             (*l)->nOption = VLIBSZLIST_OPT_UNIQUE;
         },
         [&](VLIBSZLIST **l) { return VLIBCStrSep(fields.c_str(), ",", l); }, -1, true},
        {"VLIBCFileReadLines", [&](VLIBSZLIST **l) { push_all(l, 3, 20); },
         [](VLIBSZLIST **l) { return VLIBCFileReadLines("/etc/varn/lines.conf", l); }, -1, false},
        {"VLIBCSzListSub", [&](VLIBSZLIST **l) { push_all(l, 200, 100); },
         [&](VLIBSZLIST **l) {
             List drop;
             {
                 Unarmed setup;
                 for (int i = 0; i < 150; ++i)
                     VLIBCSzListPush(&drop.p, (*l)->ppszItem[i]);
             }
             return VLIBCSzListSub(*l, drop.p, 0);
         },
         0, false},
        {"VLIBCSzListRemove",
         [&](VLIBSZLIST **l) {
             push_all(l, 100, 100);
             while ((*l)->nCount > 50)
                 VLIBCSzListRemove(*l, 0);
         },
         [](VLIBSZLIST **l) { return VLIBCSzListRemove(*l, 0); }, 0, false},
        {"VLIBCSzListShift",
         [&](VLIBSZLIST **l) {
             push_all(l, 100, 100);
             while ((*l)->nCount > 50)
                 VLIBCSzListShift(*l);
         },
         [](VLIBSZLIST **l) { return VLIBCSzListShift(*l); }, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        List expected;
        c.prepare(&expected.p);
        const Items before = items_of(expected.p);
        ASSERT_NE(c.call(&expected.p), c.failure) << "fails without any injected failure";
        const Items success = items_of(expected.p);

        long failures = 0;
        for (long n = 1; n <= kMaxAllocations; ++n) {
            List list;
            c.prepare(&list.p);
            VLIBCErrSetEx(0, "", 0);
            g_count = 0;
            g_fail_at = n;
            g_armed = true;
            const int result = c.call(&list.p);
            g_armed = false;
            if (g_count.load() < n)
                break; // no allocation failed: every one has had its turn
            ++failures;
            SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
            const Items now = items_of(list.p);
            if (result != c.failure) {
                EXPECT_EQ(now, success) << "success reported with other items";
            } else {
                EXPECT_EQ(VLIBCErrGet(), ERR_NOMEM);
                const bool unchanged = now == before;
                const bool prefix = now.size() >= before.size() && now.size() <= success.size() &&
                                    std::equal(now.begin(), now.end(), success.begin());
                EXPECT_TRUE(unchanged || (c.partial && prefix))
                    << "a failed call left " << now.size() << " items";
            }
            ASSERT_EQ(VLIBCSzListPush(&list.p, "after"), 0) << "the list is no longer usable";
            EXPECT_STREQ(list.p->ppszItem[list.p->nCount - 1], "after");
        }
        EXPECT_GT(failures, 0) << "no allocation of the call was failed";
        std::printf("out of memory: %-24s %3ld allocations, each failed once\n", c.name, failures);
    }
}

// The sweep itself catches a function that reports success although an allocation failed and
// its file was not written.
TEST_F(ReliabilityAllocTest, SweepCatchesASuccessThatWroteNothing) {
    const std::string path = Path(kSettings);
    Subject careless{"careless", [path](bool &f) {
                         f = false;
                         try {
                             std::string content = "written=\"yes\"\n";
                             content += std::string(100, '#') + "\n";
                             if (FILE *out = std::fopen(path.c_str(), "w")) {
                                 std::fputs(content.c_str(), out);
                                 std::fclose(out);
                             }
                         } catch (const std::bad_alloc &) {
                         }
                         return true; // success, whatever happened
                     }};
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        Sweep(careless);
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("success reported"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
}

} // namespace
