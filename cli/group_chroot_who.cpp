// varnftp chroot who [NAME...]: who is confined where, one line per account.
//
// Every account is decided exactly as the servers' session modules decide a login now
// (confinement/login_decision.h: the library's own answer, the directory the walk opens), and
// each login service's column says what that server does with it: the directory, "not
// confined", or "refused" with the reason. While the user chroot switch is off nobody is
// confined; the rule column still names the rule that would decide. A service is one entry of
// the table in Who.
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "confinement/account_index.h"
#include "confinement/account_table.h"
#include "confinement/login_decision.h"
#include "confinement/report_text.h"
#include "groups.h"
#include "platform/internal/guards.h"
#include "rules.h"
#include "varnsdk.h"

namespace varncli {
namespace {

using varn::confinement::LoginDecider;
using varn::confinement::LoginDecision;
using varn::confinement::LoginKind;

// One login service's answer for an account: a table cell or a JSON object.
struct Answer {
    enum class State { Confined, Refused, NotConfined } state = State::NotConfined;
    std::string directory;    // Confined
    std::optional<bool> home; // Confined, where the service shows it
    std::string reason;       // Refused

    std::string Text() const {
        switch (state) {
        case State::Confined:
            return directory + (home.value_or(false) ? " (home)" : "");
        case State::Refused:
            return "refused: " + reason;
        case State::NotConfined:
            break;
        }
        return "not confined";
    }

