// Resolving the directory to which FTP confines a user.
//
// The rules are scanned in file order and the first one that applies decides: a user rule
// with the user's uid, or a group rule with one of the user's gids. Its target is "/home" or
// "/<share>", optionally followed by "/<sub-path>"; the answer is the user's home directory or
// the share's folder, with the sub-path appended. The user's groups are those of the name the
// account directory stores for the user: a directory that ignores case answers "LU001" with the
// account lu001, and the groups of lu001 are the ones whose rules apply.
//
// Confinement is never widened: a path that does not fit the caller's buffer is not answered
// cut (a cut path can name a wider directory, and an empty one reads as "not confined"), and
// the deciding rule is invalid when the rule core's target resolution finds it so
// (rules/target.h): a target too long to read whole, a sub-path with a ".." segment or through
// a symbolic link that exists, a base that is not absolute or has a ".." segment. A sub-path
// that does not exist yet is not invalid; a server refuses to confine a login into it. A
// deciding rule that fails is not skipped in favour of a later one: the resolution fails.
//
// The answer is a path. The servers do not confine by it: at each login they resolve the
// account with the same core and confine the login to the directory its walk opened, held by
// descriptor, so that no swap of a component after the walk can move it.
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/account.h"
#include "rules/rule_set.h"
#include "rules/target.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_path_get";

using varn::rules::Verdict;

int ResolvePath(const char *pszUserName, char *szChrootPath, int cbChrootPath,
                int *pblIsHomeShare) {
    varn::User user;
    if (VARNUserGet(pszUserName, user.addr()) < 0 || !user) {
        VARN_LOG("%s:%d Failed to VARNUserGet().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    varn::List groups(VLIBGroupInfoListGet(user->szName, 0));
    if (!groups) {
        VARN_LOG("%s:%d Failed to VLIBGroupInfoListGet().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    varn::List rules(VLIBCSzListAlloc(varn::rules::kListCapacity));
    if (!rules) {
        VARN_LOG("%s:%d Failed to malloc list[0x%04X %s:%d]", kModule, __LINE__, VARN_LAST_ERROR);
        return -1;
    }
    std::vector<varn::rules::RuleView> parsed;
    if (varn::rules::ReadRuleFile(rules.addr(), &parsed) < 0) {
        VARN_LOG("%s:%d Failed to VARNFTPChrootRuleEnum().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    if (cbChrootPath > 0)
        szChrootPath[0] = '\0';

    int deciding = varn::rules::DecidingRule(parsed, user->uid, varn::rules::GidsOf(groups.get()));
    if (deciding < 0)
        return 0;
    const char *rule = rules->ppszItem[deciding];

    varn::rules::Resolution resolved = varn::rules::ResolveTarget(
        parsed[static_cast<size_t>(deciding)].target, user->szHomeDir, varn::rules::Walk::Examine);
    switch (resolved.verdict) {
    case Verdict::Confines:
        break;
    case Verdict::InvalidRule:
    // A way to the directory that is not root's alone, or a confinement to "/", is a rule
    // that cannot confine: the same answer.
    case Verdict::Unsafe:
        // The invalid-rule answers leave the last error as it was.
        VARN_LOG("%s:%d invalid ftp chroot rule: '%s'", kModule, __LINE__, rule);
        return -1;
    case Verdict::NoSuchShare:
        VARN_LOG("%s:%d The chroot share [%s] for [%s] does not exist.", kModule, __LINE__,
                 resolved.share.c_str(), pszUserName);
        return -1;
    case Verdict::ShareLookupFailed:
        VARN_LOG("%s:%d Failed to VARNShareGet(). [%s][0x%04X %s:%d]", kModule, __LINE__,
                 resolved.share.c_str(), VARN_LAST_ERROR);
        return -1;
    case Verdict::ShareWithoutFolder:
        VARN_LOG("%s:%d The chroot share [%s] for [%s] has no directory.", kModule, __LINE__,
                 resolved.share.c_str(), pszUserName);
        VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
        return -1;
    case Verdict::Unexaminable:
    case Verdict::Missing: // only when the walk must open the directory, which this one need not
    case Verdict::NotADirectory:
        VARN_LOG("%s:%d Failed to examine the chroot path [%s] for [%s]. errno=[%d]", kModule,
                 __LINE__, resolved.path.c_str(), pszUserName, resolved.error);
        VARN_SET_ERROR(kModule, ERR_STAT);
        return -1;
    }

    if (resolved.path.size() >= static_cast<size_t>(cbChrootPath)) {
        VARN_BAD_ARGUMENT(kModule, "strlen(szChrootPath) < cbChrootPath");
        return -1;
    }
    std::memcpy(szChrootPath, resolved.path.c_str(), resolved.path.size() + 1);
    *pblIsHomeShare = resolved.in_home ? 1 : 0;
    return 0;
}

} // namespace

extern "C" int VARNFTPChrootPathGet(const char *pszUserName, char *szChrootPath, int cbChrootPath,
                                    int *pblIsHomeShare) {
    if (pszUserName == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszUserName");
        return -1;
    }
    if (szChrootPath == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != szChrootPath");
        return -1;
    }
    if (cbChrootPath < 0) {
        VARN_BAD_ARGUMENT(kModule, "0 <= cbChrootPath");
        return -1;
    }
    if (pblIsHomeShare == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "NULL != pblIsHomeShare");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        return ResolvePath(pszUserName, szChrootPath, cbChrootPath, pblIsHomeShare);
    });
}
