// varnsshdutils, the command behind VLIBSFTPHup: the fragment it writes, checked by the real
// SSH daemon's configuration test; the names it refuses; how it finds and signals the daemon;
// one reload at a time; and what it leaves behind when it fails.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sftp_test_process.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::LogTexts;
using varntest::UserEntry;

constexpr char kCommand[] = "/usr/varn/bin/varnsshdutils";
constexpr char kProgram[] = "/usr/varn/bin/varnsshdutils.bin";
constexpr char kFragment[] = "/etc/ssh/sshd_config.d/varn-sftp.conf";
constexpr char kPidFile[] = "/run/sshd.pid";
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kSshd[] = "/usr/sbin/sshd";

constexpr char kSettings[] = "ftpUserChroot=\"yes\"\n"
                             "sftpPort=\"2222\"\n"
                             "domainjoined=\"yes\"\n"
                             "enableduserhome=\"yes\"\n"
                             "ldapbinded=\"yes\"\n"
                             "enableluserhome=\"yes\"\n";

constexpr char kHeader[] =
    "# SFTP settings of the appliance, written by varnsshdutils from the file-transfer\n"
    "# configuration. Changes made here are lost at the next reload.\n";

constexpr char kConfinement[] = "\tChrootDirectory %h\n"
                                "\tForceCommand internal-sftp\n"
                                "\tAllowTcpForwarding no\n"
                                "\tX11Forwarding no\n"
                                "\tPermitTunnel no\n";

class SshdUtilsTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        const char *build = std::getenv("VARN_BUILD_DIR");
        if (build == nullptr)
            build = VARN_TEST_BUILD_DIR;
        // The platform runs the command with a fixed environment, without the test's
        // nss_wrapper: a wrapper script hands it the test's accounts, as the NSS configuration
        // of a real system would, and the sanitizers' settings of an instrumented build.
        std::filesystem::copy_file(
            std::string(build) + "/platform/dist/varnsshdutils/varnsshdutils", Path(kProgram));
        ::chmod(Path(kProgram).c_str(), 0755);
        std::string exports = "export NSS_WRAPPER_PASSWD='" + Path("/nss/passwd") +
                              "' NSS_WRAPPER_GROUP='" + Path("/nss/group") + "'";
        for (const char *name : {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *value = std::getenv(name))
                exports += std::string(" ") + name + "='" + value + "'";
        WriteFile(kCommand, "#!/bin/sh\n" + exports + "\nexec '" + Path(kProgram) + "' \"$@\"\n",
                  0755);
        auto users = varntest::DefaultUsers();
        users.push_back({"OFFICE\\John Smith", 10005, 30000, "/share/homes/john"});
        SetAccounts(users, varntest::DefaultGroups());
        WriteSettings(kSettings);
        WriteFile(kRules, "user:501:/home\nuser:10001:/home\nuser:20001:/home\n"
                          "user:10005:/home\nuser:502:/public\ngroup:100:/home\n");
    }

    // The stand-in daemons and the real daemon's configuration tests are processes named
    // sshd; other tests must not see them.
    sftptest::SshdNameLock sshd_name_;

    sftptest::Outcome RunCommand(const std::vector<std::string> &args = {"--hup", "sftpd"}) {
        std::vector<std::string> argv = {Path(kCommand)};
        argv.insert(argv.end(), args.begin(), args.end());
        return sftptest::Run(argv);
    }

    // Accounts for the next runs of the command (each run reads them afresh).
    void SetUsers(const std::vector<UserEntry> &extra) {
        auto users = varntest::DefaultUsers();
        users.insert(users.end(), extra.begin(), extra.end());
        SetAccounts(users, varntest::DefaultGroups());
    }

    // A minimal daemon configuration that includes the fragment, with a host key of its own.
    std::string SshdConfig() {
        std::string dir = Path("/sshd-test");
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories("/run/sshd"); // the daemon's privilege separation
        if (!std::filesystem::exists(dir + "/host_key")) {
            auto keygen = sftptest::Run(
                {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"},
                {"LD_PRELOAD"});
            EXPECT_EQ(keygen.status, 0) << keygen.output;
        }
        WriteFile("/sshd-test/sshd_config", "HostKey " + dir + "/host_key\n" + "Include " +
                                                Path(kFragment) + "\n" +
                                                "PermitRootLogin no\n"
                                                "Subsystem sftp internal-sftp\n");
        return dir + "/sshd_config";
    }

    // The daemon's own reading of the configuration (-t), then its effective settings for a
    // connection by `user` (-T): keyword -> value.
    std::map<std::string, std::string> Effective(const std::string &config,
                                                 const std::string &user) {
        auto outcome = sftptest::Run(
            {kSshd, "-T", "-f", config, "-C", "user=" + user + ",host=client,addr=192.0.2.1"},
            {"LD_PRELOAD"});
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        std::map<std::string, std::string> settings;
        std::istringstream in(outcome.output);
        for (std::string line; std::getline(in, line);) {
            auto space = line.find(' ');
            if (space != std::string::npos)
                settings.emplace(line.substr(0, space), line.substr(space + 1));
        }
        return settings;
    }

    void ExpectSshdAccepts(const std::string &config) {
        ASSERT_TRUE(std::filesystem::exists(kSshd))
            << "openssh-server is needed (scripts/install-deps)";
        auto outcome = sftptest::Run({kSshd, "-t", "-f", config}, {"LD_PRELOAD"});
        EXPECT_EQ(outcome.status, 0) << outcome.output << "\n" << ReadFile(kFragment).value_or("");
    }
};

