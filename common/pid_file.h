// Daemons' pid files: a process id in decimal, optionally followed by blanks and line feeds.
#pragma once

#include <string>
#include <sys/types.h>

namespace varn {

enum class PidFile {
    Ok,         // `pid` holds the process id
    Missing,    // there is no such file
    Unreadable, // the file cannot be read (errno set)
    Invalid,    // it holds no process id a daemon can have
};

// Reads the pid file at `path` into `pid`. A valid pid file holds at most ten digits naming a
// process from 2 to INT_MAX: 0 and 1 (init) are never a daemon's own.
PidFile ReadPidFile(const std::string &path, pid_t &pid);

} // namespace varn
