// libvarncore services: run keys and control scripts.
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varncore.h"
#include "varnftp.h"

namespace {

using varntest::SysRootTest;
using Calls = std::vector<std::string>;

class CoreServicesTest : public SysRootTest {};

TEST_F(CoreServicesTest, RunKeyIsWrittenWithTheSettingsWriterAndOnlyOneMeansEnabled) {
    // Of the values here just "1" counts as enabled. "2", "yes" and a key that is absent all read
    // as disabled.
    WriteFile("/etc/varn/services.conf", "# services\nftpd=\"1\"\nsftp=\"2\"\nodd=\"yes\"\n");
    EXPECT_EQ(VLIBServiceIsEnabled("ftpd"), 1);
    EXPECT_EQ(VLIBServiceIsEnabled("sftp"), 0);
    EXPECT_EQ(VLIBServiceIsEnabled("odd"), 0);
    EXPECT_EQ(VLIBServiceIsEnabled("tftp"), 0);

    ASSERT_EQ(VLIBServicecfgRunKeySet("tftp", 1), 0);
    EXPECT_EQ(VLIBServiceIsEnabled("tftp"), 1);
    ASSERT_EQ(VLIBServicecfgRunKeySet("ftpd", 2), 0);
    EXPECT_EQ(VLIBServiceIsEnabled("ftpd"), 0);
    // An existing key is rewritten where it stands and a new one goes to the end, while the
    // comment and the other keys keep their text and order.
    EXPECT_EQ(ReadFile("/etc/varn/services.conf"),
              "# services\nftpd=\"2\"\nsftp=\"2\"\nodd=\"yes\"\ntftp=\"1\"\n");

    // Disabling is written as 2, not 0, so a caller passing a plain boolean false is refused.
    for (int key : {0, 3, -1}) {
        EXPECT_EQ(VLIBServicecfgRunKeySet("tftp", key), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    }
    // The refused calls left the earlier value of 1 in place.
    EXPECT_EQ(VLIBServiceIsEnabled("tftp"), 1);
}

TEST_F(CoreServicesTest, ControlRunsTheInitScript) {
    InstallService("tftp");
    EXPECT_EQ(VLIBServiceIsRunning("tftp"), 0);
    ASSERT_EQ(VLIBServiceStart("tftp", 0), 0);
    EXPECT_EQ(VLIBServiceIsRunning("tftp"), 1);
    ASSERT_EQ(VLIBServiceStop("tftp", 0), 0);
    EXPECT_EQ(VLIBServiceIsRunning("tftp"), 0);
    ASSERT_EQ(VLIBServiceRestart("tftp"), 0);
    EXPECT_EQ(VLIBServiceIsRunning("tftp"), 1);
    // The log shows that the running state is not remembered between calls: each query runs the
    // script with "status", and restart is one script action, not a stop and a start.
    EXPECT_EQ(ServiceCalls(), (Calls{"tftp status", "tftp start", "tftp status", "tftp stop",
                                     "tftp status", "tftp restart", "tftp status"}));
}

// Running is a status that exits 0: every other answer of the LSB's (1 dead with a pid file,
// 2 dead with a lock file, 3 not running, 4 unknown) and any other failure is "not running",
// and the library's liveness answers the same.
TEST_F(CoreServicesTest, OnlyAStatusOfZeroIsRunning) {
    for (int code : {0, 1, 2, 3, 4, 127}) {
        SCOPED_TRACE(code);
        // The script is replaced on each pass with one that ignores its argument and exits with
        // the code. It needs mode 0755 to be executable.
        WriteFile("/etc/init.d/tftp", "#!/bin/sh\nexit " + std::to_string(code) + "\n", 0755);
        EXPECT_EQ(VLIBServiceIsRunning("tftp"), code == 0 ? 1 : 0);
        EXPECT_EQ(VARNTFTPIsAlive(), code == 0 ? 1 : 0);
    }
}

TEST_F(CoreServicesTest, FailingOrMissingScriptFails) {
    InstallService("tftp");
    FailServiceAction("tftp", "start");
    EXPECT_EQ(VLIBServiceStart("tftp", 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_EXEC);
    EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_services");
    EXPECT_EQ(VLIBServiceStop("ftpd", 0), -1); // no script
    EXPECT_EQ(VLIBCErrGet(), ERR_EXEC);
    // A missing script reads as not running, so this result alone does not tell a stopped service
    // from one that is not installed.
    EXPECT_EQ(VLIBServiceIsRunning("ftpd"), 0);
}

TEST_F(CoreServicesTest, RefusesNamesThatAreNotPlainFileNames) {
    InstallService("tftp");
    // The path resolves to /etc/evil, one level above the scripts. The script would add a line to
    // the call log, so if "../evil" were accepted and run, the empty log expected below would show
    // it.
    WriteFile("/etc/init.d/../evil",
              "#!/bin/sh\necho evil >> '" + Path("/run/test-service-calls") + "'\n", 0755);
    // The names cover an empty name, directory names, path separators, and blanks, newlines or
    // shell syntax that could turn a name into something more.
    for (const char *name : {"", ".", "..", "../evil", "a/b", "tftp start", "tftp\n", "$(x)"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VLIBServiceStart(name, 0), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_EQ(VLIBServiceRestart(name), -1);
        // The two queries have no failure value here: a refused name simply reads as 0, while the
        // calls that act return -1.
        EXPECT_EQ(VLIBServiceIsRunning(name), 0);
        EXPECT_EQ(VLIBServicecfgRunKeySet(name, 1), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_EQ(VLIBServiceIsEnabled(name), 0);
    }
    EXPECT_EQ(VLIBServiceStop(nullptr, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_EQ(ServiceCalls(), Calls{});
    // A refused run key does not even create the settings file.
    EXPECT_FALSE(Exists("/etc/varn/services.conf"));
    EXPECT_EQ(VLIBServiceStart("tftp.d_1-x", 0), -1); // plain but absent: runs nothing
    EXPECT_EQ(VLIBCErrGet(), ERR_EXEC);
}

} // namespace
