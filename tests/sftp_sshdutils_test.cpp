// varnsshdutils, the command behind VLIBSFTPHup: the fragment it writes, and what the real SSH
// daemon makes of it (sshd -T for a connection by each name: the first rule decides, the
// members of confined groups who are not named, other spellings, the switches); the
// directories and names it refuses; how it finds, signals and watches the daemon; and what it
// leaves behind when it fails. Logins themselves are in sftp_login_test.cpp.
//
// The tests need root: the command checks each fragment with the daemon's program in a private
// mount namespace, and the chroot directories must lie along root-owned paths (SshLab).
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/lock_file.h"
#include "sftp_ssh_lab.h"
#include "sshd/sftp_reload.h"
#include "support/sysroot.h"
#include "support/waits.h"
#include "varnftp.h"

namespace {

using sftptest::kCommand;
using sftptest::kFragment;
using sftptest::kPidFile;
using sftptest::kRules;
using sftptest::LabGroup;
using sftptest::LabUser;
using sftptest::Outcome;
using sftptest::SshLab;
using varntest::ArmFault;
using varntest::LogTexts;

const std::vector<LabUser> kUsers = {
    {"homer", 501, 100, "/mnt/varn/home/homer"},
    {"marge", 502, 100, "/mnt/varn/home/marge"},
    {"gina", 503, 200, "/mnt/varn/home/gina"},
    {"ahead", 505, 200, "/mnt/varn/home/ahead"},
    {"free", 506, 100, "/mnt/varn/home/free"},
    {"broken", 507, 100, "/mnt/varn/home/broken"},
    {"newbie", 508, 100, "/mnt/varn/home/newbie"},
    {"webby", 509, 100, "/mnt/varn/home/webby"},
    {"OFFICE\\John Smith", 10005, 30000, "/mnt/varn/home/john"},
    {"clerk@corp.example", 20001, 40000, "/mnt/varn/home/clerk-corp"},
};

// newbie joins staff, webby joins web, after the reload.
std::vector<LabGroup> Groups(bool joined) {
    std::vector<std::string> staff = {"gina", "ahead"};
    std::vector<std::string> web = {};
    if (joined) {
        staff.push_back("newbie");
        web = {"webby", "newbie"};
    }
    return {{"users", 100, {}},
            {"staff", 200, staff},
            {"web", 300, web},
            {"OFFICE\\staff", 30000, {}},
            {"admins@corp.example", 40000, {}}};
}

constexpr char kRuleSet[] = "user:505:/home/ftp\n"   // ahead, ahead of staff's rule
                            "group:200:/public\n"    // staff
                            "user:501:/home\n"       // homer
                            "user:502:/home\n"       // marge: the same kind of target
                            "user:507:/\n"           // broken: invalid
                            "group:300:/nosuch\n"    // web: a share that does not exist
                            "user:10005:/home\n"     // OFFICE\John Smith
                            "user:20001:/public/x\n" // clerk@corp.example
                            "group:40000:/home/in\n" // admins@corp.example: home with a sub-path
                            "user:999:/home\n";      // no such account

constexpr char kSettings[] = "ftpUserChroot=\"yes\"\nuserHomeEnable=\"yes\"\n"
                             "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n"
                             "ldapbinded=\"yes\"\nenableluserhome=\"yes\"\n";

constexpr char kConfined[] = "\tForceCommand internal-sftp\n"
                             "\tDisableForwarding yes\n"
                             "\tAllowTcpForwarding no\n"
                             "\tAllowAgentForwarding no\n"
                             "\tAllowStreamLocalForwarding no\n"
                             "\tX11Forwarding no\n"
                             "\tPermitTunnel no\n"
                             "\tPermitTTY no\n"
                             "\tPermitUserRC no\n";

using SshdSettings = std::map<std::string, std::vector<std::string>>;

class SshdUtilsTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        if (std::string why = sftptest::LabUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(std::filesystem::exists(sftptest::kSshd))
            << "openssh-server is needed (scripts/install-deps)";
        lab_.emplace(root());
        ASSERT_TRUE(lab_->Enter(kUsers, Groups(false)));
        lab_->WriteMainConfig("DenyUsers globalguy\n");
        for (const char *dir :
             {"/mnt/varn/share/public", "/mnt/varn/share/public/x", "/mnt/varn/home/ahead/ftp"})
            SshLab::MakeDirectory(dir);
        WriteFile("/etc/varn/shares.conf", "[public]\npath=/mnt/varn/share/public\n");
        WriteSettings(std::string(kSettings) + "sftpPort=\"" + std::to_string(lab_->port()) +
                      "\"\n");
        SetServiceEnabled("sftp", true);
        WriteFile(kRules, kRuleSet);
    }

