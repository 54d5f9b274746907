// Resolving the directory to which FTP confines a user.
//
// The rules are scanned in file order and the first one that applies decides: a user rule
// with the user's uid, or a group rule with one of the user's gids. Its target is "/home" or
// "/<share>", optionally followed by "/<sub-path>"; the answer is the user's home directory or
// the share's folder, with the sub-path appended. The user's groups are those of the name the
// account directory stores for the user's uid: a directory that ignores case answers "LU001"
// with the account lu001, and the groups of lu001 are the ones whose rules apply.
//
// Confinement is never widened: a path that does not fit the caller's buffer is not answered
// cut (a cut path can name a wider directory, and an empty one reads as "not confined"), and
// the deciding rule is invalid when the rule core's target resolution finds it so
// (rules/target.h): a target too long to read whole, a sub-path with a ".." segment or through
// a symbolic link that exists, a base that is not absolute or has a ".." segment. A sub-path
// that does not exist yet is not invalid; a server refuses to confine a login into it. A
// deciding rule that fails is not skipped in favour of a later one: the resolution fails.
//
// uid 0 is never confined (a chroot cannot hold root): its answer is the empty path, read from
// no file. A second name of a uid is answered as the uid's stored name, and fails when its own
// groups make another rule decide (rules/account.h). A group rule ahead of the deciding one
// whose group the account's listing leaves out is confirmed by the group's own lookup, and
// the answer fails when the directory cannot answer that group (rules/group_members.h).
//
// The steps are the rule core's decision for an account (rules/decision.h), which the servers'
// session modules and the command take too; this module words its verdict as its log lines and
// codes. The answer is a path. The servers do not confine by it: at each login they decide with
// the same core and confine the login to the directory its walk opened, held by descriptor, so
// that no swap of a component after the walk can move it.
#include <cstring>

#include "platform/internal/diag.h"
#include "rules/decision.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_chroot_path_get";

using varn::rules::Verdict;

