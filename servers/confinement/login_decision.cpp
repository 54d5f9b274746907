#include "confinement/login_decision.h"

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

} // namespace

LoginDecider::LoginDecider(Scope scope) {
    const std::string settings = rules::kSettingsFile;
    std::string settings_problem;
    switch (rules::ReadUserChroot()) {
    case rules::UserChroot::FileMissing:
        settings_problem = "the settings file " + settings + " is missing";
        break;
    case rules::UserChroot::FileUnreadable:
        settings_problem = "the settings file " + settings + " cannot be read: " + LastErrorText();
        settings_unreadable_ = true;
        break;
    case rules::UserChroot::Unset:
        settings_problem = "the settings file " + settings +
                           " does not say whether users are confined (" + rules::kUserChrootKey +
                           " is not set)";
        break;
    case rules::UserChroot::Off:
        user_chroot_ = false;
        break;
    case rules::UserChroot::On:
        user_chroot_ = true;
        break;
    }
    sftp_enabled_ = VLIBServiceIsEnabled(kSftpService) == 1;

    // The rules are read last, so that the last error tells why when they cannot be; they are
    // read while the switch is off too, for the reports' "would confine". Only while it is on
    // (or cannot be read) do they decide, and a rule file that cannot be trusted refuses.
    const std::string file = rules::kRuleFile;
    std::string rules_problem;
    rules_.reset(VLIBCSzListAlloc(rules::kListCapacity));
    rules::RuleFileState state;
    if (!rules_) {
        rules_problem = "the rule file " + file + " cannot be read: out of memory";
        rules_unreadable_ = true;
    } else if (rules::ReadRuleFile(rules_.addr(), &views_, &state) < 0) {
        rules_problem = "the rule file " + file + " cannot be read: " + LastErrorText();
        rules_unreadable_ = true;
    } else if (!state.exists) {
        rules_problem = "the rule file " + file + " is missing";
    } else if (state.cut_short) {
        rules_problem =
            "the rule file " + file + " is cut short (its last line has no line ending)";
    } else if (state.ignored_lines > 0) {
        rules_problem =
            "the rule file " + file + " holds " + std::to_string(state.ignored_lines) +
            (state.ignored_lines == 1 ? " line that is not a rule" : " lines that are not rules");
    }
    if (rules_unreadable_)
        views_.clear();
    else if (scope == Scope::EveryAccount)
        index_.emplace(views_);
    if (scope == Scope::EveryAccount) {
        shares_ = rules::ShareRegistry::Read();
        ways_ = std::make_unique<rules::WalkCache>();
        names_ = std::make_unique<AccountIndex>(AccountIndex::Wanted{});
    }

    if (!settings_problem.empty())
        problem_ = std::move(settings_problem);
    else if (user_chroot_)
        problem_ = std::move(rules_problem);
}

LoginDecider::~LoginDecider() = default;

LoginDecision LoginDecider::Decide(const char *name, LoginService service) const {
    LoginDecision decision;
    switch (rules::LookUpAccount(name, decision.account)) {
    case rules::Lookup::NoSuchAccount:
        decision.reason = "no account has that name";
        return decision;
    case rules::Lookup::Failed:
        decision.reason = "the account directory cannot answer: " + LastErrorText();
        return decision;
    case rules::Lookup::Found:
        break;
    }
    return Decide(std::move(decision.account), service);
}

LoginDecision LoginDecider::Decide(rules::Account account, LoginService service) const {
    LoginDecision decision;
    decision.found = true;
    decision.account = std::move(account);
    if (!problem_.empty()) {
        decision.reason = problem_;
        return decision;
    }
    decision.rule_index =
        index_ ? index_->Deciding(decision.account.uid, decision.account.gids)
               : rules::DecidingRule(views_, decision.account.uid, decision.account.gids);
    bool confines = false;
    if (decision.rule_index >= 0) {
        const size_t index = static_cast<size_t>(decision.rule_index);
        rules::Resolution resolved =
            rules::ResolveTarget(views_[index].target, decision.account.home, rules::Walk::Open,
                                 shares_ ? &*shares_ : nullptr, ways_.get());
        confines = resolved.verdict == Verdict::Confines;
        if (confines) {
            decision.directory = std::move(resolved.path);
            decision.in_home = resolved.in_home;
            decision.pinned = std::move(resolved.directory);
        } else {
            decision.reason = RefusalReason(resolved, rules_->ppszItem[index], names_.get());
        }
    }
    // While the switch is off nobody is confined: the rule and its directory stay for reports.
    if (!user_chroot_ || decision.rule_index < 0) {
        decision.kind = LoginKind::Unconfined;
        decision.pinned = UniqueFd();
        return decision;
    }
    if (!confines) {
        decision.kind = LoginKind::Refused;
        return decision;
    }
    decision.kind = LoginKind::Confined;
    if (service == LoginService::Sftp) {
        ApplySftpSwitch(decision.kind, decision.reason);
        if (decision.kind != LoginKind::Confined)
            decision.pinned = UniqueFd();
    }
    return decision;
}

void LoginDecider::ApplySftpSwitch(LoginKind &kind, std::string &reason) const {
    if (kind == LoginKind::Confined && !sftp_enabled_) {
        kind = LoginKind::Refused;
        reason = "the SFTP service is disabled";
    }
}

} // namespace varn::confinement
