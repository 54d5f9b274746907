#include "confinement/login_decision.h"

#include "confinement/report_text.h"
#include "rules/switches.h"
#include "rules/target.h"

namespace varn::confinement {
namespace {

using rules::InvalidReason;
using rules::Verdict;

constexpr char kSftpService[] = "sftp";

std::string Quoted(std::string_view text) {
    return "'" + Printable(text) + "'";
}

std::string TargetWords(unsigned problems) {
    if (problems & rules::kTargetTooShort)
        return "its target is shorter than two characters";
    if (problems & rules::kTargetTooLong)
        return "its target is too long to be read whole";
    return "its sub-path has a .. segment";
}

// Why the deciding rule `line` cannot confine, from its resolution.
std::string RefusalReason(const rules::Resolution &r, std::string_view line) {
    std::string rule = "the deciding rule " + Quoted(line);
    switch (r.verdict) {
    case Verdict::InvalidRule:
        switch (r.invalid) {
        case InvalidReason::Target:
            return rule + " is invalid: " + TargetWords(r.target_problems);
        case InvalidReason::BaseNotAbsolute:
            return rule +
                   " is invalid: " + (r.in_home ? "the home directory " : "the share's folder ") +
                   Quoted(r.base) + " is not an absolute path without .. segments";
        case InvalidReason::ThroughLink:
            return rule + " is invalid: " + Quoted(r.component) + " is a symbolic link";
        case InvalidReason::None:
            break;
        }
        return rule + " is invalid";
    case Verdict::NoSuchShare:
        return "the share " + Quoted(r.share) + " of " + rule + " does not exist";
    case Verdict::ShareLookupFailed:
        return "the share " + Quoted(r.share) + " of " + rule +
               " cannot be looked up: " + LastErrorText();
    case Verdict::ShareWithoutFolder:
        return "the share " + Quoted(r.share) + " of " + rule + " has no folder";
    case Verdict::Unexaminable:
        return Quoted(r.component) + " on the way to the directory of " + rule +
               " cannot be examined: " + SystemErrorText(r.error);
    case Verdict::Missing:
        return "the directory " + Quoted(r.path) + " of " + rule + " does not exist (" +
               Quoted(r.component) + " is missing)";
    case Verdict::NotADirectory:
        return "the directory " + Quoted(r.path) + " of " + rule + " is not a directory (" +
               Quoted(r.component) + " is not)";
    case Verdict::Confines:
        break;
    }
    return rule + " cannot confine";
}

} // namespace

LoginDecider::LoginDecider() {
    const std::string settings = rules::kSettingsFile;
    switch (rules::ReadUserChroot()) {
    case rules::UserChroot::FileMissing:
        problem_ = "the settings file " + settings + " is missing";
        return;
    case rules::UserChroot::FileUnreadable:
        problem_ = "the settings file " + settings + " cannot be read: " + LastErrorText();
        return;
    case rules::UserChroot::Unset:
        problem_ = "the settings file " + settings + " does not say whether users are confined (" +
                   rules::kUserChrootKey + " is not set)";
        return;
    case rules::UserChroot::Off:
        user_chroot_ = false;
        break;
    case rules::UserChroot::On:
        user_chroot_ = true;
        break;
    }
    sftp_enabled_ = VLIBServiceIsEnabled(kSftpService) == 1;

    // The rules are read while the switch is off too, for the reports' "would confine"; only
    // while it is on do they decide, and a rule file that cannot be trusted refuses.
    const std::string file = rules::kRuleFile;
    std::string rules_problem;
    rules_.reset(VLIBCSzListAlloc(rules::kListCapacity));
    rules::RuleFileState state;
    if (!rules_) {
        rules_problem = "the rule file " + file + " cannot be read: out of memory";
    } else if (rules::ReadRuleFile(rules_.addr(), &views_, &state) < 0) {
        rules_problem = "the rule file " + file + " cannot be read: " + LastErrorText();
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
    if (!rules_problem.empty()) {
        views_.clear();
        if (user_chroot_)
            problem_ = std::move(rules_problem);
        return;
    }
    index_ = rules::DecidingRuleIndex(views_);
}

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
    decision.rule_index = index_.Deciding(decision.account.uid, decision.account.gids);
    bool confines = false;
    if (decision.rule_index >= 0) {
        const size_t index = static_cast<size_t>(decision.rule_index);
        rules::Resolution resolved =
            rules::ResolveTarget(views_[index].target, decision.account.home, rules::Walk::Open);
        confines = resolved.verdict == Verdict::Confines;
        if (confines) {
            decision.directory = std::move(resolved.path);
            decision.in_home = resolved.in_home;
            decision.pinned = std::move(resolved.directory);
        } else {
            decision.reason = RefusalReason(resolved, rules_->ppszItem[index]);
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
        reason = "the rules confine it and the SFTP service is disabled";
    }
}

} // namespace varn::confinement
