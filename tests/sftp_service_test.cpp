// SFTP service control: the liveness query with a real process named sshd, and the reload
// request's command line, result and log line.
#include <gtest/gtest.h>
#include <malloc.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sftp_test_process.h"
#include "support/private_pids.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::LogTexts;

constexpr char kCommand[] = "/usr/varn/bin/varnsshdutils";

// The liveness query looks for a root process named sshd: the host's own daemon would answer.
VARN_TEST_PRIVATE_PIDS(SftpServiceTest);

class SftpServiceTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        WriteSettings("ftpanonymousroot=\"/share/public\"\nsftpPort=\"2222\"\n");
    }

    // A command that records how it was called and exits with `status`.
    void InstallCommand(int status) {
        WriteFile(kCommand,
                  "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                      Path("/run/command-args") + "'\nexit " + std::to_string(status) + "\n",
                  0755);
    }
};

TEST_F(SftpServiceTest, AliveOnlyWhileEnabledAndSshdRuns) {
    struct AliveCase {
        const char *what;
        const char *enabled; // run key of "sftp"; null: none
        bool daemon;
        int answer;
        bool asks_for_process;
        bool impostor = false; // the process named sshd is a user's, and no pid file names it
    } cases[] = {
        {"disabled, daemon running", "2", true, 0, false},
        {"no run key, daemon running", nullptr, true, 0, false},
        {"enabled, daemon running", "1", true, 1, true},
        {"enabled, no daemon", "1", false, 0, true},
        {"enabled, a user's process named sshd", "1", true, 0, true, true},
    };
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0); // a user's process runs from below the root
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(Path("/run/sshd.pid").c_str());
        if ((!c.daemon || c.impostor) && VLIBCIsProcAlive("sshd") != 0) {
            ADD_FAILURE() << "a process named sshd runs on this host; the row cannot be checked";
            continue;
        }
        if (c.enabled)
            WriteFile("/etc/varn/services.conf", std::string("sftp=\"") + c.enabled + "\"\n");
        else
            WriteFile("/etc/varn/services.conf", "");
        std::optional<sftptest::NamedProcess> daemon;
        if (c.daemon) {
            std::optional<uid_t> user;
            if (c.impostor && ::geteuid() == 0)
                user = 65534;
            daemon.emplace(Path("/daemon"), "sshd", user);
            ASSERT_TRUE(daemon->WaitNamed("sshd"));
            if (!c.impostor)
                WriteFile("/run/sshd.pid", std::to_string(daemon->pid()) + "\n");
        }
        varntest::ResetCallCounts();
        EXPECT_EQ(VARNSFTPIsAlive(), c.answer);
        EXPECT_EQ(varntest::CallCount("VLIBCIsProcAlive"), c.asks_for_process ? 1 : 0);
    }
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(SftpServiceTest, AnyNonZeroLivenessCounts) {
    SetServiceEnabled("sftp", true);
    ArmFault("VLIBCIsProcAlive", {.ret = -1, .match = "sshd"});
    EXPECT_EQ(VARNSFTPIsAlive(), 1);
}

TEST_F(SftpServiceTest, UnreadableConfigurationIsNotAlive) {
    SetServiceEnabled("sftp", true);
    ArmFault("VLIBCFileGetKeyValue", {.match = "sftpPort"});
    EXPECT_EQ(VARNSFTPIsAlive(), 0);
    auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 2u) << ::testing::PrintToString(logs);
    EXPECT_TRUE(std::regex_match(
        logs[0],
        std::regex(
            R"(sftp_config_get:\d+ Failed to get sftpPort of varninfo\.conf\. \[0x7F00 injected:4242\])")));
    EXPECT_TRUE(std::regex_match(
        logs[1], std::regex(R"(sftp_service \(\d+\) Failed to get SFTP original config\.)")));
    EXPECT_EQ(varntest::CallCount("VLIBCIsProcAlive"), 0);
}

// Every query releases the record it filled, with its copy of the anonymous root.
TEST_F(SftpServiceTest, RepeatedQueriesKeepNoMemory) {
    SetServiceEnabled("sftp", true);
    ArmFault("VLIBCIsProcAlive", {.times = -1, .ret = 0});
    VARNSFTPIsAlive(); // first use of whatever the libraries keep for the process
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(VARNSFTPIsAlive(), 0);
    size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 4096) << "500 queries kept " << (after - before) << " bytes";
}

TEST_F(SftpServiceTest, HupRunsTheCommandWithExactlyItsTwoArguments) {
    InstallCommand(0);
    EXPECT_EQ(VLIBSFTPHup(), 0);
    EXPECT_EQ(ReadFile("/run/command-args"), "2\n--hup\nsftpd\n");
    EXPECT_TRUE(LogTexts().empty());

    // The program is named by its system path; the platform takes it below the root.
    ArmFault("VLIBCExec", {.match = kCommand});
    EXPECT_EQ(VLIBSFTPHup(), -1);
    EXPECT_EQ(varntest::CallCount("VLIBCExec"), 2);
}

TEST_F(SftpServiceTest, HupFailures) {
    struct HupCase {
        const char *what;
        int command; // exit status of the installed command; -1: none installed
        bool armed;  // VLIBCExec armed to fail
        const char *log;
    } cases[] = {
        {"the command reports failure", 1, false,
         R"(sftp_service:\d+ Failed hup SFTP\. \[0x2C00 varncore_exec:\d+\])"},
        {"the command is a usage error", 2, false,
         R"(sftp_service:\d+ Failed hup SFTP\. \[0x2C00 varncore_exec:\d+\])"},
        {"no command", -1, false,
         R"(sftp_service:\d+ Failed hup SFTP\. \[0x[0-9A-F]{4} varncore_exec:\d+\])"},
        {"execution fails", 0, true,
         R"(sftp_service:\d+ Failed hup SFTP\. \[0x7F00 injected:4242\])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(Path(kCommand).c_str());
        if (c.command >= 0)
            InstallCommand(c.command);
        if (c.armed)
            ArmFault("VLIBCExec");
        varntest::ClearLogs();
        EXPECT_EQ(VLIBSFTPHup(), -1);
        varntest::DisarmFaults();
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
        EXPECT_TRUE(std::regex_match(logs[0], std::regex(c.log))) << logs[0];
    }
}

} // namespace
