#include "common/lock_file.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace varn {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `attempt` until it succeeds (true), fails for another reason than contention (false,
// errno set) or the deadline passes (false, EWOULDBLOCK). Pauses are short: a lock handed on
// sits idle for at most one pause.
template <typename Attempt> bool PollUntil(Clock::time_point deadline, Attempt attempt) {
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (attempt())
            return true;
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES && errno != EINTR)
            return false;
        if (Clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(4000));
    }
}

// The gate: an open-file-description lock on the first byte of the lock file, independent of
// the flock on the same file.
bool SetGate(int fd, short type) {
    struct flock gate {};
    gate.l_type = type;
    gate.l_whence = SEEK_SET;
    gate.l_start = 0;
    gate.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &gate) == 0;
}

// Opens (or creates) the lock file; nothing when it is a link (ELOOP) or not a regular file
// of ours (EPERM).
UniqueFd OpenLockFile(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return fd;
    struct stat st;
    int refusal = 0;
    if (::fstat(fd.get(), &st) != 0)
        refusal = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        refusal = EPERM;
    if (refusal != 0) {
        fd = UniqueFd();
        errno = refusal; // after the close, which may not clobber it
    }
    return fd;
}

} // namespace

std::optional<LockFile> LockFile::Acquire(const std::string &path, int timeout_ms) {
    UniqueFd fd = OpenLockFile(path);
    if (!fd)
        return std::nullopt;
    if (timeout_ms < 0) {
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return std::nullopt;
        }
        return LockFile(std::move(fd));
    }
    // flock has no timed wait, so a timed wait polls. Polling alone is unfair: a holder that
    // releases and asks again at once wins against waiters asleep between polls, so busy
    // writers can keep a waiting caller out until its time runs out. A waiter therefore first
    // takes the gate and holds it while it polls for the flock: a holder that asks again meets
    // the gate and queues behind that waiter, which gets the lock at its next poll.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool gated = PollUntil(deadline, [&] { return SetGate(fd.get(), F_WRLCK); });
    if (!gated && errno != EINVAL) // EINVAL: no such locks here; poll without the gate
        return std::nullopt;
    bool locked = PollUntil(deadline, [&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0; });
    int error = errno;
    if (gated)
        SetGate(fd.get(), F_UNLCK);
    if (!locked) {
        errno = error;
        return std::nullopt;
    }
    return LockFile(std::move(fd));
}

bool MakeLockDirectory(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) == 0)
        return ::chmod(path.c_str(), 0755) == 0; // the mode asked for, not the umask's
    if (errno != EEXIST)
        return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

} // namespace varn
