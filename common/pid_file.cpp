/*
 * Reduces a file's content to a bare decimal number and range-checks it; the caller's pid is
 * written on success alone.
 */
#include "common/pid_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/durable_file.h"

namespace varn {

PidFile ReadPidFile(const std::string &path, pid_t &pid) {
    std::string content;
    switch (ReadWholeFile(path, content)) {
    case ReadResult::Ok:
        break;
    case ReadResult::Missing: // no such file, or a directory on its path that is a file
        return errno == ENOENT ? PidFile::Missing : PidFile::Unreadable;
    case ReadResult::OpenFailed:
    case ReadResult::NotRegular:
    case ReadResult::ReadFailed:
        return PidFile::Unreadable;
    }
    while (!content.empty() && (content.back() == '\n' || content.back() == ' '))
        content.pop_back();
    // The digit test refuses the sign and leading blanks that strtol would accept.
    if (content.empty() || content.size() > 10 ||
        content.find_first_not_of("0123456789") != std::string::npos)
        return PidFile::Invalid;
    long value = std::strtol(content.c_str(), nullptr, 10);
    // Checked before the narrowing cast: with a 64-bit long, 4294967298 is refused here instead of
    // becoming 2.
    if (value <= 1 || value > INT_MAX)
        return PidFile::Invalid;
    pid = static_cast<pid_t>(value);
    return PidFile::Ok;
}

} // namespace varn
