// varnftpdconf, the FTP server's configuration generator: what it refuses to write, what a
// failure leaves (the configuration in use, untouched, and nothing else), how generations
// replace one another, and that runs wait for each other.
//
// Rows whose accounts differ run the program itself (nss_wrapper reads the account files once
// per process); rows with faults armed run it in this process. Installing needs root, which
// starts vsftpd for the trial run; the refusals are checked without it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <vector>

#include "ftpd_test_support.h"
#include "support/sysroot.h"
#include "support/waits.h"
#include "vsftpd/ftpdconf.h"

namespace {

using ftpdtest::Outcome;
using varntest::ArmFault;
using varntest::FaultSpec;

constexpr char kConfigDir[] = "/etc/varn/vsftpd";

class FtpdConfTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        WriteFile("/etc/varn/services.conf", "ftpd=\"1\"\nftpd-ssl=\"2\"\n");
        WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\n");
        WriteFile("/etc/varn/shares.conf", "[public]\npath=" + Path("/share/public") + "\n");
        WriteFile(ftpdtest::kRules, "user:501:/home\nuser:502:/public/in\n");
        WriteSettings(kSettings);
    }

    static constexpr char kSettings[] = "userHomeEnable=\"yes\"\nftpUserChroot=\"yes\"\n"
                                        "ftpport=\"2121\"\n";

    // The program, as its own process.
    Outcome Program(const std::string &action) {
        return ftpdtest::RunProgram(
            {varntest::BuildDir() + "/servers/vsftpd/varnftpdconf", action});
    }

    // The program in this process, where armed faults apply.
    Outcome InProcess(const std::string &action) {
        std::ostringstream out, err;
        Outcome outcome;
        outcome.status = varn::vsftpd::Main({action}, out, err);
        outcome.output = out.str() + err.str();
        return outcome;
    }

    static bool IsRoot() { return ::geteuid() == 0; }

    // The generation `current` names, and every entry of the configuration directory.
    std::string CurrentTarget() const {
        std::error_code ec;
        return std::filesystem::read_symlink(Path(kConfigDir) + "/current", ec).string();
    }
};

