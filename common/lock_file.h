// An exclusive flock on a lock file, held for the lifetime of the object.
//
// Lock files belong in directories that only root can write: a lock file that someone else can
// create lets them hold it and block every writer, or plant a link that makes a root writer's
// O_CREAT create a file where they choose. Wherever it lies, a lock file is opened without
// following a symbolic link, and one that is not a regular file owned by the effective user is
// refused.
#pragma once

#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace varn {

class LockFile {
public:
    // Takes an exclusive lock on `path` (created 0600 when missing), waiting at most
    // `timeout_ms` milliseconds; a negative timeout waits for as long as it takes. Returns
    // nothing with errno set on failure: EWOULDBLOCK after the wait, ELOOP when `path` is a
    // symbolic link, EPERM when it is not a regular file owned by the effective user.
    static std::optional<LockFile> Acquire(const std::string &path, int timeout_ms);

    LockFile(LockFile &&) noexcept = default;
    LockFile &operator=(LockFile &&) noexcept = default;
    // Closing the descriptor releases the lock.
    ~LockFile() = default;

private:
    explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Creates the directory `path` with mode 0755 (whatever the umask) when it does not exist yet;
// its parent must exist. False, with errno set, when it cannot be created, or when something
// other than a directory has that name.
bool MakeLockDirectory(const std::string &path);

} // namespace varn
