// Group membership: a user's gids in decimal, the primary group first (getpwnam_r and
// getgrouplist, so every NSS source counts).
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/owned.h"
#include "platform/internal/diag.h"
#include "varncore.h"

namespace {

constexpr char kModule[] = "varncore_groups";

// The user's primary gid, or false (last error set).
bool PrimaryGid(const char *user, gid_t &gid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    struct passwd pw;
    struct passwd *found = nullptr;
    for (;;) {
        int rc = ::getpwnam_r(user, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == EINTR)
            continue;
        // Not found is 0 and no entry; some NSS modules say ENOENT (or ESRCH, EBADF, EPERM).
        if (!found && (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)) {
            VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
            return false;
        }
        if (rc != 0 || !found) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return false;
        }
        gid = pw.pw_gid;
        return true;
    }
}

} // namespace

extern "C" {

VLIBSZLIST *VLIBGroupInfoListGet(const char *pszUser, int /*nFlags*/) {
    return VARN_API_BOUNDARY(kModule, static_cast<VLIBSZLIST *>(nullptr), [&]() -> VLIBSZLIST * {
        if (!pszUser || !*pszUser) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return nullptr;
        }
        gid_t primary;
        if (!PrimaryGid(pszUser, primary))
            return nullptr;

        // getgrouplist says how many groups there are when the buffer is too small.
        std::vector<gid_t> gids(32);
        for (;;) {
            int count = static_cast<int>(gids.size());
            if (::getgrouplist(pszUser, primary, gids.data(), &count) >= 0) {
                gids.resize(static_cast<size_t>(count));
                break;
            }
            if (count <= static_cast<int>(gids.size()) || count > 65536) {
                VARN_SET_ERROR(kModule, ERR_SUBCALL);
                return nullptr;
            }
            gids.resize(static_cast<size_t>(count));
        }

        varn::Owned<VLIBSZLIST, VLIBCSzListFree> list(
            VLIBCSzListAlloc(static_cast<int>(gids.size()) + 1));
        if (!list)
            return nullptr; // the list has set ERR_NOMEM
        if (VLIBCSzListPush(list.addr(), std::to_string(primary).c_str()) != 0)
            return nullptr;
        for (gid_t gid : gids) {
            if (gid == primary)
                continue;
            if (VLIBCSzListPush(list.addr(), std::to_string(gid).c_str()) != 0)
                return nullptr;
        }
        return list.release();
    });
}

} // extern "C"
