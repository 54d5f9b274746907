#include "common/proc_stat.h"

#include <sstream>

#include "common/durable_file.h"

namespace varn {

std::optional<ProcStat> ParseProcStat(std::string_view line) {
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 2 >= line.size())
        return std::nullopt;
    ProcStat stat;
    stat.command = std::string(line.substr(open + 1, close - open - 1));
    std::istringstream fields{std::string(line.substr(close + 2))};
    long parent = 0;
    if (!(fields >> stat.state >> parent))
        return std::nullopt;
    stat.parent = static_cast<pid_t>(parent);
    // After the state and the parent: pgrp, session, tty_nr, tpgid, flags, minflt, cminflt,
    // majflt and cmajflt, then utime and stime.
    std::string skipped;
    for (int i = 0; i < 9 && fields >> skipped; ++i) {
    }
    unsigned long user = 0, system = 0;
    if (!(fields >> user >> system))
        return stat;
    stat.cpu_ticks = user + system;
    // Then cutime, cstime, priority, nice, num_threads and itrealvalue, then starttime.
    for (int i = 0; i < 6 && fields >> skipped; ++i) {
    }
    unsigned long long start = 0;
    if (fields >> start)
        stat.start_ticks = start;
    return stat;
}

std::optional<ProcStat> ReadProcStat(const std::string &path) {
    std::string line;
    if (ReadWholeFile(path, line) != ReadResult::Ok)
        return std::nullopt;
    return ParseProcStat(line);
}

} // namespace varn
