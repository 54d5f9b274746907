// Changing the rule file: the editors' lock, the save, and one locked edit (lock, read, plan,
// save) that every editor of the rules runs: the library's editing functions and the command.
//
// Readers take no lock: the file is only ever replaced by rename. Every read-edit-write cycle
// holds an exclusive flock on the sidecar file kRuleLockFile for the whole cycle, so that
// concurrent editors do not lose each other's edits. flock on a second descriptor of the same
// file blocks even within one process, so a call chain takes the lock once.
#pragma once

#include <optional>
#include <vector>

#include "common/lock_file.h"
#include "rules/rule_set.h"
#include "varncore.h"

namespace varn::rules {

// How long an editor waits for another one to finish. Edits take milliseconds; the bound only
// keeps a caller from hanging behind a stuck process.
inline constexpr int kLockTimeoutMs = 30000;

// Takes the editors' lock. Nothing, with errno set, when it cannot be taken.
std::optional<LockFile> LockRules();

// Whether a caller's list is one to read: a count and that many texts.
bool ListReadable(const VLIBSZLIST *list);

// Whether every item of the list is a line the file can hold: a line holding CR or LF would
// become several lines of the file, so a caller could inject rules through it.
bool RulesWritable(const VLIBSZLIST *rules);

// Replaces the rule file with the items of `rules`, one "%s\n" line each, atomically and
// durably. The caller holds the lock from LockRules. On failure sets the last error (module
// ftp_chroot_rule_save), leaves the old file untouched and no temporary file, and returns -1.
int SaveRulesLocked(const VLIBSZLIST *rules);

// Records ERR_LOCK in the last error, as the save does when the editors' lock cannot be taken.
void RecordLockFailure();

// The step of a locked edit that failed.
enum class EditFailure {
    Lock, // the editors' lock could not be taken in time
    Read, // the rules could not be read (ReadRuleFile said why)
    Plan, // the plan refused (it set the last error or said why itself)
    Save, // the save failed (SaveRulesLocked set the last error)
};

// Whether a plan's new rule set is to be saved.
enum class Planned { Save, Discard, Refused };

// One edit under the editors' lock: reads the rules into `rules` (ReadRuleFile; `views`
// receives them parsed), lets `plan(rules, views)` change the list in place, and saves the list
// unless the plan says otherwise. Nothing on success, else the step that failed.
template <typename Plan> std::optional<EditFailure> EditRuleFile(VLIBSZLIST **rules, Plan &&plan) {
    auto lock = LockRules();
    if (!lock) {
        RecordLockFailure();
        return EditFailure::Lock;
    }
    std::vector<RuleView> views;
    if (ReadRuleFile(rules, &views) < 0)
        return EditFailure::Read;
    Planned planned = plan(rules, views);
    if (planned == Planned::Refused)
        return EditFailure::Plan;
    if (planned == Planned::Save && SaveRulesLocked(*rules) < 0)
        return EditFailure::Save;
    return std::nullopt;
}

// The result of an editing function of the library for its edit: 0, or -1 with the last error
// set for `module`: ERR_LOCK when the lock could not be taken, ERR_SUBCALL when the rules could
// not be read or saved; a refused plan has set its own.
int EditResult(std::optional<EditFailure> failed, const char *module);

} // namespace varn::rules
