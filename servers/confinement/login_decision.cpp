#include "confinement/login_decision.h"

#include <sys/stat.h>

#include "common/durable_file.h"
#include "confinement/account_index.h"
#include "confinement/report_text.h"
#include "confinement/way_text.h"
#include "rules/switches.h"
#include "rules/target.h"

namespace varn::confinement {
namespace {

using rules::Verdict;

constexpr char kSftpService[] = "sftp";

std::string Quoted(std::string_view text) {
    return "'" + Printable(text) + "'";
}

// Why the deciding rule `line` cannot confine, from its resolution; the accounts a hazard names
// are looked up through `names` when given.
std::string RefusalReason(const rules::Resolution &r, std::string_view line, AccountIndex *names) {
    std::string why;
    switch (r.verdict) {
    case Verdict::InvalidRule:
        if (r.invalid == rules::InvalidReason::ThroughLink)
            return "the rule is invalid (" + Quoted(line) + "): " + Quoted(r.component) +
                   " is a symbolic link";
        why = "the rule is invalid";
        break;
    case Verdict::NoSuchShare:
        why = "the rule's share does not exist";
        break;
    case Verdict::ShareLookupFailed:
        why = "the rule's share cannot be looked up: " + LastErrorText();
        break;
    case Verdict::ShareWithoutFolder:
        why = "the rule's share has no folder";
        break;
    case Verdict::Unexaminable:
        why = "the rule's directory cannot be examined (" + Printable(r.component) +
              "): " + SystemErrorText(r.error);
        break;
    case Verdict::Missing:
        why = "the rule's directory " + Printable(r.path) + " does not exist";
        break;
    case Verdict::NotADirectory:
        why = "the rule's directory " + Printable(r.path) + " is not a directory";
        break;
    case Verdict::Unsafe:
        why = UnsafeWayText(r.hazard, names);
        break;
    case Verdict::Confines:
        why = "the rule cannot confine";
        break;
    }
    return why + " (" + Quoted(line) + ")";
}

// Why a second name of a uid is refused.
std::string NamesDisagree(const rules::Account &account, const rules::RuleDecision &decided,
                          const rules::RuleSet &rules) {
    auto rule = [&rules](int index) {
        return index < 0 ? std::string("no rule")
                         : "rule " + std::to_string(index + 1) + " " + Quoted(rules.line(index));
    };
    return "the name is a second name of the uid " + std::to_string(account.uid) +
           " (stored as \"" + Printable(account.stored_name) + "\"), and its own groups make " +
           rule(decided.own_rule_index) + " decide where the stored name's make " +
           rule(decided.rule_index) + " decide";
}

// Why a login is refused whose listing leaves out a rule group the directory cannot answer.
std::string GroupUnknown(const rules::RuleDecision &decided, const rules::RuleSet &rules) {
    std::string answer = decided.unknown_error == ERR_NOT_FOUND
                             ? "it answers that no group has that gid"
                             : ErrorText(decided.unknown_error, decided.unknown_error_file,
                                         decided.unknown_error_line);
    return "the directory cannot say whether " + Printable(decided.unknown_member) +
           " is a member of group " + std::to_string(decided.unknown_gid) + " (the rule " +
           Quoted(rules.line(decided.rule_index)) + "): " + answer;
}

// Why the file at `system_path` could not be read: what it is, when it is no regular file
// (which no reader opens), otherwise the last error of the read.
std::string UnreadableWords(const char *system_path, const rules::ErrorRecord &error) {
    char path[4096];
    struct stat st {};
    if (VLIBCRootPath(system_path, path, sizeof path) != nullptr && ::stat(path, &st) == 0 &&
        !S_ISREG(st.st_mode))
        return std::string("it is ") + FileTypeWords(st.st_mode) + ", not a regular file";
    return ErrorText(error.code, error.file.c_str(), error.line);
}

// Why every login is refused, from the fault of the files.
std::string FaultWords(const rules::LoginRules &files) {
    const std::string settings = rules::kSettingsFile;
    const std::string file = rules::kRuleFile;
    const int ignored = files.rules().state().ignored_lines;
    switch (files.fault()) {
    case rules::FileFault::None:
        return {};
    case rules::FileFault::SettingsMissing:
        return "the settings file " + settings + " is missing";
    case rules::FileFault::SettingsUnreadable:
        return "the settings file " + settings +
               " cannot be read: " + UnreadableWords(rules::kSettingsFile, files.fault_error());
    case rules::FileFault::SwitchUnset:
        return "the settings file " + settings + " does not say whether users are confined (" +
               rules::kUserChrootKey + " is not set)";
    case rules::FileFault::RulesNoList:
        return "the rule file " + file + " cannot be read: out of memory";
    case rules::FileFault::RulesUnreadable:
        return "the rule file " + file +
               " cannot be read: " + UnreadableWords(rules::kRuleFile, files.fault_error());
    case rules::FileFault::RulesMissing:
        return "the rule file " + file + " is missing";
    case rules::FileFault::RulesCutShort:
        return "the rule file " + file + " is cut short (its last line has no line ending)";
    case rules::FileFault::RulesNotRules:
        return "the rule file " + file + " holds " + std::to_string(ignored) +
               (ignored == 1 ? " line that is not a rule" : " lines that are not rules");
    }
    return {};
}

} // namespace

bool LookUpLogin(const char *name, LoginDecision &decision) {
    switch (rules::LookUpAccount(name, decision.account)) {
    case rules::Lookup::NoSuchAccount:
        decision.reason = kNoSuchAccount;
        return false;
    case rules::Lookup::Failed:
        decision.reason = "the account directory cannot answer: " + LastErrorText();
        return false;
    case rules::Lookup::Found:
        break;
    }
    decision.found = true;
    return true;
}

LoginDecider::LoginDecider(Scope scope)
    : sftp_enabled_(VLIBServiceIsEnabled(kSftpService) == 1),
      rules_(scope == Scope::EveryAccount ? rules::RuleSet::Scope::EveryAccount
                                          : rules::RuleSet::Scope::OneAccount),
      problem_(FaultWords(rules_)),
      names_(scope == Scope::EveryAccount ? std::make_unique<AccountIndex>(AccountIndex::Wanted{})
                                          : nullptr) {}

LoginDecider::LoginDecider(const rules::Account &account)
    : sftp_enabled_(VLIBServiceIsEnabled(kSftpService) == 1), rules_(account),
      problem_(FaultWords(rules_)) {}

LoginDecider::~LoginDecider() = default;

LoginDecision DecideLogin(const char *name, LoginService service) {
    LoginDecision decision;
    if (!LookUpLogin(name, decision))
        return decision;
    if (decision.account.is_root()) {
        const rules::LoginVerdict root = rules::RootVerdict();
        decision.kind = root.kind;
        decision.cause = root.cause;
        return decision;
    }
    LoginDecider decider(decision.account);
    return decider.Decide(std::move(decision.account), service);
}

LoginDecision LoginDecider::Decide(const char *name, LoginService service) const {
    LoginDecision decision;
    if (!LookUpLogin(name, decision))
        return decision;
    return Decide(std::move(decision.account), service);
}

LoginDecision LoginDecider::Decide(rules::Account account, LoginService service) const {
    LoginDecision decision;
    decision.found = true;
    decision.account = std::move(account);
    rules::LoginVerdict verdict = rules_.Decide(decision.account);
    decision.kind = verdict.kind;
    decision.cause = verdict.cause;
    if (verdict.cause == LoginCause::Files) {
        decision.reason = problem_;
        return decision;
    }
    decision.rule_index = verdict.rule.rule_index;
    if (decision.rule_index >= 0)
        decision.rule_line = rules_.rules().line(decision.rule_index);
    rules::Resolution &resolved = verdict.rule.resolution;
    switch (verdict.rule.ruling) {
    case rules::Ruling::Confines:
        decision.directory = std::move(resolved.path);
        decision.in_home = resolved.in_home;
        decision.pinned = std::move(resolved.directory);
        break;
    case rules::Ruling::CannotConfine:
        decision.reason =
            RefusalReason(resolved, rules_.rules().line(decision.rule_index), names_.get());
        break;
    case rules::Ruling::NamesDisagree:
        decision.reason = NamesDisagree(decision.account, verdict.rule, rules_.rules());
        break;
    case rules::Ruling::GroupUnknown:
        decision.reason = GroupUnknown(verdict.rule, rules_.rules());
        break;
    case rules::Ruling::NoRule:
    case rules::Ruling::Root:
        break;
    }
    if (service == LoginService::Sftp) {
        ApplySftpSwitch(decision.kind, decision.reason);
        if (decision.kind != LoginKind::Confined)
            decision.pinned = UniqueFd();
    }
    return decision;
}

std::string DecisionWords(const LoginDecision &decision) {
    switch (decision.kind) {
    case LoginKind::Confined:
        return "confined to " + Printable(decision.directory) + " by rule " +
               std::to_string(decision.rule_index + 1) + " " + Quoted(decision.rule_line);
    case LoginKind::Refused:
        return "refused: " + decision.reason;
    case LoginKind::Unconfined:
        break;
    }
    switch (decision.cause) {
    case LoginCause::Root:
        return "not confined: its uid is 0, which no rule confines (a chroot cannot hold root)";
    case LoginCause::SwitchOff:
        return "not confined: the user chroot switch is off";
    default:
        return "not confined: no rule applies";
    }
}

void LoginDecider::ApplySftpSwitch(LoginKind &kind, std::string &reason) const {
    if (kind == LoginKind::Confined && !sftp_enabled_) {
        kind = LoginKind::Refused;
        reason = "the SFTP service is disabled";
    }
}

} // namespace varn::confinement
