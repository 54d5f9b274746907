// An account's privilege on a share, from the share's deny, write and read lists.
//
// Denial wins over every grant; write wins over read. Account names compare exactly.
#include <cstring>

#include "platform/internal/diag.h"
#include "sdk/sdk_internal.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "varnsdk_share_priv";

} // namespace

extern "C" {

int VARNShareUserPrivGet(const char *pszAccount, VARNSHARE *pShare) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!pszAccount) {
            VARN_BAD_ARGUMENT(kModule, "NULL != pszAccount");
            return -1;
        }
        if (!pShare) {
            VARN_BAD_ARGUMENT(kModule, "NULL != pShare");
            return -1;
        }
        size_t name_len = strnlen(pShare->szName, sizeof pShare->szName);
        if (name_len == sizeof pShare->szName) {
            VARN_BAD_ARGUMENT(kModule, "pShare->szName terminated");
            return -1;
        }
        // The lists are read afresh: the record carries only the share's name and folder.
        std::vector<varnsdk::ShareEntry> shares;
        if (varnsdk::LoadShareRegistry(shares, kModule) != 0)
            return -1;
        const varnsdk::ShareEntry *entry =
            varnsdk::FindShare(shares, std::string_view(pShare->szName, name_len));
        if (!entry) {
            VARN_SET_ERROR(kModule, ERR_NO_SUCH_SHARE);
            return -1;
        }
        if (varnsdk::AccountListHas(entry->deny, pszAccount))
            return VARN_SHARE_PRIV_DENY;
        if (varnsdk::AccountListHas(entry->write, pszAccount))
            return VARN_SHARE_PRIV_WRITE;
        if (varnsdk::AccountListHas(entry->read, pszAccount))
            return VARN_SHARE_PRIV_READ;
        return VARN_SHARE_PRIV_NONE;
    });
}

} // extern "C"