    void TearDown() override {
        lab_.reset();
        SysRootTest::TearDown();
    }

    // The command runs the daemon's configuration test.
    Outcome RunCommand(const std::vector<std::string> &args = {"--hup", "sftpd"}) {
        sftptest::SshdNameLock sshd_name;
        std::vector<std::string> argv = {Path(kCommand)};
        argv.insert(argv.end(), args.begin(), args.end());
        return sftptest::Run(argv);
    }

    // The daemon's effective settings for a connection by `user` (its global settings when
    // `user` is empty): keyword -> values.
    SshdSettings Effective(const std::string &user) {
        std::vector<std::string> args = {sftptest::kSshd, "-T", "-f", Path(sftptest::kMainConfig)};
        if (!user.empty()) {
            args.push_back("-C");
            args.push_back("user=" + user + ",host=client,addr=192.0.2.1");
        }
        Outcome outcome = sftptest::Run(args, {"LD_PRELOAD"});
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        SshdSettings settings;
        std::istringstream in(outcome.output);
        for (std::string line; std::getline(in, line);) {
            auto space = line.find(' ');
            if (space != std::string::npos)
                settings[line.substr(0, space)].push_back(line.substr(space + 1));
        }
        return settings;
    }

    static std::string First(const SshdSettings &settings, const std::string &keyword) {
        auto found = settings.find(keyword);
        return found == settings.end() || found->second.empty() ? "" : found->second.front();
    }

    std::string Fragment() const { return ReadFile(kFragment).value_or(""); }

    // The reload of the command's library, in this process (so that faults can be armed).
    varn::sshd::ReloadOutcome
    ReloadHere(std::chrono::milliseconds daemon_wait = std::chrono::milliseconds(300),
               std::chrono::milliseconds lock_wait = std::chrono::milliseconds(30000)) {
        sftptest::SshdNameLock sshd_name; // the reload runs the daemon's configuration test
        varn::sshd::ReloadSetup setup;
        std::string error;
        EXPECT_TRUE(varn::sshd::DefaultReloadSetup(setup, error)) << error;
        setup.daemon_wait = daemon_wait;
        setup.lock_wait = lock_wait;
        return varn::sshd::ReloadSftp(setup);
    }

    static std::string Joined(const std::vector<std::string> &messages) {
        std::string all;
        for (const auto &message : messages)
            all += message + "\n";
        return all;
    }

    // Only the fragment and the lock remain of a reload.
    void ExpectNoLeftovers() {
        EXPECT_EQ(DirEntries("/etc/ssh/sshd_config.d"), std::vector<std::string>{"varn-sftp.conf"});
        EXPECT_EQ(DirEntries("/run/varn"), std::vector<std::string>{"varnsshdutils.lock"});
    }

    std::optional<SshLab> lab_;
};

