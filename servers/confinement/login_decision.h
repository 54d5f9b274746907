// A login's confinement, decided at the moment of the login: the directory that
// VARNFTPChrootPathGet answers for the account now, opened by the rule core's walk, or a
// refusal; never less. The decision is the rule core's (rules/decision.h); this layer adds
// what is the servers' own: the "sftp" service's switch, and the reasons in words.
//
// The account is the one the account directory returns for the name given at the login: its
// uid decides the user rules and the groups of the uid's stored name the group rules, so every
// spelling of an account gets the same confinement, and a second name of a uid the same as its
// stored name or a refusal (rules/account.h). uid 0 is never confined, and its login reads no
// settings or rule file. Nothing prepared ahead of time takes part: rule edits, group changes,
// new names and renamed accounts count from the next login on.
//
// Failing closed: a settings file that is missing, unreadable or does not hold the user chroot
// switch, a rule file that is missing, unreadable, cut short or holds lines that are not
// rules, an account or group lookup that cannot be answered, and a deciding rule that cannot
// confine (invalid, its share missing, its directory missing or not a directory) refuse every
// login but root's, with the reason in words. While the switch is off nobody is confined.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "rules/decision.h"
#include "varncore.h"

namespace varn::confinement {

class AccountIndex;

enum class LoginService {
    Ftp, // FTP and FTPS
    // The SSH daemon's logins: SFTP sessions, and shells for the accounts no rule confines.
    // Also refused for a confined account while the "sftp" service is disabled.
    Sftp,
};

using rules::LoginCause;
using rules::LoginKind;

struct LoginDecision {
    LoginKind kind = LoginKind::Refused;
    LoginCause cause = LoginCause::Files;
    bool found = false;     // the account directory knows the name
    rules::Account account; // when found
    int rule_index = -1;    // the deciding rule's index among the rules, -1 when none
    std::string rule_line;  // its line
    // Where the deciding rule confines the account (also while the switch is off, for the
    // reports), or why it cannot.
    std::string directory; // the directory's path
    bool in_home = false;  // the rule's target is the account's home
    UniqueFd pinned;       // Confined: the directory the walk opened (O_PATH)
    std::string reason;    // Refused: why, in words; also why the rule could not confine
};

// The rule core's files of every decision (rules::LoginRules), the "sftp" service's switch, and
// the words of the reasons. A decider serves one login (a server's session module) or every
// account (the command's report), so that both decide alike.
class LoginDecider {
public:
    // How many decisions a decider serves: a login's one scans the rules once, asks the
    // platform for its rule's share and walks its whole way; a report of every account (on one
    // thread) indexes the rules first, reads the share registry once, walks the parts of the
    // ways that many accounts share once (rules::LoginRules) and asks for the name of each
    // account that a refusal names once, so that each decision costs no scan or lookup of its
    // own.
    enum class Scope { OneLogin, EveryAccount };

    // Reads the switches and the rule file. A read that fails makes every decision a refusal
    // with its reason (see problem()); a rule file that fails does so only while users are
    // confined.
    explicit LoginDecider(Scope scope = Scope::OneLogin);
    // The decider of the login of `account` alone (looked up before the files are read): of
    // the rules it keeps those that could decide for the account (rules::LoginRules), so that a
    // login's cost does not grow with the rules. Decide serves that account only.
    explicit LoginDecider(const rules::Account &account);
    ~LoginDecider();
    LoginDecider(const LoginDecider &) = delete;
    LoginDecider &operator=(const LoginDecider &) = delete;

    // Decides a login under `name`, as given at the login, for `service`.
    LoginDecision Decide(const char *name, LoginService service) const;

    // The same for an account already looked up (the command's report, which lists them).
    LoginDecision Decide(rules::Account account, LoginService service) const;

    // Turns an FTP decision's kind and reason into the SFTP one's: a confined account is
    // refused while the "sftp" service is disabled (it may use nothing but SFTP); everything
    // else is the same.
    void ApplySftpSwitch(LoginKind &kind, std::string &reason) const;

    // Why every login is refused; empty when the switches and the rules can be trusted.
    const std::string &problem() const { return problem_; }
    // Whether a file could not be read at all (rather than being missing or holding what it
    // must not): for the rules, the last error tells why right after the construction.
    bool settings_unreadable() const { return rules_.settings_unreadable(); }
    bool rules_unreadable() const { return rules_.rules_unreadable(); }
    bool user_chroot() const { return rules_.user_chroot(); }
    bool sftp_enabled() const { return sftp_enabled_; }
    // The rules read, with their parsed form (empty when they could not be).
    const VLIBSZLIST *rule_lines() const { return rules_.rules().lines(); }
    const std::vector<rules::RuleView> &rules() const { return rules_.rules().views(); }
    // The lookups of the rule groups that the decisions confirm memberships by.
    rules::RuleGroups &groups() const { return rules_.groups(); }

private:
    bool sftp_enabled_; // read first: the rules are read last (see rules::LoginRules)
    rules::LoginRules rules_;
    std::string problem_;
    std::unique_ptr<AccountIndex> names_; // Scope::EveryAccount: the refusals' names
};

// What a decision is, in words, for the log: "confined to DIR by rule N 'LINE'", "not confined:
// WHY" or "refused: WHY".
std::string DecisionWords(const LoginDecision &decision);

// The reason of a decision for a name that no account has.
inline constexpr char kNoSuchAccount[] = "no account has that name";

// Looks up the account of a login under `name` into `decision` (account, found). False, with
// the reason of the refusal in `decision.reason`, when it cannot.
bool LookUpLogin(const char *name, LoginDecision &decision);

// One login under `name`, as a server's session module decides it: the account first, then the
// files (a LoginDecider), which uid 0 does not need: its login is never confined, and never
// refused for a fault of the files.
LoginDecision DecideLogin(const char *name, LoginService service);

} // namespace varn::confinement
