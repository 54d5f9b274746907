// varnftpdconf, the FTP server's configuration generator: the configuration it writes (static:
// every login is decided by the session module, nothing of any account is in it), what it
// refuses to write, what a failure leaves (the configuration in use, untouched, and nothing
// else), how generations replace one another, and that runs wait for each other.
//
// The generator checks the PAM service of the server, which PAM reads from the system's /etc
// only: the tests enter a private mount namespace with a copy of /etc whose service runs the
// tests' build of the session module, which needs root; so does the trial run of vsftpd.
// Rows with faults armed run the program in this process, the others run it as its own.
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
#include "support/private_etc.h"
#include "support/sysroot.h"
#include "support/waits.h"
#include "vsftpd/ftpdconf.h"

namespace {

using ftpdtest::Outcome;
using varntest::ArmFault;

constexpr char kConfigDir[] = "/etc/varn/vsftpd";
constexpr char kSessionDir[] = "/run/varn/ftpd/session";

class FtpdConfTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        if (!IsRoot())
            return; // the tests that need the PAM service skip themselves
        ASSERT_TRUE(etc_.Enter(Path(ftpdtest::kPrivateEtc)));
        Baseline();
    }

    static constexpr char kSettings[] = "userHomeEnable=\"yes\"\nftpUserChroot=\"yes\"\n"
                                        "ftpport=\"2121\"\n";

    // The files of a configuration the generator accepts: plain FTP on 127.0.0.1:2121, users
    // confined, two rules, the PAM service running the tests' session module.
    void Baseline() {
        std::error_code ignored;
        for (const char *path : {"/etc/varninfo.conf", ftpdtest::kRules, "/etc/varn/ssl"})
            std::filesystem::remove_all(Path(path), ignored);
        WriteFile("/etc/varn/services.conf", "ftpd=\"1\"\nftpd-ssl=\"2\"\n");
        WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\n");
        WriteFile("/etc/varn/shares.conf", "[public]\npath=" + Path("/share/public") + "\n");
        WriteFile(ftpdtest::kRules, "user:501:/home\nuser:502:/public/in\n");
        WriteSettings(kSettings);
        WriteFile(PamService(), ftpdtest::TestPamService(root()));
    }

    std::string PamService() const {
        return std::string(ftpdtest::kPrivateEtc) + ftpdtest::kPamService;
    }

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

    // The generation `current` names.
    std::string CurrentTarget() const {
        std::error_code ec;
        return std::filesystem::read_symlink(Path(kConfigDir) + "/current", ec).string();
    }

    varntest::PrivateEtc etc_;
};

#define REQUIRE_ROOT()                                                                             \
    if (!IsRoot())                                                                                 \
    GTEST_SKIP() << "the generator checks the server's PAM service in a private /etc and starts "  \
                    "vsftpd for a trial run, which needs root"

