// Setting the whole chroot rule set from a text of user names separated by ','.
//
// The rule file is not read: every rule in it, group rules and rules on shares included,
// gives way to the home rules of the named users, in the order of the text. Names are looked
// up exactly as the split yields them; the name list is a set, so a repeated name gives one
// rule.
#include <cstring>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/rule_set.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_ui_set_chrootlist";

int SetChrootList(const char *pszUserNames) {
    char rule[varn::rules::kRuleSize];
    std::memset(rule, 0, sizeof rule);

    varn::List names(VLIBCSzListAlloc(varn::kListCapacity));
    if (!names) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    varn::List rules(VLIBCSzListAlloc(varn::kListCapacity));
    if (!rules) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    names->nOption = VLIBSZLIST_OPT_UNIQUE;
    if (VLIBCStrSep(pszUserNames, ",", names.addr()) < 0) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }

    varn::User user;
    for (int i = 0; i < names->nCount; ++i) {
        if (VARNUserGet(names->ppszItem[i], user.addr()) < 0) {
            // No such user: skipped. Any other failure would drop a user from the set whom
            // the caller meant to confine, so the call fails with the file untouched.
            if (VLIBCErrGet() == ERR_NOT_FOUND)
                continue;
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }
        if (VARNFTPChrootRuleFormat(rule, sizeof rule, 1, user->uid, "/home") < 0)
            continue;
        if (VLIBCSzListPush(rules.addr(), rule) < 0) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }
    }

    if (VARNFTPChrootRuleSave(rules.get()) < 0) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int VARNUISetFTPChrootList(const char *pszUserNames) {
    if (pszUserNames == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszUserNames");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] { return SetChrootList(pszUserNames); });
}
