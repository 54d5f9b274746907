// Shares: the list of share names and the record of one share, from the share registry.
//
// VARNShareGet fills a record of its own first and only then replaces the caller's: a failed
// lookup leaves the caller's pointer as it was (null or the earlier, still valid record). The
// record holds the folder as the registry does, also when it is empty or not an absolute path:
// whoever confines a login into a share's folder checks it (VARNFTPChrootPathGet does).
#include <cstdlib>

#include "platform/internal/diag.h"
#include "sdk/sdk_internal.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "varnsdk_share";

} // namespace

extern "C" {

int VARNShareGet(const char *pszName, VARNSHARE **ppShare) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!pszName) {
            VARN_BAD_ARGUMENT(kModule, "NULL != pszName");
            return -1;
        }
        if (!ppShare) {
            VARN_BAD_ARGUMENT(kModule, "NULL != ppShare");
            return -1;
        }
        std::vector<varnsdk::ShareEntry> shares;
        if (varnsdk::LoadShareRegistry(shares, kModule) != 0)
            return -1;
        const varnsdk::ShareEntry *entry = varnsdk::FindShare(shares, pszName);
        if (!entry) {
            VARN_SET_ERROR(kModule, ERR_NO_SUCH_SHARE);
            return -1;
        }
        VARNSHARE record{};
        if (!varnsdk::CopyField(record.szName, sizeof record.szName, entry->name) ||
            !varnsdk::CopyField(record.szPath, sizeof record.szPath, entry->path)) {
            VARN_SET_ERROR(kModule, ERR_RANGE);
            return -1;
        }
        if (!varnsdk::StoreRecord(record, ppShare)) {
            VARN_SET_ERROR(kModule, ERR_NOMEM);
            return -1;
        }
        return 0;
    });
}

void VARNShareFree(VARNSHARE *p) {
    std::free(p);
}

int VARNShareEnum(VLIBSZLIST **ppsl, int /*nFlags: every share is listed*/) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!ppsl) {
            VARN_BAD_ARGUMENT(kModule, "NULL != ppsl");
            return -1;
        }
        if (!*ppsl) {
            VARN_BAD_ARGUMENT(kModule, "NULL != *ppsl");
            return -1;
        }
        std::vector<varnsdk::ShareEntry> shares;
        if (varnsdk::LoadShareRegistry(shares, kModule) != 0)
            return -1;
        // A failed push takes back the names already appended: the list is as it was.
        const int before = (*ppsl)->nCount;
        for (const varnsdk::ShareEntry &share : shares) {
            if (VLIBCSzListPush(ppsl, share.name.c_str()) != 0) {
                while ((*ppsl)->nCount > before)
                    VLIBCSzListRemove(*ppsl, (*ppsl)->nCount - 1);
                return -1;
            }
        }
        return (*ppsl)->nCount - before;
    });
}

} // extern "C"
