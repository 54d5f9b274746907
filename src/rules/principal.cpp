/*
 * Fetches the user or group that a rule's id names and sorts the answer into the Standing that
 * pruning acts on.
 */
#include "rules/principal.h"

#include "varnsdk.h"

namespace varn::rules {

Principal LookUpPrincipal(const RuleView &rule, User &user, Group &group) {
    Principal principal;
    int found = rule.for_user ? VARNUserGetByUID(rule.id, user.addr())
                              : VARNGroupGetByGID(rule.id, group.addr());
    if (found < 0 || (rule.for_user ? !user : !group)) {
        principal.standing =
            VLIBCErrGet() == ERR_NOT_FOUND ? Standing::Gone : Standing::LookupFailed;
        return principal;
    }
    // Only the slot for the rule's kind was just looked up; the other may hold a record from an
    // earlier rule.
    principal.account_type = rule.for_user ? user->nAccountType : group->nAccountType;
    principal.name = rule.for_user ? user->szName : group->szName;
    principal.standing =
        principal.account_type == VARN_ACCOUNT_LOCAL ? Standing::Local : Standing::OtherType;
    return principal;
}

} // namespace varn::rules
