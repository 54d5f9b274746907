// Parsing one chroot rule line, and resolving the principal it names.
//
// The line is read once, by the rule core's parser (rules/rule_line.h), the one every reader of
// the rule file applies: whether it is a rule, its kind, its id and its target. Around that
// reading stay the steps of this function that a caller can see fail: the field list, the
// split of the line into it at every ':' and the join of the fields after the second (each
// fails only for want of memory), with their codes. What the fields hold is not read again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/rule_set.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_parse";

// Copies text into a caller's buffer, cut to its size. False on an output error.
bool CopyOut(char *buffer, int size, const char *text) {
    return std::snprintf(buffer, static_cast<size_t>(size), "%s", text) >= 0;
}

int ParseRule(const char *pszRule, int *pblRuleForUser, unsigned long *pulId, char *pszChrootTarget,
              int cbChrootTarget) {
    varn::List fields(VLIBCSzListAlloc(varn::kListCapacity));
    if (!fields) {
        VARN_SET_ERROR(kModule, ERR_NOMEM);
        return -1;
    }
    if (VLIBCStrSep(pszRule, ":", fields.addr()) < 0) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    const varn::rules::ParsedLine parsed = varn::rules::ParseLine(pszRule);
    if (parsed.problem == varn::rules::LineProblem::TooFewFields) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    *pblRuleForUser = parsed.rule.for_user ? 1 : 0;
    if (parsed.problem == varn::rules::LineProblem::IdNotPlainDecimal) {
        // The kind, and the id as far as a decimal conversion reads it, stay written.
        *pulId = std::strtoul(std::string(parsed.id_field).c_str(), nullptr, 10);
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    *pulId = parsed.rule.id;

    // The join's text is the target the parser read; the parser's is the one copied out.
    varn::HeapText joined;
    size_t joined_length = 0;
    if (VLIBCStrJoin(fields->ppszItem + 2, fields->nCount - 2, ":", joined.addr(), &joined_length) <
            0 ||
        !joined) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }
    // The target is the end of the line: it ends where the line does.
    if (!CopyOut(pszChrootTarget, cbChrootTarget, parsed.rule.target.data())) {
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
