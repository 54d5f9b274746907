// The library and the platform against a real directory (tests/support/directory_lab.h), with
// the NSS client that VARN_LAB_NSS names: nslcd, nslcd-ignorecase or sssd.
//
// The whole binary is one process: the lab starts once (sssd's first full listing alone takes
// some 15 to 30 s), the tests run in order, and each leaves the lab as it found it. Each test
// gets a fresh system root of its own for the settings, rules and shares.
//
// What a directory that cannot answer looks like, measured on these clients (and asserted
// below, so that a change in either shows):
// - nss-ldapd reports an unreachable directory, a frozen one (after its time limit) and its own
//   daemon being down as "no such account" (ENOENT) to every lookup, and ends a walk of the
//   accounts early with the same ENOENT as a true end. Nothing above it can tell an outage
//   from an absence: a listing comes out short, a lookup says "no such user".
// - sssd answers lookups and listings from its cache while the directory is stopped or
//   frozen. When sssd itself is down its client says ECONNREFUSED: lookups fail with an error,
//   and glibc's walk ends with ENOENT but leaves that code in errno, from which the platform's
//   enumerations fail (ERR_SUBCALL) rather than answer a shorter list.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <set>
#include <thread>

#include "confinement/login_decision.h"
#include "platform/internal/guards.h"
#include "support/directory_lab.h"
#include "support/sysroot.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

namespace fs = std::filesystem;
using varntest::DirectoryAccount;
using varntest::DirectoryGroup;
using varntest::DirectoryLab;
using varntest::NssClient;
using Names = std::set<std::string>;

// A hook into the walk of the accounts: called after each entry the walk hands out.
std::function<void(const passwd &)> g_after_entry;

} // namespace

extern "C" int getpwent_r(passwd *pw, char *buf, size_t cb, passwd **result) {
    static auto real = reinterpret_cast<decltype(&getpwent_r)>(dlsym(RTLD_NEXT, "getpwent_r"));
    int answer = real(pw, buf, cb, result);
    int left = errno;
    if (answer == 0 && *result && g_after_entry)
        g_after_entry(**result);
    errno = left;
    return answer;
}

namespace {

constexpr unsigned kStaffGid = 30000;
constexpr unsigned kShareGid = 30010;
constexpr unsigned kSalesGid = 30020;
constexpr int kFillers = 300; // more than nslcd's page of 100
constexpr unsigned kCutGid = 30101;
constexpr unsigned kCutGroups = 4;
constexpr int kCutMembers = 5;

// Whether the lab's client can hold a name with a domain prefix: sssd 2.8 puts such a name
// unescaped into the filter of its cache search, and every listing then fails (EIO in its log,
// an empty walk), so its lab leaves them out.
bool HoldsDomainNames() {
    const char *name = std::getenv("VARN_LAB_NSS");
    return !name || std::string_view(name) != "sssd";
}

std::vector<DirectoryAccount> Accounts() {
    std::vector<DirectoryAccount> accounts = {
        {"Lu001", 30001, kStaffGid, "/srv/lab/homes/Lu001"},
        {"Lu002", 30002, kStaffGid, "/srv/lab/homes/Lu002"},
        {"Lu003", 30003, kStaffGid, "/srv/lab/homes/Lu003"},
        {"joe@Corp.Example", 30004, kStaffGid, "/srv/lab/homes/joe"},
        {"CORP\\Mia", 30005, kStaffGid, "/srv/lab/homes/CORP/Mia"},
        {"CORP\\Max", 30006, kStaffGid, "/srv/lab/homes/CORP/Max"},
    };
    if (!HoldsDomainNames())
        std::erase_if(accounts, [](const DirectoryAccount &account) {
            return account.name.find('\\') != std::string::npos;
        });
    for (int i = 1; i <= kFillers; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "fill%04d", i);
        accounts.push_back({name, static_cast<unsigned>(31000 + i), kStaffGid,
                            std::string("/srv/lab/homes/") + name});
    }
    return accounts;
}

