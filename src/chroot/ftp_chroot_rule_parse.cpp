// Parsing one chroot rule line, and resolving the principal it names.
//
// A line is "kind:id:target": only the exact kind "user" makes a user rule; the id is unsigned
// decimal with nothing after the digits; the target is everything after the second ':', so a
// target holding ':' survives the split and join.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chroot/rule_file.h"
#include "common/diag.h"
#include "common/guards.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_parse";
constexpr int kListCapacity = 1024;
// Decimal digits that always fit an unsigned long (64 bits) without overflow.
constexpr size_t kPlainIdDigits = 19;

// Copies text into a caller's buffer, cut to its size. False on an output error.
bool CopyOut(char *buffer, int size, const char *text) {
    return std::snprintf(buffer, static_cast<size_t>(size), "%s", text) >= 0;
}

int ParseRule(const char *pszRule, int *pblRuleForUser, unsigned long *pulId,
              char *pszChrootTarget, int cbChrootTarget) {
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

    *pblRuleForUser = std::strcmp(fields->ppszItem[0], "user") == 0 ? 1 : 0;
    char *end = nullptr;
    *pulId = std::strtoul(fields->ppszItem[1], &end, 10);
    if (*end != '\0') {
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

namespace varn::chroot {

std::optional<RuleView> ParseRuleLine(const char *line) {
    // The split at every ':' yields three fields or more exactly when there are two ':'.
    const char *first = std::strchr(line, ':');
    const char *second = first ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return std::nullopt;
    }
    RuleView rule;
    rule.for_user = first - line == 4 && std::memcmp(line, "user", 4) == 0 ? 1 : 0;
    // An id of plain digits, short enough not to overflow, is what every rule the library
    // writes holds: its value is the conversion's. Anything else (blanks, a sign, an empty or
    // a long field) goes to the standard conversion itself, which stops at the first
    // character that cannot continue a number, at the second ':' at the latest; the id field
    // is wholly decimal when that is where it stopped.
    const char *digits = first + 1;
    const size_t length = static_cast<size_t>(second - digits);
    if (length > 0 && length <= kPlainIdDigits &&
        std::all_of(digits, second, [](char c) { return c >= '0' && c <= '9'; })) {
        rule.id = 0;
        for (const char *p = digits; p != second; ++p)
            rule.id = rule.id * 10 + static_cast<unsigned long>(*p - '0');
    } else {
        char *end = nullptr;
        rule.id = std::strtoul(digits, &end, 10);
        if (end != second) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return std::nullopt;
        }
    }
    rule.target = std::string_view(second + 1);
    return rule;
}

} // namespace varn::chroot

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

extern "C" int VARNFTPChrootRuleParseToName(const char *pszRule, int *pblRuleForUser,
                                            char *pszName, int cbName, char *pszChrootTarget,
                                            int cbChrootTarget) {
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
        if (VARNFTPChrootRuleParse(pszRule, pblRuleForUser, &id, pszChrootTarget,
                                   cbChrootTarget) < 0) {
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
