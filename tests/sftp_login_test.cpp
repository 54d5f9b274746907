// SFTP confines exactly whom FTP confines, proven by real logins: a real SSH daemon on
// loopback reads the fragment varnsshdutils writes, and the OpenSSH client logs in as each
// account of a table, over SFTP and with a shell and forwarding. Each account must be confined
// where VARNFTPChrootPathGet says (the working directory is "/", the listing is that
// directory's, "cd .." stays there; no shell, no forwarding), refused where the library finds
// the rule invalid, and unrestricted where no rule applies. The failures of a reload (a failed
// lookup, a port that cannot be bound, reloads that overlap) leave the daemon serving the last
// good fragment.
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <vector>

#include "common/lock_file.h"
#include "sftp_ssh_lab.h"
#include "sshd/sftp_reload.h"
#include "support/sysroot.h"
#include "support/waits.h"
#include "varnftp.h"

namespace {

using sftptest::LabGroup;
using sftptest::LabUser;
using sftptest::Outcome;
using sftptest::SshLab;
using varntest::LogTexts;

constexpr char kShares[] = "[public]\npath=/mnt/varn/share/public\n";

// The table of accounts and rules: a home rule, a share rule with a sub-path (holding a blank
// and a '%', which the daemon must neither split nor expand), a group rule to a share, a user
// rule behind the group rule that covers him and one ahead of it, no rule, an invalid rule,
// domain-style names, and one who joins the confined group later.
const std::vector<LabUser> kUsers = {
    {"homer", 501, 100, "/mnt/varn/home/homer"},
    {"sharon", 502, 100, "/mnt/varn/home/sharon"},
    {"gina", 503, 200, "/mnt/varn/home/gina"},
    {"behind", 504, 100, "/mnt/varn/home/behind"},
    {"ahead", 505, 100, "/mnt/varn/home/ahead"},
    {"free", 506, 100, "/mnt/varn/home/free"},
    {"broken", 507, 100, "/mnt/varn/home/broken"},
    {"newbie", 508, 100, "/mnt/varn/home/newbie"},
    {"OFFICE\\clerk", 10001, 30000, "/mnt/varn/home/OFFICE-clerk"},
    {"OFFICE\\boss", 10002, 30000, "/mnt/varn/home/OFFICE-boss"},
};

std::vector<LabGroup> Groups(bool newbie_in_staff) {
    std::vector<std::string> staff = {"gina", "behind", "ahead"};
    if (newbie_in_staff)
        staff.push_back("newbie");
    return {{"users", 100, {}}, {"staff", 200, staff}, {"OFFICE\\staff", 30000, {}}};
}

constexpr char kRuleSet[] = "user:505:/home/ftp\n"        // ahead: ahead of his group's rule
                            "group:200:/public\n"         // staff
                            "user:504:/home\n"            // behind: his group's rule decides
                            "user:501:/home\n"            // homer
                            "user:502:/public/in box%h\n" // sharon: quoted, % kept
                            "user:507:/\n"                // broken: invalid
                            "user:10001:/home\n";         // OFFICE\clerk

class SftpLoginTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        if (std::string why = sftptest::LabUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(std::filesystem::exists(sftptest::kSshd))
            << "openssh-server and openssh-client are needed (scripts/install-deps)";
        lab_.emplace(root());
        ASSERT_TRUE(lab_->Enter(kUsers, Groups(false)));
        for (const char *dir : {"/mnt/varn/share/public", "/mnt/varn/share/public/in box%h",
                                "/mnt/varn/home/ahead/ftp"})
            SshLab::MakeDirectory(dir);
        WriteFile("/etc/varn/shares.conf", kShares);
        UseSettings(lab_->port());
        SetServiceEnabled("sftp", true);
        WriteFile(sftptest::kRules, kRuleSet);
    }

    void TearDown() override {
        lab_.reset(); // stops the daemon
        SysRootTest::TearDown();
    }

    void UseSettings(int port) {
        WriteSettings("ftpUserChroot=\"yes\"\nuserHomeEnable=\"yes\"\ndomainjoined=\"yes\"\n"
                      "enableduserhome=\"yes\"\nsftpPort=\"" +
                      std::to_string(port) + "\"\n");
    }

    // The first reload (no daemon yet: it writes the fragment), then the daemon.
    void StartServing(const std::vector<std::string> &daemon_env = {}) {
        Outcome first = lab_->Reload();
        ASSERT_EQ(first.status, 0) << first.output;
        EXPECT_NE(first.output.find("sshd is not running"), std::string::npos) << first.output;
        ASSERT_TRUE(lab_->StartDaemon(daemon_env));
    }

