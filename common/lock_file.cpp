#include "common/lock_file.h"

#include "common/durable_file.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace varn {
namespace {

using Clock = std::chrono::steady_clock;

// The queue in front of the flock, kept with open-file-description locks on the lock file,
// which go with the descriptor that holds them (a killed waiter leaves nothing behind):
// - byte 0 guards the ticket counter, the first eight bytes of the file;
// - a waiter draws the next ticket T and holds a lock on byte kQueueStart + T until it has
//   had the lock and let it go, or gives up;
// - its turn comes when no byte in [kQueueStart, kQueueStart + T) is locked any more: each
//   waiter that came earlier has had its turn or is gone.
// The flock alone excludes: a program that takes it without the queue is still kept out, only
// not served in turn.
constexpr off_t kCounterGuard = 0;
constexpr off_t kQueueStart = 1 << 20;

// Polls `attempt` until it succeeds (true), fails for another reason than contention (false,
// errno set) or the deadline passes (false, EWOULDBLOCK). Pauses are short: a lock handed on
// sits idle for at most one pause.
template <typename Attempt> bool PollUntil(Clock::time_point deadline, Attempt attempt) {
    auto pause = std::chrono::microseconds(200);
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
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

struct flock Range(short type, off_t start, off_t length) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

bool SetRange(int fd, short type, off_t start, off_t length) {
    struct flock range = Range(type, start, length);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Draws the next ticket under the counter's guard. Nothing, with errno set, when the queue
// cannot be used here (EINVAL: no such locks on this file system; a failed read or write).
std::optional<uint64_t> DrawTicket(int fd, Clock::time_point deadline) {
    if (!PollUntil(deadline, [&] { return SetRange(fd, F_WRLCK, kCounterGuard, 1); }))
        return std::nullopt;
    uint64_t ticket = 0;
    ssize_t got = ::pread(fd, &ticket, sizeof ticket, 0);
    std::optional<uint64_t> drawn;
    if (got >= 0) {
        if (got != static_cast<ssize_t>(sizeof ticket))
            ticket = 0; // a new lock file
        uint64_t next = ticket + 1;
        if (::pwrite(fd, &next, sizeof next, 0) == static_cast<ssize_t>(sizeof next))
            drawn = ticket;
    }
    int error = errno;
    SetRange(fd, F_UNLCK, kCounterGuard, 1);
    errno = error;
    return drawn;
}

// Whether every waiter with a ticket below `ticket` is gone. EWOULDBLOCK when not.
bool EarlierWaitersGone(int fd, uint64_t ticket) {
    if (ticket == 0)
        return true;
    struct flock range = Range(F_WRLCK, kQueueStart, static_cast<off_t>(ticket));
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0)
        return false;
    if (range.l_type == F_UNLCK)
        return true;
    errno = EWOULDBLOCK;
    return false;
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
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    auto flock_now = [&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0; };
    // flock has no timed wait, and polling alone is unfair: whoever polls at the moment of a
    // release wins, so that a waiter can lose every round until its time runs out. The queue
    // orders the polls.
    std::optional<uint64_t> ticket = DrawTicket(fd.get(), deadline);
    if (!ticket && errno == EWOULDBLOCK)
        return std::nullopt; // the counter's guard was held all along
    bool queued =
        ticket && SetRange(fd.get(), F_WRLCK, kQueueStart + static_cast<off_t>(*ticket), 1);
    // Without the queue (no such locks here, a lock file that cannot be written) the flock is
    // polled unordered.
    if ((queued && !PollUntil(deadline, [&] { return EarlierWaitersGone(fd.get(), *ticket); })) ||
        !PollUntil(deadline, flock_now)) {
        if (errno != EWOULDBLOCK)
            errno = ENOLCK;  // the lock failed, not the lock file
        return std::nullopt; // closing the descriptor leaves the queue
    }
    return LockFile(std::move(fd));
}

namespace {

// Of the processes that have the file (dev, ino) open, the one whose descriptor holds its
// flock: its fdinfo lists the lock.
std::optional<pid_t> ProcessHoldingFlock(dev_t dev, ino_t ino) {
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return std::nullopt;
    std::optional<pid_t> holder;
    while (!holder) {
        struct dirent *process = ::readdir(proc);
        if (process == nullptr)
            break;
        char *end = nullptr;
        long pid = std::strtol(process->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        const std::string base = std::string("/proc/") + process->d_name;
        DIR *fds = ::opendir((base + "/fd").c_str());
        if (fds == nullptr)
            continue;
        while (struct dirent *fd = ::readdir(fds)) {
            struct stat st;
            if (fd->d_name[0] == '.' || ::stat((base + "/fd/" + fd->d_name).c_str(), &st) != 0 ||
                st.st_dev != dev || st.st_ino != ino)
                continue;
            std::string info;
            if (ReadWholeFile(base + "/fdinfo/" + fd->d_name, info) == ReadResult::Ok &&
                info.find("FLOCK") != std::string::npos) {
                holder = static_cast<pid_t>(pid);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holder;
}

} // namespace

std::optional<pid_t> LockHolder(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return std::nullopt;
    std::optional<pid_t> taker;
    char line[512];
    while (!taker && std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; a waiter's line has "->" after
        // the number.
        char kind[16], mode[16], access[16];
        int pid = 0;
        unsigned major_number = 0, minor_number = 0;
        uintmax_t inode = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%" SCNuMAX, kind, mode, access, &pid,
                        &major_number, &minor_number, &inode) != 7)
            continue;
        if (std::string_view(kind) == "FLOCK" && pid > 0 && inode == st.st_ino &&
            makedev(major_number, minor_number) == st.st_dev)
            taker = pid;
    }
    std::fclose(locks);
    if (!taker)
        return std::nullopt;
    // The process that took the flock may be gone, having handed its descriptor on (to a child,
    // a program it ran): then the holder is the process whose descriptor holds it.
    if (::kill(*taker, 0) == 0 || errno == EPERM)
        return taker;
    return ProcessHoldingFlock(st.st_dev, st.st_ino);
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
