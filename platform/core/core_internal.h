// Helpers shared by the sources of libvarncore; nothing here is exported.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/durable_file.h"
#include "varncore.h"

namespace varncore {

// A fixed system path ("/etc/varninfo.conf") as it lies below the root (VLIBCRootPath);
// nothing when it is not absolute or does not fit.
inline std::optional<std::string> RootedPath(const char *system_path) {
    char buf[4096];
    if (!VLIBCRootPath(system_path, buf, sizeof buf))
        return std::nullopt;
    return std::string(buf);
}

// Reads a whole file (src/common/durable_file.h).
using varn::ReadResult;
inline ReadResult ReadTextFile(const std::string &path, std::string &content) {
    return varn::ReadWholeFile(path, content);
}

// Runs `program` (a real path, already below the root) with `args` as argv[1...] through
// posix_spawn, no shell, and waits for it. Returns true with its wait status in `status`, or
// false with errno set when it could not be started or waited for. (exec.cpp)
bool SpawnAndWait(const std::string &program, const std::vector<std::string> &args, int &status);

} // namespace varncore