TEST_F(SshdUtilsTest, TheFragmentFollowsTheRules) {
    WriteFile(kFragment, "old\n", 0640);
    // What interrupted reloads left goes; other files stay.
    WriteFile("/etc/ssh/sshd_config.d/varn-sftp.conf.a1B2c3", "half");
    WriteFile("/run/varn/sftp-candidate.Zz9yY8", "half", 0600);
    WriteFile("/etc/ssh/sshd_config.d/other.conf", "");
    Outcome outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    std::string port = std::to_string(lab_->port());
    std::string all_but =
        "*,!OFFICE\\John Smith,!ahead,!broken,!clerk@corp.example,!gina,!homer,!marge";
    EXPECT_EQ(
        Fragment(),
        "# SFTP settings of the appliance, written by varnsshdutils from the file-transfer\n"
        "# settings and the chroot rules. Changes made here are lost at the next reload.\n"
        "Port " +
            port +
            "\n"
            "\n"
            "# Accounts the chroot rules confine, by the names the account directory gives\n"
            "# them: SFTP only, inside their directories, no forwarding.\n"
            "Match User \"OFFICE\\John Smith\"\n\tChrootDirectory \"/mnt/varn/home/john\"\n" +
            kConfined + "Match User \"ahead\"\n\tChrootDirectory \"/mnt/varn/home/ahead/ftp\"\n" +
            kConfined +
            "Match User \"clerk@corp.example\"\n\tChrootDirectory \"/mnt/varn/share/public/x\"\n" +
            kConfined + "Match User \"gina\"\n\tChrootDirectory \"/mnt/varn/share/public\"\n" +
            kConfined + "Match User \"homer\"\n\tChrootDirectory \"/mnt/varn/home/homer\"\n" +
            kConfined + "Match User \"marge\"\n\tChrootDirectory \"/mnt/varn/home/marge\"\n" +
            kConfined +
            "\n"
            "# Accounts the chroot rules confine that cannot be confined as they say: refused.\n"
            "# broken: the rule is invalid ('user:507:/')\n"
            "Match User \"broken\"\n\tDenyUsers *\n"
            "\n"
            "# Any other login name. An account directory that ignores case maps another\n"
            "# spelling of a name above onto the same account, which is then refused by the\n"
            "# name the directory gives; the daemon's own DenyUsers patterns are kept.\n"
            "Match User \"" +
            all_but +
            "\"\n"
            "\tDenyUsers \"OFFICE\\John Smith\" \"ahead\" \"broken\" \"clerk@corp.example@*\" "
            "\"gina\" \"homer\" \"marge\" \"globalguy\"\n"
            "\n"
            "# Members of the confined groups not named above (they joined after this\n"
            "# reload), in the order of the rules: the first group rule that applies decides.\n"
            "Match Group \"staff\"\n\tChrootDirectory \"/mnt/varn/share/public\"\n" +
            kConfined +
            "# web: the rule's share does not exist ('group:300:/nosuch')\n"
            "Match Group \"web,!staff\" User \"" +
            all_but +
            "\"\n\tDenyUsers *\n"
            "Match Group \"admins@corp.example\"\n\tChrootDirectory \"%h/in\"\n" +
            kConfined);
    EXPECT_EQ(FileMode(kFragment), 0640u) << "the old file's mode is kept";
    ::unlink(Path("/etc/ssh/sshd_config.d/other.conf").c_str());
    ExpectNoLeftovers();
    // Refusals and rules that name nobody are reported.
    EXPECT_NE(outcome.output.find("warning: \"broken\" is refused over SFTP: the rule is invalid"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("warning: new members of the group \"web\" are refused"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("the rule 'user:999:/home' names no account"), std::string::npos)
        << outcome.output;
}

// What the daemon applies, for each login name: the first rule decides, for the named accounts
// as for the members who are not named, and nobody else is restricted.
TEST_F(SshdUtilsTest, TheDaemonAppliesTheFirstRuleThatDecides) {
    ASSERT_EQ(RunCommand().status, 0);
    lab_->WriteAccounts(Groups(true)); // newbie and webby join after the reload
    // Whose DenyUsers apply: the daemon's own only (an account named in the fragment), those
    // naming every account of the fragment (any other login name), or all ("*").
    enum Deny { kOwn, kNamed, kAll };
    struct Login {
        const char *user;
        const char *chroot; // "none", or the value the daemon reports
        Deny deny;
    } logins[] = {
        {"homer", "/mnt/varn/home/homer", kOwn},
        {"ahead", "/mnt/varn/home/ahead/ftp", kOwn}, // his rule is ahead of his group's
        {"gina", "/mnt/varn/share/public", kOwn},
        {"OFFICE\\John Smith", "/mnt/varn/home/john", kOwn},
        {"clerk@corp.example", "/mnt/varn/share/public/x", kOwn},
        {"broken", "none", kAll},
        {"free", "none", kNamed},
        {"newbie", "/mnt/varn/share/public", kNamed}, // staff's rule comes before web's
        {"webby", "none", kAll},                      // web's rule is invalid
        {"HOMER", "none", kNamed},                    // refused by the name the directory gives
    };
    const std::vector<std::string> named = {
        "OFFICE\\John Smith", "ahead", "broken", "clerk@corp.example@*", "gina", "homer", "marge",
        "globalguy"};
    SshdSettings global = Effective("");
    ASSERT_EQ(First(global, "allowtcpforwarding"), "yes");
    for (const Login &login : logins) {
        SCOPED_TRACE(login.user);
        SshdSettings settings = Effective(login.user);
        bool confined = std::string(login.chroot) != "none";
        EXPECT_EQ(First(settings, "chrootdirectory"), login.chroot);
        EXPECT_EQ(First(settings, "forcecommand"), confined ? "internal-sftp" : "none");
        // The confined may do nothing but SFTP; the others keep the daemon's own settings.
        for (const char *keyword :
             {"allowtcpforwarding", "allowagentforwarding", "allowstreamlocalforwarding",
              "x11forwarding", "permittunnel", "permittty", "permituserrc"})
            EXPECT_EQ(First(settings, keyword), confined ? "no" : First(global, keyword))
                << keyword;
        EXPECT_EQ(First(settings, "disableforwarding"), confined ? "yes" : "no");
        EXPECT_EQ(First(settings, "permitrootlogin"), "no") << "the main configuration applies";
        std::vector<std::string> deny = settings["denyusers"];
        if (login.deny == kAll) {
            EXPECT_NE(std::find(deny.begin(), deny.end(), "*"), deny.end());
        } else {
            EXPECT_EQ(deny, login.deny == kNamed ? named : std::vector<std::string>{"globalguy"});
        }
    }
    // The library's own answers for the named accounts agree.
    for (const Login &login : logins) {
        if (login.user == std::string("newbie") || login.user == std::string("webby") ||
            login.user == std::string("HOMER"))
            continue;
        char path[4096] = "";
        int in_home = 0;
        int resolved = VARNFTPChrootPathGet(login.user, path, sizeof path, &in_home);
        EXPECT_EQ(resolved < 0, login.deny == kAll) << login.user;
        if (resolved == 0) {
            EXPECT_EQ(path[0] ? std::string(path) : "none", login.chroot) << login.user;
        }
    }
}

TEST_F(SshdUtilsTest, TheSwitchesAndThePort) {
    struct SwitchCase {
        const char *what;
        std::string settings;
        bool service_enabled;
        std::string rules;
        const char *says; // in the fragment
        const char *homer_chroot;
        std::vector<std::string> homer_deny;
        std::vector<std::string> newbie_deny; // once he has joined staff
    } cases[] = {
        {"user chroot off",
         "ftpUserChroot=\"no\"\n",
         true,
         kRuleSet,
         "# The FTP user chroot switch is off: nobody is confined.\n",
         "none",
         {"globalguy"},
         {"globalguy"}},
        {"service disabled",
         "ftpUserChroot=\"yes\"\n",
         false,
         kRuleSet,
         "# The SFTP service is disabled: the accounts the chroot rules confine, who may\n",
         "none",
         {"*"},
         {"*"}},
        {"no rules",
         "ftpUserChroot=\"yes\"\n",
         true,
         "",
         "# No chroot rule confines anyone.\n",
         "none",
         {"globalguy"},
         {"globalguy"}},
    };
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(c.settings + "sftpPort=\"" + std::to_string(lab_->port()) + "\"\n");
        SetServiceEnabled("sftp", c.service_enabled);
        WriteFile(kRules, c.rules);
        Outcome outcome = RunCommand();
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_NE(Fragment().find(c.says), std::string::npos) << Fragment();
        SshdSettings homer = Effective("homer");
        EXPECT_EQ(First(homer, "chrootdirectory"), c.homer_chroot);
        EXPECT_EQ(homer["denyusers"], c.homer_deny);
        EXPECT_EQ(First(homer, "port"), std::to_string(lab_->port()));
        lab_->WriteAccounts(Groups(true));
        std::vector<std::string> newbie = Effective("newbie")["denyusers"];
        if (c.newbie_deny == std::vector<std::string>{"*"}) {
            EXPECT_NE(std::find(newbie.begin(), newbie.end(), "*"), newbie.end());
        } else {
            EXPECT_EQ(newbie, c.newbie_deny);
        }
        lab_->WriteAccounts(Groups(false));
    }
}

TEST_F(SshdUtilsTest, DirectoriesTheDaemonWouldRefuseAreNamedAndTheirAccountsRefused) {
    std::filesystem::create_directories("/mnt/varn/bad/group-w/in");
    ::chmod("/mnt/varn/bad/group-w", 0775);
    std::filesystem::create_directories("/mnt/varn/bad/other-w");
    ::chmod("/mnt/varn/bad/other-w", 0757);
    std::filesystem::create_directories("/mnt/varn/bad/owned");
    ::chown("/mnt/varn/bad/owned", 1000, 0);
    sftptest::WriteText("/mnt/varn/bad/file", "");
    struct DirectoryCase {
        const char *home;
        const char *problem;
    } cases[] = {
        {"/mnt/varn/bad/missing", "'/mnt/varn/bad/missing' does not exist"},
        {"/mnt/varn/bad/group-w/in", "'/mnt/varn/bad/group-w/' is writable by its group"},
        {"/mnt/varn/bad/other-w", "'/mnt/varn/bad/other-w' is writable by others"},
        {"/mnt/varn/bad/owned", "'/mnt/varn/bad/owned' is owned by uid 1000, not by root"},
        {"/mnt/varn/bad/file", "'/mnt/varn/bad/file' is not a directory"},
        {"/mnt/varn/bad/quo\"te", "it holds a quote"},
        {"/mnt/varn/bad/back\\slash", "it holds a backslash"},
    };
    // (A home that is not an absolute path makes the library find the rule invalid.)
    for (const DirectoryCase &c : cases) {
        SCOPED_TRACE(c.home);
        lab_->WriteAccounts(Groups(false)); // the lab's own accounts; odd is added to them
        std::ostringstream passwd;
        passwd << ReadFile("/nss/passwd").value_or("") << "odd:x:510:100::" << c.home
               << ":/bin/sh\n";
        sftptest::WriteText(Path("/nss/passwd"), passwd.str());
        WriteFile(kRules, "user:501:/home\nuser:510:/home\n");
        Outcome outcome = RunCommand();
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_NE(outcome.output.find("warning: \"odd\" is refused over SFTP: the SSH daemon "
                                      "refuses '"),
                  std::string::npos)
            << outcome.output;
        EXPECT_NE(outcome.output.find(std::string("' as a chroot directory: ") + c.problem),
                  std::string::npos)
            << outcome.output;
        EXPECT_EQ(Effective("odd")["denyusers"], std::vector<std::string>{"*"});
        EXPECT_EQ(First(Effective("homer"), "chrootdirectory"), "/mnt/varn/home/homer");
    }
}

// A group rule that the library would find invalid for a member refuses the members who join
// later, as it refuses those it names: a sub-path through a link, a share without a folder.
TEST_F(SshdUtilsTest, GroupRulesThatCannotConfineRefuseTheirNewMembers) {
    ASSERT_EQ(::symlink("/mnt/varn/home", "/mnt/varn/share/public/link"), 0);
    WriteFile("/etc/varn/shares.conf", "[public]\npath=/mnt/varn/share/public\n[empty]\npath=\n");
    struct GroupCase {
        const char *rule;
        const char *reason;
    } cases[] = {
        {"group:300:/public/link/x", "the rule is invalid ('group:300:/public/link/x')"},
        {"group:300:/empty", "the rule's share has no folder ('group:300:/empty')"},
        {"group:300:/public/../x", "the rule is invalid ('group:300:/public/../x')"},
        {"group:300:/", "the rule is invalid ('group:300:/')"},
    };
    for (const GroupCase &c : cases) {
        SCOPED_TRACE(c.rule);
        lab_->WriteAccounts(Groups(false));
        WriteFile(kRules, std::string(c.rule) + "\n");
        Outcome outcome = RunCommand();
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_NE(outcome.output.find("warning: new members of the group \"web\" are refused over "
                                      "SFTP: " +
                                      std::string(c.reason)),
                  std::string::npos)
            << outcome.output;
        lab_->WriteAccounts(Groups(true));
        std::vector<std::string> deny = Effective("webby")["denyusers"];
        EXPECT_NE(std::find(deny.begin(), deny.end(), "*"), deny.end());
    }
    // The same sub-path without the link confines them.
    WriteFile(kRules, "group:300:/public/x\n");
    ASSERT_EQ(RunCommand().status, 0);
    EXPECT_EQ(First(Effective("webby"), "chrootdirectory"), "/mnt/varn/share/public/x");
}

TEST_F(SshdUtilsTest, NamesTheConfigurationCannotCarryFailTheReload) {
    struct NameCase {
        std::string name;
        bool accepted;
    } cases[] = {
        {"OFFICE\\Jane Doe", true},
        {"x.y-z_1", true},
        {"a#b", true},
        {"m\xc3\xbcller", true},
        {"a,b", false},
        // (Names beginning with '#' or a blank cannot be in the account file: see below.)
        {"a*", false},
        {"a?b", false},
        {"!a", false},
        {"a\"b", false},
        {"o'hara", false},
        {"trail ", false},
        {"OFFICE\\ x", false},
        {"OFFICE\\\\x", false},
        {"OFFICE\\", false},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string passwd = ReadFile("/nss/passwd").value_or("");
        sftptest::WriteText(Path("/nss/passwd"),
                            passwd + c.name + ":x:10009:100::/mnt/varn/home/homer:/bin/sh\n");
        WriteFile(kRules, "user:501:/home\nuser:10009:/home\n");
        WriteFile(kFragment, "old\n", 0600);
        Outcome outcome = RunCommand();
        sftptest::WriteText(Path("/nss/passwd"), passwd);
        if (c.accepted) {
            EXPECT_EQ(outcome.status, 0) << outcome.output;
            EXPECT_EQ(First(Effective(c.name), "chrootdirectory"), "/mnt/varn/home/homer");
        } else {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_NE(outcome.output.find("the user name \""), std::string::npos) << outcome.output;
            EXPECT_NE(outcome.output.find("cannot be written into the SSH daemon's configuration"),
                      std::string::npos)
                << outcome.output;
            EXPECT_EQ(Fragment(), "old\n") << "the old fragment stays";
            EXPECT_EQ(FileMode(kFragment), 0600u);
        }
    }
    // A group's name too, when its rule must be written.
    std::string group = ReadFile("/nss/group").value_or("");
    sftptest::WriteText(Path("/nss/group"), group + "a,b:x:700:\n");
    WriteFile(kRules, "group:700:/public\n");
    Outcome outcome = RunCommand();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("the group name \"a,b\" cannot be written"), std::string::npos)
        << outcome.output;
    EXPECT_EQ(Fragment(), "old\n");
}

