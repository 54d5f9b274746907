// A login's confinement decided at the moment of the login (servers/confinement): exactly where
// VARNFTPChrootPathGet answers, with the directory the walk opened held by descriptor, or a
// refusal whenever the answer cannot be trusted; never less.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "confinement/login_decision.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

namespace fs = std::filesystem;
using varn::confinement::LoginDecider;
using varn::confinement::LoginDecision;
using varn::confinement::LoginKind;
using varn::confinement::LoginService;
using varntest::ArmFault;
using varntest::FaultSpec;

// Decides single logins against rule, share, account and settings files in a test root, and checks
// the kind of decision, its reason and the directory held open. Set-up gives a state in which
// rules apply: the switch is on and SFTP is enabled. Tests then change the files and call Decide.
// Confined logins must carry an open descriptor; refused and unconfined ones must not. Where the
// main table lets a login in, VARNFTPChrootPathGet must name the same directory.
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";

class LoginDecisionTest : public varntest::SysRootTest {
public:
    // For the tables' set-up steps.
    using SysRootTest::Path;
    using SysRootTest::WriteFile;
    using SysRootTest::WriteSettings;

protected:
    void SetUp() override {
        SysRootTest::SetUp();
        auto users = varntest::DefaultUsers();
        // Second names for clerk's uid (clerk3 in a group of its own), root, and accounts
        // whose directories are missing or a file.
        users.push_back({"clerk2", 501, 100, "/share/homes/clerk2"});
        users.push_back({"clerk3", 501, 620, "/share/homes/clerk3"});
        users.push_back({"root", 0, 0, "/root"});
        users.push_back({"nodir", 610, 610, "/share/homes/nodir"});
        users.push_back({"filehome", 611, 611, "/share/homes/filehome"});
        // The homes lie below the root, where the walk opens them.
        for (auto &user : users)
            if (!user.home.empty())
                user.home = Path(user.home);
        users.push_back({"roothome", 612, 612, "/"}); // as system accounts often have
        auto groups = varntest::DefaultGroups();
        groups.push_back({"outside", 620, {"clerk3"}});
        SetAccounts(users, groups);
        WriteFile("/etc/varn/shares.conf",
                  "[public]\npath=" + Path("/share/public") +
                      "\n[missing]\npath=" + Path("/share/gone") +
                      "\n[empty]\npath=\n[open]\npath=" + Path("/share/open/box") + "\n");
        fs::create_directories(Path("/share/open/box"));
        fs::permissions(Path("/share/open"), fs::perms::all); // anyone may replace box
        for (const char *dir : {"/share/public/in", "/share/homes/clerk/ftp", "/share/homes/backup",
                                "/share/homes/guest", "/share/homes/clerk2", "/share/homes/clerk3"})
            fs::create_directories(Path(dir));
        fs::create_symlink(Path("/share"), Path("/share/public/up"));
        WriteFile("/share/homes/filehome", "not a directory");
        WriteSettings("ftpUserChroot=\"yes\"\n");
        SetServiceEnabled("sftp", true);
    }

    // The decider is gone when this returns, so the descriptor in the decision has to live on with
    // the decision itself. A new decider per call also keeps what was read for one rule file out
    // of the next answer.
    LoginDecision Decide(const char *name, LoginService service = LoginService::Ftp) {
        LoginDecider decider;
        return decider.Decide(name, service);
    }

    // The decision of a decider that reads every rule, checked against a login's, which keeps
    // only the rules that could apply to the account: the two must agree in everything.
    LoginDecision DecideBoth(const char *name, LoginService service = LoginService::Ftp) {
        LoginDecision decision = Decide(name, service);
        LoginDecision login = varn::confinement::DecideLogin(name, service);
        EXPECT_EQ(login.kind, decision.kind) << name;
        EXPECT_EQ(login.cause, decision.cause) << name;
        EXPECT_EQ(login.rule_index, decision.rule_index) << name;
        EXPECT_EQ(login.directory, decision.directory) << name;
        EXPECT_EQ(login.in_home, decision.in_home) << name;
        EXPECT_EQ(bool(login.pinned), bool(decision.pinned)) << name;
        // A file that cannot be read is worded with the error of its own reader.
        if (decision.reason.find("cannot be read") == std::string::npos) {
            EXPECT_EQ(login.reason, decision.reason) << name;
        }
        return decision;
    }
};

