// Shared pieces of the chroot rule file: its path, the editors' lock, and the save that runs
// under that lock.
//
// Readers take no lock: the file is only ever replaced by rename, so a reader sees either the
// old or the new rule set. Every read-edit-write cycle (and every save) holds an exclusive
// flock on the sidecar file kRuleLockFile for the whole cycle, so that concurrent editors do
// not lose each other's edits. flock on a second descriptor of the same file blocks even
// within one process, so a call chain takes the lock once: editors call SaveRulesLocked while
// holding it, and only the exported VARNFTPChrootRuleSave takes it around the save.
#pragma once

#include <cstring>
#include <optional>

#include "common/lock_file.h"
#include "varncore.h"

namespace varn::chroot {

// System paths; the platform's file functions map them below VARN_SYSROOT themselves, other
// code maps them with VLIBCRootPath.
inline constexpr char kRuleFile[] = "/usr/varn/etc/ftpchrootrule.conf";
inline constexpr char kRuleLockFile[] = "/usr/varn/etc/ftpchrootrule.conf.lock";

// Capacity hint of every list the rule operations allocate.
inline constexpr int kListCapacity = 1024;
// Size of the buffers that receive a parsed target, and of formatted rules and id texts.
inline constexpr int kTargetSize = 4096;
inline constexpr int kRuleSize = 2048;
inline constexpr int kIdTextSize = 32;
// Size of the buffers that receive a file name mapped below the root.
inline constexpr int kPathSize = 4096;

// How long an editor waits for another one to finish. Edits take milliseconds; the bound only
// keeps a caller from hanging behind a stuck process.
inline constexpr int kLockTimeoutMs = 30000;

// Whether a line has the form the parser accepts: kind, id and target separated by ':', the
// id empty or plain decimal digits within 32 bits (the parser's own rules). A line of that form
// that fails to parse failed for want of memory, not for being invalid: readers must then fail
// rather than drop or pass over a rule.
inline bool HasRuleSyntax(const char *line) {
    const char *first = std::strchr(line, ':');
    const char *second = first ? std::strchr(first + 1, ':') : nullptr;
    if (!second)
        return false;
    unsigned long long id = 0;
    for (const char *p = first + 1; p < second; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        id = id * 10 + static_cast<unsigned>(*p - '0');
        if (id > 0xFFFFFFFFULL)
            return false;
    }
    return true;
}

// Takes the editors' lock. Nothing, with errno set, when it cannot be taken.
std::optional<LockFile> LockRules();

// Replaces the rule file with the items of `psl`, one "%s\n" line each, atomically and
// durably. The caller holds the lock from LockRules. On failure sets the last error (module
// ftp_chroot_rule_save), leaves the old file untouched and no temporary file, and returns -1.
int SaveRulesLocked(VLIBSZLIST *psl);

} // namespace varn::chroot