TEST_F(FtpdConfTest, RefusesWhatVsftpdCannotCarrySafely) {
    struct Case {
        const char *what;
        std::string settings;   // ahead of the valid settings (the first line of a key wins)
        std::string side_file;  // /etc/varn/ftpd.conf, when not empty
        std::string account;    // an extra account's name, when not empty
        std::string share_path; // the path of the share "public", when not empty
        std::string says;
    } cases[] = {
        {"a port that is no number", "ftpport=\"21x\"\n", "", "", "",
         "the FTP port \"21x\" is not a number from 1 to 65535"},
        {"a port out of range", "ftpport=\"70000\"\n", "", "", "", "is not a number from 1 to"},
        {"a passive range in reverse", "ftplowport=\"3000\"\nftphighport=\"2000\"\n", "", "", "",
         "the passive port range 3000-2000 is not a range of ports"},
        {"a passive range beyond the last port", "ftplowport=\"3000\"\nftphighport=\"70000\"\n", "",
         "", "", "the passive port range 3000-70000"},
        {"a negative rate limit", "ftpmaxdownloadrate=\"-5\"\n", "", "", "",
         "a transfer rate limit is negative"},
        {"a negative connection limit", "ftpmaxconnperip=\"-1\"\n", "", "", "",
         "the connection limit per address is negative"},
        {"a listening address that is a host name", "", "address=\"localhost\"\n", "", "",
         "the listening address \"localhost\""},
        {"an external address that is not IPv4", "ftp_trans_ext_ip=\"yes\"\n",
         "external_address=\"::1\"\n", "", "", "the external address \"::1\""},
        {"an external address while listening on IPv6", "ftp_trans_ext_ip=\"yes\"\n",
         "address=\"::1\"\nexternal_address=\"192.0.2.7\"\n", "", "",
         "the external address \"192.0.2.7\" of " + Path("/etc/varn/ftpd.conf") +
             " cannot be sent in passive replies: the server listens on the IPv6 address ::1"},
        {"a relative anonymous root", "ftpanonymouslogin=\"yes\"\nftpanonymousroot=\"pub\"\n", "",
         "", "", "the anonymous root \"pub\" cannot be used: it is not an absolute path"},
        {"an account name holding '/'", "", "", "staff/clerk", "",
         "the account name \"staff/clerk\" cannot be written into vsftpd's configuration: it "
         "holds '/'"},
        {"an account name holding a control character", "", "", "tab\tname", "",
         "the account name \"tab\\x09name\" cannot be written"},
        {"a directory holding a control character", "", "", "", "/share/a\001b",
         "cannot be written into vsftpd's configuration: it holds a control character"},
        {"neither service enabled", "", "", "", "", "neither ftpd nor ftpd-ssl is enabled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(c.settings + kSettings);
        WriteFile("/etc/varn/ftpd.conf",
                  c.side_file.empty() ? "address=\"127.0.0.1\"\n" : c.side_file);
        auto users = varntest::DefaultUsers();
        if (!c.account.empty())
            users.push_back({c.account, 600, 100, "/share/homes/odd"});
        SetAccounts(users, varntest::DefaultGroups());
        WriteFile("/etc/varn/shares.conf",
                  "[public]\npath=" +
                      (c.share_path.empty() ? Path("/share/public") : c.share_path) + "\n");
        bool no_service = std::string(c.what) == "neither service enabled";
        WriteFile("/etc/varn/services.conf",
                  no_service ? "ftpd=\"2\"\nftpd-ssl=\"2\"\n" : "ftpd=\"1\"\nftpd-ssl=\"2\"\n");
        Outcome outcome = Program(IsRoot() ? "--install" : "--check");
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_TRUE(DirEntries(kConfigDir).empty())
            << ::testing::PrintToString(DirEntries(kConfigDir));
    }
}

TEST_F(FtpdConfTest, ModeFollowsTheEnabledServices) {
    struct Case {
        const char *services;
        const char *mode;
    } cases[] = {
        {"ftpd=\"1\"\nftpd-ssl=\"2\"\n", "plain\n"},
        {"ftpd=\"2\"\nftpd-ssl=\"1\"\n", "tls\n"},
        {"ftpd=\"1\"\nftpd-ssl=\"1\"\n", "both\n"},
        {"ftpd=\"2\"\n", "none\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.services);
        WriteFile("/etc/varn/services.conf", c.services);
        Outcome outcome = Program("--mode");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, c.mode);
    }
    for (const char *usage : {"", "--frobnicate"}) {
        Outcome outcome =
            ftpdtest::RunProgram({varntest::BuildDir() + "/servers/vsftpd/varnftpdconf", usage});
        EXPECT_EQ(outcome.status, 2) << usage;
    }
}

TEST_F(FtpdConfTest, CheckShowsEveryAccountAndInstallsNothing) {
    WriteFile(ftpdtest::kRules, "user:501:/home\nuser:502:/public/in\nuser:503:/nosuch\n");
    Outcome outcome = Program("--check");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    for (const std::string &line : std::vector<std::string>{
             "mode: plain\n", "listen=YES\n", "listen_address=127.0.0.1\n", "listen_port=2121\n",
             "chroot_local_user=YES\n", "account: clerk: confined to /share/homes/clerk\n",
             "account: backup: confined to " + Path("/share/public") + "/in\n",
             "account: guest: refused, the rule's share does not exist ('user:503:/nosuch')\n",
             "account: OFFICE\\x5cclerk: not confined\n",
             "note: ASCII mode is off, which vsftpd honours only in part: it cannot refuse TYPE "
             "A, and transfers every file unchanged in it, as in binary mode\n"})
        EXPECT_NE(outcome.output.find(line), std::string::npos) << line << outcome.output;
    EXPECT_NE(outcome.output.find("warning: the directory /share/homes/clerk of clerk does not "
                                  "exist: its logins will fail"),
              std::string::npos)
        << outcome.output;
    EXPECT_TRUE(DirEntries(kConfigDir).empty());
}

// What the check names as honoured in part: FIPS mode limits TLS 1.2 only; anything the side
// file holds that is neither yes nor no fails the check, naming it.
TEST_F(FtpdConfTest, CheckNamesWhatIsHonouredInPart) {
    WriteFile("/etc/varn/services.conf", "ftpd=\"1\"\nftpd-ssl=\"1\"\n");
    // The trial run of TLS loads the certificate that the control script makes at a start.
    std::filesystem::create_directories(Path("/etc/varn/ssl"));
    Outcome made = ftpdtest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                         "-days", "1", "-subj", "/CN=localhost", "-keyout",
                                         Path("/etc/varn/ssl/ftpd.key"), "-out",
                                         Path("/etc/varn/ssl/ftpd.crt")});
    ASSERT_EQ(made.status, 0) << made.output;
    WriteSettings(std::string(kSettings) +
                  "ftp_enable_fips=\"yes\"\nftp_enable_ascii_mode=\"yes\"\n");
    Outcome fips = Program("--check");
    EXPECT_EQ(fips.status, 0) << fips.output;
    EXPECT_NE(fips.output.find("note: FIPS mode limits TLS 1.2 to FIPS-approved AES-GCM suites; "
                               "the TLS 1.3 suites are OpenSSL's"),
              std::string::npos)
        << fips.output;
    EXPECT_EQ(fips.output.find("note: ASCII mode is off"), std::string::npos) << fips.output;
    EXPECT_NE(fips.output.find("require_ssl_reuse=YES\n"), std::string::npos) << fips.output;
    WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\nrequire_tls_reuse=\"No\"\n");
    EXPECT_NE(Program("--check").output.find("require_ssl_reuse=NO\n"), std::string::npos);
    WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\nrequire_tls_reuse=\"off\"\n");
    Outcome bad = Program("--check");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("the value \"off\" of require_tls_reuse in " +
                              Path("/etc/varn/ftpd.conf") + " is not yes or no"),
              std::string::npos)
        << bad.output;
}

