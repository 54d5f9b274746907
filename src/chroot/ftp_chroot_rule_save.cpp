// Writing the chroot rule file: the caller's list becomes the whole new content.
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
#include "common/diag.h"
#include "common/durable_file.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_save";

// A rule line holding CR or LF would become several lines of the file, so a caller could
// inject rules through it: refuse the whole list before anything is written.
bool RulesWritable(const VLIBSZLIST *psl) {
    if (psl->nCount < 0 || (psl->nCount > 0 && psl->ppszItem == nullptr))
        return false;
    for (int i = 0; i < psl->nCount; ++i) {
        const char *item = psl->ppszItem[i];
        if (item == nullptr || std::strpbrk(item, "\r\n") != nullptr)
            return false;
    }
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

    varn::ReplaceResult result = varn::ReplaceFile(path, content, varn::WriterLock::Held);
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
