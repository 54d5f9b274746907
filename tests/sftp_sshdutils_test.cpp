// varnsshdutils, the command behind VLIBSFTPHup: the fragment it writes (the SFTP port and the
// session's root, the same whatever the accounts, the rules and the switches), and what the
// real SSH daemon makes of it (sshd -T for a connection by each kind of name); what it requires
// of the daemon's main configuration and PAM service, each failing the reload with what is
// wrong; the files that would refuse every login; how it finds, signals and watches the daemon;
// and what it leaves behind when it fails. Logins themselves are in sftp_login_test.cpp.
//
// The tests need root: the command checks each fragment with the daemon's program in a private
// mount namespace (SshLab).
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/lock_file.h"
#include "common/unique_fd.h"
#include "sftp_lab_test.h"
#include "sshd/checked_config.h"
#include "sshd/sftp_reload.h"
#include "support/loopback.h"
#include "support/private_pids.h"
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

// The accounts differ in which rule of kRuleSet reaches them: homer (501) has a rule of his own,
// gina (503) only one through group 200, and free (506, group 100) none at all. The last two names
// carry a backslash, a space and an at sign, which a configuration that listed names would have to
// quote or escape.
const std::vector<LabUser> kUsers = {
    {"homer", 501, 100, "/mnt/varn/home/homer"},
    {"gina", 503, 200, "/mnt/varn/home/gina"},
    {"free", 506, 100, "/mnt/varn/home/free"},
    {"OFFICE\\John Smith", 10005, 30000, "/mnt/varn/home/john"},
    {"clerk@corp.example", 20001, 40000, "/mnt/varn/home/clerk-corp"},
};

// gina is listed as a member of staff as well as having 200 for her group number. The others
// belong to their groups by number alone, so their member lists are empty.
const std::vector<LabGroup> kGroups = {{"users", 100, {}},
                                       {"staff", 200, {"gina"}},
                                       {"OFFICE\\staff", 30000, {}},
                                       {"admins@corp.example", 40000, {}}};

// Account 20001 is reached by two rules, its own and the one for group 40000, and they name
// different directories. None of these paths may turn up in the fragment, whose expected text has
// no place for them.
constexpr char kRuleSet[] = "group:200:/public\n"
                            "user:501:/home\n"
                            "user:10005:/home\n"
                            "user:20001:/public/x\n"
                            "group:40000:/home/in\n"
                            "user:999:/home\n"; // no such account

// These are the settings with the switches on but without a port, because the port belongs to the
// lab of the running test. Settings() adds it; a test that wants another port appends its own
// sftpPort line to this text instead.
constexpr char kSettings[] = "ftpUserChroot=\"yes\"\nuserHomeEnable=\"yes\"\n"
                             "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n"
                             "ldapbinded=\"yes\"\nenableluserhome=\"yes\"\n";

// The path is written as ServerPath gives it, the form in which the fragment and the daemon's own
// output are expected to show it.
const std::string kSessionRoot = SshLab::ServerPath("/run/varn/sshd/session/root");

using SshdSettings = std::map<std::string, std::vector<std::string>>;

// The daemon is found by the pid in its pid file: in the machine's pid namespace a stale pid
// of a test could be taken meanwhile by another test's daemon, which the reload would signal.
VARN_TEST_PRIVATE_PIDS(SshdUtilsTest);

class SshdUtilsTest : public sftptest::SftpLabTest {
protected:
    void SetUp() override {
        SetUpLab(kUsers, kGroups);
        // Settings() below reads the port through lab_, so nothing more may be set up when the lab
        // could not be made.
        if (!LabReady())
            return;
        // Both levels are needed: /public is what the rule for group 200 names, and /public/x lies
        // inside it for the rule of account 20001.
        for (const char *dir : {"/mnt/varn/share/public", "/mnt/varn/share/public/x"})
            SshLab::MakeDirectory(dir);
        WriteFile("/etc/varn/shares.conf", "[public]\npath=/mnt/varn/share/public\n");
        WriteSettings(Settings());
        SetServiceEnabled("sftp", true);
        WriteFile(kRules, kRuleSet);
    }

    // The port is the lab's own rather than a fixed one, and ExpectedFragment must be given the
    // same number for a comparison to hold.
    std::string Settings() const {
        return std::string(kSettings) + "sftpPort=\"" + std::to_string(lab_->port()) + "\"\n";
    }

    // The command runs the daemon's configuration test.
    Outcome RunCommand(const std::vector<std::string> &args = {"--hup", "sftpd"}) {
        // The lock lives until the function returns, so it covers the whole run. Taking it again
        // while a test already holds it through a NamedProcess called sshd only raises the count
        // of holders and does not wait.
        sftptest::SshdNameLock sshd_name;
        // The arguments replace the default pair completely, so an empty list runs the command
        // with nothing but its own path.
        std::vector<std::string> argv = {Path(kCommand)};
        argv.insert(argv.end(), args.begin(), args.end());
        return sftptest::Run(argv);
    }

    // The daemon's effective settings for a connection by `user`: keyword -> values.
    SshdSettings Effective(const std::string &user) {
        // With -T the daemon prints its settings and exits, and -C describes the connection that
        // its Match blocks are tried against. Only the user varies here. The main configuration is
        // given with -f, so the fragment has an effect only if that file includes it. A name with
        // a comma cannot be asked about this way, since -C separates its fields by commas.
        std::vector<std::string> args = {sftptest::kSshd,
                                         "-T",
                                         "-f",
                                         SshLab::ServerPath(sftptest::kMainConfig),
                                         "-C",
                                         "user=" + user + ",host=client,addr=192.0.2.1"};
        sftptest::SshdNameLock sshd_name;
        // LD_PRELOAD is withheld so that a library preloaded into the tests through it is not
        // loaded into the daemon's program as well.
        Outcome outcome = sftptest::Run(args, {"LD_PRELOAD"});
        // This has to be an EXPECT, because an ASSERT cannot be used in a function that returns a
        // value. After a failure the output is still parsed, and the caller's own checks then
        // usually fail too.
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        SshdSettings settings;
        std::istringstream in(outcome.output);
        // Each line is split at its first space, so "permitrootlogin no" becomes the keyword
        // permitrootlogin with the value "no", and a value may hold further spaces. A keyword
        // printed on several lines collects its values in that order. A line without a space is
        // dropped.
        for (std::string line; std::getline(in, line);) {
            auto space = line.find(' ');
            if (space != std::string::npos)
                settings[line.substr(0, space)].push_back(line.substr(space + 1));
        }
        return settings;
    }

