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

#include <charconv>
#include <optional>
#include <string_view>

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

// Takes the editors' lock. Nothing, with errno set, when it cannot be taken.
std::optional<LockFile> LockRules();

// Replaces the rule file with the items of `psl`, one "%s\n" line each, atomically and
// durably. The caller holds the lock from LockRules. On failure sets the last error (module
// ftp_chroot_rule_save), leaves the old file untouched and no temporary file, and returns -1.
int SaveRulesLocked(VLIBSZLIST *psl);

// Writes an id as "%lu" does (plain decimal digits), terminated; false when it does not fit.
// Ids compare as these texts. Without the formatted output's machinery: the readers write
// the id of every rule they examine.
inline bool FormatId(unsigned long id, char (&text)[kIdTextSize]) {
    auto [end, error] = std::to_chars(text, text + kIdTextSize - 1, id);
    if (error != std::errc())
        return false;
    *end = '\0';
    return true;
}

// One rule line as VARNFTPChrootRuleParse reads it ("kind:id:target"), read in place.
struct RuleView {
    int for_user = 0;        // 1 for a user rule (kind exactly "user"), 0 for a group rule
    unsigned long id = 0;    // the id field: plain decimal digits within 32 bits
    std::string_view target; // everything after the second ':', within the line
};

// Parses a line the way VARNFTPChrootRuleParse does, with the same answer for every line,
// but without copying the line into a list of fields: the library's own readers of the rule
// file (reading, editing, resolving, listing) parse every line with it, so that reading N
// rules costs little more than reading N lines, and so that no rule can drop out of a
// read-edit-write cycle because a parse ran out of memory. Its lines come from
// VARNFTPChrootRuleEnum, which has taken off their line ending (LF or CR LF), so a CR that
// reaches it stands inside the line and stays in the target. A line that does not parse sets
// the last error as the exported parse does (module ftp_chroot_rule_parse): ERR_BAD_PARAM
// for fewer than three fields, ERR_SUBCALL for an id that is not wholly decimal.
std::optional<RuleView> ParseRuleLine(const char *line);

} // namespace varn::chroot
