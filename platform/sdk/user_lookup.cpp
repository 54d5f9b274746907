// User lookups by name and by uid, through the system's NSS (getpwnam_r, getpwuid_r).
//
// A lookup checks the entry before it writes into the caller's record: a failed lookup leaves
// the caller's pointer as it was (null or the earlier, still valid record).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string_view>

#include "platform/internal/diag.h"
#include "sdk/sdk_internal.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "varnsdk_user";

// Puts the NSS entry into the caller's record slot, allocating the slot when it is empty. The
// fields are checked first, so a failure leaves the slot as it was; only the fields are
// written, not the whole record. ERR_RANGE when a field does not fit, ERR_NOMEM.
int StoreUser(const passwd &pw, VARNUSER **slot) {
    std::string_view name = pw.pw_name ? pw.pw_name : "";
    std::string_view home = pw.pw_dir ? pw.pw_dir : "";
    if (name.size() >= sizeof(VARNUSER::szName) || home.size() >= sizeof(VARNUSER::szHomeDir))
        return ERR_RANGE;
    if (!*slot && !(*slot = static_cast<VARNUSER *>(std::calloc(1, sizeof(VARNUSER)))))
        return ERR_NOMEM;
    VARNUSER &user = **slot;
    varnsdk::CopyField(user.szName, sizeof user.szName, name);
    varnsdk::CopyField(user.szHomeDir, sizeof user.szHomeDir, home);
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.nAccountType = varnsdk::AccountTypeOf(name);
    return 0;
}

// Runs one lookup (`lookup` is getpwnam_r or getpwuid_r bound to its key) and hands the
// record to the caller.
template <typename Lookup> int LookUp(VARNUSER **ppUser, const char *what, Lookup lookup) {
    varnsdk::NssBuffer buffer(varnsdk::PasswdBufferSize());
    passwd pw;
    passwd *result = nullptr;
    int answer = varnsdk::NssCall(
        buffer, [&](char *buf, size_t cb) { return lookup(&pw, buf, cb, &result); });
    if (answer == 0 && result) {
        if (int error = StoreUser(pw, ppUser)) {
            VARN_SET_ERROR(kModule, error);
            return -1;
        }
        return 0;
    }
    varnsdk::SetLookupError(kModule, __LINE__, answer, what);
    return -1;
}

} // namespace

extern "C" {

int VARNUserGet(const char *pszName, VARNUSER **ppUser) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!pszName) {
            VARN_BAD_ARGUMENT(kModule, "NULL != pszName");
            return -1;
        }
        if (!ppUser) {
            VARN_BAD_ARGUMENT(kModule, "NULL != ppUser");
            return -1;
        }
        // No account has an empty name.
        if (!*pszName) {
            VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
            return -1;
        }
        return LookUp(ppUser, "getpwnam_r", [&](passwd *pw, char *buf, size_t cb, passwd **res) {
            return ::getpwnam_r(pszName, pw, buf, cb, res);
        });
    });
}

int VARNUserGetByUID(unsigned long ulUid, VARNUSER **ppUser) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!ppUser) {
            VARN_BAD_ARGUMENT(kModule, "NULL != ppUser");
            return -1;
        }
        // Uids are 32 bits: a larger id would wrap around to another account.
        if (ulUid > UINT32_MAX) {
            VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
            return -1;
        }
        return LookUp(ppUser, "getpwuid_r", [&](passwd *pw, char *buf, size_t cb, passwd **res) {
            return ::getpwuid_r(static_cast<uid_t>(ulUid), pw, buf, cb, res);
        });
    });
}

void VARNUserFree(VARNUSER *p) {
    std::free(p);
}

} // extern "C"