    // A keyword that was not printed gives an empty string, so a comparison with an expected value
    // fails with a readable message instead of reading past the end of a list.
    static std::string First(const SshdSettings &settings, const std::string &keyword) {
        auto found = settings.find(keyword);
        return found == settings.end() || found->second.empty() ? "" : found->second.front();
    }

    // A missing fragment and an empty one both read as an empty string. Tests that care about the
    // difference ask Exists(kFragment).
    std::string Fragment() const { return ReadFile(kFragment).value_or(""); }

    // The comparison is of the whole text, comments, blank line and tab included, so any change to
    // the wording the command writes must be made here too. Only the port and the session's root
    // are put in; a name, a rule or a switch that found its way into the fragment would break the
    // equality.
    std::string ExpectedFragment(int port) const {
        return "# SFTP settings of the appliance, written by varnsshdutils. Changes made here are\n"
               "# lost at the next reload.\n"
               "Port " +
               std::to_string(port) +
               "\n"
               "\n"
               "# Every login enters the root that the session module pam_varnsftp prepares for "
               "it\n"
               "# at the login, from the chroot rules at that moment: the confining directory, "
               "or\n"
               "# the whole system for a login no rule confines. The first matching block "
               "decides,\n"
               "# so this one comes ahead of the main configuration's.\n"
               "Match all\n"
               "\tChrootDirectory " +
               kSessionRoot + "\n";
    }

    // The reload of the command's library, in this process (so that faults can be armed).
    varn::sshd::ReloadOutcome
    ReloadHere(std::chrono::milliseconds daemon_wait = std::chrono::milliseconds(300),
               std::chrono::milliseconds lock_wait = std::chrono::milliseconds(30000),
               const std::string &sshd = sftptest::kSshd) {
        sftptest::SshdNameLock sshd_name; // the reload runs the daemon's configuration test
        varn::sshd::ReloadSetup setup;
        std::string error;
        EXPECT_TRUE(varn::sshd::DefaultReloadSetup(setup, error)) << error;
        setup.daemon_wait = daemon_wait;
        setup.lock_wait = lock_wait;
        setup.sshd = sshd;
        return varn::sshd::ReloadSftp(setup);
    }

    // The record of the checked configuration, parsed; nothing when there is none (or it is
    // not whole).
    std::optional<varn::sshd::CheckedConfig> Record() const {
        std::optional<std::string> text = ReadFile(varn::sshd::kCheckedConfigPath);
        varn::sshd::CheckedConfig record;
        if (!text || !varn::sshd::ParseCheckedConfig(*text, record))
            return std::nullopt;
        return record;
    }

    // Messages are joined so that a test can look for a text without knowing which message of the
    // outcome holds it. The newline after each keeps two neighbours from forming a match together.
    static std::string Joined(const std::vector<std::string> &messages) {
        std::string all;
        for (const auto &message : messages)
            all += message + "\n";
        return all;
    }

    // Only the fragment, the lock and the session directory remain of a reload.
    void ExpectNoLeftovers() {
        // Whole directory listings are compared, so a temporary file under any name fails the
        // check, not just one of a known pattern. A test that puts other files here must remove
        // them first.
        EXPECT_EQ(DirEntries("/etc/ssh/sshd_config.d"), std::vector<std::string>{"varn-sftp.conf"});
        EXPECT_EQ(DirEntries("/run/varn"),
                  (std::vector<std::string>{"sshd", "varnsshdutils.lock"}));
        // The fragment names session/root, yet the reload leaves nothing by that name behind: it
        // prepares only the directory above it.
        EXPECT_TRUE(DirEntries("/run/varn/sshd/session").empty());
    }
};

// The fragment holds nothing of any account: the same text for these accounts and rules, for
// ten thousand more, for the switches off, and for no rules at all; only the port follows the
// settings.
TEST_F(SshdUtilsTest, TheFragmentIsTheSameWhateverTheAccountsTheRulesAndTheSwitches) {
    // The mode differs from both 0644 and 0600, so finding 0640 afterwards shows that it was taken
    // from the old file and is not a default for new ones.
    WriteFile(kFragment, "old\n", 0640);
    // What interrupted reloads left goes; other files stay.
    WriteFile("/etc/ssh/sshd_config.d/varn-sftp.conf.a1B2c3", "half");
    // Leftovers can lie in two places: beside the fragment, and in the run directory, where
    // candidates for the daemon's check are kept. Both names end in six characters after a dot.
    WriteFile("/run/varn/sftp-candidate.Zz9yY8", "half", 0600);
    WriteFile("/etc/ssh/sshd_config.d/other.conf", "");
    Outcome outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    const std::string expected = ExpectedFragment(lab_->port());
    EXPECT_EQ(Fragment(), expected);
    EXPECT_EQ(FileMode(kFragment), 0640u) << "the old file's mode is kept";
    // The output is compared as a whole, not searched, so one extra line about an account would
    // fail. A daemon that is not running is no error: the status is 0 and the fragment has been
    // written.
    EXPECT_EQ(outcome.output, "varnsshdutils: sshd is not running (no " +
                                  SshLab::ServerPath(kPidFile) +
                                  "); it reads the new settings when it starts\n")
        << "nothing is said of any account";
    ::unlink(Path("/etc/ssh/sshd_config.d/other.conf").c_str());
    ExpectNoLeftovers();
    struct stat session {};
    ASSERT_EQ(::stat(Path("/run/varn/sshd/session").c_str(), &session), 0);
    // The daemon refuses a ChrootDirectory if a directory on the way to it is not owned by root or
    // may be written by group or others. The mask 07777 drops the file type but keeps the set-id
    // and sticky bits, so those must be clear too.
    EXPECT_EQ(session.st_uid, 0u);
    EXPECT_EQ(session.st_mode & 07777, 0755u);

    std::string passwd = ReadFile("/nss/passwd").value_or("");
    std::string many_rules;
    // The new accounts get the numbers 30000 to 39999, clear of the lab's own, the highest of
    // which is 20001. Each has a rule of its own, so a fragment written per account or per rule
    // would grow by thousands of lines.
    for (unsigned i = 0; i < 10000; ++i) {
        passwd += "user" + std::to_string(i) + ":x:" + std::to_string(30000 + i) +
                  ":100::/mnt/varn/home/user" + std::to_string(i) + ":/bin/sh\n";
        many_rules += "user:" + std::to_string(30000 + i) + ":/home\n";
    }
    // The cases build on one another, since nothing but the fragment is reset between them: the
    // one without the SFTP service still has the switch off and the ten thousand accounts. Their
    // order is part of what is tested.
    struct SameCase {
        const char *what;
        std::function<void()> arrange;
    } cases[] = {
        {"ten thousand more accounts and rules",
         [&] {
             sftptest::WriteText(Path("/nss/passwd"), passwd);
             WriteFile(kRules, std::string(kRuleSet) + many_rules);
         }},
        {"user chroot off", [&] { WriteSettings("ftpUserChroot=\"no\"\n" + Settings()); }},
        {"the SFTP service disabled", [&] { SetServiceEnabled("sftp", false); }},
        {"no rules", [&] { WriteFile(kRules, ""); }},
    };
    for (const SameCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The old text is put back before each run, so finding the expected text again proves that
        // this run wrote it.
        WriteFile(kFragment, "old\n");
        c.arrange();
        Outcome again = RunCommand();
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_EQ(Fragment(), expected);
    }
    // A port other than the lab's shows that the number comes from the settings. No daemon is
    // started, so nothing has to listen on 2299.
    WriteSettings(std::string(kSettings) + "sftpPort=\"2299\"\n");
    ASSERT_EQ(RunCommand().status, 0);
    EXPECT_EQ(Fragment(), ExpectedFragment(2299));
}

