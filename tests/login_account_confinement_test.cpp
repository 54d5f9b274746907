// Who is confined where, for the programs that configure the login servers: every account's
// confinement agrees with VARNFTPChrootPathGet, invalid rules refuse their accounts, and any
// failed lookup fails the whole resolution.
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "confinement/account_confinement.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varn::confinement::AccountConfinement;
using varn::confinement::Confinement;
using varn::confinement::ConfinementTable;
using varntest::ArmFault;
using varntest::FaultSpec;

// Resolves the accounts of a test root against written rule and share files, and checks who is
// confined, where, and for what reason. Tests write their rules first, because the answers come
// from those files and from account lookups. The first test also asks VARNFTPChrootPathGet about
// the same names, so the two must keep agreeing. A refusal belongs to one account and leaves the
// call successful; a failed lookup makes the call return false with an error text.
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kShares[] = "[public]\npath=/share/public\n"
                           "[empty]\npath=\n";

class AccountConfinementTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        WriteFile("/etc/varn/shares.conf", kShares);
    }

    // Resolves the whole table and indexes it by name. The emplace check catches an account that
    // is listed twice. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    std::map<std::string, AccountConfinement> ResolveAll() {
        ConfinementTable table;
        std::string error;
        EXPECT_TRUE(varn::confinement::ResolveEveryAccount(table, error)) << error;
        std::map<std::string, AccountConfinement> by_name;
        for (const AccountConfinement &account : table.accounts)
            EXPECT_TRUE(by_name.emplace(account.name, account).second) << account.name;
        return by_name;
    }
};

TEST_F(AccountConfinementTest, EveryAccountIsResolvedAsTheLibraryAnswers) {
    // Rules are numbered from 0 in file order and the first match decides. clerk, uid 501 in group
    // 100, matches rule 0 before rule 1, so the result is /share/public/in with index 0 and not
    // the home folder with index 1.
    WriteFile(kRules, "group:100:/public/in\n" // clerk and backup
                      "user:501:/home\n"       // behind the group rule: never decides
                      "user:503:/home\n"       // guest
                      "user:10001:/home/ftp\n" // OFFICE\clerk
                      "user:20001:/\n"         // clerk@corp.example: invalid
                      "user:10002:/nosuch\n"   // OFFICE\boss: no such share
                      "group:30000:/empty\n"   // OFFICE\staff: a share without a folder
                      "user:2:/home\n"         // daemon, outside the listed uid range
                      "user:999:/home\n"       // no such account
                      "not a rule\n");
    struct Expected {
        const char *name;
        Confinement confinement;
        const char *directory_or_reason;
        int rule_index;
    };
    // Eight accounts must come out. daemon is there because rule 7 names uid 2, though the listing
    // leaves it out, while uid 999 in rule 8 adds no entry because no account has it.
    const Expected expected[] = {
        {"clerk", Confinement::Directory, "/share/public/in", 0},
        {"backup", Confinement::Directory, "/share/public/in", 0},
        {"guest", Confinement::Directory, "/share/homes/guest", 2},
        {"ftp", Confinement::None, "", -1},
        {"OFFICE\\clerk", Confinement::Directory, "/share/homes/DOMAIN=OFFICE/clerk/ftp", 3},
        {"clerk@corp.example", Confinement::Refused, "the rule is invalid ('user:20001:/')", 4},
        {"OFFICE\\boss", Confinement::Refused,
         "the rule's share does not exist ('user:10002:/nosuch')", 5},
        {"daemon", Confinement::Directory, "/usr/sbin", 7},
    };
    std::map<std::string, AccountConfinement> accounts = ResolveAll();
    ASSERT_EQ(accounts.size(), std::size(expected));
    for (const Expected &want : expected) {
        SCOPED_TRACE(want.name);
        // Checked before the lookup, since operator[] on a missing name would insert a default
        // entry and compare that.
        ASSERT_EQ(accounts.count(want.name), 1u);
        const AccountConfinement &got = accounts[want.name];
        EXPECT_EQ(got.confinement, want.confinement);
        EXPECT_EQ(got.rule_index, want.rule_index);
        if (want.confinement == Confinement::Refused) {
            EXPECT_EQ(got.reason, want.directory_or_reason);
        } else {
            EXPECT_EQ(got.directory, want.directory_or_reason);
        }

        // The library's own answer, asked directly.
        char path[4096] = "";
        int in_home = -1;
        int result = VARNFTPChrootPathGet(want.name, path, sizeof path, &in_home);
        // A refusal is -1 from the library; an account without a rule still gets 0, with an empty
        // path, as ftp does.
        EXPECT_EQ(result, want.confinement == Confinement::Refused ? -1 : 0);
        if (result == 0) {
            EXPECT_EQ(got.directory, path);
        }
        if (want.confinement == Confinement::Directory) {
            EXPECT_EQ(got.in_home, in_home == 1);
        }
    }
}

TEST_F(AccountConfinementTest, AnAccountWithoutAFolderedShareIsRefused) {
    WriteFile(kRules, "group:30000:/empty\n");
    std::map<std::string, AccountConfinement> accounts = ResolveAll();
    EXPECT_EQ(accounts["OFFICE\\clerk"].confinement, Confinement::Refused);
    EXPECT_NE(accounts["OFFICE\\clerk"].reason.find("('group:30000:/empty')"), std::string::npos);
    EXPECT_EQ(accounts["OFFICE\\boss"].confinement, Confinement::Refused);
    EXPECT_EQ(accounts["clerk"].confinement, Confinement::None);
}

