// The share registry /etc/varn/shares.conf, read whole at each lookup (its text's rules are in
// common/share_registry_text.h).
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/share_registry_text.h"
#include "common/unique_fd.h"
#include "platform/internal/diag.h"
#include "sdk/sdk_internal.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varnsdk {
namespace {

// Loads the share registry and answers lookups on the loaded entries. LoadShareRegistry collects
// the whole text through ReadRegistry before parsing it, so a read that fails midway yields no
// partial list. FindShare and AccountListHas touch neither the file nor the last error, so their
// callers load first.
constexpr char kRegistryPath[] = "/etc/varn/shares.conf";

// Reads the whole file. 0 with `content` filled, 1 when the file does not exist, -1 with the
// last error set.
int ReadRegistry(std::string &content, const char *module) {
    char path[VARN_PATH_MAX];
    if (!VLIBCRootPath(kRegistryPath, path, sizeof path)) {
        VLIBCErrSetEx(ERR_SUBCALL, module, __LINE__);
        return -1;
    }
    varn::UniqueFd fd;
    switch (varn::OpenForReading(path, fd)) {
    case varn::ReadResult::Ok:
        break;
    case varn::ReadResult::Missing:
        if (errno == ENOENT)
            return 1;
        [[fallthrough]];
    case varn::ReadResult::OpenFailed:
        VARN_LOG("%s:%d open(%s) failed err=[%d]\n", module, __LINE__, path, errno);
        VLIBCErrSetEx(ERR_OPEN, module, __LINE__);
        return -1;
    default: // a FIFO, a directory: not read
        VARN_LOG("%s:%d read(%s) refused: not a regular file\n", module, __LINE__, path);
        VLIBCErrSetEx(ERR_READ, module, __LINE__);
        return -1;
    }
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            VARN_LOG("%s:%d read(%s) failed err=[%d]\n", module, __LINE__, path, errno);
            VLIBCErrSetEx(ERR_READ, module, __LINE__);
            return -1;
        }
        if (n == 0)
            return 0;
        content.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace

int LoadShareRegistry(std::vector<ShareEntry> &shares, const char *module) {
    std::string content;
    int status = ReadRegistry(content, module);
    if (status < 0)
        return -1;
    // Reached only after a successful read, so a failure leaves the caller's entries alone, while
    // a missing file clears them.
    shares = status > 0 ? std::vector<ShareEntry>() : varn::ParseShareRegistry(content);
    return 0;
}

// The result points into `shares` and dangles once that vector is changed or destroyed.
const ShareEntry *FindShare(const std::vector<ShareEntry> &shares, std::string_view name) {
    for (const ShareEntry &share : shares)
        if (share.name == name)
            return &share;
    return nullptr;
}

bool AccountListHas(std::string_view list, std::string_view account) {
    // Keeps an empty account from matching a blank item, as in "ann,,bob".
    if (account.empty())
        return false;
    for (std::string_view name : varn::AccountListNames(list))
        if (name == account)
            return true;
    return false;
}

} // namespace varnsdk
