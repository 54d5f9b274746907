// Reading the chroot rule file: the valid rules, in file order, into the caller's list.
//
// A line ends in LF or in CR LF: a file edited on another system reads as the same rules, and
// the editors write it back with LF. A CR anywhere else stays in its line, where the save
// refuses it. Lines that do not parse as rules (VARNFTPChrootRuleParse's reading, done in
// place by ParseRuleLine) are skipped without a message; the parse's error code stays in the
// last error. No lock is taken: the file is only replaced by rename, so the read sees one
// whole rule set.
#include <cstring>

#include "chroot/rule_file.h"
#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_enum";

int EnumRules(VLIBSZLIST **ppChrootRuleList) {
    if ((*ppChrootRuleList)->nCount > 0 && VLIBCSzListRemoveAll(*ppChrootRuleList) < 0) {
        // Old items left in front of the rules would be written back as rules by an editor.
        VARN_LOG("%s:%d Failed to VLIBCSzListRemoveAll()[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    if (!VLIBCFileExist(varn::chroot::kRuleFile))
        return 0;

    varn::List lines(VLIBCSzListAlloc(varn::chroot::kListCapacity));
    if (!lines) {
        VARN_LOG("%s:%d Failed to malloc list[0x%04X %s:%d]", kModule, __LINE__, VARN_LAST_ERROR);
        return -1;
    }
    if (VLIBCFileReadLines(varn::chroot::kRuleFile, lines.addr()) < 0) {
        VARN_LOG("%s:%d Failed to VLIBCFileReadLines()[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }

    for (int i = 0; i < lines->nCount; ++i) {
        char *line = lines->ppszItem[i];
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n') {
            line[--length] = '\0';
            if (length > 0 && line[length - 1] == '\r')
                line[--length] = '\0';
        }
        if (!varn::chroot::ParseRuleLine(line))
            continue;
        // A rule missing from the list would vanish from the file at the next edit.
        if (VLIBCSzListPush(ppChrootRuleList, line) < 0) {
            VARN_LOG("%s:%d Failed to VLIBCSzListPush()[0x%04X %s:%d]", kModule, __LINE__,
                     VARN_LAST_ERROR);
            return -1;
        }
    }
    return (*ppChrootRuleList)->nCount;
}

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
    return VARN_API_BOUNDARY(kModule, -1, [&] { return EnumRules(ppChrootRuleList); });
}
