// Captures what the code under test sends to syslog.
//
// The test executable defines syslog, vsyslog, __syslog_chk and __vsyslog_chk (it is linked
// with exported symbols), so every library's calls land here instead of the system log.
#pragma once

#include <string>
#include <vector>

namespace varntest {

struct LogLine {
    int priority;
    std::string text;
};

std::vector<LogLine> Logs();
void ClearLogs();

// The texts of the captured lines, in order.
std::vector<std::string> LogTexts();

} // namespace varntest