// Whatever the name, and whatever Match blocks the main configuration has of its own (none of
// them setting ChrootDirectory), the daemon gives every login the session's root.
TEST_F(SshdUtilsTest, TheDaemonGivesEveryLoginTheSessionsRoot) {
    // DenyUsers stands ahead of the first Match line and so applies to all connections, while each
    // of the other two settings holds only inside its own block.
    lab_->WriteMainConfig("DenyUsers globalguy\n"
                          "Match User homer\n\tX11Forwarding no\n"
                          "Match Group staff\n\tAllowTcpForwarding no\n");
    std::string passwd = ReadFile("/nss/passwd").value_or("");
    // Names a Match User pattern list cannot carry (a comma, a wildcard, a quote, a trailing
    // blank, a negation), and other spellings.
    for (const char *odd : {"a,b", "a*", "o'hara", "trail ", "!a"})
        passwd += std::string(odd) + ":x:10009:100::/mnt/varn/home/homer:/bin/sh\n";
    sftptest::WriteText(Path("/nss/passwd"), passwd);
    Outcome outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    // Names in another case and one with no account at all are asked about as well, because the
    // daemon evaluates its Match blocks for whatever name the client sends.
    for (const char *user :
         {"homer", "gina", "free", "HOMER", "OFFICE\\John Smith", "office\\john smith",
          "clerk@corp.example", "CLERK@corp.example@x", "a*", "o'hara", "!a", "nobody-at-all"}) {
        SCOPED_TRACE(user);
        // The map is a copy that is not const, because the subscript used below inserts an empty
        // list when a keyword is missing; the comparison then fails without any special handling.
        SshdSettings settings = Effective(user);
        EXPECT_EQ(First(settings, "chrootdirectory"), kSessionRoot);
        EXPECT_EQ(First(settings, "usepam"), "yes");
        EXPECT_EQ(First(settings, "port"), std::to_string(lab_->port()));
        EXPECT_EQ(settings["denyusers"], std::vector<std::string>{"globalguy"})
            << "the daemon's own DenyUsers stand, and nothing is added";
        EXPECT_EQ(First(settings, "permitrootlogin"), "no") << "the main configuration applies";
    }
    // The daemon keeps the first value it finds for each keyword separately. The fragment's block
    // has settled ChrootDirectory, but it says nothing of X11Forwarding, so homer's later block
    // still decides that.
    EXPECT_EQ(First(Effective("homer"), "x11forwarding"), "no") << "its Match blocks apply";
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
        {"--refuse"},
        {"--remove", "sshd"},
        {"--refuse", "sftpd", "--remove"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome outcome = RunCommand(args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.output.find("usage: varnsshdutils --hup|--refuse|--remove sftpd"),
                  std::string::npos);
        EXPECT_FALSE(Exists(kFragment));
    }
}

TEST_F(SshdUtilsTest, TheDaemonIsFoundThroughItsPidFile) {
    // The child ends at once and is reaped, which leaves a number that belonged to a process a
    // moment ago. It leaves by _exit so that the exit handlers it inherited from the test do not
    // run twice.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The name ends in "sshd", so a check that merely looked for that text within the process name
    // would take this process for the daemon.
    sftptest::NamedProcess other(Path("/daemon"), "notsshd");
    ASSERT_TRUE(other.WaitNamed("notsshd"));
    // The status tells two situations apart: 0 when no daemon runs, and 1 when the file cannot be
    // relied on. The refused numbers would be harmful or meaningless to signal: 1 is init, a
    // negative number addresses a process group in kill(), and 99999999999 does not fit a 32-bit
    // process id.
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
        // nullopt leaves the file out, while an empty string writes an empty file. The two cases
        // expect different results, 0 and 1.
        if (c.pid_file)
            WriteFile(kPidFile, *c.pid_file);
        Outcome outcome = RunCommand();
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        // Written when no daemon runs (it reads the fragment when it starts); nothing at all is
        // changed when the pid file cannot be trusted.
        EXPECT_EQ(Exists(kFragment), c.status == 0);
    }
    // A timeout of zero makes WaitEnd look exactly once. The process is a copy of sleep, which
    // SIGHUP would end, so its still running shows that it got no such signal.
    EXPECT_FALSE(other.WaitEnd(std::chrono::milliseconds(0)).has_value())
        << "a process that is not sshd is never signalled";
}

