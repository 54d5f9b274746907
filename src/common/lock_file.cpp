/*
 * Opens or creates the file at the path and takes an exclusive flock on its descriptor, which then
 * moves into the returned LockFile. A negative timeout blocks until the lock is free, while any
 * other polls until a deadline. An empty result leaves the reason in errno.
 */
#include "common/lock_file.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace varn {

std::optional<LockFile> LockFile::Acquire(const std::string &path, int timeout_ms) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return std::nullopt;
    if (timeout_ms < 0) {
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return std::nullopt;
        }
        return LockFile(std::move(fd));
    }
    // flock has no timed wait: poll with a short, growing pause.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return LockFile(std::move(fd));
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::nullopt;
        // Checked after the attempt, so a timeout of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            // The last attempt may have ended with EINTR; a timeout reports one code.
            errno = EWOULDBLOCK;
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4, 8, 16, then 20 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace varn
