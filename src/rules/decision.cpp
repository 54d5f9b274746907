#include "rules/decision.h"

#include <algorithm>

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

// The rule that decides for `name` (-1: none), whose groups the listing gave as `listed`: the
// first rule for the uid or a listed group, unless a group rule ahead of it names a group the
// listing left out and whose own member list names `name`. False, with the rule recorded in
// `decision`, when such a group is one the directory cannot answer: the listing may have been
// cut short of it.
bool ConfirmedDeciding(const Account &account, const RuleSet &rules, const std::string &name,
                       const std::vector<unsigned long> &listed, RuleGroups &groups, int &deciding,
                       RuleDecision &decision) {
    deciding = rules.Deciding(account.uid, listed);
    const auto &views = rules.views();
    // The rules held ahead of the deciding one (views() may hold only those that could decide,
    // each at its index among all: RuleSet::index).
    auto ahead = [&](size_t held) { return deciding < 0 || rules.index(held) < deciding; };
    auto unknown = [&](size_t held, const GroupAnswer &answer) {
        decision.ruling = Ruling::GroupUnknown;
        decision.rule_index = rules.index(held);
        decision.unknown_member = name;
        decision.unknown_gid = views[held].id;
        decision.unknown_error = answer.error;
        decision.unknown_error_file = answer.error_file;
        decision.unknown_error_line = answer.error_line;
        return false;
    };
    if (account.groups_confirmed) {
        // The groups came from every rule group's own member list: only a group that could
        // not be answered can hide a membership.
        int first = groups.FirstUnknownRule(rules);
        if (first >= 0 && (deciding < 0 || first < deciding))
            return unknown(static_cast<size_t>(first), groups.Get(views[first].id));
        return true;
    }
    // Ahead of the deciding rule, no rule is the uid's or a listed group's: the groups of the
    // group rules there, answered together.
    std::vector<unsigned long> unlisted;
    for (size_t held = 0; held < views.size() && ahead(held); ++held)
        if (!views[held].for_user &&
            std::find(listed.begin(), listed.end(), views[held].id) == listed.end())
            unlisted.push_back(views[held].id);
    groups.Prefetch(unlisted);
    for (size_t held = 0; held < views.size() && ahead(held); ++held) {
        const RuleView &rule = views[held];
        if (rule.for_user || std::find(listed.begin(), listed.end(), rule.id) != listed.end())
            continue;
        const GroupAnswer &answer = groups.Get(rule.id);
        if (!answer.known)
            return unknown(held, answer);
        if (answer.members.count(name) != 0) {
            deciding = rules.index(held);
            return true;
        }
    }
    return true;
}

} // namespace

RuleDecision DecideAccount(const Account &account, const RuleSet &rules, Walk walk,
                           RuleGroups &groups, ReportCache *report) {
    RuleDecision decision;
    if (account.is_root()) {
        decision.ruling = Ruling::Root;
        return decision;
    }
    const std::string &stored = account.stored_name.empty() ? account.name : account.stored_name;
    if (!ConfirmedDeciding(account, rules, stored, account.gids, groups, decision.rule_index,
                           decision))
        return decision;
    if (account.own_gids) {
        // The name's own groups may put it in a confined group its stored name is not in.
        if (!ConfirmedDeciding(account, rules, account.name, *account.own_gids, groups,
                               decision.own_rule_index, decision))
            return decision;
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
      read_(rules_.ReadFileFor(account.uid)) {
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
    verdict.rule = DecideAccount(account, rules_, Walk::Open, groups_, report_.get());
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
