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
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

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

// One login service's answer for an account: a table cell and a JSON object.
struct Answer {
    std::string text;
    nlohmann::json json;
};

struct Service {
    const char *name; // the JSON field, and in capitals the column
    std::function<Answer(const LoginDecision &)> answer;
};

Answer Confined(const std::string &directory, std::optional<bool> home) {
    return {directory + (home.value_or(false) ? " (home)" : ""),
            {{"state", "confined"},
             {"directory", directory},
             {"home", home ? nlohmann::json(*home) : nlohmann::json()},
             {"reason", nullptr}}};
}

Answer Refused(const std::string &reason) {
    return {"refused: " + reason,
            {{"state", "refused"}, {"directory", nullptr}, {"home", nullptr}, {"reason", reason}}};
}

Answer NotConfined() {
    return {"not confined",
            {{"state", "not-confined"},
             {"directory", nullptr},
             {"home", nullptr},
             {"reason", nullptr}}};
}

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

Answer SftpAnswer(const LoginDecision &decision, const LoginDecider &decider) {
    LoginKind kind = decision.kind;
    std::string reason = decision.reason;
    decider.ApplySftpSwitch(kind, reason);
    if (kind == LoginKind::Refused)
        return Refused(reason);
    return kind == LoginKind::Confined ? Confined(decision.directory, std::nullopt) : NotConfined();
}

const char *TypeName(int type) {
    switch (type) {
    case VARN_ACCOUNT_DOMAIN:
        return "domain";
    case VARN_ACCOUNT_LDAP:
        return "ldap";
    default:
        return "local";
    }
}

std::string Upper(std::string text) {
    for (auto &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

int Who(const Context &ctx, const std::vector<std::string> &given) {
    std::vector<Skipped> skipped;
    std::string error;
    VLIBCErrClear();
    LoginDecider decider(given.empty() ? LoginDecider::Scope::EveryAccount
                                       : LoginDecider::Scope::OneLogin);
    if (decider.rules_unreadable())
        return Fail(ctx, {.what = "cannot read the chroot rules", .reads = {kRuleFile}});
    if (decider.settings_unreadable())
        return Fail(ctx, {.what = decider.problem(), .worded = true, .reads = {VLIBC_INFO_FILE}});
    // Each account once (a name and another spelling of it are one account), sorted by name.
    std::map<std::string, LoginDecision> decided;
    Principals principals;
    if (given.empty()) {
        std::vector<varn::rules::Account> accounts;
        std::unordered_map<unsigned long, std::string> uid_names;
        if (!varn::confinement::EveryAccount(decider, accounts, error, &uid_names))
            return Fail(ctx, {.what = error, .worded = true});
        for (auto &[uid, name] : uid_names)
            principals.Know(true, uid, std::move(name));
        for (auto &account : accounts) {
            std::string stored = account.name;
            decided.emplace(
                std::move(stored),
                decider.Decide(std::move(account), varn::confinement::LoginService::Ftp));
        }
    }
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
    const bool switch_on = decider.user_chroot();
    // One column per login service, in this order.
    const std::vector<Service> services = {
        {"ftp", [&](const LoginDecision &d) { return AnswerOf(d, true); }},
        {"sftp", [&](const LoginDecision &d) { return SftpAnswer(d, decider); }},
    };

    nlohmann::json accounts = nlohmann::json::array();
    std::vector<std::vector<std::string>> rows;
    for (const auto &[stored, decision] : decided) {
        const varn::rules::Account &account = decision.account;
        nlohmann::json entry = {
            {"name", account.name}, {"type", TypeName(account.account_type)}, {"uid", account.uid}};
        std::vector<std::string> row = {account.name, TypeName(account.account_type)};
        for (const auto &service : services) {
            Answer answer = service.answer(decision);
            entry[service.name] = answer.json;
            row.push_back(answer.text);
        }
        if (decision.rule_index >= 0) {
            auto rule = ParseRule(decider.rule_lines()->ppszItem[decision.rule_index]);
            // The owner's name is in the JSON only; a failed lookup only leaves it out.
            std::optional<std::string> name;
            std::string ignored;
            if (ctx.json)
                principals.Name(rule->for_user, rule->id, name, ignored);
            entry["rule"] = RuleJson(*rule, decision.rule_index + 1, name);
            row.push_back(std::to_string(decision.rule_index + 1) + " " + rule->line);
        } else {
            entry["rule"] = nullptr;
            row.push_back("-");
        }
        accounts.push_back(std::move(entry));
        rows.push_back(std::move(row));
    }

    for (const auto &entry : skipped)
        Note(ctx, "skipped " + Quoted(entry.name) + ": " + entry.reason);
    if (!decider.problem().empty())
        Note(ctx, "every login but root's is refused: " + decider.problem());
    if (ctx.json) {
        nlohmann::json skipped_names = nlohmann::json::array();
        for (const auto &entry : skipped)
            skipped_names.push_back({{"name", entry.name}, {"reason", entry.reason}});
        PrintJson({{"user-chroot", switch_on}, {"accounts", accounts}, {"skipped", skipped_names}});
    } else {
        if (!switch_on)
            std::cout << "The FTP user chroot switch is off: nobody is confined over FTP or "
                         "SFTP (varnftp ftp set user-chroot=yes turns it on; the rule column "
                         "names the rule that would decide).\n";
        std::vector<std::string> header = {"NAME", "TYPE"};
        for (const auto &service : services)
            header.push_back(Upper(service.name));
        header.push_back("RULE");
        PrintTable(header, rows);
    }
    if (!decider.problem().empty())
        return kExitFailure;
    return skipped.empty() ? kExitOk : kExitSkipped;
}

} // namespace

void AddChrootWhoGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "chroot", "The FTP chroot rules and the users they confine");
    auto names = std::make_shared<std::vector<std::string>>();
    auto *who = group->add_subcommand(
        "who", "Show where every account (or each NAME) is confined, and by which rule");
    who->add_option("NAME", *names, "user names; all accounts when none is given");
    who->callback([&ctx, names] { ctx.Run([&ctx, names] { return Who(ctx, *names); }); });
}

} // namespace varncli