    std::string Fragment() const { return ReadFile(sftptest::kFragment).value_or(""); }

    // An SFTP session that looks around and tries to go up.
    Outcome LookAround(const std::string &user, int port = 0) {
        return lab_->Sftp(user, {"pwd", "ls -1", "cd ..", "pwd", "ls -1"}, port);
    }

    void ExpectConfined(const std::string &user, const std::string &directory, int port = 0) {
        SCOPED_TRACE("confined to " + directory);
        Outcome session = LookAround(user, port);
        ASSERT_EQ(session.status, 0) << session.output << lab_->Log();
        sftptest::SftpView view = sftptest::ReadSftpOutput(session.output);
        std::string marker = SshLab::Marker(directory);
        EXPECT_EQ(view.directories, (std::vector<std::string>{"/", "/"})) << session.output;
        EXPECT_EQ(std::count(view.listed.begin(), view.listed.end(), marker), 2)
            << "the directory's own file, before and after cd ..: " << session.output;
    }

    void ExpectRefused(const std::string &user) {
        Outcome session = LookAround(user);
        EXPECT_NE(session.status, 0) << session.output;
        EXPECT_NE(session.output.find("Permission denied"), std::string::npos) << session.output;
    }

    // No shell and no forwarding for a confined account.
    void ExpectNoShellNoForwarding(const std::string &user) {
        Outcome shell = lab_->Ssh(user, {"-T"}, "echo SHELL-OK");
        EXPECT_EQ(shell.output.find("SHELL-OK"), std::string::npos) << shell.output;
        Outcome remote = lab_->Ssh(
            user, {"-T", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9"}, "echo FWD-OK");
        EXPECT_EQ(remote.status, 255) << remote.output;
        EXPECT_NE(remote.output.find("remote port forwarding failed"), std::string::npos)
            << remote.output;
        Outcome direct = lab_->Ssh(user, {"-W", "127.0.0.1:9"}, "");
        EXPECT_EQ(direct.status, 255) << direct.output;
        EXPECT_NE(direct.output.find("stdio forwarding failed"), std::string::npos)
            << direct.output;
    }

    // A normal session: the home directory, the way up, a shell and forwarding.
    void ExpectUnrestricted(const std::string &user, const std::string &home) {
        Outcome session = LookAround(user);
        ASSERT_EQ(session.status, 0) << session.output;
        sftptest::SftpView view = sftptest::ReadSftpOutput(session.output);
        EXPECT_EQ(view.directories,
                  (std::vector<std::string>{home, home.substr(0, home.rfind('/'))}));
        Outcome shell = lab_->Ssh(user, {"-T"}, "echo SHELL-OK; pwd");
        EXPECT_EQ(shell.status, 0) << shell.output;
        EXPECT_NE(shell.output.find("SHELL-OK\n" + home), std::string::npos) << shell.output;
        Outcome remote = lab_->Ssh(
            user, {"-T", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9"}, "echo FWD-OK");
        EXPECT_EQ(remote.status, 0) << remote.output;
        EXPECT_NE(remote.output.find("FWD-OK"), std::string::npos) << remote.output;
    }

    std::optional<SshLab> lab_;
};

TEST_F(SftpLoginTest, EveryAccountIsConfinedWhereTheLibrarySays) {
    StartServing();
    // A reload with the daemon running: checked, signalled, listening again.
    pid_t daemon = lab_->daemon();
    ASSERT_EQ(VLIBSFTPHup(), 0) << ::testing::PrintToString(LogTexts());
    EXPECT_TRUE(lab_->DaemonRuns());
    EXPECT_EQ(lab_->daemon(), daemon);

    for (const LabUser &user : kUsers) {
        SCOPED_TRACE(user.name);
        char path[4096] = "";
        int in_home = 0;
        int resolved = VARNFTPChrootPathGet(user.name.c_str(), path, sizeof path, &in_home);
        if (resolved < 0) {
            ExpectRefused(user.name);
        } else if (path[0] != '\0') {
            ExpectConfined(user.name, path);
            ExpectNoShellNoForwarding(user.name);
        } else {
            ExpectUnrestricted(user.name, user.home);
        }
    }
    // The table's own expectations, so that the loop above cannot pass vacuously.
    EXPECT_NE(Fragment().find("Match User \"ahead\"\n\tChrootDirectory "
                              "\"/mnt/varn/home/ahead/ftp\""),
              std::string::npos)
        << Fragment();
    EXPECT_NE(Fragment().find("Match User \"behind,gina\"\n\tChrootDirectory "
                              "\"/mnt/varn/share/public\""),
              std::string::npos)
        << Fragment();
    EXPECT_NE(Fragment().find("Match User \"broken\"\n\tDenyUsers *"), std::string::npos);

    // newbie joins the confined group after the reload: confined at his next login, where the
    // group's rule puts him.
    lab_->WriteAccounts(Groups(true));
    ExpectConfined("newbie", "/mnt/varn/share/public");
    ExpectNoShellNoForwarding("newbie");
}

// sftp chrooted, sftp show and chroot users answer the library's narrower question (a home
// rule): a member of a confined group, whom the daemon confines to the group's share, is not
// "chrooted", and the commands say so and point to chroot who, which tells where he is.
TEST_F(SftpLoginTest, TheHomeRuleAnswersSayWhatTheyAnswer) {
    StartServing();
    if (HasFatalFailure())
        return;
    ExpectConfined("gina", "/mnt/varn/share/public");
    auto varnftp = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {varntest::BuildDir() + "/cli/varnftp", "--root", root()});
        return sftptest::Run(args, {"LD_PRELOAD"});
    };
    Outcome chrooted = varnftp({"sftp", "chrooted", "gina"});
    EXPECT_EQ(chrooted.status, 1);
    EXPECT_NE(chrooted.output.find("gina has no home rule: not confined to the home directory by "
                                   "one (a group rule or a rule to a share may still confine it: "
                                   "varnftp chroot who gina)"),
              std::string::npos)
        << chrooted.output;
    EXPECT_EQ(varnftp({"sftp", "chrooted", "homer"}).status, 0);
    Outcome who = varnftp({"chroot", "who", "gina"});
    EXPECT_EQ(who.status, 0) << who.output;
    EXPECT_NE(who.output.find("/mnt/varn/share/public"), std::string::npos) << who.output;
    for (auto command :
         {std::vector<std::string>{"chroot", "users"}, std::vector<std::string>{"sftp", "show"}}) {
        Outcome listed = varnftp(command);
        EXPECT_EQ(listed.output.find("gina"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("home rule (user:UID:/home)"), std::string::npos)
            << listed.output;
        EXPECT_NE(listed.output.find("varnftp chroot who tells where each account is confined"),
                  std::string::npos)
            << listed.output;
    }
}

// Legacy scp (-O) runs a command, which a confined account may not: the daemon answers every
// command of a ForceCommand internal-sftp session with its own fixed line, "This service allows
// sftp connections only.", before anything of the platform runs (a command of ours would have
// to exist inside the account's directory). An upload shows it; a download misreads it, since
// it starts with 'T', the first letter of scp's time record. scp over SFTP (its default) works.
TEST_F(SftpLoginTest, LegacyScpIsRefusedByTheDaemonsOwnWords) {
    StartServing();
    if (HasFatalFailure())
        return;
    WriteFile("/scp-upload.txt", "upload\n");
    Outcome upload = lab_->Scp("homer", {"-O", Path("/scp-upload.txt"), "127.0.0.1:/new.txt"});
    EXPECT_NE(upload.status, 0);
    EXPECT_NE(upload.output.find("This service allows sftp connections only."), std::string::npos)
        << upload.output;
    Outcome download = lab_->Scp(
        "homer", {"-O", "127.0.0.1:/" + SshLab::Marker("/mnt/varn/home/homer"), Path("/got")});
    EXPECT_NE(download.status, 0);
    EXPECT_NE(download.output.find("protocol error: mtime.sec not present"), std::string::npos)
        << download.output;
    Outcome sftp =
        lab_->Scp("homer", {"127.0.0.1:/" + SshLab::Marker("/mnt/varn/home/homer"), Path("/got")});
    EXPECT_EQ(sftp.status, 0) << sftp.output;
    EXPECT_TRUE(Exists("/got"));
}

TEST_F(SftpLoginTest, AnotherSpellingOfAConfinedNameIsRefused) {
    // The daemon's account directory ignores case, as a domain back end does.
    std::string shim = std::string(VARN_TEST_BUILD_DIR) + "/tests/libvarntest_nocase.so";
    ASSERT_TRUE(std::filesystem::exists(shim)) << shim;
    StartServing({"LD_PRELOAD=" + shim});

    ExpectConfined("OFFICE\\clerk", "/mnt/varn/home/OFFICE-clerk");
    // Match User compares the typed name, so "office\CLERK" misses the account's block; the
    // directory maps it onto OFFICE\clerk, whom DenyUsers names in every other login's block.
    for (const char *spelling : {"office\\CLERK", "Office\\Clerk", "HOMER"}) {
        SCOPED_TRACE(spelling);
        ExpectRefused(spelling);
        Outcome shell = lab_->Ssh(spelling, {"-T"}, "echo SHELL-OK");
        EXPECT_EQ(shell.output.find("SHELL-OK"), std::string::npos) << shell.output;
    }
    EXPECT_NE(lab_->Log().find("not allowed because listed in DenyUsers"), std::string::npos)
        << lab_->Log();
    // An account no rule confines keeps a normal session under any spelling.
    ExpectUnrestricted("office\\BOSS", "/mnt/varn/home/OFFICE-boss");
}

TEST_F(SftpLoginTest, AFailedReloadLeavesTheDaemonServingTheLastGoodFragment) {
    StartServing();
    int port = lab_->port();
    std::string good = Fragment();
    ExpectConfined("homer", "/mnt/varn/home/homer");

    auto expect_still_serving = [&](const char *what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(Fragment(), good) << "the old fragment stays";
        EXPECT_TRUE(lab_->DaemonRuns()) << lab_->Log();
        ExpectConfined("homer", "/mnt/varn/home/homer", port);
        ExpectConfined("gina", "/mnt/varn/share/public", port);
        EXPECT_EQ(DirEntries("/run/varn"), std::vector<std::string>{"varnsshdutils.lock"});
    };

    {
        // A lookup that fails for another reason than "no such account" (a directory
        // service that is down) fails the reload and names the rule.
        varntest::ArmFault("VARNUserGetByUID", {.times = -1, .match = "501"});
        varn::sshd::ReloadSetup setup;
        std::string error;
        ASSERT_TRUE(varn::sshd::DefaultReloadSetup(setup, error)) << error;
        varn::sshd::ReloadOutcome outcome = varn::sshd::ReloadSftp(setup);
        varntest::DisarmFaults();
        EXPECT_FALSE(outcome.ok);
        ASSERT_FALSE(outcome.messages.empty());
        EXPECT_NE(outcome.messages.back().find("the rule 'user:501:/home'"), std::string::npos)
            << outcome.messages.back();
        expect_still_serving("a failed lookup");
    }

    {
        // A new port that something else holds: the daemon would exit on it.
        int taken = varntest::FreeLoopbackPort();
        int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(taken));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(holder, 1), 0);
        UseSettings(taken);
        varntest::ClearLogs();
        EXPECT_EQ(VLIBSFTPHup(), -1);
        EXPECT_EQ(LogTexts().size(), 1u) << ::testing::PrintToString(LogTexts());
        Outcome direct = lab_->Reload();
        EXPECT_EQ(direct.status, 1);
        EXPECT_NE(direct.output.find("sshd could not listen on 127.0.0.1:" + std::to_string(taken) +
                                     ": Address already in use"),
                  std::string::npos)
            << direct.output;
        ::close(holder);
        UseSettings(port);
        expect_still_serving("a port that cannot be bound");
    }

    {
        // Two reloads while another holds the lock: both wait, then each reads the rules as
        // they are by then, so the last one written reflects the last rules.
        auto held = varn::LockFile::Acquire(Path("/run/varn/varnsshdutils.lock"), 1000);
        ASSERT_TRUE(held.has_value());
        WriteFile(sftptest::kRules, std::string(kRuleSet) + "user:506:/home\n"); // confines free
        std::vector<pid_t> reloads;
        for (int i = 0; i < 2; ++i) {
            std::string program = Path(sftptest::kCommand);
            char *argv[] = {program.data(), const_cast<char *>("--hup"),
                            const_cast<char *>("sftpd"), nullptr};
            pid_t pid = 0;
            ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
            reloads.push_back(pid);
        }
        EXPECT_TRUE(varntest::WaitForLockWaiters(Path("/run/varn/varnsshdutils.lock"), 2))
            << "the reloads never both waited for the lock";
        for (pid_t pid : reloads)
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "a reload did not wait for the lock";
        EXPECT_EQ(Fragment(), good);
        held.reset();
        for (pid_t pid : reloads) {
            int status = -1;
            for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_NE(Fragment().find("\"/mnt/varn/home/free\""), std::string::npos) << Fragment();
        EXPECT_TRUE(lab_->DaemonRuns());
        ExpectConfined("free", "/mnt/varn/home/free");
        ExpectConfined("homer", "/mnt/varn/home/homer");
    }
}

} // namespace
