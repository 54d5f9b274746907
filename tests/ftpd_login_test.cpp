// End to end, the FTP server's logins decided at the moment of the login: what changed since
// the last reload takes effect at the next login (rules edited by the command or written
// through the library, groups joined and left, new names for a uid, names in another case of
// a directory that ignores case), and a login whose confinement cannot be decided is refused
// with a line in the system log naming the account and the reason (the settings or rule file
// missing, unreadable, cut or corrupt, the account directory failing), while the server keeps
// serving. Every login is compared with what VARNFTPChrootPathGet answers for the name then.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ftpd_test_support.h"
#include "support/private_pids.h"
#include "varnftp.h"

namespace {

using ftpdtest::Control;
using ftpdtest::LibraryAnswer;
using ftpdtest::LoginView;
using ftpdtest::Outcome;

constexpr unsigned kUsers = 1000;
constexpr unsigned kTeam = 1100;
constexpr char kLookupTrigger[] = "/varntest-lookups-fail"; // in the private /etc

// The control script's status and stop look at the processes that exist.
VARN_TEST_PRIVATE_PIDS(FtpdLoginTest);

class FtpdLoginTest : public ftpdtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *dir :
             {"/share/docs", "/share/docs/reports", "/share/docs/ldap", "/share/team"})
            MakeDirectory(dir);
        WriteFile("/etc/varn/shares.conf", "[docs]\npath=" + Path("/share/docs") +
                                               "\n[team]\npath=" + Path("/share/team") + "\n");
        WriteFile(ftpdtest::kRules, "user:601:/home\n"
                                    "user:602:/docs/reports\n"
                                    "user:10001:/home\n"
                                    "user:20001:/docs/ldap\n"
                                    "user:20002:/docs/../team\n"
                                    "group:1100:/team\n");
        WriteSettings(Settings());
    }

    std::string Settings() const {
        return "userHomeEnable=\"yes\"\nftpUserChroot=\"yes\"\nftpport=\"" + std::to_string(port_) +
               "\"\n";
    }

    void SetUpTheAccounts() {
        SetUpAccounts(
            {
                {"homer", 601, kUsers, "/home/homer"},
                {"subby", 602, kUsers, "/home/subby"},
                {"free", 606, kUsers, "/home/free"},
                {"lu001", 611, kUsers, "/home/lu001"},
                {"OFFICE\\clerk", 10001, kUsers, "/home/office-clerk"},
                {"clerk@corp.example", 20001, kUsers, "/home/ldap-clerk"},
                {"broken@corp.example", 20002, kUsers, "/home/ldap-broken"},
            },
            {{"users", kUsers, {}},
             {"team", kTeam, {"lu001", "OFFICE\\clerk", "clerk@corp.example"}}});
        for (const char *name :
             {"homer", "subby", "free", "lu001", "office-clerk", "ldap-clerk", "ldap-broken"})
            MakeDirectory(std::string("/home/") + name);
    }

    // A login of `user` is refused, and the module says why in the system log.
    void ExpectRefused(const std::string &user, const std::string &reason) {
        LoginView view = Look(user);
        EXPECT_TRUE(view.refused()) << view.outcome.output;
        EXPECT_TRUE(view.pwd.empty()) << view.outcome.output;
        EXPECT_TRUE(RefusalLogged(user, reason));
    }
};