TEST_F(FtpdConfTest, GenerationsReplaceOneAnother) {
    if (!IsRoot())
        GTEST_SKIP() << "installing starts vsftpd for a trial run, which needs root";
    ASSERT_EQ(Program("--install").status, 0);
    std::string first = CurrentTarget();
    std::string lists = std::string(kConfigDir) + "/" + first;
    EXPECT_EQ(ReadFile(lists + "/users/clerk"), "local_root=/share/homes/clerk\n");
    EXPECT_EQ(ReadFile(lists + "/users/backup"), "local_root=" + Path("/share/public") + "/in\n");
    EXPECT_EQ(ReadFile(lists + "/unconfined"),
              "OFFICE\\boss\nOFFICE\\clerk\nclerk@corp.example\nftp\nguest\n");
    EXPECT_EQ(ReadFile(lists + "/refused"), "");
    EXPECT_FALSE(Exists(lists + "/trial.conf"));
    EXPECT_EQ(ReadFile("/run/varn/ftpd.listen"),
              "listen=YES\nlisten_address=127.0.0.1\nlisten_port=2121\n");

    // An interrupted run left a generation behind; the next install removes it and keeps the
    // one before its own.
    std::filesystem::create_directories(Path(kConfigDir) + "/conf.stale1");
    WriteFile(ftpdtest::kRules, "user:501:/nosuch\n");
    ASSERT_EQ(Program("--install").status, 0);
    std::string second = CurrentTarget();
    EXPECT_NE(second, first);
    EXPECT_EQ(ReadFile(std::string(kConfigDir) + "/" + second + "/refused"), "clerk\n");
    std::vector<std::string> expected = {first, second, "current"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DirEntries(kConfigDir), expected);
    ASSERT_EQ(Program("--install").status, 0);
    EXPECT_EQ(DirEntries(kConfigDir).size(), 3u);
    EXPECT_FALSE(Exists(std::string(kConfigDir) + "/" + first));
}

