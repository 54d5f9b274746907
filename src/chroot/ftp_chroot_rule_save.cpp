// Writing the chroot rule file: the caller's list becomes the whole new content, either
// unconditionally or only while the file still holds the rules the caller read.
//
// Every save, the first one included, replaces the file atomically and durably: the lines go
// to a temporary file beside the rule file, which is synced, given the old file's mode (or the
// default creation mode when there is no file yet), renamed over the rule file, and the
// directory is synced. On any failure the old file stays as it was and the temporary file is
// removed. No failure of the save is logged; each one sets the last error with this module.
#include <cerrno>
#include <cstring>
#include <string>

#include "chroot/rule_file.h"
#include "platform/internal/diag.h"
#include "platform/internal/system_file.h"
#include "platform/internal/guards.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_save";

// A list as VARNFTPChrootRuleEnum fills one: a count and that many texts.
bool ListReadable(const VLIBSZLIST *psl) {
    if (psl->nCount < 0 || (psl->nCount > 0 && psl->ppszItem == nullptr))
        return false;
    for (int i = 0; i < psl->nCount; ++i)
        if (psl->ppszItem[i] == nullptr)
            return false;
    return true;
}

// A rule line holding CR or LF would become several lines of the file, so a caller could
// inject rules through it: refuse the whole list before anything is written.
bool RulesWritable(const VLIBSZLIST *psl) {
    if (!ListReadable(psl))
        return false;
    for (int i = 0; i < psl->nCount; ++i)
        if (std::strpbrk(psl->ppszItem[i], "\r\n") != nullptr)
            return false;
    return true;
}

bool SameLines(const VLIBSZLIST *a, const VLIBSZLIST *b) {
    if (a->nCount != b->nCount)
        return false;
    for (int i = 0; i < a->nCount; ++i)
        if (std::strcmp(a->ppszItem[i], b->ppszItem[i]) != 0)
            return false;
    return true;
}

// Writes the checked list as the new rule file.
int WriteRules(const VLIBSZLIST *psl) {
    char path[varn::chroot::kPathSize];
    if (VLIBCRootPath(varn::chroot::kRuleFile, path, sizeof path) == nullptr) {
        // No name for the file, hence none for the temporary file beside it.
        VARN_SET_ERROR(kModule, ERR_OPEN);
        return -1;
    }

    size_t total = 0;
    for (int i = 0; i < psl->nCount; ++i)
        total += std::strlen(psl->ppszItem[i]) + 1;
    std::string content;
    content.reserve(total);
    for (int i = 0; i < psl->nCount; ++i) {
        content += psl->ppszItem[i];
        content += '\n';
    }

    varn::ReplaceResult result = varn::ReplaceSystemFile(path, content, varn::WriterLock::Held);
    if (!result) {
        VARN_SET_ERROR(kModule, varn::ReplaceErrorCode(result.failed));
        return -1;
    }
    return 0;
}

} // namespace

namespace varn::chroot {

std::optional<LockFile> LockRules() {
    char path[kPathSize];
    if (VLIBCRootPath(kRuleLockFile, path, sizeof path) == nullptr) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    return LockFile::Acquire(path, kLockTimeoutMs);
}

int SaveRulesLocked(VLIBSZLIST *psl) {
    if (psl == nullptr || !RulesWritable(psl)) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    return WriteRules(psl);
}

} // namespace varn::chroot

extern "C" int VARNFTPChrootRuleSave(VLIBSZLIST *pslChrootRule) {
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        if (pslChrootRule == nullptr || !RulesWritable(pslChrootRule)) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        auto lock = varn::chroot::LockRules();
        if (!lock) {
            VARN_SET_ERROR(kModule, ERR_LOCK);
            return -1;
        }
        return WriteRules(pslChrootRule);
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
        if (!ListReadable(pslExpected) || !RulesWritable(pslRules)) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        varn::List current(VLIBCSzListAlloc(varn::chroot::kListCapacity));
        if (!current) {
            VARN_SET_ERROR(kModule, ERR_NOMEM);
            return -1;
        }
        auto lock = varn::chroot::LockRules();
        if (!lock) {
            VARN_SET_ERROR(kModule, ERR_LOCK);
            return -1;
        }
        if (VARNFTPChrootRuleEnum(current.addr()) < 0) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }
        if (!SameLines(current.get(), pslExpected)) {
            VARN_SET_ERROR(kModule, ERR_CONFLICT);
            return -1;
        }
        return WriteRules(pslRules);
    });
}
