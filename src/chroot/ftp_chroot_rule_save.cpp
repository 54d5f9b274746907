// Writing the chroot rule file: the caller's list becomes the whole new content, either
// unconditionally or only while the file still holds the rules the caller read.
//
// Every save, the first one included, replaces the file atomically and durably: the lines go
// to a temporary file beside the rule file, which is synced, given the old file's mode (or the
// default creation mode when there is no file yet), renamed over the rule file, and the
// directory is synced. On any failure the old file stays as it was and the temporary file is
// removed. No failure of the save is logged; each one sets the last error with this module.
// The save itself and the editors' lock are the rule core's (rules/rule_edit.h).
#include <cerrno>
#include <cstring>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "platform/internal/system_file.h"
#include "rules/rule_edit.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_save";

bool SameLines(const VLIBSZLIST *a, const VLIBSZLIST *b) {
    if (a->nCount != b->nCount)
        return false;
    for (int i = 0; i < a->nCount; ++i)
        if (std::strcmp(a->ppszItem[i], b->ppszItem[i]) != 0)
            return false;
    return true;
}

} // namespace

extern "C" int VARNFTPChrootRuleSave(VLIBSZLIST *pslChrootRule) {
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        if (pslChrootRule == nullptr || !varn::rules::RulesWritable(pslChrootRule)) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        auto lock = varn::rules::LockRules();
        if (!lock) {
            VARN_SET_ERROR(kModule, varn::LockErrorCode(errno));
            return -1;
        }
        return varn::rules::SaveRulesLocked(pslChrootRule);
    });
}

// The rules are read again under the editors' lock, the way VARNFTPChrootRuleEnum reads them,
// so that an edit another program saved after the caller's read is never overwritten: the
// caller is told to read again instead.
extern "C" int VARNFTPChrootRuleSaveIfUnchanged(VLIBSZLIST *pslExpected, VLIBSZLIST *pslRules) {
    if (pslExpected == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pslExpected");
        return -1;
    }
    if (pslRules == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pslRules");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        if (!varn::rules::ListReadable(pslExpected) || !varn::rules::RulesWritable(pslRules)) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        varn::List current(VLIBCSzListAlloc(varn::kListCapacity));
        if (!current) {
            VARN_SET_ERROR(kModule, ERR_NOMEM);
            return -1;
        }
        auto lock = varn::rules::LockRules();
        if (!lock) {
            VARN_SET_ERROR(kModule, varn::LockErrorCode(errno));
            return -1;
        }
        if (varn::rules::ReadRuleFile(current.addr(), nullptr) < 0) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }
        if (!SameLines(current.get(), pslExpected)) {
            VARN_SET_ERROR(kModule, ERR_CONFLICT);
            return -1;
        }
        return varn::rules::SaveRulesLocked(pslRules);
    });
}