// Every requirement of the reload fails it, saying what is wrong, with the old fragment kept
// and the daemon left alone: the files every login is decided on, the daemon's main
// configuration (it must include the fragment ahead of its Match blocks, set no ChrootDirectory
// of its own, authenticate through PAM and serve SFTP with its built-in server), the PAM
// service (it must run the session module, required), the port, and the reload's own files.
TEST_F(SshdUtilsTest, AFailedReloadLeavesTheOldFragmentAndTheDaemonAlone) {
    sftptest::NamedProcess daemon(Path("/daemon"), "sshd");
    ASSERT_TRUE(daemon.WaitNamed("sshd"));
    WriteFile(kPidFile, std::to_string(daemon.pid()) + "\n");
    const std::string main = SshLab::ServerPath(sftptest::kMainConfig);
    const std::string pam = SshLab::ServerPath(sftptest::kPamFile);
    const std::string include =
        "Include " + SshLab::ServerPath("/etc/ssh/sshd_config.d") + "/*.conf\n";
    auto main_without_include = [&](const std::string &before, const std::string &after) {
        lab_->WriteMainConfig("");
        std::string text = ReadFile(sftptest::kMainConfig).value_or("");
        WriteFile(sftptest::kMainConfig, before + text.substr(text.find('\n') + 1) + after);
    };
    // From the check on, a failure also removes the record of the last configuration checked:
    // confined logins are refused until a reload succeeds.
    struct FailureCase {
        const char *what;
        std::function<void()> arrange;
        std::string says;
        bool forgets = true;
    } cases[] = {
        {"settings missing", [&] { ::unlink(Path("/etc/varninfo.conf").c_str()); },
         "the settings file /etc/varninfo.conf is missing: every login would be refused", false},
        {"settings unreadable",
         [&] {
             ::unlink(Path("/etc/varninfo.conf").c_str());
             std::filesystem::create_directories(Path("/etc/varninfo.conf"));
         },
         "the settings file /etc/varninfo.conf cannot be read: ", false},
        {"the switch unset", [&] { WriteSettings("sftpPort=\"22\"\n"); },
         "does not say whether users are confined (ftpUserChroot is not set): every login "
         "would be refused",
         false},
        {"rule file missing", [&] { ::unlink(Path(kRules).c_str()); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf is missing: every login would be "
         "refused",
         false},
        {"rule file unreadable",
         [&] {
             ::unlink(Path(kRules).c_str());
             std::filesystem::create_directories(Path(kRules));
         },
         "the rule file /usr/varn/etc/ftpchrootrule.conf cannot be read: ", false},
        {"rule file cut", [&] { WriteFile(kRules, "user:501:/home\nuser:5"); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf is cut short", false},
        {"rule file corrupt", [&] { WriteFile(kRules, "user:501:/home\nnonsense\n"); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf holds 1 line that is not a rule", false},
        {"the daemon rejects its configuration",
         [&] { lab_->WriteMainConfig("NoSuchKeyword yes\n"); },
         "the SSH daemon rejects the new settings (/usr/sbin/sshd exits with status 255): "},
        {"no Include of the fragment", [&] { main_without_include("", ""); },
         "the SSH daemon's main configuration " + main + " does not confine logins through " +
             SshLab::ServerPath(kFragment) + ": it gives a login ChrootDirectory none instead of " +
             kSessionRoot +
             " (it must include the fragment ahead of its own settings and Match "
             "blocks)"},
        {"the Include inside a Match block",
         [&] { main_without_include("", "Match User homer\n" + include); },
         "varn-sftp.conf line 3: Directive 'Port' is not allowed within a Match block"},
        {"a ChrootDirectory of its own", [&] { lab_->WriteMainConfig("ChrootDirectory /srv\n"); },
         main + " sets ChrootDirectory itself (line 13), which would take the place of the "
                "session's root for some logins"},
        {"a ChrootDirectory in a Match block",
         [&] { lab_->WriteMainConfig("Match User homer\n  ChrootDirectory=/srv\n"); },
         main + " sets ChrootDirectory itself (line 14)"},
        {"a ChrootDirectory in an included file",
         [&] {
             WriteFile("/etc/ssh/more.conf", "Match Group staff\n\tChrootDirectory %h\n");
             lab_->WriteMainConfig("Include \"" + SshLab::ServerPath("/etc/ssh/more.conf") +
                                   "\"\n");
         },
         SshLab::ServerPath("/etc/ssh/more.conf") + " sets ChrootDirectory itself (line 2)"},
        {"UsePAM no",
         [&] { lab_->WriteMainConfig("", "ListenAddress 127.0.0.1\n", "UsePAM no\n"); },
         "it does not authenticate through PAM (UsePAM yes is needed for the session module)"},
        {"an SFTP server program",
         [&] {
             lab_->WriteMainConfig("", "ListenAddress 127.0.0.1\n", "UsePAM yes\n",
                                   "Subsystem sftp /usr/lib/openssh/sftp-server\n");
         },
         "it does not serve SFTP with the daemon's built-in server, which a confined root needs "
         "(no program can run there): replace line 12 of " +
             main +
             ", 'Subsystem sftp /usr/lib/openssh/sftp-server', with 'Subsystem sftp "
             "internal-sftp'"},
        {"the PAM service missing", [&] { ::unlink(Path(sftptest::kPamFile).c_str()); },
         pam + " cannot be read: no login could be confined"},
        {"the PAM service without the module",
         [&] { lab_->WritePamService("session required pam_permit.so\n"); },
         pam + " does not run the session module pam_varnsftp.so (a line \"session required "
               "pam_varnsftp.so\"): no login could be confined"},
        {"the module optional",
         [&] {
             lab_->WritePamService("session optional " + SshLab::ServerPath(sftptest::kModule) +
                                   "\n");
         },
         pam + " runs the session module pam_varnsftp.so as 'optional' (line 3): a login whose "
               "session it cannot prepare would go on; it must be 'required'"},
        {"the module commented out",
         [&] {
             lab_->WritePamService("#session required " + SshLab::ServerPath(sftptest::kModule) +
                                   "\n");
         },
         pam + " does not run the session module pam_varnsftp.so"},
        {"no listen address on the SFTP port",
         [&] { lab_->WriteMainConfig("", "ListenAddress 127.0.0.1:2\n"); },
         "gives it no listen address on the SFTP port"},
        {"the run directory may be written by others",
         [&] {
             std::filesystem::create_directories(Path("/run/varn"));
             ::chmod(Path("/run/varn").c_str(), 0777);
         },
         "is not a directory that only root may write", false},
        {"the fragment's directory is missing",
         [&] { std::filesystem::remove_all(Path("/etc/ssh/sshd_config.d")); }, "cannot write "},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(Path("/etc/ssh/sshd_config.d"));
        WriteFile(kFragment, "old\n", 0600);
        WriteSettings(Settings());
        WriteFile(kRules, kRuleSet);
        lab_->WriteMainConfig("");
        lab_->WritePamService();
        std::filesystem::create_directories(Path("/var/lib/varn/sshd"));
        WriteFile(varn::sshd::kCheckedConfigPath, "an earlier record\n", 0600);
        c.arrange();
        varntest::ClearLogs();
        EXPECT_EQ(VLIBSFTPHup(), -1);
        ASSERT_EQ(LogTexts().size(), 1u) << ::testing::PrintToString(LogTexts());
        EXPECT_TRUE(std::regex_match(LogTexts()[0],
                                     std::regex(R"(sftp_service:\d+ Failed hup SFTP\. .*)")));
        WriteFile(varn::sshd::kCheckedConfigPath, "an earlier record\n", 0600);
        Outcome outcome = RunCommand();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.output.find("the SFTP settings were left as they were"),
                  std::string::npos)
            << outcome.output;
        EXPECT_EQ(Exists(varn::sshd::kCheckedConfigPath), !c.forgets);
        EXPECT_EQ(outcome.output.find("confined logins are refused until a reload succeeds") !=
                      std::string::npos,
                  c.forgets)
            << outcome.output;
        if (std::filesystem::exists(Path("/etc/ssh/sshd_config.d"))) {
            EXPECT_EQ(Fragment(), "old\n");
            EXPECT_EQ(FileMode(kFragment), 0600u);
            EXPECT_EQ(DirEntries("/etc/ssh/sshd_config.d"),
                      std::vector<std::string>{"varn-sftp.conf"});
        }
        for (const std::string &entry : DirEntries("/run/varn"))
            EXPECT_NE(entry.rfind("sftp-candidate.", 0), 0u) << "no candidate file is left";
        std::filesystem::remove_all(Path("/etc/varninfo.conf"));
        std::filesystem::remove_all(Path(kRules));
        std::filesystem::remove(Path("/etc/ssh/more.conf"));
        ::chmod(Path("/run/varn").c_str(), 0755);
    }
    EXPECT_FALSE(daemon.WaitEnd(std::chrono::milliseconds(0)).has_value())
        << "nothing is signalled after a failure";
}

// The PAM service may run the module from a file it includes, as Debian's runs its common
// session stack.
TEST_F(SshdUtilsTest, ThePamServiceMayRunTheModuleFromAFileItIncludes) {
    const std::string module = SshLab::ServerPath(sftptest::kModule);
    // The module is on the second line and carries an argument, so the check has to find it behind
    // another module and with text after its name.
    WriteFile("/etc/pam.d/common-session", "session required pam_permit.so\n"
                                           "session [success=ok default=bad] " +
                                               module + " root=/x\n");
    // requisite is accepted like required: a failure of the module refuses the session in both
    // cases, only sooner with requisite.
    WriteFile("/etc/pam.d/varn-session", "session requisite " + module + "\n");
    // The three stacks use the three ways one PAM file can draw in another: the @include line, the
    // control word include with a bare file name, and substack with a full path and wider spacing.
    for (const std::string &stack :
         {std::string("@include common-session\n"), std::string("session include varn-session\n"),
          "session   substack   " + SshLab::ServerPath("/etc/pam.d/varn-session") + "\n"}) {
        SCOPED_TRACE(stack);
        lab_->WritePamService(stack);
        if (stack.find("common-session") != std::string::npos) {
            // Run with a control in brackets: not a required one.
            Outcome outcome = RunCommand();
            // The bracketed control is refused even though default=bad makes a failure count. The
            // message names the included file and the position within it, which is where the line
            // has to be changed.
            EXPECT_EQ(outcome.status, 1);
            EXPECT_NE(outcome.output.find(SshLab::ServerPath("/etc/pam.d/common-session") +
                                          " runs the session module pam_varnsftp.so as "
                                          "'[success=ok default=bad]' (line 2)"),
                      std::string::npos)
                << outcome.output;
            // Now the same file runs the module as required, so the second run, with the service
            // file unchanged, must succeed.
            WriteFile("/etc/pam.d/common-session", "session required " + module + "\n");
        }
        Outcome outcome = RunCommand();
        EXPECT_EQ(outcome.status, 0) << outcome.output;
    }
}

// The reload looks up no account: a directory service that cannot answer fails nothing, and
// the logins are decided when they come.
TEST_F(SshdUtilsTest, LookupsThatFailDuringAReloadChangeNothing) {
    WriteFile(kFragment, "old\n");
    // The faults are armed in this process, which is why the reload is run with ReloadHere; a
    // separately started command would not see them.
    for (const char *symbol :
         {"VARNUserGetByUID", "VARNGroupGetByGID", "VARNUserGet", "VARNShareGet"})
        ArmFault(symbol, {.times = -1});
    // Counting starts only now, so lookups made while the lab was being set up are not held
    // against the reload.
    varntest::ResetCallCounts();
    varn::sshd::ReloadOutcome outcome = ReloadHere();
    EXPECT_TRUE(outcome.ok) << Joined(outcome.messages);
    // Success alone could also mean that failed lookups were ignored. A count of zero shows that
    // none was attempted, including the enumeration of users, for which no fault was armed.
    for (const char *symbol :
         {"VARNUserGetByUID", "VARNGroupGetByGID", "VARNUserGet", "VARNShareGet", "VARNUserEnum"})
        EXPECT_EQ(varntest::CallCount(symbol), 0) << symbol;
    EXPECT_EQ(Fragment(), ExpectedFragment(lab_->port()));
}

TEST_F(SshdUtilsTest, ReloadsTakeTurnsWithinABound) {
    // No reload has run yet, so the directory that holds the lock has to be made first.
    std::filesystem::create_directories(Path("/run/varn"));
    auto held = varn::LockFile::Acquire(Path("/run/varn") + "/varnsshdutils.lock", 1000);
    ASSERT_TRUE(held.has_value()) << std::strerror(errno);
    WriteFile(kFragment, "old\n");
    // The wait for the lock is cut from 30 seconds to 200 ms, since here it is certain to run out.
    varn::sshd::ReloadOutcome outcome =
        ReloadHere(std::chrono::milliseconds(300), std::chrono::milliseconds(200));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(Joined(outcome.messages).find("another reload of the SFTP settings held"),
              std::string::npos)
        << Joined(outcome.messages);
    EXPECT_EQ(Fragment(), "old\n");
    held.reset();
    // With the lock released, the same reload succeeds, so the held lock was the only obstacle.
    EXPECT_TRUE(ReloadHere().ok);
    // A symbolic link in the lock's place is not followed.
    ::unlink(Path("/run/varn/varnsshdutils.lock").c_str());
    ::symlink(Path("/elsewhere").c_str(), Path("/run/varn/varnsshdutils.lock").c_str());
    outcome = ReloadHere();
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(Joined(outcome.messages).find("cannot lock"), std::string::npos);
    // Opening the lock through the link would have created the file it points to, so its absence
    // shows that the link was not followed.
    EXPECT_FALSE(Exists("/elsewhere"));
}

// After SIGHUP the daemon must listen again; when it does not, the old fragment comes back.
TEST_F(SshdUtilsTest, ADaemonThatDoesNotListenAgainGetsTheOldFragmentBack) {
    // A stand-in that survives SIGHUP, counting them, and never listens.
    std::string counter = Path("/daemon/hups");
    // A shell runs a trap only after the command in the foreground has ended, so the pause is kept
    // to 0.05 seconds for a signal to be recorded soon. The kernel names a script's process after
    // the script, which makes this one pass for sshd.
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
        // The expected text breaks off in the second part of the message: after the old settings
        // were put back, the daemon was signalled again, and it still did not listen.
        EXPECT_NE(said.find("sshd (pid " + std::to_string(pid) + ") was not listening on port " +
                            std::to_string(lab_->port()) +
                            " 300 ms after it was told to reload; the old SFTP settings were "
                            "put back, but sshd (pid"),
                  std::string::npos)
            << said;
        EXPECT_EQ(Fragment(), "old\n");
        // The stand-in counts a signal when its pause ends.
        varntest::WaitUntil([&] { return ReadFile("/daemon/hups").value_or("").size() >= 8; });
        // Each signal adds the four bytes "hup" and a newline, so the eight bytes waited for above
        // are two signals: one for the new fragment and one for the restored one.
        EXPECT_EQ(ReadFile("/daemon/hups"), "hup\nhup\n") << "signalled again after the put-back";
    }
    {
        // A daemon that exits on SIGHUP; there was no fragment before.
        sftptest::NamedProcess daemon(Path("/daemon2"), "sshd");
        // The process must carry its name before the reload looks at it, or it would be refused as
        // not being sshd and never be signalled.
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
        // Putting back the state before the reload here means removing the new fragment, not
        // leaving an empty one.
        EXPECT_FALSE(Exists(kFragment)) << "no fragment, as before";
        auto status = daemon.WaitEnd(std::chrono::seconds(5));
        ASSERT_TRUE(status.has_value());
        // The cause of death is checked as well, so a daemon ended by some other signal would not
        // pass.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP);
    }
}

// The refusals hold the accounts the rules confine, by uid (every name of it) and by group
// (members, and the accounts whose primary group it is), never root; every account but root
// when the rules cannot be read or a rule's group cannot be written; nobody while the switch is
// off. A reload that makes the daemon confine lifts them.
TEST_F(SshdUtilsTest, TheRefusalsAreTheAccountsTheRulesConfine) {
    const std::string refuse =
        "account [success=die auth_err=ignore default=die] pam_succeed_if.so quiet_fail ";
    const std::string heading =
        "# Written by varnsshdutils; edits are lost. /etc/pam.d/sshd includes it in its account\n"
        "# phase. It refuses the logins the chroot rules confine while the SSH daemon does not "
        "enter\n"
        "# the root the session module pam_varnsftp prepares (while its SFTP fragment is not in\n"
        "# effect). root is never refused.\n";
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::string refusals;
        const char *warning;
    } cases[] = {
        {"the rules", [] {},
         heading + refuse + "uid eq 501\n" + refuse + "uid eq 999\n" + refuse + "uid eq 10005\n" +
             refuse + "uid eq 20001\n" + refuse + "uid ne 0 gid eq 200\n" + refuse +
             "uid ne 0 user ingroup staff\n" + refuse + "uid ne 0 gid eq 40000\n" + refuse +
             "uid ne 0 user ingroup admins@corp.example\n",
         nullptr},
        {"a rule for root, and one for a group no longer there",
         [&] { WriteFile(kRules, "user:0:/home\ngroup:4242:/public\n"); },
         heading + refuse + "uid ne 0 gid eq 4242\n", nullptr},
        {"the switch off", [&] { WriteSettings("ftpUserChroot=\"no\"\n"); },
         heading + "# The FTP user chroot switch is off: the rules confine nobody.\n", nullptr},
        {"no rule file", [&] { ::unlink(Path(kRules).c_str()); },
         heading + "# Every login but root's is refused: the rule file " + std::string(kRules) +
             " is missing.\n" + refuse + "uid ne 0\n",
         nullptr},
        {"a group name that is not one word",
         [&] {
             sftptest::WriteText(Path("/nss/group"),
                                 ReadFile("/nss/group").value_or("") + "print users:x:30001:\n");
             WriteFile(kRules, "group:30001:/public\n");
         },
         heading +
             "# Every login but root's is refused: the group name 'print users' of a rule "
             "cannot be written into a PAM file.\n" +
             refuse + "uid ne 0\n",
         "warning: the group name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(Settings());
        WriteFile(kRules, kRuleSet);
        c.arrange();
        Outcome outcome = RunCommand({"--refuse", "sftpd"});
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(ReadFile("/etc/pam.d/varn-sshd-refused"), c.refusals);
        EXPECT_EQ(outcome.output.find("warning: ") != std::string::npos, c.warning != nullptr)
            << outcome.output;
        EXPECT_FALSE(Exists(kFragment)) << "the refusals leave the daemon's settings alone";
    }

    WriteSettings(Settings());
    WriteFile(kRules, kRuleSet);
    ASSERT_EQ(RunCommand({"--refuse", "sftpd"}).status, 0);
    Outcome reload = RunCommand();
    EXPECT_EQ(reload.status, 0) << reload.output;
    EXPECT_NE(reload.output.find("the logins the chroot rules confine are no longer refused over "
                                 "SSH: the daemon confines them"),
              std::string::npos)
        << reload.output;
    EXPECT_EQ(ReadFile("/etc/pam.d/varn-sshd-refused"),
              heading + "# The SFTP fragment is in effect: nobody is refused here.\n");
    reload = RunCommand();
    EXPECT_EQ(reload.output.find("no longer refused"), std::string::npos)
        << "nothing to lift twice: " << reload.output;
}

// Taking the settings out: the daemon reloads without the fragment (it listens where its main
// configuration says, no longer on the SFTP port), or starts without it when it does not run.
TEST_F(SshdUtilsTest, RemovingTheSettingsReloadsTheDaemonWithoutThem) {
    auto listens = [](int port) {
        varn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    };
    int own = varntest::FreeLoopbackPort();
    ASSERT_GT(own, 0);
    lab_->WriteMainConfig("Port " + std::to_string(own) + "\n");
    StartServing({}, true);
    if (HasFatalFailure())
        return;
    std::string pid = ReadFile(kPidFile).value_or("");
    ASSERT_TRUE(listens(lab_->port()));

    // A main configuration the daemon's program rejects: no reload that would make it exit.
    lab_->WriteMainConfig("Port " + std::to_string(own) + "\nNoSuchKeyword yes\n");
    Outcome rejected = RunCommand({"--remove", "sftpd"});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_NE(rejected.output.find("the SSH daemon rejects the new settings"), std::string::npos)
        << rejected.output;
    EXPECT_TRUE(Exists(kFragment));
    EXPECT_TRUE(listens(lab_->port())) << "the daemon serves as before";
    lab_->WriteMainConfig("Port " + std::to_string(own) + "\n");

    Outcome removed = RunCommand({"--remove", "sftpd"});
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_FALSE(Exists(kFragment));
    EXPECT_EQ(ReadFile(kPidFile), pid) << "the same daemon, reloaded";
    EXPECT_TRUE(listens(own));
    EXPECT_FALSE(listens(lab_->port())) << "no longer on the SFTP port of the fragment";

    Outcome again = RunCommand({"--remove", "sftpd"});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output, "") << "nothing to take out";

    lab_.reset(); // the daemon stops
    WriteFile(kFragment, "old\n");
    Outcome stopped = RunCommand({"--remove", "sftpd"});
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_NE(stopped.output.find("; it starts without the SFTP settings"), std::string::npos)
        << stopped.output;
    EXPECT_FALSE(Exists(kFragment));
}

// A fragment that is a link into a persistent store has its target replaced, owner and mode
// kept, and what an interrupted writer left beside it is removed.
TEST_F(SshdUtilsTest, ALinkedFragmentHasItsTargetReplaced) {
    std::filesystem::create_directories(Path("/persist"));
    WriteFile("/persist/varn-sftp.conf", "old\n", 0640);
    // An owner other than root is chosen, because a replacement file made by the command would
    // belong to root unless the owner was carried over.
    ASSERT_EQ(::chown(Path("/persist/varn-sftp.conf").c_str(), 501, 100), 0);
    // This leftover lies beside the link's target and not beside the link, so the cleaning must
    // look in the directory where the new file is really written.
    WriteFile("/persist/varn-sftp.conf.Left01", "cut", 0600);
    // The target is relative: three steps up from etc/ssh/sshd_config.d lead to the top of the
    // tree, so the link works wherever that tree is placed.
    ASSERT_EQ(::symlink("../../../persist/varn-sftp.conf", Path(kFragment).c_str()), 0);
    Outcome outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    char link[256] = {};
    // readlink fails on a regular file, so a positive result shows that the link itself was not
    // replaced.
    EXPECT_GT(::readlink(Path(kFragment).c_str(), link, sizeof link - 1), 0) << "the link stays";
    EXPECT_EQ(ReadFile("/persist/varn-sftp.conf"), ExpectedFragment(lab_->port()));
    EXPECT_EQ(FileMode("/persist/varn-sftp.conf"), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(Path("/persist/varn-sftp.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 501u);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(DirEntries("/persist"), std::vector<std::string>{"varn-sftp.conf"});
    // The daemon is asked too, since a correct target would be of no use if the link could not be
    // followed from the place where the daemon reads it.
    EXPECT_EQ(First(Effective("homer"), "chrootdirectory"), kSessionRoot);
}

// A reload that succeeds records what it checked, for the session module: every file the
// daemon reads (its main configuration, an included file, the fragment), as the daemon reads
// them, the daemon's program, and no listener when none runs; root's alone. It returns only
// once the tick of the record has passed, so that a daemon started afterwards counts as
// started after it.
TEST_F(SshdUtilsTest, ASuccessfulReloadRecordsWhatItChecked) {
    const std::string more = SshLab::ServerPath("/etc/ssh/more.conf");
    WriteFile("/etc/ssh/more.conf", "X11Forwarding no\n");
    lab_->WriteMainConfig("Include " + more + "\n");
    Outcome outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    const unsigned long long returned = varn::sshd::BootTicks();
    std::optional<varn::sshd::CheckedConfig> record = Record();
    ASSERT_TRUE(record) << ReadFile(varn::sshd::kCheckedConfigPath).value_or("(none)");
    EXPECT_EQ(FileMode(varn::sshd::kCheckedConfigPath), 0600u);
    std::string boot_id, error;
    ASSERT_TRUE(varn::sshd::CurrentBootId(boot_id, error)) << error;
    EXPECT_EQ(record->boot_id, boot_id) << "the boot it was made in";
    std::vector<std::string> paths, texts;
    for (const varn::sshd::ConfigFile &file : record->files) {
        paths.push_back(file.path);
        texts.push_back(file.text);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{SshLab::ServerPath(sftptest::kMainConfig),
                                               SshLab::ServerPath(kFragment), more}));
    EXPECT_EQ(texts,
              (std::vector<std::string>{ReadFile(sftptest::kMainConfig).value_or(""),
                                        ExpectedFragment(lab_->port()), "X11Forwarding no\n"}));
    EXPECT_EQ(record->program, sftptest::kSshd);
    struct stat program {};
    ASSERT_EQ(::stat(sftptest::kSshd, &program), 0);
    EXPECT_EQ(record->program_identity.inode, program.st_ino);
    EXPECT_FALSE(record->listener) << "no daemon ran";
    EXPECT_LT(record->tick, returned);

    // The record cannot be written: the reload fails, the old fragment comes back.
    WriteFile(kFragment, "old\n");
    ArmFault("rename", {.match = "checked-config"});
    varn::sshd::ReloadOutcome failed = ReloadHere();
    varntest::DisarmFaults();
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(Joined(failed.messages)
                  .find("cannot write " + SshLab::ServerPath(varn::sshd::kCheckedConfigPath)),
              std::string::npos)
        << Joined(failed.messages);
    EXPECT_NE(Joined(failed.messages).find("the old SFTP settings were put back"),
              std::string::npos);
    EXPECT_EQ(Fragment(), "old\n");
    EXPECT_FALSE(Exists(varn::sshd::kCheckedConfigPath));
}

// A file of the configuration written while the reload checks it: what the daemon read cannot
// be told, so nothing is recorded and the old fragment comes back. (The daemon's program here
// is a wrapper that appends to an included file while the daemon prints its settings.)
TEST_F(SshdUtilsTest, AFileWrittenDuringTheCheckFailsTheReload) {
    const std::string more = SshLab::ServerPath("/etc/ssh/more.conf");
    WriteFile("/etc/ssh/more.conf", "X11Forwarding no\n");
    lab_->WriteMainConfig("Include " + more + "\n");
    WriteFile("/daemon/sshd",
              "#!/bin/sh\ncase \"$*\" in *-T*) echo '# edited' >> " + more + ";; esac\nexec " +
                  sftptest::kSshd + " \"$@\"\n",
              0755);
    WriteFile(kFragment, "old\n");
    varn::sshd::ReloadOutcome outcome = ReloadHere(
        std::chrono::milliseconds(300), std::chrono::milliseconds(30000), Path("/daemon/sshd"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(Joined(outcome.messages)
                  .find("the SSH daemon's configuration changed while it was checked (" + more +
                        "); run the reload again; the old SFTP settings were put back"),
              std::string::npos)
        << Joined(outcome.messages);
    EXPECT_EQ(Fragment(), "old\n");
    EXPECT_FALSE(Exists(varn::sshd::kCheckedConfigPath));
}

// The record's text holds what the session module compares, and nothing short of a whole
// record reads as one: every cut of it, and each damaged field, is refused.
TEST(CheckedConfigTest, OnlyAWholeRecordReadsAsOne) {
    varn::sshd::CheckedConfig record;
    record.program = "/usr/sbin/sshd";
    record.program_identity = {2049, 1234, 900000, {1700000000, 5}, {1700000001, 6}};
    record.listener = varn::sshd::Listener{4321, 98765, {111, 222}};
    record.boot_id = "8d6c1c5e-3f0a-4b7e-9a55-0c2f1e3d4b6a";
    record.tick = 123456;
    record.files = {{"/etc/ssh/sshd_config", {2049, 10, 12, {1, 2}, {3, 4}}, "Include x\nend\n"},
                    {"/etc/ssh/sshd_config.d/a b.conf", {2049, 11, 0, {5, 6}, {7, 8}}, ""}};
    const std::string text = varn::sshd::CheckedConfigText(record);
    varn::sshd::CheckedConfig read;
    ASSERT_TRUE(varn::sshd::ParseCheckedConfig(text, read)) << text;
    EXPECT_EQ(varn::sshd::CheckedConfigText(read), text);
    EXPECT_EQ(read.listener->sockets, (std::set<ino_t>{111, 222}));
    EXPECT_EQ(read.files[0].text, "Include x\nend\n");
    EXPECT_TRUE(read.files[1].identity == record.files[1].identity);
    record.listener.reset();
    ASSERT_TRUE(varn::sshd::ParseCheckedConfig(varn::sshd::CheckedConfigText(record), read));
    EXPECT_FALSE(read.listener);

    for (size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_FALSE(varn::sshd::ParseCheckedConfig(text.substr(0, cut), read)) << cut;
    // The last place of `from` changed to `to`.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string damaged = text;
        damaged.replace(damaged.rfind(from), from.size(), to);
        return damaged;
    };
    for (const std::string &damaged :
         {replaced("configuration 2", "configuration 1"), replaced("program 2049", "program x"),
          replaced("boot 8d6c1c5e-3f0a-4b7e-9a55-0c2f1e3d4b6a", "boot"),
          replaced("boot 8d6c1c5e", "boot 8d6c1c5e 1"),
          replaced("listener 4321 98765 2", "listener 4321 98765 3"),
          replaced("listener 4321", "listener 0"), replaced("tick 123456", "tick -1"),
          replaced("3 4 20 14", "3 4 20 13"), replaced("\nend\n", "\n"), text + "more\n"}) {
        SCOPED_TRACE(damaged);
        EXPECT_FALSE(varn::sshd::ParseCheckedConfig(damaged, read));
    }
}

} // namespace
