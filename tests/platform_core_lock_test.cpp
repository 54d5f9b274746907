// libvarncore settings-file lock: timeout, re-entrancy for the holding thread only, the lock
// file's place and the lock files it refuses, and key writes that do not wait.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/lock_file.h"
#include "support/sysroot.h"
#include "support/waits.h"
#include "varncore.h"

namespace {

using varntest::RunInChild;
using varntest::SysRootTest;

constexpr char kLock[] = "/run/varn/varninfo.lock";

class CoreLockTest : public SysRootTest {};
using varntest::FaultSpec;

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

TEST_F(CoreLockTest, IsReentrantForTheHoldingThreadAndReleasedByItsLastUnlock) {
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    EXPECT_TRUE(Exists(kLock));
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    ASSERT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    EXPECT_FALSE(FreeForOthers(Path(kLock))); // still held once
    ASSERT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    EXPECT_TRUE(FreeForOthers(Path(kLock)));

    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), -1); // not held
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
}

// Another thread of the process waits for the holder exactly as another process would: bounded
// by its own timeout, and it gets the lock once the holder lets it go.
TEST_F(CoreLockTest, AnotherThreadWaitsForTheHoldingThread) {
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    auto start = std::chrono::steady_clock::now();
    int result = 0, error = 0, unlock = 0, unlock_error = 0;
    std::thread([&] {
        result = VLIBCFileLock(VLIBC_LOCK_SETTINGS, 1);
        error = VLIBCErrGet();
        unlock = VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS); // not its lock to release
        unlock_error = VLIBCErrGet();
    }).join();
    double waited = SecondsSince(start);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ERR_LOCK);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(unlock, -1);
    EXPECT_EQ(unlock_error, ERR_BAD_PARAM);
    EXPECT_FALSE(FreeForOthers(Path(kLock))) << "another thread's unlock released it";

    // Handed on: a thread waiting for it gets it when the holder unlocks, and holds it then.
    std::atomic<int> taken{-2};
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> release{false};
    std::thread waiter([&] {
        waiter_tid = ::gettid();
        taken = VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5);
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (taken == 0)
            VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS);
    });
    ASSERT_TRUE(varntest::WaitUntil([&] { return waiter_tid != 0; }));
    EXPECT_TRUE(varntest::WaitUntilThreadBlocks(waiter_tid)) << "the waiter never blocked";
    EXPECT_EQ(taken.load(), -2) << "the waiter did not wait";
    ASSERT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    // Within its own 5 s: a waiter that was not handed the lock would time out (-1).
    varntest::WaitUntil([&] { return taken != -2; });
    EXPECT_EQ(taken.load(), 0);
    EXPECT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 0), -1) << "the waiter holds it now";
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK);
    release = true;
    waiter.join();
    EXPECT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 0), 0);
    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
}

// The lock lies in a directory only root can write, created 0755 whatever the umask.
TEST_F(CoreLockTest, LockFileLiesInARootOnlyDirectoryCreatedWhenMissing) {
    ASSERT_FALSE(Exists("/run/varn"));
    mode_t old_mask = ::umask(077);
    int result = VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5);
    ::umask(old_mask);
    ASSERT_EQ(result, 0);
    struct stat st;
    ASSERT_EQ(::lstat(Path("/run/varn").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(Path(kLock).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    EXPECT_FALSE(Exists("/var/lock/varninfo.lock"));
}

// A lock file that someone planted is refused, and nothing is created through it: a link (to
// a missing or an existing file), something other than a regular file, a file of another user.
TEST_F(CoreLockTest, RefusesAPlantedLockFile) {
    struct Plant {
        const char *what;
        std::function<bool()> plant; // false: cannot be planted here (the row is skipped)
    };
    const std::string lock = Path(kLock);
    const Plant plants[] = {
        {"a link to a missing file",
         [&] { return ::symlink(Path("/etc/planted").c_str(), lock.c_str()) == 0; }},
        {"a link to an existing file",
         [&] {
             WriteFile("/etc/victim", "keep\n", 0644);
             return ::symlink(Path("/etc/victim").c_str(), lock.c_str()) == 0;
         }},
        {"a relative link", [&] { return ::symlink("../../etc/planted", lock.c_str()) == 0; }},
        {"a named pipe", [&] { return ::mkfifo(lock.c_str(), 0600) == 0; }},
        {"a directory", [&] { return ::mkdir(lock.c_str(), 0700) == 0; }},
        {"a file of another user",
         [&] {
             WriteFile(kLock, "", 0600);
             return ::geteuid() == 0 && ::chown(lock.c_str(), 501, 100) == 0;
         }},
    };
    for (const auto &p : plants) {
        SCOPED_TRACE(p.what);
        ::mkdir(Path("/run/varn").c_str(), 0755);
        if (!p.plant()) {
            std::printf("skipped: %s (needs root)\n", p.what);
        } else {
            EXPECT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 1), -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_OPEN);
            EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_lock");
            EXPECT_FALSE(Exists("/etc/planted")) << "a file was created through the link";
            EXPECT_EQ(ReadFile("/etc/victim").value_or("keep\n"), "keep\n");
            EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), -1) << "nothing is held";
        }
        std::filesystem::remove_all(Path("/run/varn"));
        std::filesystem::remove(Path("/etc/victim"));
    }
    // Once the plant is gone the lock works again.
    EXPECT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 1), 0);
    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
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

    // Held by another process: the write does not even open the lock's file.
    OtherHolder other;
    ASSERT_TRUE(other.held());
    varntest::StartSyscallTrace(kLock);
    EXPECT_EQ(VLIBCINFOSetKeyValue("theirs", "2"), 0);
    EXPECT_EQ(varntest::StopSyscallTrace(), std::vector<std::string>{});
    EXPECT_EQ(Settings(), "mine=\"1\"\ntheirs=\"2\"\n");
}