// Every failure leaves the configuration in use exactly as it was, and nothing beside it.
TEST_F(FtpdConfTest, FailuresKeepTheConfigurationInUse) {
    if (!IsRoot())
        GTEST_SKIP() << "installing starts vsftpd for a trial run, which needs root";
    ASSERT_EQ(Program("--install").status, 0);
    std::string in_use = CurrentTarget();
    std::string main_file = std::string(kConfigDir) + "/" + in_use + "/vsftpd.conf";
    std::string before = ReadFile(main_file).value_or("");
    std::vector<std::string> entries = DirEntries(kConfigDir);

    struct Case {
        const char *what;
        std::function<void()> arm;
        const char *says;
    } cases[] = {
        {"an account lookup fails", [] { ArmFault("VARNUserGet", {.match = "backup"}); },
         "cannot look up the account \"backup\""},
        {"the account listing fails", [] { ArmFault("VARNUserEnum"); }, "cannot list the accounts"},
        {"the rules cannot be read", [] { ArmFault("VLIBCFileReadLines"); },
         "cannot read the chroot rules"},
        {"the settings cannot be read",
         [] { ArmFault("VLIBCFileGetKeyValue", {.match = "ftpport"}); },
         "cannot read the FTP settings"},
        {"writing a file fails",
         [this] { ArmSyscallFault("write", {.times = -1, .match = "/etc/varn/vsftpd/conf."}); },
         "cannot write "},
        {"syncing a file fails", [this] { ArmSyscallFault("fsync", {.match = "vsftpd/conf."}); },
         "cannot sync "},
        {"installing the link fails",
         [this] { ArmSyscallFault("rename", {.match = "/etc/varn/vsftpd/current"}); },
         "cannot install the link"},
        {"vsftpd refuses the configuration",
         [this] {
             WriteFile("/etc/varn/services.conf", "ftpd=\"1\"\nftpd-ssl=\"1\"\n");
             WriteFile("/etc/varn/ssl/ftpd.crt", "not a certificate\n");
             WriteFile("/etc/varn/ssl/ftpd.key", "not a key\n", 0600);
         },
         "vsftpd refused the configuration: 500 OOPS: SSL: cannot load RSA certificate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::DisarmFaults();
        WriteFile(ftpdtest::kRules, "user:502:/home\n"); // a change that must not arrive
        c.arm();
        Outcome outcome = InProcess("--reload");
        varntest::DisarmFaults();
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.output.find("the configuration in use was left as it is"),
                  std::string::npos)
            << outcome.output;
        EXPECT_EQ(CurrentTarget(), in_use);
        EXPECT_EQ(ReadFile(main_file), before);
        EXPECT_EQ(ReadFile(std::string(kConfigDir) + "/" + in_use + "/users/backup"),
                  "local_root=" + Path("/share/public") + "/in\n");
        EXPECT_EQ(DirEntries(kConfigDir), entries);
        WriteFile("/etc/varn/services.conf", "ftpd=\"1\"\nftpd-ssl=\"2\"\n");
    }
}

// Runs wait for each other, from reading the rules to signalling the server.
TEST_F(FtpdConfTest, RunsAreSerialised) {
    if (!IsRoot())
        GTEST_SKIP() << "installing starts vsftpd for a trial run, which needs root";
    std::filesystem::create_directories(Path("/run/varn"));
    int lock = ::open(Path("/run/varn/ftpd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::thread run([&] { EXPECT_EQ(Program("--install").status, 0); });
    EXPECT_TRUE(varntest::WaitForLockWaiters(Path("/run/varn/ftpd.lock")))
        << "the run never waited for the lock";
    EXPECT_FALSE(Exists(std::string(kConfigDir) + "/current")) << "it ran without the lock";
    ::close(lock);
    run.join();
    EXPECT_TRUE(Exists(std::string(kConfigDir) + "/current"));
}

} // namespace
