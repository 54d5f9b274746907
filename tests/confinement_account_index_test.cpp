// The account directory read once for a report (confinement/account_index.h): every lookup by
// uid and by gid answers as the platform's own lookup of it, whether the walks hold the entry,
// the walks were left out (a few ids), failed, or did not list it.
#include <cerrno>
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <vector>

#include "confinement/account_index.h"
#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "varnsdk.h"

namespace {

using varn::confinement::AccountIndex;

// Walks of the accounts that fail on demand: the answer for the entry after
// `g_walk_fails_after` entries (the walks of the groups fail through the harness's fault).
int g_walk_fails_after = -1;
// Calls counted while a failure is set. It has to be zeroed before each walk that should fail at a
// given entry.
int g_walked = 0;

} // namespace

// Defined in the test program under libc's name, this function is called in place of libc's, which
// lets a test break a walk of the accounts part way through.
extern "C" int getpwent_r(passwd *entry, char *buffer, size_t size, passwd **result) {
    using Real = int (*)(passwd *, char *, size_t, passwd **);
    // RTLD_NEXT finds the definition after this one, libc's own; calling getpwent_r by name here
    // would recurse without end. The static keeps the address after the first call.
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getpwent_r"));
    // With a limit of 4, the calls that find the count at 0 to 3 pass and the fifth fails, as do
    // those after it. With -1 the count is not touched.
    if (g_walk_fails_after >= 0 && g_walked++ >= g_walk_fails_after) {
        *result = nullptr;
        // getpwent_r reports errors through its return value. EIO differs from ENOENT, which means
        // the walk reached its end.
        return EIO;
    }
    return real(entry, buffer, size, result);
}

namespace {

class AccountIndexTest : public varntest::SysRootTest {
protected:
    // The two globals outlive a test, and one test leaves its limit set, so both are reset here.
    // The accounts added to the defaults are the awkward ones: ids shared by two entries, and
    // names or a home too long for a record.
    void SetUp() override {
        SysRootTest::SetUp();
        g_walk_fails_after = -1;
        g_walked = 0;
        auto users = varntest::DefaultUsers();
        users.push_back({"clerk2", 501, 200, "/share/homes/clerk2"}); // a second name of 501
        users.push_back({std::string(300, 'x'), 700, 100, "/x"});     // too long for a record
        users.push_back({"deephome", 701, 100, "/" + std::string(5000, 'h')});
        auto groups = varntest::DefaultGroups();
        groups.push_back({"users2", 100, {"guest"}});              // a second entry of 100
        groups.push_back({std::string(300, 'g'), 701, {"clerk"}}); // too long for a record
        SetAccounts(users, groups);
    }

    // The platform's own answer for a uid: the name and home, "-" for no account, "failed".
    static std::string PlatformUser(unsigned long uid) {
        varn::User user;
        // Cleared first, so that a "not found" left by an earlier lookup is not taken for this
        // one's reason.
        VLIBCErrClear();
        if (VARNUserGetByUID(uid, user.addr()) == 0 && user)
            return std::string(user->szName) + " " + user->szHomeDir + " " +
                   std::to_string(user->gid);
        // Only a plain "not found" counts as no account. Any other error is a failure, and the
        // index has to keep the two apart as well.
        return VLIBCErrGet() == ERR_NOT_FOUND ? "-" : "failed";
    }
    static std::string PlatformGroup(unsigned long gid) {
        varn::Group group;
        VLIBCErrClear();
        if (VARNGroupGetByGID(gid, group.addr()) == 0 && group)
            return group->szName;
        return VLIBCErrGet() == ERR_NOT_FOUND ? "-" : "failed";
    }