struct DecisionCase {
    const char *what;
    const char *rules;
    const char *name;
    LoginKind kind;
    const char *directory; // Confined: below the root
    const char *reason;    // Refused: a part of the reason
};

TEST_F(LoginDecisionTest, EveryLoginIsDecidedWhereTheLibraryAnswers) {
    const DecisionCase cases[] = {
        {"no rule file entry applies", "user:502:/home\n", "clerk", LoginKind::Unconfined, "", ""},
        {"a home rule", "user:501:/home\n", "clerk", LoginKind::Confined, "/share/homes/clerk", ""},
        {"a home rule with a sub-path", "user:501:/home/ftp\n", "clerk", LoginKind::Confined,
         "/share/homes/clerk/ftp", ""},
        {"a share rule with a sub-path", "user:501:/public/in\n", "clerk", LoginKind::Confined,
         "/share/public/in", ""},
        {"a group rule ahead of a user rule", "group:100:/public\nuser:501:/home\n", "clerk",
         LoginKind::Confined, "/share/public", ""},
        {"a user rule ahead of a group rule", "user:501:/home\ngroup:100:/public\n", "clerk",
         LoginKind::Confined, "/share/homes/clerk", ""},
        {"a second name for a confined uid", "user:501:/home\n", "clerk2", LoginKind::Confined,
         "/share/homes/clerk2", ""},
        // A second name is decided with the groups of the uid's stored name (clerk, in staff),
        // and refused where its own groups would make another rule decide.
        {"a second name and the stored name's group rule", "group:200:/public\n", "clerk2",
         LoginKind::Confined, "/share/public", ""},
        {"a second name in a confined group the stored name is not in",
         "user:502:/home\ngroup:620:/public\n", "clerk3", LoginKind::Refused, "",
         "second name of the uid 501 (stored as \"clerk\"), and its own groups make rule 2 "
         "'group:620:/public' decide where the stored name's make no rule decide"},
        {"a second name whose own groups make the same rule decide",
         "user:501:/home\ngroup:620:/public\n", "clerk3", LoginKind::Confined,
         "/share/homes/clerk3", ""},
        {"a second name's group rule behind the stored name's",
         "group:200:/public/in\n"
         "group:620:/public\n",
         "clerk3", LoginKind::Refused, "", "rule 1 'group:200:/public/in'"},
        {"uid 0 is never confined", "user:0:/home\ngroup:0:/public\n", "root",
         LoginKind::Unconfined, "", ""},
        {"an invalid rule", "user:501:/home/../x\n", "clerk", LoginKind::Refused, "",
         "the rule is invalid ('user:501:/home/../x')"},
        {"a sub-path through a link", "user:501:/public/up/homes\n", "clerk", LoginKind::Refused,
         "", "the rule is invalid"},
        {"a share that does not exist", "user:501:/nosuch\n", "clerk", LoginKind::Refused, "",
         "the rule's share does not exist"},
        {"a share without a folder", "user:501:/empty\n", "clerk", LoginKind::Refused, "",
         "the rule's share has no folder"},
        {"a share whose folder is gone", "user:501:/missing\n", "clerk", LoginKind::Refused, "",
         "does not exist"},
        {"a sub-path that does not exist", "user:501:/public/nosuch\n", "clerk", LoginKind::Refused,
         "", "/share/public/nosuch does not exist"},
        {"a home that does not exist", "user:610:/home\n", "nodir", LoginKind::Refused, "",
         "does not exist"},
        {"a home that is a file", "user:611:/home\n", "filehome", LoginKind::Refused, "",
         "is not a directory"},
        {"an unknown name", "user:501:/home\n", "nosuch", LoginKind::Refused, "",
         "no account has that name"},
        {"a share's folder that anyone may replace", "user:501:/open\n", "clerk",
         LoginKind::Refused, "",
         "on the way to the rule's directory may be written by its group gid 0 and "
         "everyone, who could replace"},
        {"a home that is /", "user:612:/home\n", "roothome", LoginKind::Refused, "",
         "the confinement would be the whole machine: / is the root of the file system "
         "('user:612:/home')"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kRules, c.rules);
        LoginDecision decision = DecideBoth(c.name);
        EXPECT_EQ(decision.kind, c.kind) << decision.reason;
        if (c.kind == LoginKind::Refused) {
            EXPECT_NE(decision.reason.find(c.reason), std::string::npos) << decision.reason;
            EXPECT_FALSE(decision.pinned);
            continue;
        }
        // Where the library answers, and the very directory it names held open.
        char path[4096] = "";
        int in_home = -1;
        ASSERT_EQ(VARNFTPChrootPathGet(c.name, path, sizeof path, &in_home), 0);
        EXPECT_EQ(decision.directory, path);
        if (c.kind == LoginKind::Unconfined) {
            EXPECT_FALSE(decision.pinned);
            continue;
        }
        EXPECT_EQ(decision.directory, Path(c.directory));
        ASSERT_TRUE(decision.pinned);
        struct stat held {
        }, named{};
        ASSERT_EQ(::fstat(decision.pinned.get(), &held), 0);
        ASSERT_EQ(::stat(path, &named), 0);
        EXPECT_EQ(held.st_ino, named.st_ino);
        EXPECT_EQ(held.st_dev, named.st_dev);
    }
}

