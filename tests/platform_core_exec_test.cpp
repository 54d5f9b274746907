// libvarncore VLIBCExec: arguments without a shell, exit status, no leaked descriptors.
#include <string>

#include "support/sysroot.h"
#include "varncore.h"

namespace {

using varntest::SysRootTest;

class CoreExecTest : public SysRootTest {
protected:
    // /usr/varn/bin/record: writes each argument on a line of its own, then exits `code`.
    void InstallRecorder(int code = 0) {
        WriteFile("/usr/varn/bin/record",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + Path("/run/args") + "'\n"
                  "ls -l /proc/$$/fd/ > '" + Path("/run/fds") + "'\n"
                  "exit " + std::to_string(code) + "\n",
                  0755);
    }
};

TEST_F(CoreExecTest, PassesArgumentsUpToTheFirstNullWithoutAShell) {
    InstallRecorder();
    ASSERT_EQ(VLIBCExec("/usr/varn/bin/record", "--hup", "two words", "$(touch /tmp/x) *", nullptr), 0);
    EXPECT_EQ(ReadFile("/run/args"), "[--hup]\n[two words]\n[$(touch /tmp/x) *]\n");
    ASSERT_EQ(VLIBCExec("/usr/varn/bin/record", "a", nullptr, "skipped", "skipped"), 0);
    EXPECT_EQ(ReadFile("/run/args"), "[a]\n");
    ASSERT_EQ(VLIBCExec("/usr/varn/bin/record", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ReadFile("/run/args"), "");
}

TEST_F(CoreExecTest, FailsWhenTheProgramCannotStartOrExitsNonZero) {
    InstallRecorder(3);
    EXPECT_EQ(VLIBCExec("/usr/varn/bin/record", "x", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_EXEC);
    EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_exec");
    EXPECT_EQ(ReadFile("/run/args"), "[x]\n"); // it ran
    EXPECT_EQ(VLIBCExec("/usr/varn/bin/none", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_EXEC);
    WriteFile("/usr/varn/bin/plain", "not executable\n", 0644);
    EXPECT_EQ(VLIBCExec("/usr/varn/bin/plain", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_EXEC);
    EXPECT_EQ(VLIBCExec(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
}

TEST_F(CoreExecTest, ChildInheritsNoDescriptorOfOurs) {
    InstallRecorder();
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    ASSERT_EQ(VLIBCExec("/usr/varn/bin/record", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    std::string fds = ReadFile("/run/fds").value_or("");
    EXPECT_NE(fds, "");
    EXPECT_EQ(fds.find("varninfo.lock"), std::string::npos) << fds;
}

} // namespace