    // Writes the index's answer in the same form as PlatformUser, "name home gid", so that the two
    // compare as strings. The entry is read only when the answer is Found.
    static std::string IndexUser(AccountIndex &index, unsigned long uid) {
        const AccountIndex::User *user = nullptr;
        switch (index.UserByUid(uid, user)) {
        case AccountIndex::Answer::Found:
            return user->name + " " + user->home + " " + std::to_string(user->gid);
        case AccountIndex::Answer::NoSuchAccount:
            return "-";
        case AccountIndex::Answer::Failed:
            break;
        }
        return "failed";
    }
    static std::string IndexGroup(AccountIndex &index, unsigned long gid) {
        const AccountIndex::Group *group = nullptr;
        switch (index.GroupByGid(gid, group)) {
        case AccountIndex::Answer::Found:
            return group->name;
        case AccountIndex::Answer::NoSuchAccount:
            return "-";
        case AccountIndex::Answer::Failed:
            break;
        }
        return "failed";
    }
};

// 501 belongs to two names, and 700 and 701 have the overlong entries. 4294967296 is 2 to the
// 32nd, one more than a 32-bit uid holds; cut to 32 bits it would become 0 and name the wrong
// account.
const std::vector<unsigned long> kUids = {2,     501,   502, 503, 504, 10001,
                                          10002, 20001, 700, 701, 999, 4294967296UL};
// 100 has two entries, and 701 is the group with the overlong name.
const std::vector<unsigned long> kGids = {2, 100, 200, 65534, 30000, 40000, 701, 999};

TEST_F(AccountIndexTest, EveryLookupAnswersAsThePlatform) {
    struct Setting {
        const char *what;
        bool every_account;
        std::vector<unsigned long> uids, gids; // wanted
        int walk_fails_after;                  // -1: the walks work
    };
    // Whatever a setting wants, all of kUids and kGids are asked afterwards, so the narrow
    // settings also test ids the index was not told about.
    const Setting settings[] = {
        {"every account walked", true, {}, kGids, -1},
        {"the wanted ids walked", false, kUids, kGids, -1},
        {"a few ids, asked alone", false, {501, 999}, {100}, -1},
        {"ids that were not wanted", false, {502, 503, 504}, {2, 200, 30000}, -1},
        {"walks that fail at once", false, kUids, kGids, 0},
        {"walks that fail half way", false, kUids, kGids, 4},
    };
    for (const Setting &setting : settings) {
        SCOPED_TRACE(setting.what);
        // Without this, the count left by the setting that fails at once would make the next one
        // fail before its fourth entry.
        g_walked = 0;
        g_walk_fails_after = setting.walk_fails_after;
        // The group walk has its own fault, given the same number of entries to let through as the
        // account walk.
        if (setting.walk_fails_after >= 0)
            varntest::ArmFault("getgrent_r", {.skip = setting.walk_fails_after, .times = -1});
        AccountIndex::Wanted wanted;
        wanted.every_account = setting.every_account;
        wanted.uids.insert(setting.uids.begin(), setting.uids.end());
        wanted.gids.insert(setting.gids.begin(), setting.gids.end());
        // The walks run in this constructor. The failures are switched off right after it, so the
        // lookups below, the index's and the platform's, work normally.
        AccountIndex index(wanted);
        g_walk_fails_after = -1;
        varntest::DisarmFaults();
        for (int pass = 0; pass < 2; ++pass) { // the second from what the first remembered
            // A failed walk must not show in the answers: the index still has to say what the
            // platform says.
            for (unsigned long uid : kUids)
                EXPECT_EQ(IndexUser(index, uid), PlatformUser(uid)) << "uid " << uid;
            for (unsigned long gid : kGids)
                EXPECT_EQ(IndexGroup(index, gid), PlatformGroup(gid)) << "gid " << gid;
        }
        // False only where the walk failed. The setting with a few ids expects true as well, so
        // true does not prove that a walk took place.
        EXPECT_EQ(index.accounts_walked(), setting.walk_fails_after < 0);
    }
}

TEST_F(AccountIndexTest, EveryAccountWalkedWithItsFirstEntries) {
    AccountIndex::Wanted wanted;
    wanted.every_account = true;
    wanted.gids = {100, 200, 999};
    AccountIndex index(wanted);
    ASSERT_TRUE(index.accounts_walked());
    // The 3 are the accounts SetUp added. The second name of 501 and the two overlong entries
    // count like any other.
    EXPECT_EQ(index.users().size(), varntest::DefaultUsers().size() + 3);
    ASSERT_NE(index.WalkedUid(501), nullptr);
    // Two names share 501, and the first one listed wins, as in the platform's lookup. The second
    // is still found by its name below.
    EXPECT_EQ(index.WalkedUid(501)->name, "clerk");
    ASSERT_NE(index.WalkedUser("clerk2"), nullptr);
    EXPECT_EQ(index.WalkedUser("clerk2")->gid, 200u);
    EXPECT_EQ(index.WalkedUser("nosuch"), nullptr);
}

TEST_F(AccountIndexTest, AFailedWalkOfEveryAccountSaysWhy) {
    // Three entries are read and the fourth call fails with EIO, whose system text ends the
    // message expected below.
    g_walk_fails_after = 3;
    AccountIndex::Wanted wanted;
    wanted.every_account = true;
    AccountIndex index(wanted);
    EXPECT_FALSE(index.accounts_walked());
    EXPECT_EQ(index.walk_error(), "cannot walk the accounts: Input/output error");
}

TEST_F(AccountIndexTest, APlatformLookupThatFailsIsAFailureEveryTime) {
    // Nothing is wanted in advance, so these lookups have to go to the platform, where the faults
    // for 502 and 200 are waiting.
    AccountIndex index(AccountIndex::Wanted{});
    varntest::ArmFault("VARNUserGetByUID", {.times = -1, .match = "502"});
    varntest::ArmFault("VARNGroupGetByGID", {.times = -1, .match = "200"});
    const AccountIndex::User *user = nullptr;
    const AccountIndex::Group *group = nullptr;
    // The second pass shows that a failure is not remembered as "no such account" and that the
    // platform's error is set again for the caller.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(index.UserByUid(502, user), AccountIndex::Answer::Failed);
        EXPECT_EQ(VLIBCErrGet(), varntest::kInjectedError);
        EXPECT_EQ(index.GroupByGid(200, group), AccountIndex::Answer::Failed);
    }
    varntest::DisarmFaults();
    // The same index finds the account once the fault is gone, so the earlier failures were not
    // kept.
    EXPECT_EQ(index.UserByUid(502, user), AccountIndex::Answer::Found);
    EXPECT_EQ(user->name, "backup");
}

} // namespace