// The renames of the files below the root that `run` makes, by file name.
std::vector<std::string> Renames(const std::string &root, const std::function<void()> &run) {
    varntest::StartSyscallTrace(root);
    run();
    std::vector<std::string> renamed;
    for (const auto &line : varntest::StopSyscallTrace())
        if (line.rfind("rename ", 0) == 0)
            renamed.push_back(line.substr(line.rfind('/') + 1));
    return renamed;
}

// The key writes of the lock's holder are gathered: the files stay as they were until the
// release, which replaces each file once; the holder reads what it wrote meanwhile, others read
// the files. Each release writes what was gathered until then, a nested one too.
TEST_F(CoreLockTest, KeyWritesOfTheHolderAreWrittenOnceAtTheRelease) {
    const std::string before = "hostname=\"box\"\nftpport=\"21\"\n";
    WriteSettings(before);
    WriteFile("/etc/varn/services.conf", "tftp=\"2\"\n");
    auto renamed = Renames(Path("/etc"), [&] {
        ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
        EXPECT_EQ(VLIBCINFOSetKeyValue("ftpport", "2121"), 0);
        EXPECT_EQ(VLIBCFileSetKeyValue("/etc/varninfo.conf", "pxeenable", "yes", "%s=\"%s\"\n"), 0);
        EXPECT_EQ(VLIBServicecfgRunKeySet("tftp", 1), 0);
        EXPECT_EQ(VLIBCINFOSetKeyValue("ftpport", "2222"), 0); // the same key again

        EXPECT_EQ(Settings(), before) << "nothing is written before the release";
        char value[16] = {};
        EXPECT_EQ(VLIBCFileGetKeyValue("/etc/varninfo.conf", "ftpport", value, sizeof value, 0), 4);
        EXPECT_STREQ(value, "2222") << "the holder reads what it wrote";
        EXPECT_EQ(VLIBCFileCheckKeyValue("/etc/varninfo.conf", "pxeenable", "YES", 0), 1);
        EXPECT_EQ(VLIBServiceIsEnabled("tftp"), 1);
        std::string other_read;
        std::thread([&] {
            char theirs[16] = {};
            VLIBCFileGetKeyValue("/etc/varninfo.conf", "ftpport", theirs, sizeof theirs, 0);
            other_read = theirs;
        }).join();
        EXPECT_EQ(other_read, "21") << "another thread reads the file as it is";

        EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    });
    EXPECT_EQ(Settings(), "hostname=\"box\"\nftpport=\"2222\"\npxeenable=\"yes\"\n");
    EXPECT_EQ(ReadFile("/etc/varn/services.conf"), "tftp=\"1\"\n");
    ASSERT_EQ(renamed.size(), 2u) << "one replacement of each file";
    EXPECT_EQ(renamed[0].rfind("varninfo.conf"), 0u) << "in the order of the first writes";
    EXPECT_EQ(renamed[1].rfind("services.conf"), 0u);
    EXPECT_TRUE(FreeForOthers(Path(kLock)));

    // A nested release writes too; the outer one writes what followed it.
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    EXPECT_EQ(VLIBCINFOSetKeyValue("outer", "1"), 0);
    ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
    EXPECT_EQ(VLIBCINFOSetKeyValue("inner", "1"), 0);
    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    EXPECT_NE(Settings().find("outer=\"1\"\ninner=\"1\"\n"), std::string::npos);
    EXPECT_EQ(VLIBCINFOSetKeyValue("after", "1"), 0);
    EXPECT_EQ(Settings().find("after"), std::string::npos);
    EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
    EXPECT_NE(Settings().find("after=\"1\"\n"), std::string::npos);
}