// A report of every account (Scope::EveryAccount) reads the share registry once, walks the
// parts of the ways many accounts share once and names the accounts of a refusal once, and
// decides each account exactly as its own login.
TEST_F(LoginDecisionTest, AReportOfEveryAccountDecidesAsEachLogin) {
    WriteFile(kRules, "user:501:/public/in\nuser:502:/open\nuser:503:/nosuch\nuser:504:/home\n"
                      "user:610:/home\nuser:611:/home\nuser:612:/home\nuser:10001:/empty\n"
                      "user:10002:/missing\nuser:20001:/public/up/homes\ngroup:100:/public\n");
    const char *names[] = {
        "clerk",  "backup", "guest",    "ftp",      "OFFICE\\clerk",      "OFFICE\\boss",
        "clerk2", "nodir",  "filehome", "roothome", "clerk@corp.example", "daemon"};
    LoginDecider report(LoginDecider::Scope::EveryAccount);
    varntest::ResetCallCounts();
    for (int pass = 0; pass < 2; ++pass) {
        for (const char *name : names) {
            SCOPED_TRACE(name);
            varntest::ResetCallCounts();
            LoginDecision reported = report.Decide(name, LoginService::Ftp);
            EXPECT_EQ(varntest::CallCount("VARNShareGet"), 0);
            LoginDecision alone = Decide(name);
            EXPECT_EQ(reported.kind, alone.kind);
            EXPECT_EQ(reported.rule_index, alone.rule_index);
            EXPECT_EQ(reported.directory, alone.directory);
            EXPECT_EQ(reported.in_home, alone.in_home);
            EXPECT_EQ(reported.reason, alone.reason);
            ASSERT_EQ(bool(reported.pinned), bool(alone.pinned));
            if (!alone.pinned)
                continue;
            struct stat one {
            }, other{};
            ASSERT_EQ(::fstat(reported.pinned.get(), &one), 0);
            ASSERT_EQ(::fstat(alone.pinned.get(), &other), 0);
            EXPECT_EQ(one.st_ino, other.st_ino);
        }
    }
}

