// A process's line of /proc/PID/stat ("pid (comm) state ppid ... utime stime ..."). The command
// name may hold blanks and parentheses, so the fields after it are counted from its last ')'.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace varn {

struct ProcStat {
    std::string command;         // the name between the parentheses
    char state = 0;              // 'R', 'S', 'D', 'T', 'Z', 'X', ...
    pid_t parent = 0;            // ppid
    unsigned long cpu_ticks = 0; // utime + stime, in clock ticks
    // When the process was created (by fork or clone; an exec keeps it), in clock ticks since
    // the system started, suspended time included (CLOCK_BOOTTIME); 0 when the line ends early.
    unsigned long long start_ticks = 0;
};

// The fields of one stat line; nothing when it is not one.
std::optional<ProcStat> ParseProcStat(std::string_view line);

// The stat file at `path` (/proc/PID/stat, /proc/PID/task/TID/stat) read and parsed; nothing
// when the process is gone or the file is not a stat line.
std::optional<ProcStat> ReadProcStat(const std::string &path);

} // namespace varn
