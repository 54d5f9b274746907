// Who is confined where: the confinement of each account, as the login servers must apply it.
//
// The reference is libvarnftp's own answer, VARNFTPChrootPathGet, asked for every account:
// the programs that configure the FTP and SFTP servers and the command's report all resolve
// through here, so that no server confines anyone differently from the library.
//
// Every account the directory lists is resolved (local, directory-service and domain
// accounts), and so is every account that a user rule names by uid, even outside the listed
// uid range. A member who joins a confined group after the resolution is not in it: each
// server's configuration must cover that case itself (see the group rules in RuleSet).
//
// Failing closed: an account whose deciding rule the library finds invalid is Refused (its
// logins must be refused, never let in unconfined), while any lookup that fails for a reason
// other than "no such account" fails the whole resolution, so that no account silently drops
// out of a server's configuration.
#pragma once

#include <string>
#include <vector>

namespace varn::confinement {

// One rule of the rule file, in file order.
struct Rule {
    std::string line;      // as the file holds it
    bool for_user = false; // a user rule (kind "user"), else a group rule
    unsigned long id = 0;  // uid or gid
    std::string target;    // "/home[/sub]" or "/<share>[/sub]"
    std::string name;      // the user's or group's name; empty when no account has the id
};

enum class Confinement {
    None,      // no rule applies: not confined
    Directory, // confined to `directory`
    Refused,   // the deciding rule cannot confine: logins must be refused
};

struct AccountConfinement {
    std::string name; // as the account directory gives it (DOMAIN\user, user@realm, user)
    unsigned long uid = 0;
    unsigned long gid = 0; // primary group
    std::string home;
    int account_type = 0; // VARN_ACCOUNT_*
    Confinement confinement = Confinement::None;
    std::string directory; // Directory: where the account is confined
    bool in_home = false;  // Directory: the rule's target is the account's home share
    int rule_index = -1;   // the deciding rule in the RuleSet, -1 when none applies
    std::string reason;    // Refused: why, in words
};

struct ConfinementTable {
    std::vector<Rule> rules;                  // the rule file, parsable lines only
    std::vector<AccountConfinement> accounts; // sorted by name, each account once
};

// Reads the rules (VARNFTPChrootRuleEnum, VARNFTPChrootRuleParse) and the names of their
// principals. False, with `error` in words, when the rules cannot be read or a principal's
// lookup fails for a reason other than "no such account".
bool ReadRules(std::vector<Rule> &rules, std::string &error);

// Resolves one account by name against `rules` (read once by the caller). `found` is false,
// and the result true, when no account has that name.
bool ResolveAccount(const std::string &name, const std::vector<Rule> &rules,
                    AccountConfinement &out, bool &found, std::string &error);

// Reads the rules and resolves every account. False, with `error` in words, on any failure;
// `table` is then incomplete and must not be used to configure a server.
bool ResolveEveryAccount(ConfinementTable &table, std::string &error);

// The FTP user chroot switch (VARNFTPConfGet): while it is off nobody is confined.
bool ReadUserChrootSwitch(bool &on, std::string &error);

} // namespace varn::confinement