// Looks up the account, with the line of the step that failed.
bool LookUp(const char *pszUserName, varn::rules::Account &account) {
    varn::rules::LookupStep failed = varn::rules::LookupStep::Account;
    if (varn::rules::LookUpAccount(pszUserName, account, &failed) == varn::rules::Lookup::Found)
        return true;
    switch (failed) {
    case varn::rules::LookupStep::Account:
        VARN_LOG("%s:%d Failed to VARNUserGet().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        break;
    case varn::rules::LookupStep::StoredName:
        VARN_LOG("%s:%d Failed to VARNUserGetByUID().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        break;
    case varn::rules::LookupStep::Groups:
        VARN_LOG("%s:%d Failed to VLIBGroupInfoListGet().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        break;
    }
    return false;
}

// Reads the rules, with the line of the step that failed.
bool ReadRules(varn::rules::RuleSet &rules) {
    switch (rules.ReadFile()) {
    case varn::rules::RuleSet::Read::Ok:
        return true;
    case varn::rules::RuleSet::Read::NoList:
        VARN_LOG("%s:%d Failed to malloc list[0x%04X %s:%d]", kModule, __LINE__, VARN_LAST_ERROR);
        break;
    case varn::rules::RuleSet::Read::Unreadable:
        VARN_LOG("%s:%d Failed to VARNFTPChrootRuleEnum().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        break;
    }
    return false;
}

// A rule's line in a message, or "none" for no rule.
const char *RuleText(const varn::rules::RuleSet &rules, int index) {
    return index < 0 ? "none" : rules.line(index);
}

// The line and the result of a deciding rule that cannot confine, from its resolution.
int CannotConfine(const varn::rules::Resolution &resolved, const char *rule,
                  const char *pszUserName) {
    switch (resolved.verdict) {
    case Verdict::Confines:
        break;
    case Verdict::InvalidRule:
    // A way to the directory that is not root's alone, or a confinement to "/", is a rule
    // that cannot confine: the same answer.
    case Verdict::Unsafe:
        // The invalid-rule answers leave the last error as it was.
        VARN_LOG("%s:%d invalid ftp chroot rule: '%s'", kModule, __LINE__, rule);
        break;
    case Verdict::NoSuchShare:
        VARN_LOG("%s:%d The chroot share [%s] for [%s] does not exist.", kModule, __LINE__,
                 resolved.share.c_str(), pszUserName);
        break;
    case Verdict::ShareLookupFailed:
        VARN_LOG("%s:%d Failed to VARNShareGet(). [%s][0x%04X %s:%d]", kModule, __LINE__,
                 resolved.share.c_str(), VARN_LAST_ERROR);
        break;
    case Verdict::ShareWithoutFolder:
        VARN_LOG("%s:%d The chroot share [%s] for [%s] has no directory.", kModule, __LINE__,
                 resolved.share.c_str(), pszUserName);
        VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
        break;
    case Verdict::Unexaminable:
    case Verdict::Missing: // only when the walk must open the directory, which this one need not
    case Verdict::NotADirectory:
        VARN_LOG("%s:%d Failed to examine the chroot path [%s] for [%s]. errno=[%d]", kModule,
                 __LINE__, resolved.path.c_str(), pszUserName, resolved.error);
        VARN_SET_ERROR(kModule, ERR_STAT);
        break;
    }
    return -1;
}

int ResolvePath(const char *pszUserName, char *szChrootPath, int cbChrootPath,
                int *pblIsHomeShare) {
    varn::rules::Account account;
    if (!LookUp(pszUserName, account))
        return -1;
    // uid 0 is never confined: its answer needs no rule.
    varn::rules::RuleSet rules;
    if (!account.is_root() && !ReadRules(rules))
        return -1;
    if (cbChrootPath > 0)
        szChrootPath[0] = '\0';

    varn::rules::RuleGroups groups;
    varn::rules::RuleDecision decided =
        varn::rules::DecideAccount(account, rules, varn::rules::Walk::Examine, groups);
    switch (decided.ruling) {
    case varn::rules::Ruling::NoRule:
    case varn::rules::Ruling::Root:
        return 0;
    case varn::rules::Ruling::NamesDisagree:
        // Like an invalid rule, this leaves the last error as it was.
        VARN_LOG("%s:%d The names [%s] and [%s] of uid %lu are decided by different chroot "
                 "rules: '%s' and '%s'.",
                 kModule, __LINE__, account.stored_name.c_str(), account.name.c_str(), account.uid,
                 RuleText(rules, decided.rule_index), RuleText(rules, decided.own_rule_index));
        return -1;
    case varn::rules::Ruling::GroupUnknown:
        // The group lookup's own last error stays: ERR_NOT_FOUND for a group the directory
        // does not know, otherwise why the lookup failed.
        VLIBCErrSetEx(decided.unknown_error, decided.unknown_error_file,
                      decided.unknown_error_line);
        VARN_LOG("%s:%d The directory cannot say whether [%s] is a member of group %lu of the "
                 "chroot rule '%s'.[0x%04X %s:%d]",
                 kModule, __LINE__, decided.unknown_member.c_str(), decided.unknown_gid,
                 rules.line(decided.rule_index), VARN_LAST_ERROR);
        return -1;
    case varn::rules::Ruling::CannotConfine:
        return CannotConfine(decided.resolution, rules.line(decided.rule_index), pszUserName);
    case varn::rules::Ruling::Confines:
        break;
    }

    const varn::rules::Resolution &resolved = decided.resolution;
    if (resolved.path.size() >= static_cast<size_t>(cbChrootPath)) {
        VARN_BAD_ARGUMENT(kModule, "strlen(szChrootPath) < cbChrootPath");
        return -1;
    }
    std::memcpy(szChrootPath, resolved.path.c_str(), resolved.path.size() + 1);
    *pblIsHomeShare = resolved.in_home ? 1 : 0;
    return 0;
}

} // namespace

extern "C" int VARNFTPChrootPathGet(const char *pszUserName, char *szChrootPath, int cbChrootPath,
                                    int *pblIsHomeShare) {
    if (pszUserName == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszUserName");
        return -1;
    }
    if (szChrootPath == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != szChrootPath");
        return -1;
    }
    if (cbChrootPath < 0) {
        VARN_BAD_ARGUMENT(kModule, "0 <= cbChrootPath");
        return -1;
    }
    if (pblIsHomeShare == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "NULL != pblIsHomeShare");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        return ResolvePath(pszUserName, szChrootPath, cbChrootPath, pblIsHomeShare);
    });
}
