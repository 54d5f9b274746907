// Parsing one chroot rule line, and resolving the principal it names.
//
// The line is split into fields at every ':' with the platform's list operations and the
// target joined again from the fields after the second, so that a target holding ':'
// survives; what the fields mean (the kind, the id) is the rule core's reading of them
// (rules/rule_line.h), the same that every reader of the rule file applies.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/rule_set.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_parse";
constexpr int kListCapacity = varn::rules::kListCapacity;

// Copies text into a caller's buffer, cut to its size. False on an output error.
bool CopyOut(char *buffer, int size, const char *text) {
    return std::snprintf(buffer, static_cast<size_t>(size), "%s", text) >= 0;
}

int ParseRule(const char *pszRule, int *pblRuleForUser, unsigned long *pulId, char *pszChrootTarget,
              int cbChrootTarget) {
    varn::List fields(VLIBCSzListAlloc(kListCapacity));
    if (!fields) {
        VARN_SET_ERROR(kModule, ERR_NOMEM);
        return -1;
    }
    if (VLIBCStrSep(pszRule, ":", fields.addr()) < 0) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    if (fields->nCount <= 2) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }

    *pblRuleForUser = varn::rules::IsUserKind(fields->ppszItem[0]) ? 1 : 0;
    std::optional<unsigned long> id = varn::rules::ParseIdField(fields->ppszItem[1]);
    // The kind and the id as far as it reads stay written when the id check fails.
    *pulId = id.value_or(std::strtoul(fields->ppszItem[1], nullptr, 10));
    if (!id) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }

    VLIBCSzListShift(fields.get());
    VLIBCSzListShift(fields.get());
    varn::HeapText target;
    size_t target_length = 0;
    if (VLIBCStrJoin(fields->ppszItem, fields->nCount, ":", target.addr(), &target_length) < 0 ||
        !target) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    if (!CopyOut(pszChrootTarget, cbChrootTarget, target.get())) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int VARNFTPChrootRuleParse(const char *pszRule, int *pblRuleForUser,
                                      unsigned long *pulId, char *pszChrootTarget,
                                      int cbChrootTarget) {
    if (pszRule == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszRule");
        return -1;
    }
    if (pblRuleForUser == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pblRuleForUser");
        return -1;
    }
    if (pulId == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pulId");
        return -1;
    }
    if (pszChrootTarget == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszChrootTarget");
        return -1;
    }
    if (cbChrootTarget == 0) {
        VARN_BAD_ARGUMENT(kModule, "0 != cbChrootTarget");
        return -1;
    }
    if (cbChrootTarget < 0) {
        VARN_BAD_ARGUMENT(kModule, "0 < cbChrootTarget");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        return ParseRule(pszRule, pblRuleForUser, pulId, pszChrootTarget, cbChrootTarget);
    });
}

extern "C" int VARNFTPChrootRuleParseToName(const char *pszRule, int *pblRuleForUser, char *pszName,
                                            int cbName, char *pszChrootTarget, int cbChrootTarget) {
    if (pszRule == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszRule");
        return -1;
    }
    if (pblRuleForUser == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pblRuleForUser");
        return -1;
    }
    if (pszName == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszName");
        return -1;
    }
    if (cbName == 0) {
        VARN_BAD_ARGUMENT(kModule, "0 != cbName");
        return -1;
    }
    if (cbName < 0) {
        VARN_BAD_ARGUMENT(kModule, "0 < cbName");
        return -1;
    }
    if (pszChrootTarget == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszChrootTarget");
        return -1;
    }
    if (cbChrootTarget == 0) {
        VARN_BAD_ARGUMENT(kModule, "0 != cbChrootTarget");
        return -1;
    }
    if (cbChrootTarget < 0) {
        VARN_BAD_ARGUMENT(kModule, "0 < cbChrootTarget");
        return -1;
    }

    return VARN_API_BOUNDARY(kModule, -1, [&] {
        unsigned long id = 0;
        if (VARNFTPChrootRuleParse(pszRule, pblRuleForUser, &id, pszChrootTarget, cbChrootTarget) <
            0) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }
        const char *name = nullptr;
        varn::User user;
        varn::Group group;
        if (*pblRuleForUser) {
            if (VARNUserGetByUID(id, user.addr()) < 0 || !user) {
                VARN_SET_ERROR(kModule, ERR_SUBCALL);
                return -1;
            }
            name = user->szName;
        } else {
            if (VARNGroupGetByGID(id, group.addr()) < 0 || !group) {
                VARN_SET_ERROR(kModule, ERR_SUBCALL);
                return -1;
            }
            name = group->szName;
        }
        if (!CopyOut(pszName, cbName, name)) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }
        return 0;
    });
}
