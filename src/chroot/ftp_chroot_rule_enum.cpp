// Reading the chroot rule file: the valid rules, in file order, into the caller's list.
//
// A line ends in LF or in CR LF: a file edited on another system reads as the same rules, and
// the editors write it back with LF. A CR anywhere else stays in its line, where the save
// refuses it. Lines that do not parse as rules (the rule core's reading, the same as
// VARNFTPChrootRuleParse's) are skipped without a message; the parse's error code stays in the
// last error. No lock is taken: the file is only replaced by rename, so the read sees one
// whole rule set. The reading itself is the core's (rules/rule_set.h), which every reader of
// the rule file shares.
#include "platform/internal/diag.h"
#include "rules/rule_set.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_enum";

} // namespace

extern "C" int VARNFTPChrootRuleEnum(VLIBSZLIST **ppChrootRuleList) {
    if (ppChrootRuleList == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != ppChrootRuleList");
        return -1;
    }
    if (*ppChrootRuleList == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "NULL != *ppChrootRuleList");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1,
                             [&] { return varn::rules::ReadRuleFile(ppChrootRuleList, nullptr); });
}
