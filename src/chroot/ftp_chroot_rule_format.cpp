// Formatting one chroot rule line: "user|group:<id>:<target>", with the rule core's formatter.
#include <cstring>

#include "platform/internal/diag.h"
#include "rules/rule_line.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_format";

} // namespace

extern "C" int VARNFTPChrootRuleFormat(char *pszRule, int cbRule, int blForUser, unsigned long ulId,
                                       const char *pszChrootTarget) {
    if (pszRule == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszRule");
        return -1;
    }
    if (cbRule == 0) {
        VARN_BAD_ARGUMENT(kModule, "0 != cbRule");
        return -1;
    }
    if (cbRule < 0) {
        VARN_BAD_ARGUMENT(kModule, "0 < cbRule");
        return -1;
    }
    if (pszChrootTarget == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "NULL != pszChrootTarget");
        return -1;
    }
    // A line break in the target would turn one rule into several lines of the rule file.
    if (std::strpbrk(pszChrootTarget, "\r\n") != nullptr) {
        VARN_BAD_ARGUMENT(kModule, "no CR or LF in pszChrootTarget");
        return -1;
    }

    // Ids are 32 bits wide: the parser refuses a line with a wider one, so none is formatted.
    if (ulId > varn::rules::kMaxId) {
        VARN_BAD_ARGUMENT(kModule, "0xFFFFFFFF >= ulId");
        return -1;
    }

    size_t length = varn::rules::FormatLine(pszRule, static_cast<size_t>(cbRule), blForUser != 0,
                                            ulId, pszChrootTarget);
    // A cut line would name another (wider) directory: fail and leave no partial rule.
    if (length >= static_cast<size_t>(cbRule)) {
        pszRule[0] = '\0';
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    return 0;
}
