// An exclusive flock on a lock file, held for the lifetime of the object.
//
// Lock files belong in directories that only root can write: a lock file that someone else can
// create lets them hold it and block every writer, or plant a link that makes a root writer's
// O_CREAT create a file where they choose. Wherever it lies, a lock file is opened without
// following a symbolic link, and one that is not a regular file owned by the effective user is
// refused.
//
// Every wait is bounded, and waiters are served in the order they came: the worst wait is the
// time the holders ahead in the queue keep the lock, whatever the number of waiters behind.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace varn {

class LockFile {
public:
    // Takes an exclusive lock on `path` (created 0600 when missing), waiting at most
    // `timeout_ms` milliseconds (0 or less: one try), behind the waiters that came before.
    // Returns nothing with errno set on failure: EWOULDBLOCK after the wait, ENOLCK when the
    // lock itself failed otherwise, ELOOP when `path` is a symbolic link, EPERM when it is not
    // a regular file owned by the effective user, or the reason it could not be opened or
    // created (EROFS, ENOENT, EACCES, ...).
    static std::optional<LockFile> Acquire(const std::string &path, int timeout_ms);

    LockFile(LockFile &&) noexcept = default;
    LockFile &operator=(LockFile &&) noexcept = default;
    // Closing the descriptor releases the lock and the place in the queue.
    ~LockFile() = default;

private:
    explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// The process that holds the flock on `path`, as /proc/locks names it; nothing when it is
// free, when the file is not there, or when the holder cannot be seen from here.
std::optional<pid_t> LockHolder(const std::string &path);

// Whether a failed Acquire (its errno) failed to take the lock (its wait ran out, or the
// system had no lock to give), rather than to open or create the lock file.
inline bool LockWaitFailed(int error) {
    return error == EWOULDBLOCK || error == ENOLCK;
}

// Creates the directory `path` with mode 0755 (whatever the umask) when it does not exist yet;
// its parent must exist. False, with errno set, when it cannot be created, or when something
// other than a directory has that name.
bool MakeLockDirectory(const std::string &path);

} // namespace varn