// The directory held is the one the walk opened: swapping the path for a link to the tree
// above afterwards moves nothing.
TEST_F(LoginDecisionTest, TheDirectoryHeldIsTheOneTheWalkOpened) {
    WriteFile(kRules, "user:501:/public/in\n");
    WriteFile("/share/public/in/marker", "in");
    LoginDecision decision = Decide("clerk");
    ASSERT_EQ(decision.kind, LoginKind::Confined);
    // The decision has its descriptor before the rename, which frees the old name for the link.
    // Opening that path again would now end at the root, where the test puts no marker.
    fs::rename(Path("/share/public/in"), Path("/share/public/moved"));
    fs::create_directory_symlink(Path("/"), Path("/share/public/in"));
    // The /proc entry leads to the open directory whatever it is called now, and reading it as a
    // link gives its current name. The decision must stay alive meanwhile, since it owns the
    // descriptor.
    std::string held = "/proc/self/fd/" + std::to_string(decision.pinned.get());
    EXPECT_TRUE(fs::exists(held + "/marker"));
    EXPECT_EQ(fs::read_symlink(held), fs::path(Path("/share/public/moved")));
}

struct FileCase {
    const char *what;
    std::function<void(LoginDecisionTest &)> make;
    const char *reason; // a part of the reason every login is refused with; "" for none
};

