// The SFTP fragment of the SSH daemon's configuration: what it says, and its text.
//
// The daemon applies, for each keyword, the first value it obtains from the Match blocks that
// apply to a login, so the blocks come in this order:
// 1. one block per directory for the accounts the chroot rules confine, under the names the
//    account directory gives them: ChrootDirectory, ForceCommand internal-sftp, no forwarding,
//    no terminal; then the accounts the rules confine but that cannot be confined as they say,
//    refused (DenyUsers *). Each account has one block, so the library's first-rule-decides
//    answer, resolved per account, is what applies.
// 2. every other login name: DenyUsers names the accounts of (1). The daemon matches Match User
//    against the name the client typed but DenyUsers against the name the account directory
//    returns, so an account directory that ignores case (as domain back ends do) cannot let a
//    confined account in unconfined under another spelling: that login is refused. This
//    block's DenyUsers replaces the daemon's own global list for those logins, so that list
//    is carried into it.
// 3. for the members of confined groups that (1) does not name (they joined after the
//    reload), one Match Group block per group rule, in rule order: a home target becomes %h
//    (with its sub-path), which the daemon expands per user exactly as the library resolves
//    it; a share target its folder; an invalid rule a refusal. Refusals (DenyUsers adds up
//    over blocks rather than taking the first value) leave out the accounts of (1) and the
//    members of the confining groups ahead of them.
// Accounts no rule confines appear nowhere and keep what the daemon's own configuration gives.
#pragma once

#include <string>
#include <vector>

#include "confinement/account_confinement.h"
#include "confinement/sftp_confinement.h"

namespace varn::sshd {

// The fallback of one group rule for its members not named in the fragment.
struct GroupFallback {
    std::string group; // the group's name
    std::string rule;  // the rule line
    confinement::SftpConfinement confinement =
        confinement::SftpConfinement::Refused; // Directory or Refused
    bool per_user_home = false; // Directory: the member's home, expanded by the daemon
    std::string directory;      // Directory: the share folder, or the sub-path of the home
    std::string reason;         // Refused: why
};

struct NamedAccess {
    std::string name;
    confinement::SftpAccess access;
};

// Everything the fragment says, resolved.
struct SftpPlan {
    confinement::SftpSwitches switches;
    std::vector<NamedAccess> accounts; // the confined and the refused, sorted by name
    std::vector<GroupFallback> groups; // in rule order, one per group
    std::vector<std::string> warnings; // refused accounts, rules that name no account
};

// Resolves the plan from the resolved accounts and the switches. False, with `error` in words,
// when a name that must be written cannot be, or a share lookup fails for another reason
// than "no such share".
bool PlanFragment(const confinement::ConfinementTable &table,
                  const confinement::SftpSwitches &switches, SftpPlan &plan, std::string &error);

// The fragment's text. `daemon_deny_users` are the DenyUsers patterns of the daemon's main
// configuration, as `sshd -T` prints them. False, with `error`, when one of them cannot be
// written back.
bool FragmentText(const SftpPlan &plan, const std::vector<std::string> &daemon_deny_users,
                  std::string &text, std::string &error);

// An account of the plan confined to a directory, and the ChrootDirectory that `sshd -T`
// must report for it; false when the plan confines nobody to a directory.
bool ProbeAccount(const SftpPlan &plan, std::string &name, std::string &chroot_directory);

} // namespace varn::sshd
