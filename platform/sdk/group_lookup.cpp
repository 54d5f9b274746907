// Group lookups by name and by gid, through the system's NSS (getgrnam_r, getgrgid_r).
//
// A lookup checks the entry before it writes into the caller's record: a failed lookup leaves
// the caller's pointer as it was (null or the earlier, still valid record).
// Group entries carry their member lists, so the buffer grows as large groups need.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <grp.h>
#include <string_view>

#include "platform/internal/diag.h"
#include "sdk/sdk_internal.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "varnsdk_group";

template <typename Lookup> int LookUp(VARNGROUP **ppGroup, const char *what, Lookup lookup) {
    varnsdk::NssBuffer buffer(varnsdk::GroupBufferSize());
    group gr;
    group *result = nullptr;
    int answer = varnsdk::NssCall(
        buffer, [&](char *buf, size_t cb) { return lookup(&gr, buf, cb, &result); });
    if (answer == 0 && result) {
        // Checked before the caller's slot is touched; then only the fields are written.
        std::string_view name = gr.gr_name ? gr.gr_name : "";
        if (name.size() >= sizeof(VARNGROUP::szName)) {
            VARN_SET_ERROR(kModule, ERR_RANGE);
            return -1;
        }
        if (!*ppGroup &&
            !(*ppGroup = static_cast<VARNGROUP *>(std::calloc(1, sizeof(VARNGROUP))))) {
            VARN_SET_ERROR(kModule, ERR_NOMEM);
            return -1;
        }
        VARNGROUP &record = **ppGroup;
        varnsdk::CopyField(record.szName, sizeof record.szName, name);
        record.gid = gr.gr_gid;
        record.nAccountType = varnsdk::AccountTypeOf(name);
        return 0;
    }
    varnsdk::SetLookupError(kModule, __LINE__, answer, what);
    return -1;
}

} // namespace

extern "C" {

int VARNGroupGet(const char *pszName, VARNGROUP **ppGroup) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!pszName) {
            VARN_BAD_ARGUMENT(kModule, "NULL != pszName");
            return -1;
        }
        if (!ppGroup) {
            VARN_BAD_ARGUMENT(kModule, "NULL != ppGroup");
            return -1;
        }
        if (!*pszName) { // no group has an empty name
            VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
            return -1;
        }
        return LookUp(ppGroup, "getgrnam_r", [&](group *gr, char *buf, size_t cb, group **res) {
            return ::getgrnam_r(pszName, gr, buf, cb, res);
        });
    });
}

int VARNGroupGetByGID(unsigned long ulGid, VARNGROUP **ppGroup) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!ppGroup) {
            VARN_BAD_ARGUMENT(kModule, "NULL != ppGroup");
            return -1;
        }
        // Gids are 32 bits: a larger id would wrap around to another group.
        if (ulGid > UINT32_MAX) {
            VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
            return -1;
        }
        return LookUp(ppGroup, "getgrgid_r", [&](group *gr, char *buf, size_t cb, group **res) {
            return ::getgrgid_r(static_cast<gid_t>(ulGid), gr, buf, cb, res);
        });
    });
}

void VARNGroupFree(VARNGROUP *p) {
    std::free(p);
}

} // extern "C"
