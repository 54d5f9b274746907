// The share registry /etc/varn/shares.conf, read whole at each lookup (its text's rules are in
// common/share_registry_text.h).
#include <cerrno>

#include "common/share_registry_text.h"
#include "platform/internal/diag.h"
#include "sdk/sdk_internal.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varnsdk {
namespace {

constexpr char kRegistryPath[] = "/etc/varn/shares.conf";

// Reads the whole file. 0 with `content` filled, 1 when the file does not exist, -1 with the
// last error set.
int ReadRegistry(std::string &content, const char *module) {
    char path[VARN_PATH_MAX];
    if (!VLIBCRootPath(kRegistryPath, path, sizeof path)) {
        VLIBCErrSetEx(ERR_SUBCALL, module, __LINE__);
        return -1;
    }
    switch (varn::ReadShareRegistryFile(path, content)) {
    case varn::RegistryRead::Read:
        return 0;
    case varn::RegistryRead::Missing:
        return 1;
    case varn::RegistryRead::OpenFailed:
        VARN_LOG("%s:%d open(%s) failed err=[%d]\n", module, __LINE__, path, errno);
        VLIBCErrSetEx(ERR_OPEN, module, __LINE__);
        return -1;
    case varn::RegistryRead::ReadFailed:
        break;
    }
    VARN_LOG("%s:%d read(%s) failed err=[%d]\n", module, __LINE__, path, errno);
    VLIBCErrSetEx(ERR_READ, module, __LINE__);
    return -1;
}

} // namespace

int LoadShareRegistry(std::vector<ShareEntry> &shares, const char *module) {
    std::string content;
    int status = ReadRegistry(content, module);
    if (status < 0)
        return -1;
    shares = status > 0 ? std::vector<ShareEntry>() : varn::ParseShareRegistry(content);
    return 0;
}

const ShareEntry *FindShare(const std::vector<ShareEntry> &shares, std::string_view name) {
    for (const ShareEntry &share : shares)
        if (share.name == name)
            return &share;
    return nullptr;
}

bool AccountListHas(std::string_view list, std::string_view account) {
    if (account.empty())
        return false;
    for (std::string_view name : varn::AccountListNames(list))
        if (name == account)
            return true;
    return false;
}

} // namespace varnsdk
