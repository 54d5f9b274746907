// Writing a whole buffer to a descriptor.
#pragma once

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace varn {

// Writes all of `data`, again after a signal and after a partial write. False at the first
// failed write, errno set (EIO for a write that wrote nothing). Async-signal-safe: it calls
// nothing but write.
inline bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace varn