TEST_F(SshdUtilsTest, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--hup"},
        {"--hup", "sshd"},
        {"sftpd", "--hup"},
        {"--hup", "sftpd", "extra"},
        {"--help"},
        {"--HUP", "sftpd"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome outcome = RunCommand(args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.output.find("usage: varnsshdutils --hup sftpd"), std::string::npos);
        EXPECT_FALSE(Exists(kFragment));
    }
}

TEST_F(SshdUtilsTest, TheDaemonIsFoundThroughItsPidFile) {
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    sftptest::NamedProcess other(Path("/daemon"), "notsshd");
    ASSERT_TRUE(other.WaitNamed("notsshd"));
    struct PidCase {
        const char *what;
        std::optional<std::string> pid_file;
        int status;
        const char *says;
    } cases[] = {
        {"no pid file: not running", std::nullopt, 0, "sshd is not running (no "},
        {"stale pid", std::to_string(gone) + "\n", 0, "sshd is not running (stale"},
        {"a process that is not sshd", std::to_string(other.pid()), 1, "which is not sshd"},
        {"not a number", "sshd\n", 1, "holds no valid process id"},
        {"empty", "", 1, "holds no valid process id"},
        {"init", "1\n", 1, "holds no valid process id"},
        {"negative", "-5\n", 1, "holds no valid process id"},
        {"too large", "99999999999\n", 1, "holds no valid process id"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(Path(kPidFile).c_str());
        ::unlink(Path(kFragment).c_str());
        if (c.pid_file)
            WriteFile(kPidFile, *c.pid_file);
        Outcome outcome = RunCommand();
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        // Written when no daemon runs (it reads the fragment when it starts); nothing at all is
        // changed when the pid file cannot be trusted.
        EXPECT_EQ(Exists(kFragment), c.status == 0);
    }
    EXPECT_FALSE(other.WaitEnd(std::chrono::milliseconds(0)).has_value())
        << "a process that is not sshd is never signalled";
}

TEST_F(SshdUtilsTest, AFailedReloadLeavesTheOldFragmentAndTheDaemonAlone) {
    sftptest::NamedProcess daemon(Path("/daemon"), "sshd");
    ASSERT_TRUE(daemon.WaitNamed("sshd"));
    WriteFile(kPidFile, std::to_string(daemon.pid()) + "\n");
    struct FailureCase {
        const char *what;
        std::function<void()> arrange;
        const char *says;
    } cases[] = {
        {"settings unreadable",
         [&] {
             ::unlink(Path("/etc/varninfo.conf").c_str());
             std::filesystem::create_directories(Path("/etc/varninfo.conf"));
         },
         "cannot read the SFTP settings"},
        {"rule file unreadable",
         [&] {
             ::unlink(Path(kRules).c_str());
             std::filesystem::create_directories(Path(kRules));
         },
         "cannot read the chroot rules"},
        {"the daemon rejects its configuration",
         [&] { lab_->WriteMainConfig("NoSuchKeyword yes\n"); },
         "the SSH daemon rejects the new settings (/usr/sbin/sshd exits with status 255): "},
        {"the main configuration does not include the fragment",
         [&] {
             lab_->WriteMainConfig("");
             std::string main = ReadFile(sftptest::kMainConfig).value_or("");
             WriteFile(sftptest::kMainConfig, main.substr(main.find('\n') + 1) + "Port " +
                                                  std::to_string(lab_->port()) + "\n");
         },
         "does not apply the SFTP settings: for \"OFFICE\\John Smith\" it gives "
         "ChrootDirectory none instead of /mnt/varn/home/john; it must include "},
        {"no listen address on the SFTP port",
         [&] { lab_->WriteMainConfig("", "ListenAddress 127.0.0.1:2\n"); },
         "gives it no listen address on the SFTP port"},
        {"the run directory may be written by others",
         [&] {
             std::filesystem::create_directories(Path("/run/varn"));
             ::chmod(Path("/run/varn").c_str(), 0777);
         },
         "is not a directory that only root may write"},
        {"the fragment's directory is missing",
         [&] { std::filesystem::remove_all(Path("/etc/ssh/sshd_config.d")); }, "cannot write "},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(Path("/etc/ssh/sshd_config.d"));
        WriteFile(kFragment, "old\n", 0600);
        WriteSettings(std::string(kSettings) + "sftpPort=\"" + std::to_string(lab_->port()) +
                      "\"\n");
        WriteFile(kRules, kRuleSet);
        lab_->WriteMainConfig("DenyUsers globalguy\n");
        c.arrange();
        varntest::ClearLogs();
        EXPECT_EQ(VLIBSFTPHup(), -1);
        ASSERT_EQ(LogTexts().size(), 1u) << ::testing::PrintToString(LogTexts());
        EXPECT_TRUE(std::regex_match(LogTexts()[0],
                                     std::regex(R"(sftp_service:\d+ Failed hup SFTP\. .*)")));
        Outcome outcome = RunCommand();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        if (std::filesystem::exists(Path("/etc/ssh/sshd_config.d"))) {
            EXPECT_EQ(Fragment(), "old\n");
            EXPECT_EQ(FileMode(kFragment), 0600u);
            EXPECT_EQ(DirEntries("/etc/ssh/sshd_config.d"),
                      std::vector<std::string>{"varn-sftp.conf"});
        }
        for (const std::string &entry : DirEntries("/run/varn"))
            EXPECT_EQ(entry, "varnsshdutils.lock") << "no candidate file is left";
        std::filesystem::remove_all(Path("/etc/varninfo.conf"));
        std::filesystem::remove_all(Path(kRules));
        ::chmod(Path("/run/varn").c_str(), 0755);
    }
    EXPECT_FALSE(daemon.WaitEnd(std::chrono::milliseconds(0)).has_value())
        << "nothing is signalled after a failure";
}

TEST_F(SshdUtilsTest, ALookupThatFailsFailsTheReloadNamingTheRule) {
    WriteFile(kFragment, "old\n");
    struct LookupCase {
        const char *symbol;
        const char *match;
        const char *says;
    } cases[] = {
        {"VARNUserGetByUID", "501", "cannot look up the user of the rule 'user:501:/home': "},
        {"VARNGroupGetByGID", "200", "cannot look up the group of the rule 'group:200:/public': "},
        {"VARNUserGet", "free", "cannot look up the account \"free\": "},
        {"VARNShareGet", "public",
         "cannot resolve the confinement of \"clerk@corp.example\" by the rule "
         "'user:20001:/public/x': "},
        {"VLIBCFileReadLines", "", "cannot read the chroot rules: "},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.symbol);
        varntest::DisarmFaults();
        ArmFault(c.symbol, {.times = -1, .match = c.match});
        varn::sshd::ReloadOutcome outcome = ReloadHere();
        varntest::DisarmFaults();
        EXPECT_FALSE(outcome.ok);
        ASSERT_FALSE(outcome.messages.empty());
        EXPECT_EQ(outcome.messages.back().rfind(c.says, 0), 0u) << outcome.messages.back();
        EXPECT_NE(outcome.messages.back().find("error 0x7F00 at injected:4242"), std::string::npos);
        EXPECT_NE(outcome.messages.back().find("the SFTP settings were left as they were"),
                  std::string::npos);
        EXPECT_EQ(Fragment(), "old\n");
    }
    // The share of a group rule with no member yet, looked up for those who join later.
    WriteFile(kRules, "group:300:/public\n");
    ArmFault("VARNShareGet", {.times = -1, .match = "public"});
    varn::sshd::ReloadOutcome outcome = ReloadHere();
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.messages.back().rfind(
                  "cannot look up the share of the rule 'group:300:/public': ", 0),
              0u)
        << Joined(outcome.messages);
}

