// The chroot rule file as the command reads and edits it.
//
// Every edit is one locked edit of the rule core (rules/rule_edit.h), the same the library's
// editing functions run: under the editors' lock, read the rules, plan the new rule set, save
// it. The report of an edit (what was added, removed, moved, skipped) is worked out from the
// rules it read and the rules it saved, so it tells exactly what the save changed. --dry-run
// plans and reports without the save. The rules are read, parsed, and their targets examined by
// the rule core, like everywhere else.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "confinement/account_index.h"
#include "rules/account.h"
#include "rules/rule_set.h"
#include "rules/target.h"

namespace varncli {

using varn::rules::kRuleFile;
using varn::rules::kRuleLockFile;

// One rule line, parsed as the library parses it.
struct Rule {
    std::string line;
    bool for_user = false;
    unsigned long id = 0;
    std::string target;
};

// Parses a line as every reader of the rule file does; nothing when it is not a rule.
std::optional<Rule> ParseRule(const std::string &line);

// Why a line is not a rule, in words (for a line ParseRule refuses).
std::string WhyNotARule(const std::string &line);

// What a report over every rule looks up, read once (confinement/account_index.h,
// rules/share_registry.h, rules/target.h): the accounts of the user rules' uids, the groups of
// the group rules' gids, the share registry, and the parts of the rules' ways that many share.
struct RuleSources {
    explicit RuleSources(const std::vector<std::string> &lines);
    varn::confinement::AccountIndex accounts;
    varn::rules::ReportCache targets;
};

// The uids of the user rules and the gids of the group rules among `lines`.
varn::confinement::AccountIndex::Wanted RuleIdsWanted(const std::vector<std::string> &lines);

// Why a rule's target cannot confine anyone, in words: shorter than two characters, not
// absolute, with control characters, an empty share name or a ".." segment, or (when
// `look_up_share`) naming a share that does not exist. Nothing when the target is usable.
// `error` says what failed when the share cannot be looked up; the last error tells why. The
// share is VARNShareGet's, or the registry's in `sources` when given.
std::optional<std::string> TargetProblem(const std::string &target, std::string &error,
                                         bool look_up_share = true,
                                         const RuleSources *sources = nullptr);

// Why the directory a usable rule confines to cannot be entered, so that every login the rule
// decides for is refused, as the rule core's walk finds it for a login: the share's folder or
// the user's home directory with the rule's sub-path, as the library joins them, does not
// exist or is no directory (a mistyped sub-path), or the way to it is not root's alone (a
// folder others may write, a link root did not make) or it is "/". Nothing when it can be
// entered, or when it cannot be told: a group rule to /home (each member has a home of its
// own: varnftp chroot who names them), an account or share that does not exist (other checks
// say so), a directory that cannot be examined. The account, the share and the names of a
// hazard are the platform's lookups, or the answers of `sources` when given.
struct DirectoryProblem {
    const char *problem; // "missing-directory" or "unsafe-path"
    std::string text;    // in words
    nlohmann::json way;  // unsafe-path: the hazard, the folder or link, and who may change it
    bool missing() const { return std::string_view(problem) == "missing-directory"; }
};
std::optional<DirectoryProblem> RuleDirectoryProblem(const Rule &rule,
                                                     RuleSources *sources = nullptr);

// A user or group that a lookup found.
struct Principal {
    std::string name;
    unsigned long id = 0; // uid or gid
    int type = 0;         // VARN_ACCOUNT_*
};

// Look up the user (for_user) or group by id, or by name: `found` stays empty when no account
// has it. False when the lookup fails for another reason: `error` says what failed, the last
// error why.
bool FindById(bool for_user, unsigned long id, std::optional<Principal> &found, std::string &error);
bool FindByName(bool for_user, const std::string &name, std::optional<Principal> &found,
                std::string &error);

// The names of principals, looked up once each (through `accounts` when given).
class Principals {
public:
    explicit Principals(varn::confinement::AccountIndex *accounts = nullptr)
        : accounts_(accounts) {}

    // The name of the user (for_user) or group with the id; nothing when no account has it.
    // False when the lookup fails for another reason: `error` says what failed, the last
    // error why.
    bool Name(bool for_user, unsigned long id, std::optional<std::string> &name,
              std::string &error);

private:
    varn::confinement::AccountIndex *accounts_;
    std::map<std::pair<bool, unsigned long>, std::optional<std::string>> known_;
};

// A rule as JSON: {"position", "line", "kind", "id", "name", "target"}; position is 1-based.
nlohmann::json RuleJson(const Rule &rule, int position, const std::optional<std::string> &name);

// A rule in a message: "rule 3 'group:100:/public' (group users)".
std::string RuleText(const Rule &rule, int position, const std::optional<std::string> &name);

// An account given by name, as the rules see it (the rule core's lookup).
using Account = varn::rules::Account;

// Looks a user up with its groups. `found` is false (and the result true) when there is no
// such user; false when a lookup fails otherwise (`error` says what failed, the last error
// why).
bool LookUpAccount(const std::string &name, Account &account, bool &found, std::string &error);

// The index of the first rule that applies to the account (its uid, or one of its groups),
// or -1.
int DecidingRule(const std::vector<std::string> &rules, const Account &account);

// ---- Editing ----

struct Skipped {
    std::string name;   // the name or value given
    std::string reason; // why nothing was done for it
};

struct EditPlan {
    std::vector<std::string> rules;                 // the new rule set
    std::vector<Skipped> skipped;                   // could not be done: the command exits 1
    std::vector<Skipped> unchanged;                 // already as asked
    std::map<std::string, std::string> why_removed; // by rule line, for the report
    std::vector<std::pair<int, int>> moved;         // (from, to) indices of moved rules
    std::vector<std::string> notes;                 // for the user, about the result
    std::vector<std::string> warnings;              // what will make logins fail
};

// Plans an edit of the current rules. Returns kExitOk to go on, or the status to end the
// command with (the planner has reported why).
using Planner = std::function<int(const std::vector<std::string> &current, EditPlan &plan)>;

// Locks, reads, plans, saves (unless dry_run), and reports.
int EditRules(const Context &ctx, bool dry_run, const Planner &planner);

// Reads the rules as VARNFTPChrootRuleEnum gives them. False after reporting the failure.
bool ReadRuleLines(const Context &ctx, std::vector<std::string> &rules, int &status);

// The file's lines without their line ending ("\n" or "\r\n", as the library reads them).
// False when the file cannot be read, after reporting the failure with the exit status that
// `status` holds on entry (it receives what the report returns).
bool ReadFileLines(const Context &ctx, std::vector<std::string> &lines, int &status);

// The file's lines that are not rules, with their line numbers (1-based), as they stand.
std::vector<std::pair<int, std::string>> IgnoredLines();

} // namespace varncli