// Files that cannot be trusted never read as "nobody is confined".
TEST_F(LoginDecisionTest, FilesThatCannotBeTrustedRefuseEveryLogin) {
    const FileCase cases[] = {
        {"the settings file missing",
         [](LoginDecisionTest &t) { fs::remove(t.Path("/etc/varninfo.conf")); },
         "the settings file /etc/varninfo.conf is missing"},
        {"the settings file unreadable",
         [](LoginDecisionTest &t) {
             fs::remove(t.Path("/etc/varninfo.conf"));
             fs::create_directory(t.Path("/etc/varninfo.conf"));
         },
         "the settings file /etc/varninfo.conf cannot be read"},
        {"the switch not set", [](LoginDecisionTest &t) { t.WriteSettings("ftpport=\"21\"\n"); },
         "does not say whether users are confined"},
        {"the rule file missing", [](LoginDecisionTest &t) { fs::remove(t.Path(kRules)); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf is missing"},
        {"the rule file unreadable",
         [](LoginDecisionTest &t) {
             fs::remove(t.Path(kRules));
             fs::create_directory(t.Path(kRules));
         },
         "the rule file /usr/varn/etc/ftpchrootrule.conf cannot be read"},
        {"the rule file cut short",
         [](LoginDecisionTest &t) { t.WriteFile(kRules, "user:502:/home\nuser:501:/ho"); },
         "is cut short"},
        {"a line that is not a rule",
         [](LoginDecisionTest &t) { t.WriteFile(kRules, "user:502:/home\nuser:50x:/home\n"); },
         "holds 1 line that is not a rule"},
        {"an empty rule file", [](LoginDecisionTest &t) { t.WriteFile(kRules, ""); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings("ftpUserChroot=\"yes\"\n");
        if (fs::is_directory(Path(kRules)))
            fs::remove(Path(kRules));
        WriteFile(kRules, "user:502:/home\n");
        c.make(*this);
        for (LoginService service : {LoginService::Ftp, LoginService::Sftp}) {
            // Root is never confined, and never refused for the files, whoever decides.
            for (const LoginDecision &root :
                 {Decide("root", service), varn::confinement::DecideLogin("root", service)}) {
                EXPECT_EQ(root.kind, LoginKind::Unconfined) << root.reason;
                EXPECT_EQ(root.cause, varn::rules::LoginCause::Root);
            }
            LoginDecision decision = DecideBoth("clerk", service);
            if (c.reason[0] == '\0') {
                EXPECT_EQ(decision.kind, LoginKind::Unconfined) << decision.reason;
                continue;
            }
            EXPECT_EQ(decision.kind, LoginKind::Refused);
            EXPECT_NE(decision.reason.find(c.reason), std::string::npos) << decision.reason;
        }
        if (fs::is_directory(Path("/etc/varninfo.conf")))
            fs::remove(Path("/etc/varninfo.conf"));
    }
}

// While the switch is off nobody is confined, and the rule file need not be trusted; the rule
// that would decide is still named, for the reports.
TEST_F(LoginDecisionTest, WhileTheSwitchIsOffNobodyIsConfined) {
    WriteSettings("ftpUserChroot=\"no\"\n");
    WriteFile(kRules, "user:501:/home\n");
    LoginDecision decision = Decide("clerk");
    EXPECT_EQ(decision.kind, LoginKind::Unconfined);
    EXPECT_EQ(decision.rule_index, 0);
    // The directory and the rule index are filled in although clerk is not confined, so callers
    // have to go by kind and not by whether a directory is present.
    EXPECT_EQ(decision.directory, Path("/share/homes/clerk"));
    EXPECT_FALSE(decision.pinned);

    WriteFile(kRules, "user:501:/home\nnot a rule\n");
    EXPECT_EQ(Decide("clerk").kind, LoginKind::Unconfined);
}

// With the service off, a login that the rules confine is refused over SFTP and not let in
// unconfined. FTP for clerk, and SFTP for backup, which no rule here confines, go on as before.
TEST_F(LoginDecisionTest, SftpRefusesTheConfinedWhileTheServiceIsDisabled) {
    WriteFile(kRules, "user:501:/home\n");
    SetServiceEnabled("sftp", false);
    LoginDecision confined = Decide("clerk", LoginService::Sftp);
    EXPECT_EQ(confined.kind, LoginKind::Refused);
    EXPECT_EQ(confined.reason, "the SFTP service is disabled");
    EXPECT_FALSE(confined.pinned);
    EXPECT_EQ(Decide("clerk", LoginService::Ftp).kind, LoginKind::Confined);
    EXPECT_EQ(Decide("backup", LoginService::Sftp).kind, LoginKind::Unconfined);
}

struct LookupCase {
    const char *symbol;
    FaultSpec spec;
    const char *reason;
};

// A lookup the account directory cannot answer refuses, whatever the rules would say; "no such
// account" is an answer.
TEST_F(LoginDecisionTest, LookupsThatCannotBeAnsweredRefuse) {
    WriteFile(kRules, "user:502:/home\ngroup:200:/public\n");
    const LookupCase cases[] = {
        {"VARNUserGet", {}, "the account directory cannot answer"},
        {"VARNUserGetByUID", {}, "the account directory cannot answer"},
        {"VLIBGroupInfoListGet", {}, "the account directory cannot answer"},
        {"VARNShareGet", {}, "the rule's share cannot be looked up"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.symbol);
        ArmFault(c.symbol, c.spec);
        LoginDecision decision = Decide("clerk");
        varntest::DisarmFaults();
        EXPECT_EQ(decision.kind, LoginKind::Refused);
        EXPECT_NE(decision.reason.find(c.reason), std::string::npos) << decision.reason;
    }
    EXPECT_EQ(Decide("clerk").kind, LoginKind::Confined);
}

struct GroupConfirmationCase {
    const char *what;
    const char *rules;
    const char *name;
    int listed;            // the listing cut to this many groups (-1: whole)
    const char *bad_group; // the gid whose own lookup answers `error` (0: no such group)
    int error;
    LoginKind kind;
    const char *detail; // Confined: the directory below the root; Refused: the reason
};

// The group listing can be cut short without saying so (a directory's search limit, a group
// source that fails): a group rule ahead of the deciding rule whose group the listing left out
// is confirmed by the group's own member list, and refused where the directory cannot answer
// that group; never decided from the cut listing alone.
TEST_F(LoginDecisionTest, GroupRulesAreDecidedFromCompleteAnswers) {
    const GroupConfirmationCase cases[] = {
        {"a cut listing, the group's members name the account", "group:200:/public\n", "clerk", 1,
         nullptr, 0, LoginKind::Confined, "/share/public"},
        {"a cut listing does not let a later rule decide", "group:200:/public\nuser:501:/home\n",
         "clerk", 1, nullptr, 0, LoginKind::Confined, "/share/public"},
        {"a cut listing, the group unknown", "group:200:/public\nuser:501:/home\n", "clerk", 1,
         "200", 0, LoginKind::Refused,
         "the directory cannot say whether clerk is a member of group 200 (the rule "
         "'group:200:/public'): it answers that no group has that gid"},
        {"a cut listing, the group's lookup failing", "group:200:/public\n", "clerk", 1, "200", EIO,
         LoginKind::Refused,
         "the directory cannot say whether clerk is a member of group 200 (the rule "
         "'group:200:/public'): "},
        {"a group the directory does not know, ahead of no rule", "group:999:/public\n", "backup",
         -1, nullptr, 0, LoginKind::Refused,
         "whether backup is a member of group 999 (the rule 'group:999:/public')"},
        {"a listed group needs no lookup", "group:200:/public\n", "clerk", -1, "200", EIO,
         LoginKind::Confined, "/share/public"},
        {"a group rule after the deciding rule is not asked", "user:501:/home\ngroup:999:/x\n",
         "clerk", 1, "999", EIO, LoginKind::Confined, "/share/homes/clerk"},
        {"a group whose members do not name the account", "group:620:/public\nuser:501:/home\n",
         "clerk", 1, nullptr, 0, LoginKind::Confined, "/share/homes/clerk"},
        // A second name's own groups are confirmed too: clerk3's listing cut to its primary
        // group is complete here; its stored name clerk's is cut and confirmed.
        {"a second name, its stored name's listing cut", "group:200:/public\n", "clerk3", 1,
         nullptr, 0, LoginKind::Confined, "/share/public"},
        {"a second name, an unknown group ahead", "group:999:/public\n", "clerk3", -1, nullptr, 0,
         LoginKind::Refused, "whether clerk is a member of group 999"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kRules, c.rules);
        if (c.listed >= 0)
            ArmFault("VLIBGroupInfoListGet", {.times = -1, .ret = c.listed});
        if (c.bad_group != nullptr)
            ArmFault("getgrgid_r", {.times = -1, .err = c.error, .match = c.bad_group});
        for (LoginService service : {LoginService::Ftp, LoginService::Sftp}) {
            LoginDecision decision = Decide(c.name, service);
            EXPECT_EQ(decision.kind, c.kind) << decision.reason;
            if (c.kind == LoginKind::Confined)
                EXPECT_EQ(decision.directory, Path(c.detail));
            else
                EXPECT_NE(decision.reason.find(c.detail), std::string::npos) << decision.reason;
        }
        varntest::DisarmFaults();
    }
}

// Each distinct gid is answered once per decision, and only where the listing left it out.
TEST_F(LoginDecisionTest, EachRuleGroupIsAnsweredOncePerDecision) {
    WriteFile(kRules, "group:620:/public\ngroup:620:/public/in\ngroup:2:/public\n"
                      "group:200:/public/in\ngroup:100:/public\n");
    // 620, 2 and 200 are asked about, each once (100 is listed): more than a few at once, so
    // by one walk of the groups; where the walk cannot answer, by their own lookups.
    for (bool walk_fails : {false, true}) {
        SCOPED_TRACE(walk_fails ? "the walk fails" : "the walk answers");
        ArmFault("VLIBGroupInfoListGet", {.times = -1, .ret = 1});
        if (walk_fails)
            ArmFault("getgrent_r", {.times = -1, .err = EIO});
        varntest::ResetCallCounts();
        LoginDecision decision = Decide("clerk");
        EXPECT_EQ(decision.kind, LoginKind::Confined) << decision.reason;
        EXPECT_EQ(decision.directory, Path("/share/public/in"));
        EXPECT_EQ(varntest::CallCount("getgrgid_r"), walk_fails ? 3 : 0);
        EXPECT_GT(varntest::CallCount("getgrent_r"), 0);
        varntest::DisarmFaults();
        if (walk_fails)
            ArmFault("getgrent_r", {.times = -1, .err = EIO});
        varntest::ResetCallCounts();
        EXPECT_EQ(Decide("backup").directory, Path("/share/public"));
        EXPECT_EQ(varntest::CallCount("getgrgid_r"), walk_fails ? 3 : 0);
        varntest::DisarmFaults();
    }
    // Two groups or fewer are each looked up alone, once.
    WriteFile(kRules, "group:620:/public\ngroup:620:/public/in\ngroup:200:/public/in\n"
                      "group:100:/public\n");
    ArmFault("VLIBGroupInfoListGet", {.times = -1, .ret = 1});
    varntest::ResetCallCounts();
    EXPECT_EQ(Decide("clerk").directory, Path("/share/public/in"));
    EXPECT_EQ(varntest::CallCount("getgrgid_r"), 2);
    EXPECT_EQ(varntest::CallCount("getgrent_r"), 0);
}

// A login of root reads no file and asks the directory for nothing but the account: no fault
// of the settings, the rules, the services or the groups refuses it, while every other login
// is refused for the same faults.
TEST_F(LoginDecisionTest, RootsLoginNeedsNoFileAndNoGroup) {
    WriteFile(kRules, "user:0:/home\nuser:501:/home\n");
    const char *const needed_by_others[] = {"VLIBCFileExist",     "VLIBCFileGetKeyValue",
                                            "VLIBCFileReadLines", "VLIBServiceIsEnabled",
                                            "VARNUserGetByUID",   "VLIBGroupInfoListGet"};
    for (LoginService service : {LoginService::Ftp, LoginService::Sftp}) {
        for (const char *symbol : needed_by_others)
            ArmFault(symbol, {.times = -1});
        varntest::ResetCallCounts();
        LoginDecision root = varn::confinement::DecideLogin("root", service);
        EXPECT_EQ(root.kind, LoginKind::Unconfined) << root.reason;
        EXPECT_EQ(root.cause, varn::rules::LoginCause::Root);
        EXPECT_TRUE(root.found);
        EXPECT_FALSE(root.pinned);
        for (const char *symbol : needed_by_others)
            EXPECT_EQ(varntest::CallCount(symbol), 0) << symbol;
        EXPECT_EQ(varn::confinement::DecideLogin("clerk", service).kind, LoginKind::Refused);
        varntest::DisarmFaults();
        EXPECT_EQ(varn::confinement::DecideLogin("clerk", service).kind, LoginKind::Confined);
    }
}

// A FIFO in place of the settings or the rule file refuses every login but root's at once, with
// the reason, rather than holding the login's process in open() until a writer comes. Each
// login is decided in a child that an alarm ends after 5 seconds.
TEST_F(LoginDecisionTest, AFifoInPlaceOfAFileRefusesAtOnce) {
    WriteFile(kRules, "user:501:/home\n");
    for (const char *file : {"/etc/varninfo.conf", kRules}) {
        SCOPED_TRACE(file);
        const std::string text = ReadFile(file).value_or("");
        fs::remove(Path(file));
        ASSERT_EQ(::mkfifo(Path(file).c_str(), 0644), 0);
        const auto start = std::chrono::steady_clock::now();
        int status = varntest::RunInChild([file] {
            ::alarm(5);
            LoginDecision clerk = varn::confinement::DecideLogin("clerk", LoginService::Ftp);
            LoginDecision root = varn::confinement::DecideLogin("root", LoginService::Ftp);
            const std::string reason =
                std::string(file == std::string(kRules) ? "the rule file " : "the settings file ") +
                file + " cannot be read: it is a FIFO, not a regular file";
            if (clerk.kind != LoginKind::Refused || clerk.reason != reason)
                return 1;
            return root.kind == LoginKind::Unconfined ? 0 : 2;
        });
        EXPECT_EQ(status, 0) << "1: clerk not refused so, 2: root not let in, 142: it waited";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        fs::remove(Path(file));
        WriteFile(file, text);
    }
}

} // namespace
