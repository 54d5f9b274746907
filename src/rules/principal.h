// The principal a rule names (the user of a user rule's uid, the group of a group rule's gid),
// as the pruning of rules asks about it: only the rules of existing local accounts stay; those
// of accounts of another type (domain, directory service) and of ids no account has go. A
// lookup that cannot be answered decides nothing: a rule must not be dropped because the
// directory could not be asked.
#pragma once

#include <string>

#include "platform/internal/guards.h"
#include "rules/rule_line.h"

namespace varn::rules {

enum class Standing {
    Local,        // an existing local account
    OtherType,    // an existing account of another type
    Gone,         // no account has the id
    LookupFailed, // the directory could not answer (the last error says why)
};

struct Principal {
    Standing standing = Standing::LookupFailed;
    int account_type = 0; // VARN_ACCOUNT_*, for an existing account
    std::string name;     // for an existing account
};

// Looks the principal of `rule` up, handing every lookup of a caller the same record slots.
Principal LookUpPrincipal(const RuleView &rule, User &user, Group &group);

// Whether pruning keeps a rule whose principal has this standing (LookupFailed decides
// nothing: the caller fails instead).
inline bool PruneKeeps(Standing standing) {
    return standing == Standing::Local;
}

} // namespace varn::rules
