// libvarncore settings-file lock: timeout, re-entrancy, and key writes that do not wait.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sysroot.h"
#include "varncore.h"

namespace {

using varntest::RunInChild;
using varntest::SysRootTest;

class CoreLockTest : public SysRootTest {};

// Another process that holds the settings-file lock until it is destroyed.
class OtherHolder {
public:
    OtherHolder() {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            char ok = VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char byte;
            (void)!::read(release_[0], &byte, 1); // returns when the parent closes its end
            ::_exit(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS) == 0 ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char ok = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~OtherHolder() {
        ::close(release_[1]);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

// Whether a process of its own (not a fork of this one, which would share the lock) could
// take the lock now: a new descriptor of the lock file, one try.
bool FreeForOthers(const std::string &lock_path) {
    return RunInChild([&] {
               int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
               return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
           }) == 0;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The one test that waits out the full timeout.
TEST_F(CoreLockTest, SecondProcessTimesOutAfterFiveSeconds) {
    OtherHolder other;
    ASSERT_TRUE(other.held());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), -1);
    double waited = SecondsSince(start);
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK);
    EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_lock");
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 8.0);
}

TEST_F(CoreLockTest, IsReentrantWithinAProcessAndReleasedByTheLastUnlock) {
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    EXPECT_TRUE(Exists("/run/varn/varninfo.lock"));
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    ASSERT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    EXPECT_FALSE(FreeForOthers(Path("/run/varn/varninfo.lock"))); // still held once
    ASSERT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    EXPECT_TRUE(FreeForOthers(Path("/run/varn/varninfo.lock")));

    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), -1); // not held
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
}

TEST_F(CoreLockTest, RefusesOtherFlags) {
    EXPECT_EQ(VLIBCFileLock(0x800, 5), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, -1), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    EXPECT_EQ(VLIBCFileUnlock(0x806), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
}

TEST_F(CoreLockTest, KeyWritesDoNotWaitForTheHeldLock) {
    ::alarm(30); // a write that waited for the lock would hang: end the test instead
    // Held here: a key write that took this lock would wait for itself.
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    EXPECT_EQ(VLIBCINFOSetKeyValue("mine", "1"), 0);
    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);

    // Held by another process.
    OtherHolder other;
    ASSERT_TRUE(other.held());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VLIBCINFOSetKeyValue("theirs", "2"), 0);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(Settings(), "mine=\"1\"\ntheirs=\"2\"\n");
}

} // namespace
