// varnftp chroot who [NAME...]: who is confined where, one line per account.
//
// Every account is resolved the way the login servers resolve it (login/account_confinement.h,
// the library's own VARNFTPChrootPathGet), and each login service's column says what that
// server does with it: the directory, "not confined", or "refused" with the reason (FTP: the
// deciding rule cannot confine anyone; SFTP as login/sftp_confinement.h answers it). While the
// user chroot switch is off nobody is confined; the rule column still names the rule that
// would decide. A service is one entry of the table in Who.
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "confinement/account_confinement.h"
#include "confinement/sftp_confinement.h"
#include "groups.h"
#include "rules.h"
#include "varnsdk.h"

namespace varncli {
namespace {

using varn::confinement::AccountConfinement;
using varn::confinement::Confinement;

// One login service's answer for an account: a table cell and a JSON object.
struct Answer {
    std::string text;
    nlohmann::json json;
};

struct Service {
    const char *name; // the JSON field, and in capitals the column
    std::function<Answer(const AccountConfinement &)> answer;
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

Answer FtpAnswer(const AccountConfinement &account, bool user_chroot) {
    if (!user_chroot)
        return NotConfined();
    switch (account.confinement) {
    case Confinement::Directory:
        return Confined(account.directory, account.in_home);
    case Confinement::Refused:
        return Refused(account.reason);
    case Confinement::None:
        break;
    }
    return NotConfined();
}

Answer SftpAnswer(const AccountConfinement &account,
                  const varn::confinement::SftpSwitches &switches) {
    varn::confinement::SftpAccess access = varn::confinement::SftpAccessOf(account, switches);
    switch (access.confinement) {
    case varn::confinement::SftpConfinement::Directory:
        return Confined(access.directory, std::nullopt);
    case varn::confinement::SftpConfinement::Refused:
        return Refused(access.reason);
    case varn::confinement::SftpConfinement::None:
        break;
    }
    return NotConfined();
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

int Who(const Context &ctx, const std::vector<std::string> &names) {
    varn::confinement::ConfinementTable table;
    std::vector<Skipped> skipped;
    std::string error;
    VLIBCErrClear();
    if (names.empty()) {
        if (!varn::confinement::ResolveEveryAccount(table, error))
            return Fail(ctx, {.what = error, .worded = true, .reads = {kRuleFile}});
    } else {
        if (!varn::confinement::ReadRules(table.rules, error))
            return Fail(ctx, {.what = error, .worded = true, .reads = {kRuleFile}});
        for (const auto &name : names) {
            AccountConfinement account;
            bool found = false;
            if (!varn::confinement::ResolveAccount(name, table.rules, account, found, error))
                return Fail(ctx, {.what = error, .subject = name, .worded = true});
            if (found)
                table.accounts.push_back(std::move(account));
            else
                skipped.push_back({name, "no such user"});
        }
    }
    varn::confinement::SftpSwitches switches;
    if (!varn::confinement::ReadSftpSwitches(switches, error))
        return Fail(ctx, {.what = error, .worded = true, .reads = {VLIBC_INFO_FILE}});
    const bool switch_on = switches.user_chroot;
    // One column per login service, in this order.
    const std::vector<Service> services = {
        {"ftp", [&](const AccountConfinement &a) { return FtpAnswer(a, switch_on); }},
        {"sftp", [&](const AccountConfinement &a) { return SftpAnswer(a, switches); }},
    };

    nlohmann::json accounts = nlohmann::json::array();
    std::vector<std::vector<std::string>> rows;
    for (const auto &account : table.accounts) {
        nlohmann::json entry = {
            {"name", account.name}, {"type", TypeName(account.account_type)}, {"uid", account.uid}};
        std::vector<std::string> row = {account.name, TypeName(account.account_type)};
        for (const auto &service : services) {
            Answer answer = service.answer(account);
            entry[service.name] = answer.json;
            row.push_back(answer.text);
        }
        if (account.rule_index >= 0) {
            const auto &r = table.rules[static_cast<size_t>(account.rule_index)];
            Rule rule{r.line, r.for_user, r.id, r.target};
            entry["rule"] = RuleJson(rule, account.rule_index + 1,
                                     r.name.empty() ? std::nullopt : std::optional(r.name));
            row.push_back(std::to_string(account.rule_index + 1) + " " + r.line);
        } else {
            entry["rule"] = nullptr;
            row.push_back("-");
        }
        accounts.push_back(std::move(entry));
        rows.push_back(std::move(row));
    }

    for (const auto &entry : skipped)
        Note(ctx, "skipped " + Quoted(entry.name) + ": " + entry.reason);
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