TEST_F(SshdUtilsTest, ReloadWritesTheFragmentAndSignalsTheDaemon) {
    WriteFile(kFragment, "old\n", 0640);
    sftptest::NamedProcess daemon(Path("/daemon"), "sshd");
    ASSERT_TRUE(daemon.WaitNamed("sshd"));
    WriteFile(kPidFile, std::to_string(daemon.pid()) + "\n");

    EXPECT_EQ(VLIBSFTPHup(), 0);
    EXPECT_TRUE(LogTexts().empty()) << ::testing::PrintToString(LogTexts());

    // Directory-service users are confined too, although the domain type's precedence keeps
    // them out of the configuration's own list while a domain is joined.
    EXPECT_EQ(ReadFile(kFragment),
              std::string(kHeader) + "Port 2222\n" +
                  "# Users confined to their home directories, SFTP only.\n" +
                  "Match User \"clerk,OFFICE\\clerk,OFFICE\\John Smith,clerk@corp.example\"\n" +
                  kConfinement);
    EXPECT_EQ(FileMode(kFragment), 0640u) << "the old file's mode is kept";
    EXPECT_EQ(DirEntries("/etc/ssh/sshd_config.d"), std::vector<std::string>{"varn-sftp.conf"});

    auto status = daemon.WaitEnd(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "the daemon got no signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << *status;
}

TEST_F(SshdUtilsTest, SshdAcceptsTheFragmentAndConfinesExactlyTheChrootedUsers) {
    auto outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(FileMode(kFragment), 0644u) << "a new fragment is readable, writable by root only";
    std::string config = SshdConfig();
    ExpectSshdAccepts(config);
    struct UserCase {
        const char *user;
        bool confined;
    } cases[] = {
        {"clerk", true},
        {"OFFICE\\clerk", true},
        {"OFFICE\\John Smith", true},
        {"clerk@corp.example", true},
        {"backup", false}, // a share rule is no home rule
        {"ftp", false},
        {"OFFICE\\boss", false},
        {"OFFICE\\John", false},
        {"clerk@corp", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        auto settings = Effective(config, c.user);
        EXPECT_EQ(settings["port"], "2222");
        EXPECT_EQ(settings["permitrootlogin"], "no") << "the main configuration still applies";
        EXPECT_EQ(settings["chrootdirectory"], c.confined ? "%h" : "none");
        EXPECT_EQ(settings["forcecommand"], c.confined ? "internal-sftp" : "none");
        EXPECT_EQ(settings["allowtcpforwarding"], c.confined ? "no" : "yes");
    }
}

TEST_F(SshdUtilsTest, FragmentFollowsTheSettings) {
    struct SettingsCase {
        const char *what;
        std::string settings;
        std::string rules;
        std::string body; // after the header and the port
        const char *port;
    } cases[] = {
        {"user chroot off", "ftpUserChroot=\"no\"\nsftpPort=\"22\"\n", "user:501:/home\n",
         "# The user chroot switch is off: no user is confined.\n", "22"},
        {"no home rule", "ftpUserChroot=\"yes\"\n", "user:501:/public\n",
         "# No user is confined to a home directory.\n", "22"},
        {"no rule file, bad port", "ftpUserChroot=\"yes\"\nsftpPort=\"70000\"\n", "",
         "# No user is confined to a home directory.\n", "22"},
        {"local users only, in rule order", "ftpUserChroot=\"YES\"\nsftpPort=\"8022\"\n",
         "user:502:/home\nuser:501:/home\nuser:10001:/home\n",
         "# Users confined to their home directories, SFTP only.\n"
         "Match User \"backup,clerk\"\n" +
             std::string(kConfinement),
         "8022"},
    };
    std::string config = SshdConfig();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(c.settings);
        ::unlink(Path(kRules).c_str());
        if (!c.rules.empty())
            WriteFile(kRules, c.rules);
        auto outcome = RunCommand();
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(ReadFile(kFragment), std::string(kHeader) + "Port " + c.port + "\n" + c.body);
        ExpectSshdAccepts(config);
        EXPECT_EQ(Effective(config, "clerk")["chrootdirectory"],
                  c.body.find("clerk") != std::string::npos ? "%h" : "none");
    }
}

// Many users are spread over several Match lines of bounded length.
TEST_F(SshdUtilsTest, ManyUsersShareSeveralMatchLines) {
    std::vector<UserEntry> extra;
    std::string rules;
    for (unsigned i = 0; i < 400; ++i) {
        std::string name = "user" + std::to_string(1000 + i);
        extra.push_back({name, 1000 + i, 100, "/share/homes/" + name});
        rules += "user:" + std::to_string(1000 + i) + ":/home\n";
    }
    SetUsers(extra);
    WriteFile(kRules, rules);
    auto outcome = RunCommand();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    std::string fragment = ReadFile(kFragment).value_or("");
    size_t lines = 0;
    std::istringstream in(fragment);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Match User ", 0) == 0) {
            ++lines;
            EXPECT_LE(line.size(), 1100u);
        }
    }
    EXPECT_GT(lines, 1u);
    std::string config = SshdConfig();
    ExpectSshdAccepts(config);
    for (const char *user : {"user1000", "user1199", "user1399"})
        EXPECT_EQ(Effective(config, user)["chrootdirectory"], "%h") << user;
    EXPECT_EQ(Effective(config, "user1400")["chrootdirectory"], "none");
}

