// The shares open to FTP: every share of the registry on which the account "ftp" is not
// denied, in the registry's order.
#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_share_enum";
constexpr char kFunction[] = "VARNFTPShareEnum";
constexpr char kFtpAccount[] = "ftp";
constexpr int kNameListCapacity = 512;

// Takes the names this call appended back off the caller's list, newest first.
void DropAppended(VLIBSZLIST *psl, int count_before) {
    while (psl->nCount > count_before)
        if (!VLIBCSzListRemove(psl, psl->nCount - 1))
            break;
}

} // namespace

extern "C" {

VARNFTP_API int VARNFTPShareEnum(VLIBSZLIST **ppShareList, int flags) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (ppShareList == nullptr) {
            VARN_BAD_ARGUMENT(kModule, "((void *)0) != ppShareList");
            return -1;
        }
        if (*ppShareList == nullptr) {
            VARN_BAD_ARGUMENT(kModule, "NULL != *ppShareList");
            return -1;
        }
        varn::List names(VLIBCSzListAlloc(kNameListCapacity));
        varn::Share share;
        if (!names) {
            VARN_LOG("%s(%d) VLIBCSzListAlloc failed!! err=[%d]", kFunction, __LINE__,
                     VLIBCErrGet());
            return -1;
        }
        if (VARNShareEnum(names.addr(), flags) < 0) {
            const int line = __LINE__;
            VARN_LOG("%s:%d %s(%d) VARNShareEnum failed!! err=[%d]", kModule, line, kFunction, line,
                     VLIBCErrGet());
            return -1;
        }
        const int count_before = (*ppShareList)->nCount;
        for (int i = 0; i < names->nCount; ++i) {
            const char *name = VLIBCSzListGet(names.get(), i);
            if (name == nullptr)
                continue;
            if (VARNShareGet(name, share.addr()) < 0) {
                const int line = __LINE__;
                VARN_LOG("%s:%d %s(%d) VARNShareGet failed!! err=[%d]", kModule, line, kFunction,
                         line, VLIBCErrGet());
                continue;
            }
            if (VARNShareUserPrivGet(kFtpAccount, share.get()) == VARN_SHARE_PRIV_DENY)
                continue;
            // A name that cannot be appended would make the listing silently incomplete: the
            // call fails instead and leaves the caller's list as it found it.
            if (VLIBCSzListPush(ppShareList, name) < 0) {
                const int line = __LINE__;
                const int err = VLIBCErrGet();
                DropAppended(*ppShareList, count_before);
                VARN_LOG("%s:%d %s(%d) VLIBCSzListPush failed!! err=[%d]", kModule, line, kFunction,
                         line, err);
                return -1;
            }
        }
        return 0;
    });
}

} // extern "C"
