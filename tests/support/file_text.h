// A file's whole text for the tests and the benchmarks: the files they wrote themselves and
// those of /proc. Header-only, so that the benchmarks use it too.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace varntest {

// The text, or "" when the file cannot be read (where that matters, check for the file first).
inline std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's command name (/proc/self/comm), as other processes see it.
inline std::string OwnCommandName() {
    std::string name = ReadText("/proc/self/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

} // namespace varntest