// The settings file missing or unreadable at a reload: the reload fails naming the file and
// the running server keeps serving; logins are refused while it is so (nobody can tell who is
// confined), and served again once it is back, without a reload.
TEST_F(FtpdLoginTest, ASettingsFileThatCannotBeReadFailsTheReloadAndRefusesLogins) {
    SetUpTheAccounts();
    Start();
    if (HasFatalFailure())
        return;
    auto pid = ServerPid();
    ASSERT_TRUE(pid);
    const std::string settings = Path("/etc/varninfo.conf");
    struct Row {
        const char *what;
        std::function<void()> arrange;
        const char *reload_says;
        const char *login_says;
    } rows[] = {
        {"missing", [&] { std::filesystem::remove(settings); },
         "the settings file /etc/varninfo.conf is missing",
         "the settings file /etc/varninfo.conf is missing"},
        {"unreadable",
         [&] {
             std::filesystem::remove(settings);
             std::filesystem::create_directory(settings);
         },
         "cannot read the FTP settings from /etc/varninfo.conf",
         "the settings file /etc/varninfo.conf cannot be read"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        log_.Clear();
        row.arrange();
        Outcome reload = Script("reload");
        EXPECT_EQ(reload.status, 1);
        EXPECT_NE(reload.output.find(row.reload_says), std::string::npos) << reload.output;
        EXPECT_NE(reload.output.find("the server was not reloaded and serves as before"),
                  std::string::npos)
            << reload.output;
        EXPECT_EQ(ServerPid(), pid);
        EXPECT_EQ(Control(port_).greeting(), "220 FTP server ready.");
        for (const char *user : {"homer", "free"})
            ExpectRefused(user, row.login_says);

        std::filesystem::remove_all(settings);
        WriteSettings(Settings());
        EXPECT_TRUE(LoginAsLibrarySays("homer"));
        EXPECT_TRUE(LoginAsLibrarySays("free"));
    }
}

// A login whose confinement cannot be decided is refused, confined accounts and unconfined
// ones alike, with the account and the reason in the system log; the server serves the next
// login as soon as the cause is gone.
TEST_F(FtpdLoginTest, ALoginWhoseConfinementCannotBeDecidedIsRefused) {
    PreloadIntoServer({"libvarntest_failing_lookups.so"});
    SetUpTheAccounts();
    Start();
    if (HasFatalFailure())
        return;
    const std::string rules = ftpdtest::kRules;
    const std::string rule_text = ReadFile(rules).value_or("");
    auto replace_by_directory = [this](const std::string &path) {
        std::filesystem::remove(Path(path));
        std::filesystem::create_directory(Path(path));
    };
    struct Row {
        const char *what;
        std::function<void()> arrange;
        std::string says;
        bool library_fails; // VARNFTPChrootPathGet fails as well (it reads no settings)
    } rows[] = {
        {"the settings file is missing",
         [this] { std::filesystem::remove(Path("/etc/varninfo.conf")); },
         "the settings file /etc/varninfo.conf is missing", false},
        {"the settings file cannot be read", [&] { replace_by_directory("/etc/varninfo.conf"); },
         "the settings file /etc/varninfo.conf cannot be read", false},
        {"the settings do not hold the user chroot switch",
         [this] { WriteSettings("ftpport=\"" + std::to_string(port_) + "\"\n"); },
         "the settings file /etc/varninfo.conf does not say whether users are confined", false},
        {"the rule file is missing", [this] { std::filesystem::remove(Path(ftpdtest::kRules)); },
         "the rule file " + rules + " is missing", false},
        {"the rule file cannot be read", [&] { replace_by_directory(ftpdtest::kRules); },
         "the rule file " + rules + " cannot be read", true},
        {"the rule file is cut short",
         [&] { WriteFile(ftpdtest::kRules, rule_text + "user:606:/ho"); },
         "the rule file " + rules + " is cut short (its last line has no line ending)", false},
        {"the rule file holds a line that is no rule",
         [&] { WriteFile(ftpdtest::kRules, "user:6o6:/home\n" + rule_text); },
         "the rule file " + rules + " holds 1 line that is not a rule", false},
        {"the account directory cannot answer for the account",
         [this] { WriteFile(std::string(ftpdtest::kPrivateEtc) + kLookupTrigger, "passwd"); },
         "the account directory cannot answer", true},
        {"the account directory answers that no account has the name",
         [this] { WriteFile(std::string(ftpdtest::kPrivateEtc) + kLookupTrigger, "absent"); },
         "no account has that name", true},
        {"the account directory cannot answer for the account's groups",
         [this] { WriteFile(std::string(ftpdtest::kPrivateEtc) + kLookupTrigger, "group"); },
         "the account directory cannot answer", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        log_.Clear();
        row.arrange();
        for (const char *user : {"homer", "free"}) {
            ExpectRefused(user, row.says);
            if (row.library_fails) {
                EXPECT_EQ(Library(user).kind, LibraryAnswer::Error) << user;
            }
        }
        std::filesystem::remove_all(Path("/etc/varninfo.conf"));
        std::filesystem::remove_all(Path(ftpdtest::kRules));
        std::filesystem::remove(Path(std::string(ftpdtest::kPrivateEtc) + kLookupTrigger));
        WriteSettings(Settings());
        WriteFile(ftpdtest::kRules, rule_text);
        EXPECT_TRUE(LoginAsLibrarySays("homer"));
        EXPECT_TRUE(LoginAsLibrarySays("free"));
    }
}

// Nothing of the rules or the accounts waits for a reload: each change below is made while the
// server runs, none is followed by a reload, and the next login follows it.
TEST_F(FtpdLoginTest, WhatChangedSinceTheLastReloadTakesEffectAtTheNextLogin) {
    SetUpTheAccounts();
    Start();
    if (HasFatalFailure())
        return;
    auto pid = ServerPid();
    const std::string crypted = Crypted();
    auto expect_confined_to = [&](const std::string &user, const std::string &system_dir) {
        LibraryAnswer answer = Library(user);
        EXPECT_EQ(answer.kind, LibraryAnswer::Confined) << user << " " << answer.error;
        EXPECT_EQ(answer.path, Path(system_dir)) << user;
        EXPECT_TRUE(LoginAsLibrarySays(user));
    };
    {
        SCOPED_TRACE("a rule edited with the command");
        EXPECT_EQ(Library("free").kind, LibraryAnswer::Unconfined);
        EXPECT_TRUE(LoginAsLibrarySays("free"));
        Outcome added = Varnftp({"chroot", "add", "free"});
        EXPECT_EQ(added.status, 0) << added.output;
        EXPECT_NE(added.output.find("no server needs a reload"), std::string::npos) << added.output;
        expect_confined_to("free", "/home/free");
        Outcome deleted = Varnftp({"chroot", "delete", "user", "free"});
        EXPECT_EQ(deleted.status, 0) << deleted.output;
        EXPECT_EQ(Library("free").kind, LibraryAnswer::Unconfined);
        EXPECT_TRUE(LoginAsLibrarySays("free"));
    }
    {
        SCOPED_TRACE("a rule written through the library by another program");
        int status = varntest::RunInChild([] {
            VLIBSZLIST *names = VLIBCSzListAlloc(1);
            int rc =
                names && VLIBCSzListPush(&names, "free") == 0 ? VARNFTPAddChrootUser(names) : -1;
            VLIBCSzListFree(names);
            return rc == 0 ? 0 : 1;
        });
        ASSERT_EQ(status, 0);
        expect_confined_to("free", "/home/free");
        WriteFile(ftpdtest::kRules,
                  ReadFile(ftpdtest::kRules).value_or("").substr(std::strlen("user:606:/home\n")));
        EXPECT_TRUE(LoginAsLibrarySays("free"));
    }
    {
        SCOPED_TRACE("a group joined, then left");
        std::string group = ReadFile("/nss/group").value_or("");
        std::string joined = group;
        size_t team = joined.find("team:x:1100:");
        ASSERT_NE(team, std::string::npos);
        joined.insert(team + std::strlen("team:x:1100:"), "free,");
        WriteFile("/nss/group", joined);
        expect_confined_to("free", "/share/team");
        WriteFile("/nss/group", group);
        EXPECT_EQ(Library("free").kind, LibraryAnswer::Unconfined);
        EXPECT_TRUE(LoginAsLibrarySays("free"));
    }
    {
        SCOPED_TRACE("a second name for a confined uid, and a new account");
        Append("passwd", "subby2:x:602:1000::" + Path("/home/subby") + ":/bin/sh\n" +
                             "homer2:x:601:1000::" + Path("/home/homer") + ":/bin/sh\n" +
                             "newbie:x:612:1100::" + Path("/home/newbie") + ":/bin/sh\n");
        Append("shadow", ShadowLine("subby2", crypted) + ShadowLine("homer2", crypted) +
                             ShadowLine("newbie", crypted));
        MakeDirectory("/home/newbie");
        expect_confined_to("subby2", "/share/docs/reports");
        expect_confined_to("homer2", "/home/homer");
        expect_confined_to("newbie", "/share/team");
    }
    EXPECT_EQ(ServerPid(), pid);
}

// A share's folder inside another share's folder, which an account may write: she replaces it
// with a link to "/" with nothing but rename and symlink. The logins of the inner share's rule
// were refused already, naming the folder and her, and stay refused: never "/". Once root has
// the folder back her link is named; once the share's folder is back, the login is confined to
// it.
TEST_F(FtpdLoginTest, AShareFolderThatAnotherAccountMayReplaceRefusesItsLogins) {
    constexpr unsigned kMallory = 620;
    SetUpAccounts(
        {{"mallory", kMallory, kUsers, "/home/mallory"}, {"victim", 621, kUsers, "/home/victim"}},
        {{"users", kUsers, {}}});
    for (const char *dir : {"/home/mallory", "/home/victim", "/share/outer", "/share/outer/inner"})
        MakeDirectory(dir);
    const std::string outer = Path("/share/outer"), inner = Path("/share/outer/inner");
    ASSERT_EQ(::chown(outer.c_str(), kMallory, kUsers), 0);
    WriteFile("/etc/varn/shares.conf",
              "[outer]\npath=" + outer + "\n[inner]\npath=" + inner + "\n");
    WriteFile(ftpdtest::kRules, "user:621:/inner\n");
    Start();
    if (HasFatalFailure())
        return;
    const std::string folder_words = "the folder " + outer +
                                     " on the way to the rule's directory may be written by its "
                                     "owner mallory (uid 620), who could replace " +
                                     inner;
    ExpectRefused("victim", folder_words);
    EXPECT_EQ(Library("victim").kind, LibraryAnswer::Error);

    // She swaps the share's folder for a link to "/", as herself.
    int swapped = varntest::RunInChild([&] {
        if (::setgid(kUsers) != 0 || ::setuid(kMallory) != 0)
            return 1;
        return ::rename(inner.c_str(), (inner + ".old").c_str()) == 0 &&
                       ::symlink("/", inner.c_str()) == 0
                   ? 0
                   : 2;
    });
    ASSERT_EQ(swapped, 0);
    log_.Clear();
    ExpectRefused("victim", folder_words);

    // Root takes the folder back; her link stays, and is named.
    ASSERT_EQ(::chown(outer.c_str(), 0, 0), 0);
    log_.Clear();
    ExpectRefused("victim", inner +
                                " on the way to the rule's directory is a symbolic link owned by "
                                "mallory (uid 620), not by root");

    ASSERT_EQ(::unlink(inner.c_str()), 0);
    ASSERT_EQ(::rename((inner + ".old").c_str(), inner.c_str()), 0);
    LibraryAnswer answer = Library("victim");
    EXPECT_EQ(answer.kind, LibraryAnswer::Confined);
    EXPECT_EQ(answer.path, inner);
    EXPECT_TRUE(LoginAsLibrarySays("victim"));
}

// A directory that ignores case answers a name typed in another case with the stored account:
// the login is confined by that account's own rule, its groups looked up by the stored name,
// for names with '@' and '\' too; an account whose rule is invalid is refused under every
// spelling.
TEST_F(FtpdLoginTest, NamesInAnotherCaseAreConfinedAsTheStoredAccount) {
    PreloadIntoServer({"libvarntest_nocase.so"});
    SetUpTheAccounts();
    if (HasFatalFailure())
        return;
    // The directory authenticates every spelling: the password of each typed name.
    const std::string crypted = Crypted();
    std::string shadow;
    for (const char *typed :
         {"LU001", "Homer", "office\\CLERK", "CLERK@CORP.EXAMPLE", "Broken@Corp.Example"})
        shadow += ShadowLine(typed, crypted);
    Append("shadow", shadow);
    Start();
    if (HasFatalFailure())
        return;
    struct Row {
        const char *what;
        const char *typed;
        LibraryAnswer::Kind library;
        const char *directory; // Confined: where
    } rows[] = {
        {"a group rule, found by the stored name's groups", "LU001", LibraryAnswer::Confined,
         "/share/team"},
        {"a home rule", "Homer", LibraryAnswer::Confined, "/home/homer"},
        {"a domain name's own rule ahead of its group's", "office\\CLERK", LibraryAnswer::Confined,
         "/home/office-clerk"},
        {"a directory-service name's own rule ahead of its group's", "CLERK@CORP.EXAMPLE",
         LibraryAnswer::Confined, "/share/docs/ldap"},
        {"an invalid rule", "Broken@Corp.Example", LibraryAnswer::Error, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LibraryAnswer answer = Library(row.typed);
        EXPECT_EQ(answer.kind, row.library) << answer.path << answer.error;
        if (row.directory) {
            EXPECT_EQ(answer.path, Path(row.directory));
        }
        EXPECT_TRUE(LoginAsLibrarySays(row.typed));
    }
    EXPECT_TRUE(RefusalLogged("Broken@Corp.Example", "the rule is invalid"));
}

// uid 0 is never confined (a chroot cannot hold root): root's login needs neither the rule
// file nor the settings file, and none of their faults refuses it, while every other login is
// refused for them. (The private /etc lets root log in over FTP: Debian's ftpusers denies it.)
TEST_F(FtpdLoginTest, RootIsNeverConfinedAndNeverRefusedForTheFiles) {
    SetUpTheAccounts();
    const std::string crypted = Crypted();
    std::string shadow = ReadFile("/nss/shadow").value_or("");
    ASSERT_EQ(shadow.rfind("root:*:", 0), 0u) << shadow;
    WriteFile("/nss/shadow", "root:" + crypted + shadow.substr(std::strlen("root:*")), 0600);
    WriteFile(std::string(ftpdtest::kPrivateEtc) + "/ftpusers", "");
    WriteFile(ftpdtest::kRules, ReadFile(ftpdtest::kRules).value_or("") + "user:0:/home\n");
    Start();
    if (HasFatalFailure())
        return;
    const std::string rules = ReadFile(ftpdtest::kRules).value_or("");
    auto fifo = [this](const char *file) {
        std::filesystem::remove(Path(file));
        ASSERT_EQ(::mkfifo(Path(file).c_str(), 0644), 0);
    };
    struct Row {
        const char *what;
        std::function<void()> arrange;
        const char *says; // why homer is refused
    } rows[] = {
        {"the files as they are", [] {}, nullptr},
        {"the rule file a FIFO", [&] { fifo(ftpdtest::kRules); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf cannot be read: it is a FIFO, not a "
         "regular file"},
        {"the settings file a FIFO", [&] { fifo("/etc/varninfo.conf"); },
         "the settings file /etc/varninfo.conf cannot be read: it is a FIFO, not a regular file"},
        {"the rule file missing", [this] { std::filesystem::remove(Path(ftpdtest::kRules)); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf is missing"},
        {"the rule file cut short", [&] { WriteFile(ftpdtest::kRules, rules + "user:606:/ho"); },
         "is cut short"},
        {"the settings file missing",
         [this] { std::filesystem::remove(Path("/etc/varninfo.conf")); },
         "the settings file /etc/varninfo.conf is missing"},
        {"the settings file unreadable",
         [this] {
             std::filesystem::remove(Path("/etc/varninfo.conf"));
             std::filesystem::create_directory(Path("/etc/varninfo.conf"));
         },
         "the settings file /etc/varninfo.conf cannot be read"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        log_.Clear();
        row.arrange();
        EXPECT_EQ(Library("root").kind, LibraryAnswer::Unconfined);
        EXPECT_TRUE(LoginAsLibrarySays("root"));
        LoginView root = Look("root");
        ASSERT_FALSE(root.pwd.empty()) << root.outcome.output;
        EXPECT_EQ(root.pwd[0], "/root") << root.outcome.output;
        // A refusal comes at once: nothing waits for a writer of a FIFO.
        const auto start = std::chrono::steady_clock::now();
        if (row.says)
            ExpectRefused("homer", row.says);
        else
            EXPECT_TRUE(LoginAsLibrarySays("homer"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        std::filesystem::remove_all(Path("/etc/varninfo.conf"));
        std::filesystem::remove_all(Path(ftpdtest::kRules));
        WriteSettings(Settings());
        WriteFile(ftpdtest::kRules, rules);
    }
}

// A second passwd entry for a uid, under another name with other groups (useradd -o), is
// confined as the uid's stored name: it escapes no group rule that confines the stored name,
// and is refused when its own groups would make another rule decide.
TEST_F(FtpdLoginTest, ASecondNameOfAUidIsConfinedAsItsStoredName) {
    SetUpTheAccounts();
    Start();
    if (HasFatalFailure())
        return;
    const std::string crypted = Crypted();
    // lu002: lu001's uid, outside team (which confines lu001); free2: free's uid (no rule), in
    // team.
    Append("passwd", "lu002:x:611:1000::" + Path("/home/lu001") + ":/bin/sh\n" +
                         "free2:x:606:1000::" + Path("/home/free") + ":/bin/sh\n");
    Append("shadow", ShadowLine("lu002", crypted) + ShadowLine("free2", crypted));
    std::string group = ReadFile("/nss/group").value_or("");
    const size_t team = group.find("team:x:1100:");
    ASSERT_NE(team, std::string::npos);
    group.insert(team + std::strlen("team:x:1100:"), "free2,");
    WriteFile("/nss/group", group);

    LibraryAnswer lu002 = Library("lu002");
    EXPECT_EQ(lu002.kind, LibraryAnswer::Confined) << lu002.error;
    EXPECT_EQ(lu002.path, Path("/share/team"));
    EXPECT_TRUE(LoginAsLibrarySays("lu002"));
    EXPECT_EQ(Library("free").kind, LibraryAnswer::Unconfined);
    EXPECT_TRUE(LoginAsLibrarySays("free"));
    EXPECT_EQ(Library("free2").kind, LibraryAnswer::Error);
    ExpectRefused("free2", "the name is a second name of the uid 606 (stored as \"free\")");
}

// Every login's decision is in the system log with the client's address: where it is confined
// and by which rule line, or that it is not confined and why, at info level (authpriv.info,
// priority 86); a refusal and why as a notice (85).
TEST_F(FtpdLoginTest, EveryDecisionIsLoggedWithTheClientsAddress) {
    SetUpTheAccounts();
    Start();
    if (HasFatalFailure())
        return;
    const std::string from = " (from 127.0.0.1)";
    struct Row {
        const char *user;
        std::string line; // after the priority and the module's prefix
        const char *priority;
    } rows[] = {
        {"homer",
         "FTP login of \"homer\" confined to " + Path("/home/homer") +
             " by rule 1 'user:601:/home'" + from,
         "<86>"},
        {"lu001",
         "FTP login of \"lu001\" confined to " + Path("/share/team") +
             " by rule 6 'group:1100:/team'" + from,
         "<86>"},
        {"free", "FTP login of \"free\" not confined: no rule applies" + from, "<86>"},
        {"broken@corp.example",
         "FTP login of \"broken@corp.example\" refused: the rule is invalid "
         "('user:20002:/docs/../team')" +
             from,
         "<85>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.user);
        log_.Clear();
        EXPECT_TRUE(LoginAsLibrarySays(row.user));
        auto line = log_.Await({row.line});
        ASSERT_TRUE(line) << ::testing::PrintToString(log_.Lines());
        EXPECT_EQ(line->rfind(row.priority, 0), 0u) << *line;
        EXPECT_TRUE(line->ends_with(row.line)) << *line;
    }
}

} // namespace
