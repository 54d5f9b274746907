#include "rules/decision.h"

#include "varncore.h"

namespace varn::rules {
namespace {

// Why the rule file cannot be trusted to decide a login, from its read.
FileFault RulesFault(RuleSet::Read read, const RuleFileState &state) {
    switch (read) {
    case RuleSet::Read::NoList:
        return FileFault::RulesNoList;
    case RuleSet::Read::Unreadable:
        return FileFault::RulesUnreadable;
    case RuleSet::Read::Ok:
        break;
    }
    if (!state.exists)
        return FileFault::RulesMissing;
    if (state.cut_short)
        return FileFault::RulesCutShort;
    if (state.ignored_lines > 0)
        return FileFault::RulesNotRules;
    return FileFault::None;
}

FileFault SettingsFault(UserChroot chroot) {
    switch (chroot) {
    case UserChroot::FileMissing:
        return FileFault::SettingsMissing;
    case UserChroot::FileUnreadable:
        return FileFault::SettingsUnreadable;
    case UserChroot::Unset:
        return FileFault::SwitchUnset;
    case UserChroot::Off:
    case UserChroot::On:
        break;
    }
    return FileFault::None;
}

} // namespace

RuleDecision DecideAccount(const Account &account, const RuleSet &rules, Walk walk,
                           ReportCache *report) {
    RuleDecision decision;
    if (account.is_root()) {
        decision.ruling = Ruling::Root;
        return decision;
    }
    decision.rule_index = rules.Deciding(account.uid, account.gids);
    if (account.own_gids) {
        // The name's own groups may put it in a confined group its stored name is not in.
        decision.own_rule_index = rules.Deciding(account.uid, *account.own_gids);
        if (decision.own_rule_index >= 0 && decision.own_rule_index != decision.rule_index) {
            decision.ruling = Ruling::NamesDisagree;
            return decision;
        }
    }
    if (decision.rule_index < 0)
        return decision;
    const RuleView &rule = rules.rule(decision.rule_index);
    decision.resolution = ResolveTarget(rule.target, account.home, walk, report);
    decision.ruling =
        decision.resolution.verdict == Verdict::Confines ? Ruling::Confines : Ruling::CannotConfine;
    return decision;
}

ErrorRecord ErrorRecord::Current() {
    return {VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()};
}

namespace {

// The rules that could decide for `account` alone: those naming its uid, its groups, and a
// second name's own groups.
RuleSet::Read ReadRulesFor(RuleSet &rules, const Account &account) {
    std::vector<unsigned long> gids = account.gids;
    if (account.own_gids)
        gids.insert(gids.end(), account.own_gids->begin(), account.own_gids->end());
    return rules.ReadFileFor(account.uid, gids);
}

} // namespace

LoginRules::LoginRules(RuleSet::Scope scope)
    : chroot_(ReadUserChroot()), settings_error_(ErrorRecord::Current()),
      read_(rules_.ReadFile(scope)) {
    JudgeFiles();
    // Last, once the faults' errors are recorded.
    if (scope == RuleSet::Scope::EveryAccount)
        report_ = std::make_unique<ReportCache>();
}

LoginRules::LoginRules(const Account &account)
    : chroot_(ReadUserChroot()), settings_error_(ErrorRecord::Current()),
      read_(ReadRulesFor(rules_, account)) {
    JudgeFiles();
}

void LoginRules::JudgeFiles() {
    if (FileFault settings = SettingsFault(chroot_); settings != FileFault::None) {
        fault_ = settings;
        fault_error_ = settings_error_;
    } else if (user_chroot()) {
        // Only while users are confined do the rules decide, and a rule file that cannot be
        // trusted refuses.
        fault_ = RulesFault(read_, rules_.state());
        fault_error_ = ErrorRecord::Current();
    }
}

LoginVerdict RootVerdict() {
    LoginVerdict verdict;
    verdict.kind = LoginKind::Unconfined;
    verdict.cause = LoginCause::Root;
    verdict.rule.ruling = Ruling::Root;
    return verdict;
}

LoginVerdict LoginRules::Decide(const Account &account) const {
    if (account.is_root())
        return RootVerdict();
    LoginVerdict verdict;
    if (fault_ != FileFault::None)
        return verdict;
    verdict.rule = DecideAccount(account, rules_, Walk::Open, report_.get());
    // While the switch is off nobody is confined: the rule and its directory stay for reports.
    if (!user_chroot() || verdict.rule.ruling == Ruling::NoRule) {
        verdict.kind = LoginKind::Unconfined;
        verdict.cause = user_chroot() ? LoginCause::NoRule : LoginCause::SwitchOff;
        verdict.rule.resolution.directory = UniqueFd();
        return verdict;
    }
    // Rules that cannot confine the account refuse it, and so do names that disagree, also
    // where one of them is decided by no rule.
    verdict.cause = LoginCause::Rule;
    verdict.kind =
        verdict.rule.ruling == Ruling::Confines ? LoginKind::Confined : LoginKind::Refused;
    return verdict;
}

} // namespace varn::rules
