// The decision for an account: which rule decides and where it confines, as a structured
// verdict that each caller words its own way: the library's VARNFTPChrootPathGet (its log
// lines and codes), the servers' session modules (a login confined, not confined or refused,
// with the reason in words) and the command's reports.
//
// Every caller takes the same steps: the account and its groups (rules/account.h), the rules
// (rules/rule_set.h), the rule that decides for the account, and the walk of its target
// (rules/target.h). Two accounts are decided before any rule:
// - uid 0 is never confined: a chroot cannot hold root, who may leave it. Its decision reads
//   no file at all, so that no fault of the settings or the rule file locks the administrator
//   out (the files are read after the account, and not for uid 0); a rule naming uid 0 decides
//   nothing (the command's check reports it).
// - a second name of a uid is decided as the uid's stored name, with its groups. Where the
//   name's own groups would make another rule decide (it is in a confined group that the
//   stored name is not in), the entries disagree about the confinement and the login is
//   refused: it escapes neither the stored name's rules nor its own groups' (rules/account.h).
// - the group listing may be cut short without saying so (a directory's search limit, a
//   directory that stops answering), so a group rule is not decided from it alone: each group
//   rule ahead of the deciding rule whose group the listing leaves out is confirmed by the
//   group's own lookup (rules/group_members.h), and a group the directory cannot answer there
//   refuses (GroupUnknown): the account may be a member. Each gid is looked up once.
// A login's decision adds what a server enforces (LoginRules):
// - while the user chroot switch is off nobody is confined (the deciding rule is still found
//   and walked, for the reports' "would confine");
// - files that cannot be trusted refuse every login: a settings file that is missing,
//   unreadable or does not hold the switch; while the switch is on, a rule file that is
//   missing, unreadable, cut short or holds lines that are not rules (the rule that confines
//   the account may be the one missing);
// - a deciding rule that cannot confine (invalid, its share missing, its directory missing or
//   not a directory) refuses the login.
#pragma once

#include <memory>
#include <string>

#include "rules/account.h"
#include "rules/group_members.h"
#include "rules/rule_set.h"
#include "rules/switches.h"
#include "rules/target.h"

namespace varn::rules {

// What the rules say about one account.
enum class Ruling {
    NoRule,        // no rule applies: not confined
    Root,          // uid 0, which nothing confines
    Confines,      // the deciding rule confines the account to `resolution.path`
    CannotConfine, // the deciding rule cannot confine it: `resolution.verdict` says why
    NamesDisagree, // a second name of the uid whose own groups make another rule decide
    GroupUnknown,  // the directory cannot say whether the account is a member of the group of
                   // rule `rule_index`, which would decide if it were
};

struct RuleDecision {
    Ruling ruling = Ruling::NoRule;
    int rule_index = -1;     // the deciding rule among the rules (for the uid's stored name)
    int own_rule_index = -1; // a second name: the rule its own groups make decide, -1 none
    Resolution resolution;   // Confines, CannotConfine: the walk of the rule's target
    // GroupUnknown: the name asked about (the stored name, or a second name's own), the gid and
    // the last error its lookup left.
    std::string unknown_member;
    unsigned long unknown_gid = 0;
    int unknown_error = 0;
    const char *unknown_error_file = "";
    int unknown_error_line = 0;
};

// The rule that decides for `account` among `rules`, with its target walked for the account
// (through `report` when given: rules/target.h); `groups` holds the group lookups, which may
// serve many decisions.
RuleDecision DecideAccount(const Account &account, const RuleSet &rules, Walk walk,
                           RuleGroups &groups, ReportCache *report = nullptr);

// The last error as a failed step left it, kept for the words of a fault found before other
// steps ran.
struct ErrorRecord {
    int code = 0;
    std::string file;
    int line = 0;

    static ErrorRecord Current();
};

// Why the files cannot be trusted to decide a login.
enum class FileFault {
    None,
    SettingsMissing,
    SettingsUnreadable, // see fault_error()
    SwitchUnset,        // the settings do not hold the user chroot switch
    RulesNoList,        // the list of rules could not be allocated
    RulesUnreadable,    // see fault_error()
    RulesMissing,
    RulesCutShort, // the last line has no line ending
    RulesNotRules, // lines that are not rules: rules().state().ignored_lines
};

enum class LoginKind {
    Unconfined, // a normal session
    Confined,   // to the deciding rule's directory, held open by the walk
    Refused,
};

// Why a login is what it is.
enum class LoginCause {
    Root,      // Unconfined: uid 0 (no file is read for it)
    NoRule,    // Unconfined: no rule applies
    SwitchOff, // Unconfined: the user chroot switch is off
    Rule,      // Confined by the deciding rule, or Refused: it cannot confine, the names
               // of the uid disagree, or the directory cannot say whether the account is in a
               // rule's group (rule.ruling says which)
    Files,     // Refused: the files cannot be trusted (LoginRules::fault())
};

struct LoginVerdict {
    LoginKind kind = LoginKind::Refused;
    LoginCause cause = LoginCause::Files;
    RuleDecision rule; // the deciding rule and its walk, also while the switch is off
};

// The verdict for uid 0, which needs no file: not confined.
LoginVerdict RootVerdict();

// What every login's decision depends on besides the account, read once: the user chroot
// switch, then the rules (so that right after the construction the last error tells why the
// rules could not be read, when they could not). One login's decision scans the rules once; a
// report of every account (on one thread) indexes them, and resolves the targets with a
// ReportCache: the share registry read once, the ways many accounts share walked once.
class LoginRules {
public:
    explicit LoginRules(RuleSet::Scope scope = RuleSet::Scope::OneAccount);
    // The files of the login of `account` alone: the rules are read as RuleSet::ReadFileFor
    // reads them, keeping those that could decide for the account's uid; Decide then serves
    // that account (and every name of its uid) only.
    explicit LoginRules(const Account &account);
    LoginRules(const LoginRules &) = delete;
    LoginRules &operator=(const LoginRules &) = delete;

    // The login of `account`: the directory is opened by the walk (Walk::Open).
    LoginVerdict Decide(const Account &account) const;

    // Why every login is refused; FileFault::None when the files can be trusted.
    FileFault fault() const { return fault_; }
    // SettingsUnreadable, RulesUnreadable: the last error of the failed read.
    const ErrorRecord &fault_error() const { return fault_error_; }
    // Whether a file could not be read at all (rather than being missing or holding what it
    // must not).
    bool settings_unreadable() const { return chroot_ == UserChroot::FileUnreadable; }
    bool rules_unreadable() const { return read_ != RuleSet::Read::Ok; }
    bool user_chroot() const { return chroot_ == UserChroot::On; }
    // The rules read (none when they could not be).
    const RuleSet &rules() const { return rules_; }
    // The lookups of the rule groups, made once for every decision of these rules.
    RuleGroups &groups() const { return groups_; }

private:
    void JudgeFiles(); // the faults of the files read

    UserChroot chroot_;
    ErrorRecord settings_error_;
    RuleSet rules_;
    RuleSet::Read read_;
    FileFault fault_ = FileFault::None;
    ErrorRecord fault_error_;
    mutable RuleGroups groups_;
    std::unique_ptr<ReportCache> report_; // RuleSet::Scope::EveryAccount
};

} // namespace varn::rules