TEST_F(SshdUtilsTest, ReloadsTakeTurnsWithinABound) {
    std::filesystem::create_directories(Path("/run/varn"));
    auto held = varn::LockFile::Acquire(Path("/run/varn") + "/varnsshdutils.lock", 1000);
    ASSERT_TRUE(held.has_value()) << std::strerror(errno);
    WriteFile(kFragment, "old\n");
    varn::sshd::ReloadOutcome outcome =
        ReloadHere(std::chrono::milliseconds(300), std::chrono::milliseconds(200));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(Joined(outcome.messages).find("another reload of the SFTP settings held"),
              std::string::npos)
        << Joined(outcome.messages);
    EXPECT_EQ(Fragment(), "old\n");
    held.reset();
    EXPECT_TRUE(ReloadHere().ok);
    // A symbolic link in the lock's place is not followed.
    ::unlink(Path("/run/varn/varnsshdutils.lock").c_str());
    ::symlink(Path("/elsewhere").c_str(), Path("/run/varn/varnsshdutils.lock").c_str());
    outcome = ReloadHere();
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(Joined(outcome.messages).find("cannot lock"), std::string::npos);
    EXPECT_FALSE(Exists("/elsewhere"));
}

// After SIGHUP the daemon must listen again; when it does not, the old fragment comes back.
TEST_F(SshdUtilsTest, ADaemonThatDoesNotListenAgainGetsTheOldFragmentBack) {
    // A stand-in that survives SIGHUP, counting them, and never listens.
    std::string counter = Path("/daemon/hups");
    WriteFile("/daemon/sshd",
              "#!/bin/sh\ntrap 'echo hup >> " + counter + "' HUP\nwhile :; do sleep 0.05; done\n",
              0755);
    {
        sftptest::SshdNameLock sshd_name; // the stand-in is a process named sshd
        struct StandIn {
            pid_t pid = 0;
            ~StandIn() {
                if (pid > 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } stand_in;
        std::string program = Path("/daemon/sshd");
        char *argv[] = {program.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&stand_in.pid, program.c_str(), nullptr, nullptr, argv, environ),
                  0);
        pid_t pid = stand_in.pid;
        WriteFile(kPidFile, std::to_string(pid) + "\n");
        WriteFile(kFragment, "old\n");
        varn::sshd::ReloadOutcome outcome = ReloadHere();
        EXPECT_FALSE(outcome.ok);
        std::string said = Joined(outcome.messages);
        EXPECT_NE(said.find("sshd (pid " + std::to_string(pid) + ") was not listening on port " +
                            std::to_string(lab_->port()) +
                            " 300 ms after it was told to reload; the old SFTP settings were "
                            "put back, but sshd (pid"),
                  std::string::npos)
            << said;
        EXPECT_EQ(Fragment(), "old\n");
        // The stand-in counts a signal when its pause ends.
        varntest::WaitUntil([&] { return ReadFile("/daemon/hups").value_or("").size() >= 8; });
        EXPECT_EQ(ReadFile("/daemon/hups"), "hup\nhup\n") << "signalled again after the put-back";
    }
    {
        // A daemon that exits on SIGHUP; there was no fragment before.
        sftptest::NamedProcess daemon(Path("/daemon2"), "sshd");
        ASSERT_TRUE(daemon.WaitNamed("sshd"));
        WriteFile(kPidFile, std::to_string(daemon.pid()) + "\n");
        ::unlink(Path(kFragment).c_str());
        varn::sshd::ReloadOutcome outcome = ReloadHere();
        EXPECT_FALSE(outcome.ok);
        EXPECT_NE(Joined(outcome.messages)
                      .find("has exited instead of reloading; the old SFTP settings were put "
                            "back, but sshd has stopped and must be started again"),
                  std::string::npos)
            << Joined(outcome.messages);
        EXPECT_FALSE(Exists(kFragment)) << "no fragment, as before";
        auto status = daemon.WaitEnd(std::chrono::seconds(5));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP);
    }
}

