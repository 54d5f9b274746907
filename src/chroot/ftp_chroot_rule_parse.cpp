// Parsing one chroot rule line, and resolving the principal it names.
//
// A line is "kind:id:target": only the exact kind "user" makes a user rule; the id is unsigned
// decimal digits only (no blank, no sign) within 32 bits, with nothing after the digits; the
// target is everything after the second ':', so a target holding ':' survives the split and
// join.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chroot/rule_file.h"
#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_parse";
constexpr int kListCapacity = 1024;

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
    // strtoul alone would also take leading blanks and a sign, and wrap or clamp a number too
    // large: "-18446744073709551115" is 501, so the line would name one id and apply to
    // another. An empty id still converts to 0.
    const char *id_text = fields->ppszItem[1];
    char *end = nullptr;
    errno = 0;
    *pulId = std::strtoul(id_text, &end, 10);
    bool plain = id_text[0] == '\0' || (id_text[0] >= '0' && id_text[0] <= '9');
    if (*end != '\0' || !plain || errno == ERANGE || *pulId > 0xFFFFFFFFUL) {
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
    // The id as the exported parse takes it: plain decimal digits within 32 bits (an empty
    // field is 0); a blank, a sign or a number beyond 32 bits fails.
    unsigned long long id = 0;
    for (const char *p = first + 1; p != second; ++p) {
        if (*p < '0' || *p > '9' ||
            (id = id * 10 + static_cast<unsigned>(*p - '0')) > 0xFFFFFFFFULL) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return std::nullopt;
        }
    }
    rule.id = static_cast<unsigned long>(id);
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
