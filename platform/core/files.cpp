// Plain files: existence, whole-file reading, and reading a file as a list of lines.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/diag.h"
#include "common/unique_fd.h"
#include "core_internal.h"

namespace {

constexpr char kModule[] = "varncore_files";

} // namespace

extern "C" {

int VLIBCFileExist(const char *pszPath) {
    // No allocation: this answer has no failure value, and running out of memory must not
    // read as "no such file" (a rule editor would then write its rules over an empty set).
    char path[4096];
    if (!VLIBCRootPath(pszPath, path, sizeof path)) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return 0;
    }
    return ::access(path, F_OK) == 0 ? 1 : 0;
}

int VLIBCFileReadLines(const char *pszPath, VLIBSZLIST **ppsl) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!ppsl || !*ppsl) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        std::string content;
        if (int error = varncore::ReadSystemFile(pszPath, content)) {
            VARN_SET_ERROR(kModule, error);
            return -1;
        }
        int lines = 0;
        std::string line;
        for (size_t offset = 0; offset < content.size(); ++lines) {
            size_t newline = content.find('\n', offset);
            size_t end = newline == std::string::npos ? content.size() : newline + 1;
            line.assign(content, offset, end - offset);
            if (VLIBCSzListPush(ppsl, line.c_str()) != 0)
                return -1; // the list has set the last error
            offset = end;
        }
        return lines;
    });
}

} // extern "C"
