#include "rules/rule_edit.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internal/diag.h"
#include "platform/internal/system_file.h"

namespace varn::rules {
namespace {

constexpr char kSaveModule[] = "ftp_chroot_rule_save";
constexpr int kPathSize = 4096;

} // namespace

bool ListReadable(const VLIBSZLIST *list) {
    // A null item array passes only with a count of 0, so loops over an accepted list can
    // dereference it.
    if (list->nCount < 0 || (list->nCount > 0 && list->ppszItem == nullptr))
        return false;
    for (int i = 0; i < list->nCount; ++i)
        if (list->ppszItem[i] == nullptr)
            return false;
    return true;
}

std::optional<LockFile> LockRules() {
    char path[kPathSize];
    if (VLIBCRootPath(kRuleLockFile, path, sizeof path) == nullptr) {
        // LockRules reports failure through errno, so a path that cannot be built is given a value
        // here.
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    return LockFile::Acquire(path, kLockTimeoutMs);
}

void RecordLockFailure() {
    // Only a wait that ran out is a lock failure; a lock file that cannot be opened (a
    // read-only file system, a missing directory) is a failure to open it.
    VARN_SET_ERROR(kSaveModule, LockErrorCode(errno));
}

bool RulesWritable(const VLIBSZLIST *rules) {
    // Must come first, since strpbrk below needs non-null items.
    if (!ListReadable(rules))
        return false;
    for (int i = 0; i < rules->nCount; ++i)
        if (std::strpbrk(rules->ppszItem[i], "\r\n") != nullptr)
            return false;
    return true;
}

int SaveRulesLocked(const VLIBSZLIST *rules) {
    if (rules == nullptr || !RulesWritable(rules)) {
        VARN_SET_ERROR(kSaveModule, ERR_BAD_PARAM);
        return -1;
    }
    char path[kPathSize];
    if (VLIBCRootPath(kRuleFile, path, sizeof path) == nullptr) {
        // No name for the file, hence none for the temporary file beside it.
        VARN_SET_ERROR(kSaveModule, ERR_OPEN);
        return -1;
    }
    // Each line is measured once: its size for the reservation and the append.
    std::vector<size_t> sizes(static_cast<size_t>(rules->nCount));
    size_t total = 0;
    // The extra 1 is the newline: items "ab" and "cde" add 3 and 4, reserving 7 bytes.
    for (int i = 0; i < rules->nCount; ++i)
        total += (sizes[static_cast<size_t>(i)] = std::strlen(rules->ppszItem[i])) + 1;
    std::string content;
    content.reserve(total);
    for (int i = 0; i < rules->nCount; ++i)
        content.append(rules->ppszItem[i], sizes[static_cast<size_t>(i)]).push_back('\n');

    // An empty list reaches this with empty content, which is how the last rule is removed.
    ReplaceResult result = ReplaceSystemFile(path, content, WriterLock::Held);
    if (!result) {
        VARN_SET_ERROR(kSaveModule, ReplaceErrorCode(result.failed));
        return -1;
    }
    return 0;
}

int EditResult(std::optional<EditFailure> failed, const char *module) {
    if (!failed)
        return 0;
    switch (*failed) {
    case EditFailure::Lock: // as RecordLockFailure told it
        VARN_SET_ERROR(module, VLIBCErrGet() == ERR_LOCK ? ERR_LOCK : ERR_OPEN);
        break;
    case EditFailure::Read:
    case EditFailure::Save:
        VARN_SET_ERROR(module, ERR_SUBCALL);
        break;
    case EditFailure::Plan:
        break;
    }
    return -1;
}

} // namespace varn::rules
