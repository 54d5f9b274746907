// Helpers shared by the sources of libvarncore; nothing here is exported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// Reads a whole file (common/durable_file.h).
using varn::ReadResult;
inline ReadResult ReadTextFile(const std::string &path, std::string &content) {
    return varn::ReadWholeFile(path, content);
}

// Reads a whole file given by its system path (mapped below the root). Returns 0, or the error
// code for the last error: ERR_BAD_PARAM (no path below the root), ERR_OPEN (missing or not
// openable), ERR_READ (not a regular file, or the read failed).
inline int ReadSystemFile(const char *system_path, std::string &content) {
    auto path = RootedPath(system_path);
    if (!path)
        return ERR_BAD_PARAM;
    switch (ReadTextFile(*path, content)) {
    case ReadResult::Ok:
        return 0;
    case ReadResult::Missing:
    case ReadResult::OpenFailed:
        return ERR_OPEN;
    case ReadResult::NotRegular: // nothing a reader means: not read
    case ReadResult::ReadFailed:
        break;
    }
    return ERR_READ;
}

// VLIBCSzListPush of a text given with its length, which need not be terminated; the item ends
// at the text's first terminator, if it has one. (szlist.cpp)
int SzListPushText(VLIBSZLIST **ppsl, std::string_view text);

// Runs `program` (a real path, already below the root) with `args` as argv[1...] through
// posix_spawn, no shell, in the fixed minimal environment of exec.cpp, and waits for it. Returns
// true with its wait status in `status`, or false with errno set when it could not be started or
// waited for. (exec.cpp)
bool SpawnAndWait(const std::string &program, const std::vector<std::string> &args, int &status);

} // namespace varncore
