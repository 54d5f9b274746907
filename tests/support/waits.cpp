/*
 * Polls for a state that a test needs, reading it from /proc or probing it in a child process, and
 * gives up after a timeout. WaitForLockWaiters and WaitUntilThreadBlocks each wrap one such check
 * in a condition and leave the timing to WaitUntil. LockIsFree asks once and does not wait.
 */
#include "support/waits.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "common/proc_stat.h"
#include "support/file_text.h"
#include "support/sysroot.h"

namespace varntest {
namespace fs = std::filesystem;

namespace {

bool IsNumber(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the process whose /proc directory is `process` has a descriptor of the file
// (device, inode) that holds no flock on it.
bool WaitsOn(const fs::path &process, dev_t dev, ino_t ino) {
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator(process / "fd", ec)) {
        // stat follows the /proc link to the open file itself, so comparing device and inode finds
        // it whatever path it was opened by.
        struct stat st;
        if (::stat(fd.path().c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
            continue;
        std::string info = ReadText(process / "fdinfo" / fd.path().filename());
        // Empty text means the descriptor was closed meanwhile or cannot be read, and it is not
        // counted as a waiter.
        if (!info.empty() && info.find(" FLOCK ") == std::string::npos)
            return true;
    }
    return false;
}

} // namespace

bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so the condition is tried at least once even with a zero
        // timeout.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitForLockWaiters(const std::string &path, int count, std::chrono::milliseconds timeout) {
    // The file is identified once, before the polling, so it must exist already and must not be
    // replaced during the wait.
    struct stat lock;
    if (::stat(path.c_str(), &lock) != 0)
        return false;
    return WaitUntil(
        [&] {
            int waiters = 0;
            std::error_code ec;
            for (const auto &process : fs::directory_iterator("/proc", ec))
                if (IsNumber(process.path().filename()) &&
                    WaitsOn(process.path(), lock.st_dev, lock.st_ino))
                    ++waiters;
            return waiters >= count;
        },
        timeout);
}

bool WaitUntilThreadBlocks(pid_t tid, std::chrono::milliseconds timeout) {
    const fs::path task = fs::path("/proc/self/task") / std::to_string(tid);
    return WaitUntil(
        [&] {
            // Asleep, and the system call it sleeps in: "number args...".
            std::optional<varn::ProcStat> stat = varn::ReadProcStat(task / "stat");
            if (!stat || stat->state != 'S')
                return false;
            long number = -1;
            // A thread that is running shows the word "running" here instead of a number, so
            // sscanf converts nothing and the poll goes on.
            return std::sscanf(ReadText(task / "syscall").c_str(), "%ld", &number) == 1 &&
                   number == SYS_futex;
        },
        timeout);
}

bool LockIsFree(const std::string &path) {
    // The lock taken by the probe is released when the child exits, so the answer leaves nothing
    // locked. Open errors other than a missing file count as not free.
    return RunInChild([&] {
               int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
               if (fd < 0)
                   return errno == ENOENT ? 0 : 1;
               return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
           }) == 0;
}

} // namespace varntest
