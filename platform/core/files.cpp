// Plain files: existence, and reading a file as a list of lines.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/line_blocks.h"
#include "common/unique_fd.h"
#include "core_internal.h"
#include "platform/internal/diag.h"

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
        char path[4096];
        if (!VLIBCRootPath(pszPath, path, sizeof path)) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        // Block by block through a buffer in this frame: the file is never held whole.
        varn::LineBlockReader reader;
        switch (reader.Open(path)) {
        case varncore::ReadResult::Ok:
            break;
        case varncore::ReadResult::NotRegular: // a FIFO, a directory: not read
            VARN_SET_ERROR(kModule, ERR_READ);
            return -1;
        default:
            VARN_SET_ERROR(kModule, ERR_OPEN);
            return -1;
        }
        // A failed read or push takes back the lines this call added: the caller gets all of
        // the file's lines or none.
        const int before = (*ppsl)->nCount;
        auto take_back = [&] {
            while ((*ppsl)->nCount > before)
                VLIBCSzListRemove(*ppsl, (*ppsl)->nCount - 1);
        };
        int lines = 0;
        for (std::string_view block;;) {
            if (!reader.Next(block)) {
                take_back();
                VARN_SET_ERROR(kModule, ERR_READ);
                return -1;
            }
            if (block.empty())
                return lines;
            while (!block.empty()) {
                size_t newline = block.find('\n');
                size_t length = newline == std::string_view::npos ? block.size() : newline + 1;
                if (varncore::SzListPushText(ppsl, block.substr(0, length)) != 0) {
                    take_back(); // removing from the end leaves the list's last error
                    return -1;
                }
                block.remove_prefix(length);
                ++lines;
            }
        }
    });
}

} // extern "C"
