// libvarncore VLIBCExec: arguments without a shell, exit status, no leaked descriptors, and a
// fixed minimal environment, without VARN_SYSROOT where a set-id program ignores it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" +
                      Path("/run/args") +
                      "'\n"
                      "ls -l /proc/$$/fd/ > '" +
                      Path("/run/fds") +
                      "'\n"
                      "exit " +
                      std::to_string(code) + "\n",
                  0755);
    }
    // /usr/varn/bin/record-env: writes the environment it was started with, one variable a
    // line, as the kernel handed it over (the shell adds variables of its own later).
    void InstallEnvironmentRecorder(const std::string &system_path = "/usr/varn/bin/record-env") {
        WriteFile(system_path,
                  "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > '" + Path("/run/env") + "'\n",
                  0755);
    }
};

constexpr char kFixedEnvironment[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\n";

TEST_F(CoreExecTest, PassesArgumentsUpToTheFirstNullWithoutAShell) {
    InstallRecorder();
    ASSERT_EQ(VLIBCExec("/usr/varn/bin/record", "--hup", "two words", "$(touch /tmp/x) *", nullptr),
              0);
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

// Whatever the caller's environment holds, the child gets the fixed one, and the root the
// platform itself uses; programs run for a service too.
TEST_F(CoreExecTest, ChildGetsAFixedMinimalEnvironment) {
    InstallEnvironmentRecorder();
    InstallEnvironmentRecorder("/etc/init.d/recorded");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (Path("/evil") + ":" + path).c_str(), 1);
    ::setenv("LANG", "xx_XX.UTF-8", 1);
    ::setenv("IFS", "/", 1);
    ::setenv("LD_LIBRARY_PATH", Path("/evil").c_str(), 1);
    ::setenv("ATTACK", "1", 1);
    const std::string expected = kFixedEnvironment + std::string("VARN_SYSROOT=") + root() + "\n";

    EXPECT_EQ(VLIBCExec("/usr/varn/bin/record-env", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ReadFile("/run/env"), expected);
    ::unlink(Path("/run/env").c_str());
    EXPECT_EQ(VLIBServiceStart("recorded", 0), 0);
    EXPECT_EQ(ReadFile("/run/env"), expected);
    ::setenv("PATH", path.c_str(), 1);
}

// A set-id program ignores VARN_SYSROOT, so the programs it runs must not get the caller's
// either: a caller could point them (a root server's control script) at files of their own.
TEST_F(CoreExecTest, ASetIdCallersRootDoesNotReachTheChild) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a program set-id for another group needs root";
    const std::string helper = Path("/setid/exec");
    std::filesystem::create_directories(Path("/setid"));
    std::filesystem::copy_file(varntest::BuildDir() + "/tests/varntest_setid_exec", helper);
    ASSERT_EQ(::chown(helper.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(helper.c_str(), 02755), 0);
    InstallEnvironmentRecorder();
    const std::string recorder = Path("/usr/varn/bin/record-env"); // a set-id program's real path
    const std::string attacker_root = Path("/attacker");

    int status = varntest::RunInChild([&] {
        ::setenv("VARN_SYSROOT", attacker_root.c_str(), 1);
        ::setenv("ATTACK", "1", 1);
        char *argv[] = {const_cast<char *>(helper.c_str()), const_cast<char *>(recorder.c_str()),
                        nullptr};
        ::execv(helper.c_str(), argv);
        return 127;
    });
    ASSERT_EQ(status, 0) << "3: the helper did not run set-id";
    EXPECT_EQ(ReadFile("/run/env"), kFixedEnvironment);
}

} // namespace