TEST_F(SshdUtilsTest, NamesTheConfigurationCannotCarryAreRefused) {
    struct NameCase {
        std::string name;
        bool accepted;
    } cases[] = {
        {"OFFICE\\John Smith", true},
        {"x.y-z_1", true},
        {"a#b", true},
        {"m\xc3\xbcller", true},
        {"a,b", false},
        {"a*", false},
        {"a?b", false},
        {"!a", false},
        {"a\"b", false},
        {"o'hara", false},
        {"#a", false},
        {" lead", false},
        {"trail ", false},
        {"OFFICE\\ x", false},
        {"OFFICE\\\\x", false},
        {"OFFICE\\", false},
        {"tab\tname", false},
    };
    std::string config = SshdConfig();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUsers({{c.name, 10009, 100, "/share/homes/odd"}});
        WriteFile(kRules, "user:501:/home\nuser:10009:/home\n");
        WriteFile(kFragment, "old\n", 0600);
        auto outcome = RunCommand();
        if (c.accepted) {
            EXPECT_EQ(outcome.status, 0) << outcome.output;
            ExpectSshdAccepts(config);
            EXPECT_EQ(Effective(config, c.name)["chrootdirectory"], "%h");
        } else {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_NE(outcome.output.find("cannot be written into the SSH daemon's configuration"),
                      std::string::npos)
                << outcome.output;
            EXPECT_EQ(ReadFile(kFragment), "old\n") << "the old fragment stays";
            EXPECT_EQ(FileMode(kFragment), 0600u);
        }
        EXPECT_EQ(DirEntries("/etc/ssh/sshd_config.d"), std::vector<std::string>{"varn-sftp.conf"});
    }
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
        auto outcome = RunCommand(args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.output.find("usage: varnsshdutils --hup sftpd"), std::string::npos);
        EXPECT_FALSE(Exists(kFragment));
    }
}

TEST_F(SshdUtilsTest, FindsTheDaemonThroughItsPidFile) {
    // A pid that belonged to a process that is gone.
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
        {"no pid file: not running", std::nullopt, 0, "sshd is not running"},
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
        auto outcome = RunCommand();
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_TRUE(Exists(kFragment)) << "the fragment is written before the daemon is sought";
    }
    EXPECT_FALSE(other.WaitEnd(std::chrono::milliseconds(0)).has_value())
        << "a process that is not sshd is never signalled";
}

