// libvarncore VLIBCIsProcAlive: a process is found by its /proc/<pid>/comm.
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sysroot.h"
#include "varncore.h"

namespace {

using varntest::SysRootTest;

class CoreProcTest : public SysRootTest {};

TEST_F(CoreProcTest, FindsAChildByItsCommUntilItIsGone) {
    std::string comm = "vprobe" + std::to_string(::getpid() % 1000000); // at most 15 characters
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::prctl(PR_SET_NAME, comm.c_str(), 0, 0, 0);
        (void)!::write(ready[1], "x", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    EXPECT_EQ(VLIBCIsProcAlive(comm.c_str()), 1);
    EXPECT_EQ(VLIBCIsProcAlive(comm.substr(0, comm.size() - 1).c_str()), 0); // equal, not a prefix
    EXPECT_EQ(VLIBCIsProcAlive((comm + "x").c_str()), 0);

    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(VLIBCIsProcAlive(comm.c_str()), 0);
    EXPECT_EQ(VLIBCIsProcAlive(""), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
}

} // namespace
