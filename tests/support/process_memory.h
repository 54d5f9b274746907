// What a process holds in memory, from /proc/PID/smaps_rollup. Header-only, so that the
// benchmarks use it too.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace varntest {

// In KiB: the resident set (what it shares counted whole), the proportional share (what it
// shares split among the processes sharing it) and what it holds alone.
struct ProcessMemory {
    long rss = 0;
    long pss = 0;
    long uss = 0;  // Private_Clean + Private_Dirty
    long peak = 0; // the most the resident set has been (VmHWM of /proc/PID/status)
};

// Nothing when the process is gone.
inline std::optional<ProcessMemory> ReadProcessMemory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    ProcessMemory memory;
    bool read = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        long kib = 0;
        fields >> key >> kib;
        if (key == "Rss:") {
            memory.rss = kib;
            read = true;
        } else if (key == "Pss:") {
            memory.pss = kib;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            memory.uss += kib;
        }
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            memory.peak = std::stol(line.substr(6));
    return read ? std::optional(memory) : std::nullopt;
}

} // namespace varntest
