// libvarncore VLIBCIsProcAlive: a daemon is a process with its name in /proc/<pid>/comm that
// runs as root or is the one its pid file /run/<name>.pid names; any other process of that
// name, a renamed copy of sleep run by an unprivileged user, does not count.
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sftp_test_process.h"
#include "support/private_pids.h"
#include "support/sysroot.h"
#include "varncore.h"

namespace {

using varntest::SysRootTest;

// The lookup counts every process of a name that runs as root, the host's too.
VARN_TEST_PRIVATE_PIDS(CoreProcTest);

class CoreProcTest : public SysRootTest {
protected:
    // A name of this test's own, at most 15 characters.
    std::string name_ = "vprobe" + std::to_string(::getpid() % 1000000);
    void WritePidFile(const std::string &text) { WriteFile("/run/" + name_ + ".pid", text); }
};

TEST_F(CoreProcTest, FindsTheDaemonByItsExactNameUntilItIsGone) {
    std::optional<sftptest::NamedProcess> daemon;
    daemon.emplace(Path("/bin"), name_);
    ASSERT_TRUE(daemon->WaitNamed(name_));
    WritePidFile(std::to_string(daemon->pid()) + "\n"); // counts whoever runs the test

    EXPECT_EQ(VLIBCIsProcAlive(name_.c_str()), 1);
    EXPECT_EQ(VLIBCIsProcAlive(name_.substr(0, name_.size() - 1).c_str()), 0); // not a prefix
    EXPECT_EQ(VLIBCIsProcAlive((name_ + "x").c_str()), 0);

    daemon.reset();
    EXPECT_EQ(VLIBCIsProcAlive(name_.c_str()), 0);
    EXPECT_EQ(VLIBCIsProcAlive(""), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
}

TEST_F(CoreProcTest, CountsOnlyARootProcessOrTheOneThePidFileNames) {
    const bool root = ::geteuid() == 0;
    // The unprivileged user runs the copy of sleep from below the root.
    ASSERT_EQ(::chmod(this->root().c_str(), 0755), 0);
    struct Case {
        const char *what;
        bool as_root;
        const char *pid_file; // "PID": the process's own pid; null: none
        int alive;
    } cases[] = {
        {"run by root", true, nullptr, 1},
        {"run by a user", false, nullptr, 0},
        {"run by a user, named by the pid file", false, "PID\n", 1},
        {"run by a user, the pid file names another process", false, "1\n", 0},
        {"run by a user, the pid file holds no pid", false, "PID x\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_root && !root) {
            std::printf("skipped: %s (needs root)\n", c.what);
            continue;
        }
        ::unlink(Path("/run/" + name_ + ".pid").c_str());
        std::optional<uid_t> user;
        if (!c.as_root && root)
            user = 65534;
        sftptest::NamedProcess process(Path("/bin"), name_, user);
        ASSERT_TRUE(process.WaitNamed(name_));
        if (c.pid_file) {
            std::string text = c.pid_file;
            if (auto at = text.find("PID"); at != std::string::npos)
                text.replace(at, 3, std::to_string(process.pid()));
            WritePidFile(text);
        }
        EXPECT_EQ(VLIBCIsProcAlive(name_.c_str()), c.alive);
    }
}

} // namespace