std::vector<DirectoryGroup> Groups() {
    std::vector<DirectoryGroup> groups = {
        {"LabStaff", kStaffGid, {}},
        {"Share1", kShareGid, {"Lu002", "joe@Corp.Example"}},
    };
    if (HoldsDomainNames())
        groups.push_back({"CORP\\Sales", kSalesGid, {"CORP\\Max"}});
    // Groups that the first fillers are all in: their listing is one search whose answer a
    // size limit cuts.
    for (unsigned i = 0; i < kCutGroups; ++i) {
        DirectoryGroup group{"Cut" + std::to_string(i + 1), kCutGid + i, {}};
        for (int member = 1; member <= kCutMembers; ++member) {
            char name[16];
            std::snprintf(name, sizeof name, "fill%04d", member);
            group.members.push_back(name);
        }
        groups.push_back(group);
    }
    return groups;
}

// Home rules for Lu001, joe and Mia; the share's group rules after them (the domain group's
// only where the client holds it: a rule of a group the directory does not know refuses every
// login that reaches it).
std::string Rules() {
    return std::string("user:30001:/home\n"
                       "user:30004:/home\n"
                       "user:30005:/home\n"
                       "group:30010:/pub/share1\n") +
           (HoldsDomainNames() ? "group:30020:/pub/sales\n" : "");
}

DirectoryLab *g_lab = nullptr;
std::string g_unavailable;

// Why the lab could not start, when it could not: every test then fails with it (a failure of
// the global environment would only skip them).
std::string g_start_failure;

class LabEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char *name = std::getenv("VARN_LAB_NSS");
        std::optional<NssClient> client = varntest::NssClientNamed(name ? name : "nslcd");
        if (!client) {
            g_start_failure = std::string("VARN_LAB_NSS names no NSS client: ") + name;
            return;
        }
        g_unavailable = DirectoryLab::Unavailable(*client);
        if (!g_unavailable.empty()) {
            std::printf("directory lab skipped: %s\n", g_unavailable.c_str());
            return;
        }
        lab_ = std::make_unique<DirectoryLab>(*client);
        std::vector<std::string> names;
        for (const DirectoryAccount &account : Accounts())
            names.push_back(account.name);
        auto started = std::chrono::steady_clock::now();
        const std::function<::testing::AssertionResult()> steps[] = {
            [&] { return lab_->Enter(); },
            [&] { return lab_->Load(Accounts(), Groups()); },
            [&] { return lab_->StartDirectory(); },
            [&] { return lab_->StartClient(); },
            [&] { return lab_->AwaitListing(names, std::chrono::seconds(90)); },
        };
        for (const auto &step : steps) {
            if (::testing::AssertionResult done = step(); !done) {
                g_start_failure = done.message();
                return;
            }
        }
        std::printf(
            "directory lab: %s, started with its first full listing in %.1f s\n",
            varntest::NameOf(*client),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        g_lab = lab_.get();
    }
    void TearDown() override {
        g_lab = nullptr;
        lab_.reset();
    }

private:
    std::unique_ptr<DirectoryLab> lab_;
};

