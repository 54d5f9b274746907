// Adding users to the chroot set: each named user gets a home rule ahead of every existing
// rule, in the order of the names.
//
// Nothing tests for an existing rule: a user with a home rule gets a second, identical line,
// and a user with another rule is confined to the home from then on, since the new rule comes
// first. The read-edit-write cycle runs under the rule file's lock.
#include <algorithm>
#include <cstring>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/rule_edit.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_user_add";

int AddUsers(VLIBSZLIST *pAddUserList) {
    char rule[varn::rules::kRuleSize];
    std::memset(rule, 0, sizeof rule);

    varn::List rules(VLIBCSzListAlloc(varn::kListCapacity));
    if (!rules) {
        VARN_SET_ERROR(kModule, ERR_NOMEM);
        return -1;
    }
    // The new rules are appended in the given order and then rotated in front of the old
    // ones: the same order as putting each one in front while walking the names backwards,
    // without moving the whole list once per name.
    auto plan = [&](VLIBSZLIST **current, const std::vector<varn::rules::RuleView> &) {
        const int old_count = (*current)->nCount;
        const int name_count = pAddUserList->nCount;
        varn::User user;
        for (int i = 0; i < name_count; ++i) {
            const char *name = pAddUserList->ppszItem[i];
            if (VARNUserGet(name, user.addr()) < 0) {
                // No such user: skipped. Any other failure could leave a user unconfined whom
                // the caller meant to confine, so the call fails with the file untouched.
                if (VLIBCErrGet() == ERR_NOT_FOUND)
                    continue;
                VARN_SET_ERROR(kModule, ERR_SUBCALL);
                return varn::rules::Planned::Refused;
            }
            if (VARNFTPChrootRuleFormat(rule, sizeof rule, 1, user->uid, "/home") < 0)
                continue;
            if (VLIBCSzListPush(current, rule) < 0) {
                VARN_SET_ERROR(kModule, ERR_SUBCALL);
                return varn::rules::Planned::Refused;
            }
        }
        std::rotate((*current)->ppszItem, (*current)->ppszItem + old_count,
                    (*current)->ppszItem + (*current)->nCount);
        return varn::rules::Planned::Save;
    };
    return varn::rules::EditResult(varn::rules::EditRuleFile(rules.addr(), plan), kModule);
}

} // namespace

extern "C" int VARNFTPAddChrootUser(VLIBSZLIST *pAddUserList) {
    if (pAddUserList == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pAddUserList");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] { return AddUsers(pAddUserList); });
}