TEST_F(SshdUtilsTest, FailuresLeaveTheOldFragmentAndTheDaemonAlone) {
    sftptest::NamedProcess daemon(Path("/daemon"), "sshd");
    ASSERT_TRUE(daemon.WaitNamed("sshd"));
    WriteFile(kPidFile, std::to_string(daemon.pid()) + "\n");
    struct FailureCase {
        const char *what;
        const char *settings_dir; // a directory in place of this file
        bool odd_name;
        const char *says;
    } cases[] = {
        {"settings unreadable", "/etc/varninfo.conf", false, "cannot read the SFTP configuration"},
        {"rule file unreadable", kRules, false,
         "cannot list the users confined to their home directories"},
        {"a name that cannot be written", nullptr, true, "cannot be written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kFragment, "old\n", 0600);
        SetUsers(c.odd_name ? std::vector<UserEntry>{{"a,b", 10009, 100, "/x"}}
                            : std::vector<UserEntry>{});
        WriteSettings(kSettings);
        WriteFile(kRules, "user:501:/home\nuser:10009:/home\n");
        if (c.settings_dir) {
            ::unlink(Path(c.settings_dir).c_str());
            std::filesystem::create_directories(Path(c.settings_dir));
        }
        varntest::ClearLogs();
        EXPECT_EQ(VLIBSFTPHup(), -1);
        ASSERT_EQ(LogTexts().size(), 1u) << ::testing::PrintToString(LogTexts());
        EXPECT_TRUE(std::regex_match(LogTexts()[0],
                                     std::regex(R"(sftp_service:\d+ Failed hup SFTP\. .*)")));
        auto outcome = RunCommand();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_EQ(ReadFile(kFragment), "old\n");
        EXPECT_EQ(FileMode(kFragment), 0600u);
        EXPECT_EQ(DirEntries("/etc/ssh/sshd_config.d"), std::vector<std::string>{"varn-sftp.conf"});
        if (c.settings_dir)
            std::filesystem::remove_all(Path(c.settings_dir));
    }
    EXPECT_FALSE(daemon.WaitEnd(std::chrono::milliseconds(0)).has_value())
        << "nothing is signalled after a failure";
}

// Reloads run one at a time: a reload waits for the one holding the lock. The fragment that is
// a link into a persistent store has its target replaced, owner and mode kept, and what an
// interrupted reload left beside it is removed.
TEST_F(SshdUtilsTest, ReloadsOneAtATimeAndReplaceALinkedFragmentsTarget) {
    std::filesystem::create_directories(Path("/persist"));
    WriteFile("/persist/varn-sftp.conf", "old\n", 0640);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(Path("/persist/varn-sftp.conf").c_str(), 501, 100), 0);
    }
    WriteFile("/persist/varn-sftp.conf.Left01", "cut", 0600);
    ASSERT_EQ(::symlink("/persist/varn-sftp.conf", Path(kFragment).c_str()), 0);

    std::filesystem::create_directories(Path("/run/varn"));
    int held =
        ::open(Path("/run/varn/varnsshdutils.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::atomic<bool> done{false};
    sftptest::Outcome outcome;
    std::thread reload([&] {
        outcome = RunCommand();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "the reload did not wait for the one in progress";
    EXPECT_EQ(ReadFile("/persist/varn-sftp.conf"), "old\n");
    ::close(held);
    reload.join();
    EXPECT_EQ(outcome.status, 0) << outcome.output;

    char link[256] = {};
    EXPECT_GT(::readlink(Path(kFragment).c_str(), link, sizeof link - 1), 0) << "the link stays";
    EXPECT_STREQ(link, "/persist/varn-sftp.conf");
    EXPECT_NE(ReadFile("/persist/varn-sftp.conf").value_or("").find("Port 2222\n"),
              std::string::npos);
    EXPECT_EQ(FileMode("/persist/varn-sftp.conf"), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(Path("/persist/varn-sftp.conf").c_str(), &st), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 501u);
        EXPECT_EQ(st.st_gid, 100u);
    }
    EXPECT_EQ(DirEntries("/persist"), std::vector<std::string>{"varn-sftp.conf"});
}

// A lock file that someone planted is refused: the reload fails and writes nothing.
TEST_F(SshdUtilsTest, APlantedLockFileFailsTheReload) {
    WriteFile(kFragment, "old\n", 0600);
    std::filesystem::create_directories(Path("/run/varn"));
    ASSERT_EQ(::symlink(Path("/etc/planted").c_str(), Path("/run/varn/varnsshdutils.lock").c_str()),
              0);
    auto outcome = RunCommand();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("cannot lock"), std::string::npos) << outcome.output;
    EXPECT_FALSE(Exists("/etc/planted"));
    EXPECT_EQ(ReadFile(kFragment), "old\n");
}

TEST_F(SshdUtilsTest, MissingFragmentDirectoryFails) {
    std::filesystem::remove_all(Path("/etc/ssh/sshd_config.d"));
    auto outcome = RunCommand();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("cannot write"), std::string::npos) << outcome.output;
}

} // namespace