    nlohmann::json Json() const {
        switch (state) {
        case State::Confined:
            return {{"state", "confined"},
                    {"directory", directory},
                    {"home", home ? nlohmann::json(*home) : nlohmann::json()},
                    {"reason", nullptr}};
        case State::Refused:
            return {{"state", "refused"},
                    {"directory", nullptr},
                    {"home", nullptr},
                    {"reason", reason}};
        case State::NotConfined:
            break;
        }
        return {{"state", "not-confined"},
                {"directory", nullptr},
                {"home", nullptr},
                {"reason", nullptr}};
    }
};

// The callback turns one finished decision into this service's cell. Who decides each account once
// and passes the same decision to every entry, so an answer must not modify it.
struct Service {
    const char *name; // the JSON field, and in capitals the column
    std::function<Answer(const LoginDecision &)> answer;
};

Answer Confined(const std::string &directory, std::optional<bool> home) {
    return {Answer::State::Confined, directory, home, {}};
}

Answer Refused(const std::string &reason) {
    return {Answer::State::Refused, {}, std::nullopt, reason};
}

Answer NotConfined() {
    return {};
}

// The switch has no default: Unconfined leaves it by break, and a kind without a case here would
// also be shown as "not confined". A new LoginKind therefore needs its own case.
Answer AnswerOf(const LoginDecision &decision, bool show_home) {
    switch (decision.kind) {
    case LoginKind::Confined:
        return Confined(decision.directory,
                        show_home ? std::optional<bool>(decision.in_home) : std::nullopt);
    case LoginKind::Refused:
        return Refused(decision.reason);
    case LoginKind::Unconfined:
        break;
    }
    return NotConfined();
}

// SFTP has no separate decision. The kind and reason of the FTP decision are copied,
// ApplySftpSwitch may change the copies, and the answer is built from them. The copies matter
// because the decision is const and also feeds the ftp column.
Answer SftpAnswer(const LoginDecision &decision, const LoginDecider &decider) {
    LoginKind kind = decision.kind;
    std::string reason = decision.reason;
    decider.ApplySftpSwitch(kind, reason);
    if (kind == LoginKind::Refused)
        return Refused(reason);
    // The home flag is left empty on purpose, so the sftp column carries no "(home)" mark and its
    // JSON field is null.
    return kind == LoginKind::Confined ? Confined(decision.directory, std::nullopt) : NotConfined();
}

std::string Upper(std::string text) {
    // The cast to unsigned char is required: toupper is undefined for a negative value, which a
    // plain char can hold for a non-ASCII byte.
    for (auto &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The report, one account at a time: with --json each account's entry is printed as it is
// decided; a table keeps its rows, as they will be printed, until the widths are known.
class Report {
public:
    Report(const Context &ctx, const LoginDecider &decider, Principals &principals)
        : ctx_(ctx), decider_(decider), principals_(principals),
          services_{
              {"ftp", [](const LoginDecision &d) { return AnswerOf(d, true); }},
              {"sftp", [this](const LoginDecision &d) { return SftpAnswer(d, decider_); }},
          } {
        if (ctx_.json) {
            json_.emplace();
            json_->BeginArray("accounts");
        } else {
            std::vector<std::string> header = {"NAME", "TYPE"};
            for (const auto &service : services_)
                header.push_back(Upper(service.name));
            header.push_back("RULE");
            table_.emplace(std::move(header));
        }
    }

    void Add(const LoginDecision &decision) {
        const varn::rules::Account &account = decision.account;
        std::optional<Rule> rule;
        if (decision.rule_index >= 0)
            rule = ParseRule(decider_.rule_lines()->ppszItem[decision.rule_index]);
        if (json_) {
            nlohmann::json entry = {
                {"name", account.name},
                {"type", varn::confinement::AccountTypeWord(account.account_type)},
                {"uid", account.uid}};
            for (const auto &service : services_)
                entry[service.name] = service.answer(decision).Json();
            if (rule) {
                // The owner's name is in the JSON only; a failed lookup only leaves it out.
                std::optional<std::string> name;
                std::string ignored;
                principals_.Name(rule->for_user, rule->id, name, ignored);
                entry["rule"] = RuleJson(*rule, decision.rule_index + 1, name);
            } else {
                entry["rule"] = nullptr;
            }
            json_->Element(entry);
            return;
        }
        std::vector<std::string> row = {account.name,
                                        varn::confinement::AccountTypeWord(account.account_type)};
        for (const auto &service : services_)
            row.push_back(service.answer(decision).Text());
        row.push_back(rule ? std::to_string(decision.rule_index + 1) + " " + rule->line : "-");
        table_->Add(row);
    }

    // Ends the report.
    void Finish(const std::vector<Skipped> &skipped) {
        if (json_) {
            json_->EndArray();
            nlohmann::json skipped_names = nlohmann::json::array();
            for (const auto &entry : skipped)
                skipped_names.push_back({{"name", entry.name}, {"reason", entry.reason}});
            json_->Member("skipped", skipped_names);
            json_->Member("user-chroot", decider_.user_chroot());
            json_.reset();
            return;
        }
        if (!decider_.user_chroot())
            std::cout << "The FTP user chroot switch is off: nobody is confined over FTP or "
                         "SFTP (varnftp ftp set user-chroot=yes turns it on; the rule column "
                         "names the rule that would decide).\n";
        table_->Print();
    }

private:
    const Context &ctx_;
    const LoginDecider &decider_;
    Principals &principals_;
    // One column per login service, in this order.
    const std::vector<Service> services_;
    std::optional<JsonObjectStream> json_;
    std::optional<Table> table_;
};

// Notes on stderr, before the report's table: the names skipped, and why every login is
// refused.
void NoteProblems(const Context &ctx, const LoginDecider &decider,
                  const std::vector<Skipped> &skipped) {
    for (const auto &entry : skipped)
        Note(ctx, "skipped " + Quoted(entry.name) + ": " + entry.reason);
    if (!decider.problem().empty())
        Note(ctx, "every login but root's is refused: " + decider.problem());
}

// Every account, sorted by name, each decided and reported in turn.
int WhoEveryAccount(const Context &ctx, const LoginDecider &decider) {
    // The group rules' owners are named in the JSON only.
    varn::confinement::AccountIndex index(varn::confinement::EveryAccountWanted(decider, ctx.json));
    varn::confinement::AccountTable accounts;
    std::string error;
    if (!accounts.Read(decider, index, error))
        return Fail(ctx, {.what = error, .worded = true});
    NoteProblems(ctx, decider, {});
    Principals principals(&index);
    Report report(ctx, decider, principals);
    for (size_t i = 0; i < accounts.size(); ++i)
        report.Add(decider.Decide(accounts.Account(i), varn::confinement::LoginService::Ftp));
    report.Finish({});
    return decider.problem().empty() ? kExitOk : kExitFailure;
}

// The accounts named, each once (a name and another spelling of it are one account), sorted
// by name.
int WhoNamed(const Context &ctx, const LoginDecider &decider,
             const std::vector<std::string> &given) {
    std::vector<Skipped> skipped;
    std::map<std::string, LoginDecision> decided;
    for (const auto &name : given) {
        LoginDecision decision = decider.Decide(name.c_str(), varn::confinement::LoginService::Ftp);
        if (!decision.found && decision.reason == varn::confinement::kNoSuchAccount) {
            skipped.push_back({name, "no such user"});
            continue;
        }
        if (!decision.found)
            return Fail(ctx, {.what = "cannot look up " + Quoted(name) + ": " + decision.reason,
                              .subject = name,
                              .worded = true});
        std::string stored = decision.account.name;
        decided.emplace(std::move(stored), std::move(decision));
    }
    NoteProblems(ctx, decider, skipped);
    Principals principals;
    Report report(ctx, decider, principals);
    for (const auto &[stored, decision] : decided)
        report.Add(decision);
    report.Finish(skipped);
    if (!decider.problem().empty())
        return kExitFailure;
    return skipped.empty() ? kExitOk : kExitSkipped;
}

int Who(const Context &ctx, const std::vector<std::string> &given) {
    VLIBCErrClear();
    LoginDecider decider(given.empty() ? LoginDecider::Scope::EveryAccount
                                       : LoginDecider::Scope::OneLogin);
    if (decider.rules_unreadable())
        return Fail(ctx, {.what = "cannot read the chroot rules", .reads = {kRuleFile}});
    if (decider.settings_unreadable())
        return Fail(ctx, {.what = decider.problem(), .worded = true, .reads = {VLIBC_INFO_FILE}});
    return given.empty() ? WhoEveryAccount(ctx, decider) : WhoNamed(ctx, decider, given);
}

} // namespace

void AddChrootWhoGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "chroot", "The FTP chroot rules and the users they confine");
    // CLI11 fills this vector while parsing, after this function has returned. The callback's copy
    // of the shared pointer keeps it alive until then.
    auto names = std::make_shared<std::vector<std::string>>();
    auto *who = group->add_subcommand(
        "who", "Show where every account (or each NAME) is confined, and by which rule");
    who->add_option("NAME", *names, "user names; all accounts when none is given");
    who->callback([&ctx, names] { ctx.Run([&ctx, names] { return Who(ctx, *names); }); });
}

} // namespace varncli