// Waits (at most `limit`) until `ready` holds: sssd shows a change of the directory once its
// cache entry has expired.
bool Eventually(const std::function<bool()> &ready,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

class DirectoryLabTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        if (!g_unavailable.empty())
            GTEST_SKIP() << g_unavailable;
        ASSERT_TRUE(g_start_failure.empty()) << "the lab did not start: " << g_start_failure;
        ASSERT_NE(g_lab, nullptr);
        SysRootTest::SetUp();
        lab_ = g_lab;
        fs::create_directories(Path("/share/pub/share1"));
        fs::create_directories(Path("/share/pub/sales"));
        WriteFile("/etc/varn/shares.conf", "[pub]\npath=" + Path("/share/pub") + "\n");
        WriteFile("/usr/varn/etc/ftpchrootrule.conf", Rules());
        WriteSettings("userHomeEnable=\"yes\"\nftpUserChroot=\"yes\"\n"
                      "ldapbinded=\"yes\"\nenableluserhome=\"yes\"\n"
                      "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n");
    }
    void TearDown() override {
        g_after_entry = nullptr;
        if (lab_) {
            EXPECT_TRUE(lab_->Restore());
        }
        SysRootTest::TearDown();
    }

    std::string Spelled(std::string_view name) const { return lab_->Spelled(name); }
    Names SpelledAll(const std::vector<std::string> &names) const {
        Names spelled;
        for (const std::string &name : names)
            spelled.insert(Spelled(name));
        return spelled;
    }

    // The names of the directory's accounts of one platform type (VARN_ACCOUNT_*).
    Names DirectoryNames(int type) const {
        Names names;
        for (const DirectoryAccount &account : Accounts()) {
            bool domain = account.name.find('\\') != std::string::npos;
            bool directory = !domain && account.name.find('@') != std::string::npos;
            int of = domain      ? VARN_ACCOUNT_DOMAIN
                     : directory ? VARN_ACCOUNT_LDAP
                                 : VARN_ACCOUNT_LOCAL;
            if (of & type)
                names.insert(Spelled(account.name));
        }
        return names;
    }

    // A listing call on a fresh list: its result, and its names.
    static std::pair<int, Names> Listed(const std::function<int(VLIBSZLIST **)> &call) {
        varn::List list(VLIBCSzListAlloc(16));
        int result = call(list.addr());
        Names names(list->ppszItem, list->ppszItem + list->nCount);
        return {result, names};
    }

    struct Resolved {
        int result;
        std::string path;
        int home;
        int error;
    };
    static Resolved PathOf(const std::string &name) {
        char path[4096] = "untouched";
        int home = -7;
        VLIBCErrSetEx(0, "", 0);
        int result = VARNFTPChrootPathGet(name.c_str(), path, sizeof path, &home);
        return {result, path, home, VLIBCErrGet()};
    }

    // `varnftp --json chroot who NAME...`: the accounts by name.
    std::map<std::string, nlohmann::json> Who(const std::vector<std::string> &names = {}) {
        std::vector<std::string> args = {std::string(VARN_TEST_BUILD_DIR) + "/cli/varnftp",
                                         "--root",
                                         root(),
                                         "--json",
                                         "chroot",
                                         "who"};
        args.insert(args.end(), names.begin(), names.end());
        varntest::LabOutcome ran = lab_->Run(args);
        std::map<std::string, nlohmann::json> accounts;
        nlohmann::json parsed =
            nlohmann::json::parse(ran.output.substr(ran.output.find('{')), nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << ran.output;
        if (!parsed.is_discarded())
            for (const auto &account : parsed["accounts"])
                accounts[account["name"].get<std::string>()] = account;
        return accounts;
    }

    std::string Home(std::string_view stored) const {
        for (const DirectoryAccount &account : Accounts())
            if (account.name == stored)
                return account.home;
        return {};
    }

    DirectoryLab *lab_ = nullptr;
};

TEST_F(DirectoryLabTest, TheListingsHoldEveryDirectoryAccount) {
    auto [all, all_names] = Listed(
        [](VLIBSZLIST **l) { return VARNUserEnum(l, VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP); });
    EXPECT_EQ(all, static_cast<int>(all_names.size()));
    EXPECT_EQ(all_names, DirectoryNames(VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP));
    auto [domain, domain_names] =
        Listed([](VLIBSZLIST **l) { return VARNWinsDomainUserEnum(l, nullptr); });
    EXPECT_EQ(domain_names, DirectoryNames(VARN_ACCOUNT_DOMAIN));
    auto [by_substr, substr_names] = Listed(
        [](VLIBSZLIST **l) { return VARNUserEnumBySubstr(l, VARN_ACCOUNT_LOCAL, "LU00", 1); });
    EXPECT_EQ(substr_names, SpelledAll({"Lu001", "Lu002", "Lu003"}));

    // The confined listing: the home rules' accounts, by type.
    const struct {
        int flags;
        std::vector<std::string> names;
    } confined[] = {{VARN_ACCOUNT_LOCAL, {"Lu001"}},
                    {VARN_ACCOUNT_LDAP, {"joe@Corp.Example"}},
                    {VARN_ACCOUNT_DOMAIN, {"CORP\\Mia"}}};
    for (const auto &c : confined) {
        SCOPED_TRACE(c.flags);
        if (c.flags == VARN_ACCOUNT_DOMAIN && !HoldsDomainNames())
            continue;
        auto [result, names] = Listed(
            [&](VLIBSZLIST **l) { return VARNFTPChrootUserEnum(l, c.flags, nullptr, nullptr); });
        EXPECT_EQ(result, static_cast<int>(c.names.size()));
        EXPECT_EQ(names, SpelledAll(c.names));
    }
    // Everyone else is listed as not confined to a home.
    auto [rest, rest_names] = Listed([](VLIBSZLIST **l) {
        return VARNFTPNonChrootUserEnum(l, VARN_ACCOUNT_LOCAL, nullptr, nullptr);
    });
    Names expected = DirectoryNames(VARN_ACCOUNT_LOCAL);
    expected.erase(Spelled("Lu001"));
    EXPECT_GE(rest, 0);
    EXPECT_EQ(rest_names, expected);
}

