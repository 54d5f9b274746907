// An exclusive flock on a lock file, held for the lifetime of the object.
#pragma once

#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace varn {

class LockFile {
public:
    // Takes an exclusive lock on `path` (created 0600 when missing, never opened through a
    // symbolic link: ELOOP), waiting at most `timeout_ms` milliseconds; a negative timeout
    // waits for as long as it takes. Returns nothing with errno set on failure (EWOULDBLOCK
    // after the wait).
    static std::optional<LockFile> Acquire(const std::string &path, int timeout_ms);

    LockFile(LockFile &&) noexcept = default;
    LockFile &operator=(LockFile &&) noexcept = default;
    // Closing the descriptor releases the lock.
    ~LockFile() = default;

private:
    explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

} // namespace varn