TEST_F(AccountConfinementTest, ALookupThatFailsFailsTheWholeResolution) {
    // Two rules are enough to reach the lookups in the table: backup is decided through group 100
    // and its share, and guest needs its group list because a group rule stands ahead of its own.
    WriteFile(kRules, "group:100:/public\nuser:503:/home\n");
    struct FailureCase {
        const char *symbol;
        const char *match;
        const char *error_start;
    };
    // Each row makes one lookup fail and gives the start of the expected message, which names the
    // account or rule at hand where there is one. For VARNShareGet that is backup, although clerk
    // is in group 100 too: the first failure ends the resolution.
    const FailureCase cases[] = {
        {"VLIBCFileReadLines", "", "cannot read the chroot rules: "},
        {"VARNUserGetByUID", "503", "cannot look up the user of the rule 'user:503:/home': "},
        {"VARNGroupGetByGID", "100", "cannot look up the group of the rule 'group:100:/public': "},
        {"VARNUserEnum", "", "cannot list the accounts: "},
        {"VARNWinsDomainUserEnum", "", "cannot list the accounts: "},
        {"VARNUserGet", "backup", "cannot look up the account \"backup\": "},
        {"VLIBGroupInfoListGet", "guest", "cannot list the groups of \"guest\": "},
        {"VARNShareGet", "public",
         "cannot resolve the confinement of \"backup\" by the rule 'group:100:/public': "},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.symbol);
        // Clears the fault of the row before; left armed, an early one such as the failing rule
        // read would hide the later ones.
        varntest::DisarmFaults();
        ArmFault(c.symbol, FaultSpec{.times = -1, .match = c.match});
        ConfinementTable table;
        std::string error;
        EXPECT_FALSE(varn::confinement::ResolveEveryAccount(table, error));
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
        // The cause is named in words, with its code.
        EXPECT_NE(error.find("error 0x7F00 at injected:4242"), std::string::npos) << error;
    }
}

// A rule that cannot confine (a sub-path through a link, a share folder that is relative or
// holds "..") refuses its accounts and leaves the others resolved; a sub-path that cannot be
// examined fails the whole resolution, since nobody can tell whether it confines.
TEST_F(AccountConfinementTest, RulesThatCannotConfineRefuseTheirAccountsOnly) {
    std::filesystem::create_directories(Path("/srv/public/real"));
    std::filesystem::create_directory_symlink("/", Path("/srv/public/incoming"));
    // The folders are written with the root in front because the sub-path check looks at the real
    // file system. /up/public would lead back to /srv/public if the dots were followed, so its
    // refusal comes from the ".." and not from a missing folder.
    WriteFile("/etc/varn/shares.conf", "[public]\npath=" + Path("/srv/public") +
                                           "\n[relative]\npath=srv/public\n"
                                           "[up]\npath=" +
                                           Path("/srv/public/..") + "\n");
    WriteFile(kRules, "user:501:/public/incoming\n" // clerk
                      "user:502:/relative/real\n"   // backup
                      "user:503:/up/public\n"       // guest
                      "user:504:/public/real\n");   // ftp
    std::map<std::string, AccountConfinement> accounts = ResolveAll();
    for (const char *name : {"clerk", "backup", "guest"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(accounts[name].confinement, Confinement::Refused);
        EXPECT_EQ(accounts[name].reason.rfind("the rule is invalid (", 0), 0u)
            << accounts[name].reason;
    }
    EXPECT_EQ(accounts["ftp"].confinement, Confinement::Directory);
    EXPECT_EQ(accounts["ftp"].directory, Path("/srv/public/real"));

    // Armed after the good resolution, which needs this same directory to open. The three refused
    // rules do not end the second run; ftp's failing open does.
    ArmSyscallFault("openat", {.times = -1, .err = EACCES, .match = "/srv/public/real"});
    ConfinementTable table;
    std::string error;
    EXPECT_FALSE(varn::confinement::ResolveEveryAccount(table, error));
    EXPECT_EQ(error.rfind("cannot resolve the confinement of \"ftp\" by the rule "
                          "'user:504:/public/real': ",
                          0),
              0u)
        << error;
}

TEST_F(AccountConfinementTest, AnAccountIsResolvedUnderTheNameTheDirectoryGives) {
    WriteFile(kRules, "user:501:/home\n");
    std::vector<varn::confinement::Rule> rules;
    std::string error;
    ASSERT_TRUE(varn::confinement::ReadRules(rules, error)) << error;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "clerk");

    AccountConfinement account;
    // Starts true so that the unknown name must clear it. An unknown account is an answer: the
    // call returns true with found false, and callers have to test both.
    bool found = true;
    ASSERT_TRUE(varn::confinement::ResolveAccount("nosuchuser", rules, account, found, error))
        << error;
    EXPECT_FALSE(found);
    ASSERT_TRUE(varn::confinement::ResolveAccount("clerk", rules, account, found, error)) << error;
    EXPECT_TRUE(found);
    EXPECT_EQ(account.uid, 501u);
    EXPECT_EQ(account.home, "/share/homes/clerk");
    EXPECT_EQ(account.directory, "/share/homes/clerk");
    EXPECT_TRUE(account.in_home);
}

TEST_F(AccountConfinementTest, TheUserChrootSwitchIsRead) {
    // Starts true so that the first call must write the off value. The fixture does not turn this
    // switch on, so the confinements in the tests above come out of the rules even while it is
    // off.
    bool on = true;
    std::string error;
    ASSERT_TRUE(varn::confinement::ReadUserChrootSwitch(on, error)) << error;
    EXPECT_FALSE(on);
    WriteSettings("userHomeEnable=\"yes\"\nftpUserChroot=\"yes\"\n");
    ASSERT_TRUE(varn::confinement::ReadUserChrootSwitch(on, error)) << error;
    EXPECT_TRUE(on);
}

} // namespace