TEST_F(DirectoryLabTest, PathsOfDirectoryUsersAndGroupRules) {
    const std::string share1 = Path("/share/pub/share1");
    const std::string sales = Path("/share/pub/sales");
    const struct {
        const char *name;
        int result;
        std::string path;
        int home;
    } cases[] = {
        {"Lu001", 0, Home("Lu001"), 1},
        {"Lu002", 0, share1, 0},                              // through the group Share1
        {"Lu003", 0, "", -7},                                 // no rule: not confined
        {"joe@Corp.Example", 0, Home("joe@Corp.Example"), 1}, // his own rule before the group's
        {"CORP\\Mia", 0, Home("CORP\\Mia"), 1},
        {"CORP\\Max", 0, sales, 0}, // through the domain-prefixed group
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (Home(c.name).empty())
            continue; // not in this client's lab
        Resolved got = PathOf(Spelled(c.name));
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.home, c.home);
    }
    Resolved unknown = PathOf("nosuch");
    EXPECT_EQ(unknown.result, -1);
    EXPECT_EQ(unknown.error, ERR_NOT_FOUND);
}

TEST_F(DirectoryLabTest, ChrootWhoShowsWhereEachDirectoryAccountIsConfined) {
    auto accounts = Who();
    EXPECT_EQ(accounts.size(), Accounts().size());
    const struct {
        const char *name;
        const char *state;
        std::string directory;
    } cases[] = {
        {"Lu001", "confined", Home("Lu001")},
        {"Lu002", "confined", Path("/share/pub/share1")},
        {"Lu003", "not-confined", ""},
        {"joe@Corp.Example", "confined", Home("joe@Corp.Example")},
        {"CORP\\Max", "confined", Path("/share/pub/sales")},
        {"fill0300", "not-confined", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (Home(c.name).empty())
            continue; // not in this client's lab
        ASSERT_TRUE(accounts.count(Spelled(c.name)));
        const auto &ftp = accounts[Spelled(c.name)]["ftp"];
        EXPECT_EQ(ftp["state"], c.state);
        if (*c.state == 'c') {
            EXPECT_EQ(ftp["directory"], c.directory);
        }
    }
}

// A name typed in another case: a directory that ignores case finds the account, and the
// library answers for the account it found; a case-sensitive one finds nobody.
TEST_F(DirectoryLabTest, NamesTypedInAnotherCase) {
    for (const char *typed : {"LU001", "JOE@corp.example", "corp\\mia"}) {
        SCOPED_TRACE(typed);
        if (typed[0] == 'c' && !HoldsDomainNames())
            continue;
        varn::User user;
        VLIBCErrSetEx(0, "", 0);
        int found = VARNUserGet(typed, user.addr());
        Resolved path = PathOf(typed);
        if (!lab_->IgnoresCase()) {
            EXPECT_EQ(found, -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_NOT_FOUND);
            EXPECT_EQ(path.result, -1);
            continue;
        }
        ASSERT_EQ(found, 0);
        EXPECT_NE(std::string(user->szName), typed) << "the stored name, not the typed one";
        EXPECT_EQ(path.result, 0);
        EXPECT_EQ(path.home, 1);
        EXPECT_EQ(path.path, Home(typed[0] == 'L'   ? "Lu001"
                                  : typed[0] == 'J' ? "joe@Corp.Example"
                                                    : "CORP\\Mia"));
    }
}

// An account's groups are looked up by its stored name, not by the name as typed: getgrouplist
// with the typed "LU002" would miss the group rule (nss-ldapd matches memberUid exactly) and
// answer "not confined" instead of the share.
TEST_F(DirectoryLabTest, AGroupRuleAppliesToANameTypedInAnotherCase) {
    const struct {
        const char *typed;
        std::string path;
    } cases[] = {{"LU002", Path("/share/pub/share1")}, {"corp\\MAX", Path("/share/pub/sales")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        if (c.typed[0] == 'c' && !HoldsDomainNames())
            continue;
        Resolved path = PathOf(c.typed);
        if (!lab_->IgnoresCase()) {
            EXPECT_EQ(path.result, -1);
            continue;
        }
        EXPECT_EQ(path.result, 0);
        EXPECT_EQ(path.path, c.path);
        EXPECT_EQ(path.home, 0);
        auto who = Who({c.typed});
        ASSERT_EQ(who.size(), 1u);
        EXPECT_EQ(who.begin()->second["ftp"]["directory"], c.path);
    }
}

// Accounts and memberships changed while everything runs are seen at the next lookup.
TEST_F(DirectoryLabTest, RunTimeEditsOfTheDirectory) {
    ASSERT_TRUE(lab_->AddAccount({"Lu900", 30900, kStaffGid, "/srv/lab/homes/Lu900"}));
    WriteFile("/usr/varn/etc/ftpchrootrule.conf", std::string("user:30900:/home\n") + Rules());
    EXPECT_TRUE(
        Eventually([&] { return PathOf(Spelled("Lu900")).path == "/srv/lab/homes/Lu900"; }));

    ASSERT_TRUE(lab_->AddMember("Share1", "Lu003"));
    EXPECT_TRUE(
        Eventually([&] { return PathOf(Spelled("Lu003")).path == Path("/share/pub/share1"); }));
    ASSERT_TRUE(lab_->RemoveMember("Share1", "Lu003"));
    EXPECT_TRUE(Eventually([&] {
        return PathOf(Spelled("Lu003")).result == 0 && PathOf(Spelled("Lu003")).path.empty();
    }));

    ASSERT_TRUE(lab_->RenameAccount("Lu900", "Lu901"));
    EXPECT_TRUE(
        Eventually([&] { return PathOf(Spelled("Lu901")).path == "/srv/lab/homes/Lu900"; }));
    EXPECT_TRUE(Eventually([&] { return PathOf(Spelled("Lu900")).error == ERR_NOT_FOUND; }));
    ASSERT_TRUE(lab_->RemoveAccount("Lu901"));
    EXPECT_TRUE(Eventually([&] { return PathOf(Spelled("Lu901")).error == ERR_NOT_FOUND; }));
}

// The directory stopped, and frozen: what each client lets the library see (see the top).
TEST_F(DirectoryLabTest, ADirectoryThatCannotAnswer) {
    for (bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen" : "stopped");
        if (frozen) {
            ASSERT_TRUE(lab_->Freeze());
        } else {
            lab_->StopDirectory();
        }
        auto started = std::chrono::steady_clock::now();
        varn::User user;
        VLIBCErrSetEx(0, "", 0);
        int found = VARNUserGet("Lu001", user.addr());
        int error = VLIBCErrGet();
        auto [listed, names] = Listed(
            [](VLIBSZLIST **l) { return VARNUserEnum(l, VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP); });
        auto [confined, confined_names] = Listed([](VLIBSZLIST **l) {
            return VARNFTPChrootUserEnum(l, VARN_ACCOUNT_LOCAL, nullptr, nullptr);
        });
        Resolved path = PathOf(Spelled("Lu002"));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        RecordProperty(frozen ? "frozen_seconds" : "stopped_seconds", std::to_string(seconds));
        // Every answer within the clients' time limits (3 s a request here).
        EXPECT_LT(seconds, 40.0);
        if (lab_->client() == NssClient::Sssd) {
            // Answered from the cache.
            EXPECT_EQ(found, 0);
            EXPECT_EQ(names, DirectoryNames(VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP));
            EXPECT_EQ(confined_names, SpelledAll({"Lu001"}));
            EXPECT_EQ(path.path, Path("/share/pub/share1"));
        } else {
            // nss-ldapd: "no such account", a listing without the directory's accounts, and
            // no error anywhere: an outage reads as an absence.
            EXPECT_EQ(found, -1);
            EXPECT_EQ(error, ERR_NOT_FOUND);
            EXPECT_EQ(listed, 0);
            EXPECT_EQ(names, Names{});
            EXPECT_EQ(confined, 0);
            EXPECT_EQ(path.result, -1);
            EXPECT_EQ(path.error, ERR_NOT_FOUND);
        }
        ASSERT_TRUE(lab_->Restore());
        EXPECT_TRUE(Eventually([&] { return PathOf(Spelled("Lu001")).home == 1; }));
    }
}

// Where a group rule decides, a login is confined by it or refused, never let out unconfined
// or to a later rule: not when the directory's size limit cuts the search for an account's
// groups (getgrouplist then answers "success" with fewer groups), and not when the directory
// stops answering between the account's lookup and its groups'.
TEST_F(DirectoryLabTest, GroupRulesHoldWhenTheGroupSearchIsCutOrTheDirectoryStops) {
    const std::string sales = Path("/share/pub/sales");
    const std::string share1 = Path("/share/pub/share1");
    std::vector<std::string> members;
    for (int i = 1; i <= kCutMembers; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "fill%04d", i);
        members.push_back(Spelled(name));
    }
    SetServiceEnabled("sftp", true);
    // The groups of the first member as the listing gives them under a limit of 2 entries.
    // Not for sssd, whose enumeration of the directory the limit would cut as well, for the
    // tests after this one.
    const bool limited = lab_->client() != NssClient::Sssd;
    if (limited) {
        ASSERT_TRUE(lab_->SetSizeLimit(2));
    }
    std::set<unsigned long> listed;
    {
        varn::List groups(VLIBGroupInfoListGet(members[0].c_str(), 0));
        if (groups)
            for (int i = 0; i < groups->nCount; ++i)
                listed.insert(std::stoul(groups->ppszItem[i]));
    }
    unsigned long cut = 0, kept = 0;
    for (unsigned i = 0; i < kCutGroups; ++i)
        (listed.count(kCutGid + i) ? kept : cut) = kCutGid + i;
    RecordProperty("listed_under_the_limit", std::to_string(listed.size()));
    if (limited) {
        // nss-ldapd hands on what came before the limit, as success: the fault is there.
        ASSERT_NE(cut, 0u) << "the limit did not cut the listing";
    }
    if (cut == 0)
        cut = kCutGid + kCutGroups - 1;
    auto holds = [&](const std::string &name, const std::string &where) {
        Resolved path = PathOf(name);
        EXPECT_TRUE(path.result == -1 || (path.result == 0 && path.path == where))
            << name << ": " << path.result << " '" << path.path << "'";
        for (auto service :
             {varn::confinement::LoginService::Ftp, varn::confinement::LoginService::Sftp}) {
            auto login = varn::confinement::DecideLogin(name.c_str(), service);
            EXPECT_NE(login.kind, varn::confinement::LoginKind::Unconfined)
                << name << ": " << varn::confinement::DecisionWords(login);
            if (login.kind == varn::confinement::LoginKind::Confined) {
                EXPECT_EQ(login.directory, where) << name;
            }
        }
        return path.result == 0;
    };
    // The group cut from the listing decides, alone and ahead of a listed group's rule.
    for (const std::string &rules :
         {"group:" + std::to_string(cut) + ":/pub/sales\n",
          "group:" + std::to_string(cut) +
              ":/pub/sales\ngroup:" + std::to_string(kept ? kept : kCutGid) + ":/pub/share1\n"}) {
        SCOPED_TRACE(rules);
        WriteFile("/usr/varn/etc/ftpchrootrule.conf", rules);
        int confined = 0;
        for (const std::string &name : members)
            confined += holds(name, sales) ? 1 : 0;
        // The group's own lookup is one entry, inside the limit: it confirms the membership.
        if (limited) {
            EXPECT_EQ(confined, kCutMembers);
        }
    }
    ASSERT_TRUE(lab_->Restore());

    // The directory stops answering after the account's lookup, before its groups'.
    WriteFile("/usr/varn/etc/ftpchrootrule.conf", "group:30010:/pub/share1\n");
    const std::string lu002 = Spelled("Lu002");
    for (const char *at : {"VLIBGroupInfoListGet", "getgrgid_r"}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(lab_->Restore());
        ASSERT_TRUE(Eventually([&] { return PathOf(lu002).path == share1; }));
        varntest::FaultSpec freeze;
        freeze.times = 1;
        freeze.before = [this] { EXPECT_TRUE(lab_->Freeze()); };
        if (std::string_view(at) == "getgrgid_r") {
            freeze.match = "30010";
            // The listing cut too, so that the group's own lookup is asked.
            varntest::ArmFault("VLIBGroupInfoListGet", {.times = -1, .ret = 1});
        }
        varntest::ArmFault(at, freeze);
        auto started = std::chrono::steady_clock::now();
        auto login =
            varn::confinement::DecideLogin(lu002.c_str(), varn::confinement::LoginService::Ftp);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        varntest::DisarmFaults();
        RecordProperty(std::string("frozen_at_") + at + "_seconds", std::to_string(seconds));
        EXPECT_NE(login.kind, varn::confinement::LoginKind::Unconfined)
            << varn::confinement::DecisionWords(login);
        if (login.kind == varn::confinement::LoginKind::Confined) {
            EXPECT_EQ(login.directory, share1);
        } else if (std::string_view(at) == "getgrgid_r") {
            // (Frozen ahead of the listing, nss-ldapd already fails its first step, the
            // account's primary group: that refuses too.)
            EXPECT_NE(login.reason.find("cannot say whether"), std::string::npos) << login.reason;
        }
        if (lab_->client() != NssClient::Sssd) {
            EXPECT_EQ(login.kind, varn::confinement::LoginKind::Refused)
                << varn::confinement::DecisionWords(login);
        }
    }
}

// The NSS client itself down: sssd's client says so, and every lookup and listing fails;
// nss-ldapd's says "no such account" again.
TEST_F(DirectoryLabTest, AClientThatIsDown) {
    lab_->StopClient();
    varn::User user;
    VLIBCErrSetEx(0, "", 0);
    int found = VARNUserGet("Lu001", user.addr());
    int error = VLIBCErrGet();
    auto [listed, names] =
        Listed([](VLIBSZLIST **l) { return VARNUserEnum(l, VARN_ACCOUNT_LOCAL); });
    int listed_error = VLIBCErrGet();
    auto [confined, confined_names] = Listed([](VLIBSZLIST **l) {
        return VARNFTPChrootUserEnum(l, VARN_ACCOUNT_LOCAL, nullptr, nullptr);
    });
    auto [rest, rest_names] = Listed([](VLIBSZLIST **l) {
        return VARNFTPNonChrootUserEnum(l, VARN_ACCOUNT_LOCAL, nullptr, nullptr);
    });
    Resolved path = PathOf(Spelled("Lu002"));
    if (lab_->client() == NssClient::Sssd) {
        EXPECT_EQ(found, -1);
        EXPECT_EQ(error, ERR_SUBCALL);
        EXPECT_EQ(listed, -1);
        EXPECT_EQ(listed_error, ERR_SUBCALL);
        EXPECT_EQ(confined, -1);
        EXPECT_EQ(rest, -1);
        EXPECT_EQ(path.result, -1);
        EXPECT_NE(path.error, ERR_NOT_FOUND);
    } else {
        EXPECT_EQ(found, -1);
        EXPECT_EQ(error, ERR_NOT_FOUND);
        EXPECT_EQ(listed, 0);
        EXPECT_EQ(confined, 0);
        EXPECT_EQ(rest, 0);
        EXPECT_EQ(path.error, ERR_NOT_FOUND);
    }
}

// Stopped in the middle of a listing, after the walk has handed out its 50th directory
// account: nss-ldapd cuts the listing at the page it had (no error: the walk's end is all it
// says); sssd lists the whole cache. And for sssd, its own responder going in the middle of the
// walk fails the listing.
TEST_F(DirectoryLabTest, StoppedInTheMiddleOfAListing) {
    const Names everyone = DirectoryNames(VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP);
    int seen = 0;
    g_after_entry = [&](const passwd &pw) {
        if (pw.pw_uid >= 30000 && ++seen == 50)
            lab_->StopDirectory();
    };
    auto [listed, names] = Listed(
        [](VLIBSZLIST **l) { return VARNUserEnum(l, VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP); });
    g_after_entry = nullptr;
    RecordProperty("listed_of_" + std::to_string(everyone.size()), std::to_string(names.size()));
    if (lab_->client() == NssClient::Sssd) {
        EXPECT_EQ(names, everyone);
    } else {
        EXPECT_GE(listed, 50);
        EXPECT_LT(names.size(), everyone.size()) << "the stop did not cut the listing";
    }
    ASSERT_TRUE(lab_->Restore());
    if (lab_->client() != NssClient::Sssd)
        return;
    ASSERT_TRUE(Eventually([&] { return PathOf(Spelled("Lu001")).home == 1; }));
    seen = 0;
    g_after_entry = [&](const passwd &pw) {
        if (pw.pw_uid >= 30000 && ++seen == 50)
            lab_->StopClient();
    };
    auto [failed, partial] =
        Listed([](VLIBSZLIST **l) { return VARNUserEnum(l, VARN_ACCOUNT_LOCAL); });
    g_after_entry = nullptr;
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_SUBCALL);
    EXPECT_EQ(partial, Names{}) << "a failed listing leaves the caller's list as it was";
}

// The lab starts once for the whole binary (the support's main runs the tests).
::testing::Environment *const kLab = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

} // namespace