// Whatever way a key write of the holder fails, nothing of the batch is written: the release
// fails and leaves the write's last error. A release whose replacement fails says so with the
// writer's error, and a replacement in place but not synced with ERR_NOT_DURABLE. The lock is
// released every time.
TEST_F(CoreLockTest, AFailedKeyWriteOrReplacementIsTheReleasesFailure) {
    const std::string before = "hostname=\"box\"\n";
    struct Case {
        const char *what;
        std::function<int()> second_write;
        const char *syscall; // armed before the release; null: none
        FaultSpec fault;
        int error;
        bool written;
    };
    const Case cases[] = {
        {"a refused value",
         [] { return VLIBCINFOSetKeyValue("b", "a\"b"); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         false},
        {"a refused key",
         [] { return VLIBCINFOSetKeyValue("b c", "1"); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         false},
        {"the rename",
         [] { return VLIBCINFOSetKeyValue("b", "2"); },
         "rename",
         {.match = "/etc/varninfo.conf"},
         ERR_RENAME,
         false},
        {"the temporary file",
         [] { return VLIBCINFOSetKeyValue("b", "2"); },
         "mkostemp",
         {.match = "/etc/varninfo.conf"},
         ERR_OPEN,
         false},
        {"the directory's sync",
         [] { return VLIBCINFOSetKeyValue("b", "2"); },
         "fsync",
         {.skip = 1, .match = "/etc"},
         ERR_NOT_DURABLE,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(before);
        ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
        EXPECT_EQ(VLIBCINFOSetKeyValue("a", "1"), 0);
        int second = c.second_write();
        if (c.syscall) {
            EXPECT_EQ(second, 0);
            FaultSpec spec = c.fault;
            spec.match = Path(spec.match);
            ArmSyscallFault(c.syscall, spec);
        } else {
            EXPECT_EQ(second, -1);
            EXPECT_EQ(VLIBCErrGet(), c.error);
        }
        EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), -1);
        varntest::DisarmFaults();
        EXPECT_EQ(VLIBCErrGet(), c.error);
        EXPECT_EQ(Settings(), c.written ? before + "a=\"1\"\nb=\"2\"\n" : before);
        EXPECT_TRUE(FreeForOthers(Path(kLock))) << "the lock is released all the same";
        // The next holder starts with nothing gathered.
        ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
        EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), 0);
        EXPECT_EQ(Settings(), c.written ? before + "a=\"1\"\nb=\"2\"\n" : before);
    }
}

// A key write waits for the writer lock of its file at most 5 s, alone or as the first write of
// a batch, and fails with ERR_LOCK then, the holder named by /proc/locks.
TEST_F(CoreLockTest, AKeyWriteWaitsForItsFilesWriterLockAtMostFiveSeconds) {
    WriteSettings("hostname=\"box\"\n");
    const std::string writer_lock = Path("/etc/varninfo.conf.lock");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(writer_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(varn::LockHolder(writer_lock), holder);
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "the first write of a batch" : "a write alone");
        if (batch) {
            ASSERT_EQ(VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5), 0);
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VLIBCINFOSetKeyValue("ftpport", "2121"), -1);
        double waited = SecondsSince(start);
        EXPECT_EQ(VLIBCErrGet(), ERR_LOCK);
        EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_settings");
        EXPECT_GE(waited, 4.9);
        EXPECT_LT(waited, 7.0) << "the wait overran its bound";
        if (batch) {
            EXPECT_EQ(VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS), -1) << "the batch is cancelled";
        }
    }
    byte = 'r';
    (void)!::write(release[1], &byte, 1);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(Settings(), "hostname=\"box\"\n");
    EXPECT_EQ(VLIBCINFOSetKeyValue("ftpport", "2121"), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

} // namespace