TEST_F(FtpdConfTest, RefusesWhatVsftpdCannotCarrySafely) {
    REQUIRE_ROOT();
    struct Case {
        const char *what;
        std::string settings;  // ahead of the valid settings (the first line of a key wins)
        std::string side_file; // /etc/varn/ftpd.conf, when not empty
        const char *services;  // /etc/varn/services.conf, when not null
        std::string says;
    } cases[] = {
        {"a port that is no number", "ftpport=\"21x\"\n", "", nullptr,
         "the FTP port \"21x\" is not a number from 1 to 65535"},
        {"a port out of range", "ftpport=\"70000\"\n", "", nullptr, "is not a number from 1 to"},
        {"a passive range in reverse", "ftplowport=\"3000\"\nftphighport=\"2000\"\n", "", nullptr,
         "the passive port range 3000-2000 is not a range of ports"},
        {"a passive range beyond the last port", "ftplowport=\"3000\"\nftphighport=\"70000\"\n", "",
         nullptr, "the passive port range 3000-70000"},
        {"a negative rate limit", "ftpmaxdownloadrate=\"-5\"\n", "", nullptr,
         "a transfer rate limit is negative"},
        {"a negative connection limit", "ftpmaxconnperip=\"-1\"\n", "", nullptr,
         "the connection limit per address is negative"},
        {"a listening address that is a host name", "", "address=\"localhost\"\n", nullptr,
         "the listening address \"localhost\""},
        {"an external address that is not IPv4", "ftp_trans_ext_ip=\"yes\"\n",
         "external_address=\"::1\"\n", nullptr, "the external address \"::1\""},
        {"an external address while listening on IPv6", "ftp_trans_ext_ip=\"yes\"\n",
         "address=\"::1\"\nexternal_address=\"192.0.2.7\"\n", nullptr,
         "the external address \"192.0.2.7\" of " + Path("/etc/varn/ftpd.conf") +
             " cannot be sent in passive replies: the server listens on the IPv6 address ::1"},
        {"a relative anonymous root", "ftpanonymouslogin=\"yes\"\nftpanonymousroot=\"pub\"\n", "",
         nullptr, "the anonymous root \"pub\" cannot be used: it is not an absolute path"},
        {"an anonymous root holding a control character",
         "ftpanonymouslogin=\"yes\"\nftpanonymousroot=\"/srv/a\001b\"\n", "", nullptr,
         "it holds a control character"},
        {"neither service enabled", "", "", "ftpd=\"2\"\nftpd-ssl=\"2\"\n",
         "neither ftpd nor ftpd-ssl is enabled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Baseline();
        WriteSettings(c.settings + kSettings);
        if (!c.side_file.empty())
            WriteFile("/etc/varn/ftpd.conf", c.side_file);
        if (c.services)
            WriteFile("/etc/varn/services.conf", c.services);
        Outcome outcome = Program("--install");
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_TRUE(DirEntries(kConfigDir).empty())
            << ::testing::PrintToString(DirEntries(kConfigDir));
    }
}

// The check and a start name every stored value the server refuses at once, not only the
// first; a timeout the library replaces with its default is named too.
TEST_F(FtpdConfTest, NamesEveryRefusedValueAtOnceAndATimeoutReplaced) {
    REQUIRE_ROOT();
    Baseline();
    WriteSettings("ftpport=\"0\"\nftplowport=\"5000\"\nftphighport=\"3000\"\n"
                  "ftpmaxuploadrate=\"-1\"\nftpmaxconnperip=\"-2\"\n" +
                  std::string(kSettings));
    for (const char *action : {"--check", "--install"}) {
        SCOPED_TRACE(action);
        Outcome outcome = Program(action);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        for (const char *says : {"the FTP port \"0\" is not a number from 1 to 65535",
                                 "the passive port range 5000-3000 is not a range of ports",
                                 "a transfer rate limit is negative (upload -1",
                                 "the connection limit per address is negative (-2)"})
            EXPECT_NE(outcome.output.find(says), std::string::npos) << says << outcome.output;
    }
    EXPECT_TRUE(DirEntries(kConfigDir).empty());

    WriteSettings(std::string(kSettings) + "ftptimeout=\"0\"\n");
    Outcome replaced = Program("--check");
    EXPECT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_NE(replaced.output.find("note: ftptimeout \"0\" is not a timeout from 1 to 7200 "
                                   "seconds: the server uses 300"),
              std::string::npos)
        << replaced.output;
    WriteSettings(std::string(kSettings) + "ftptimeout=\"600\"\n");
    EXPECT_EQ(Program("--check").output.find("note: ftptimeout"), std::string::npos);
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
    WriteSettings(kSettings);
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

// The configuration hands every login to the session module and holds nothing of any
// account: other rules and other accounts give the very same text.
TEST_F(FtpdConfTest, TheConfigurationHoldsNoAccount) {
    REQUIRE_ROOT();
    Outcome first = Program("--check");
    ASSERT_EQ(first.status, 0) << first.output;
    const std::string session = Path(kSessionDir);
    for (const std::string &line : std::vector<std::string>{
             "pam_service_name=varn-ftpd\n", "session_support=YES\n", "chroot_local_user=YES\n",
             "chroot_list_enable=YES\n", "chroot_list_file=" + session + "/unconfined\n",
             "local_root=" + session + "/root\n", "allow_writeable_chroot=YES\n",
             "passwd_chroot_enable=NO\n"})
        EXPECT_NE(first.output.find(line), std::string::npos) << line << first.output;
    for (const char *option : {"user_config_dir", "userlist_", "clerk", "backup"})
        EXPECT_EQ(first.output.find(option), std::string::npos) << option << first.output;

    std::string rules;
    std::vector<varntest::UserEntry> users = varntest::DefaultUsers();
    for (unsigned i = 0; i < 2000; ++i) {
        users.push_back({"user" + std::to_string(i), 3000 + i, 100, "/share/homes/u"});
        rules += "user:" + std::to_string(3000 + i) + (i % 2 ? ":/home\n" : ":/public/x\n");
    }
    SetAccounts(users, varntest::DefaultGroups());
    WriteFile(ftpdtest::kRules, rules + "group:100:/public\n");
    Outcome second = Program("--check");
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, first.output);
}

TEST_F(FtpdConfTest, CheckShowsTheConfigurationAndInstallsNothing) {
    REQUIRE_ROOT();
    Outcome outcome = Program("--check");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    for (const std::string &line : std::vector<std::string>{
             "mode: plain\n", "# " + Path(kConfigDir) + "/current/vsftpd.conf\n", "listen=YES\n",
             "listen_address=127.0.0.1\n", "listen_port=2121\n", "ssl_enable=NO\n",
             "secure_chroot_dir=" + Path(kConfigDir) + "/current/empty\n",
             "note: ftp_use_utf8 is off, but vsftpd cannot convert file names"})
        EXPECT_NE(outcome.output.find(line), std::string::npos) << line << outcome.output;
    EXPECT_TRUE(DirEntries(kConfigDir).empty());
    EXPECT_FALSE(Exists("/run/varn/ftpd.listen"));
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
    REQUIRE_ROOT();
    ASSERT_EQ(Program("--install").status, 0);
    std::string first = CurrentTarget();
    std::string generation = std::string(kConfigDir) + "/" + first;
    EXPECT_EQ(DirEntries(generation), (std::vector<std::string>{"empty", "vsftpd.conf"}));
    EXPECT_TRUE(DirEntries(generation + "/empty").empty());
    EXPECT_EQ(FileMode(generation + "/empty"), 0755u);
    EXPECT_EQ(ReadFile("/run/varn/ftpd.listen"),
              "listen=YES\nlisten_address=127.0.0.1\nlisten_port=2121\n");
    EXPECT_TRUE(DirEntries(kSessionDir).empty());
    EXPECT_EQ(FileMode(kSessionDir), 0755u);

    // An interrupted run left a generation behind; the next install removes it and keeps the
    // one before its own.
    std::filesystem::create_directories(Path(kConfigDir) + "/conf.stale1");
    WriteSettings(std::string("ftpmaxconnperip=\"7\"\n") + kSettings);
    ASSERT_EQ(Program("--install").status, 0);
    std::string second = CurrentTarget();
    EXPECT_NE(second, first);
    EXPECT_NE(ReadFile(std::string(kConfigDir) + "/" + second + "/vsftpd.conf")
                  .value_or("")
                  .find("max_per_ip=7\n"),
              std::string::npos);
    std::vector<std::string> expected = {first, second, "current"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DirEntries(kConfigDir), expected);
    ASSERT_EQ(Program("--install").status, 0);
    EXPECT_EQ(DirEntries(kConfigDir).size(), 3u);
    EXPECT_FALSE(Exists(std::string(kConfigDir) + "/" + first));
}

// Every failure leaves the configuration in use exactly as it was, and nothing beside it: a
// file the logins would be decided on that is missing or cannot be trusted (every login would
// be refused), a session module that does not run, a write that fails, a configuration vsftpd
// refuses. The error names the file.
TEST_F(FtpdConfTest, FailuresKeepTheConfigurationInUse) {
    REQUIRE_ROOT();
    ASSERT_EQ(Program("--install").status, 0);
    std::string in_use = CurrentTarget();
    std::string main_file = std::string(kConfigDir) + "/" + in_use + "/vsftpd.conf";
    std::string before = ReadFile(main_file).value_or("");
    std::vector<std::string> entries = DirEntries(kConfigDir);
    const std::string service = "/etc/pam.d/varn-ftpd";
    const std::string rules = ftpdtest::kRules;
    auto replace_by_directory = [this](const std::string &path) {
        std::filesystem::remove(Path(path));
        std::filesystem::create_directories(Path(path));
    };
    auto run_module = [this](const std::string &line) {
        WriteFile(PamService(), "@include vsftpd\n" + line + "\n");
    };

    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::string says;
    } cases[] = {
        {"the settings file is missing",
         [this] { std::filesystem::remove(Path("/etc/varninfo.conf")); },
         "the settings file /etc/varninfo.conf is missing"},
        {"the settings file cannot be read", [&] { replace_by_directory("/etc/varninfo.conf"); },
         "cannot read the FTP settings from /etc/varninfo.conf"},
        {"the settings cannot be read",
         [] { ArmFault("VLIBCFileGetKeyValue", {.match = "ftpport"}); },
         "cannot read the FTP settings from /etc/varninfo.conf"},
        {"the settings do not say whether users are confined",
         [this] { WriteSettings("ftpport=\"2121\"\n"); },
         "the settings file /etc/varninfo.conf does not say whether users are confined "
         "(ftpUserChroot is not set): every login would be refused"},
        {"the rule file is missing", [this] { std::filesystem::remove(Path(ftpdtest::kRules)); },
         "the rule file " + rules + " is missing: every login would be refused"},
        {"the rule file cannot be read", [] { ArmFault("VLIBCFileReadLines"); },
         "the rule file " + rules + " cannot be read"},
        {"the rule file is cut short",
         [this] { WriteFile(ftpdtest::kRules, "user:501:/home\nuser:502:/pub"); },
         "the rule file " + rules + " is cut short"},
        {"the rule file holds a line that is no rule",
         [this] { WriteFile(ftpdtest::kRules, "user:501:/home\nuser:50x:/public\n"); },
         "the rule file " + rules + " holds 1 line that is not a rule"},
        {"the PAM service is missing", [this] { std::filesystem::remove(Path(PamService())); },
         "the FTP session module is not installed: " + service + " cannot be read"},
        {"the PAM service does not run the module", [&] { run_module(""); },
         "the FTP session module is not installed: " + service +
             " has no line 'session required pam_varnftp.so'"},
        {"the PAM service runs the module as optional",
         [&] { run_module("session optional " + ftpdtest::TestModule()); },
         "runs " + ftpdtest::TestModule() + " as 'optional'"},
        {"the session module is missing",
         [&] { run_module("session required " + Path("/lib/pam_varnftp.so")); },
         "the FTP session module " + Path("/lib/pam_varnftp.so") + " cannot be loaded"},
        {"the session module cannot run",
         [&] {
             WriteFile("/lib/pam_varnftp.so", "not a shared object\n");
             run_module("session requisite " + Path("/lib/pam_varnftp.so"));
         },
         "the FTP session module " + Path("/lib/pam_varnftp.so") + " cannot be loaded: "},
        {"the session directory is not empty",
         [this] { WriteFile(std::string(kSessionDir) + "/unconfined", "clerk\n"); },
         "the session directory " + Path(kSessionDir) + " holds unconfined"},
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
        Baseline();
        // A change of the settings that must not arrive.
        WriteSettings(std::string("ftpmaxconnperip=\"7\"\n") + kSettings);
        c.arrange();
        Outcome outcome = InProcess("--reload");
        varntest::DisarmFaults();
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.output.find("the configuration in use was left as it is"),
                  std::string::npos)
            << outcome.output;
        EXPECT_EQ(CurrentTarget(), in_use);
        EXPECT_EQ(ReadFile(main_file), before);
        EXPECT_EQ(DirEntries(kConfigDir), entries);
        std::filesystem::remove(Path(std::string(kSessionDir) + "/unconfined"));
    }
}

// Runs wait for each other, from reading the settings and rules to signalling the server.
TEST_F(FtpdConfTest, RunsAreSerialised) {
    REQUIRE_ROOT();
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