// A fragment that is a link into a persistent store has its target replaced, owner and mode
// kept, and what an interrupted writer left beside it is removed.
TEST_F(SshdUtilsTest, ALinkedFragmentHasItsTargetReplaced) {
    std::filesystem::create_directories(Path("/persist"));
    WriteFile("/persist/varn-sftp.conf", "old\n", 0640);
    ASSERT_EQ(::chown(Path("/persist/varn-sftp.conf").c_str(), 501, 100), 0);
    WriteFile("/persist/varn-sftp.conf.Left01", "cut", 0600);
    ASSERT_EQ(::symlink("../../../persist/varn-sftp.conf", Path(kFragment).c_str()), 0);
    Outcome outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    char link[256] = {};
    EXPECT_GT(::readlink(Path(kFragment).c_str(), link, sizeof link - 1), 0) << "the link stays";
    EXPECT_NE(ReadFile("/persist/varn-sftp.conf").value_or("").find("Match User \"homer\""),
              std::string::npos);
    EXPECT_EQ(FileMode("/persist/varn-sftp.conf"), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(Path("/persist/varn-sftp.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 501u);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(DirEntries("/persist"), std::vector<std::string>{"varn-sftp.conf"});
    EXPECT_EQ(First(Effective("homer"), "chrootdirectory"), "/mnt/varn/home/homer");
}

// Many users with the same directory share bounded Match lines.
TEST_F(SshdUtilsTest, ManyUsersShareSeveralMatchLines) {
    std::string passwd = ReadFile("/nss/passwd").value_or("");
    std::string rules;
    for (unsigned i = 0; i < 400; ++i) {
        std::string name = "user" + std::to_string(1000 + i);
        passwd += name + ":x:" + std::to_string(1000 + i) + ":100::/mnt/varn/home/homer:/bin/sh\n";
        rules += "user:" + std::to_string(1000 + i) + ":/home\n";
    }
    sftptest::WriteText(Path("/nss/passwd"), passwd);
    WriteFile(kRules, rules);
    Outcome outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    size_t lines = 0;
    std::istringstream in(Fragment());
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Match User \"user", 0) == 0) {
            ++lines;
            EXPECT_LE(line.size(), 1100u);
        }
    }
    EXPECT_GT(lines, 1u);
    for (const char *user : {"user1000", "user1199", "user1399"})
        EXPECT_EQ(First(Effective(user), "chrootdirectory"), "/mnt/varn/home/homer") << user;
    EXPECT_EQ(First(Effective("user1400"), "chrootdirectory"), "none");
}

} // namespace
