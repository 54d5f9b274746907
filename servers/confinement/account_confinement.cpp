#include "confinement/account_confinement.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>

#include "confinement/report_text.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace varn::confinement {
namespace {

constexpr int kListCapacity = 64;
constexpr int kTargetSize = 4096;
constexpr int kPathSize = 4096;

// The modules of the library whose codes can stand in the last error after a resolution that
// failed on the deciding rule itself (see Classify).
constexpr std::string_view kPathModule = "ftp_chroot_path_get";
constexpr std::string_view kParseModule = "ftp_chroot_rule_parse";

struct ListFree {
    void operator()(VLIBSZLIST *list) const { VLIBCSzListFree(list); }
};
using List = std::unique_ptr<VLIBSZLIST, ListFree>;

struct UserFree {
    void operator()(VARNUSER *user) const { VARNUserFree(user); }
};
struct GroupFree {
    void operator()(VARNGROUP *group) const { VARNGroupFree(group); }
};

bool NotFound() {
    return VLIBCErrGet() == ERR_NOT_FOUND;
}

// The name of the principal of a rule: empty when no account has the id.
bool PrincipalName(const Rule &rule, std::string &name, std::string &error) {
    name.clear();
    VLIBCErrClear();
    if (rule.for_user) {
        VARNUSER *raw = nullptr;
        int result = VARNUserGetByUID(rule.id, &raw);
        std::unique_ptr<VARNUSER, UserFree> user(raw);
        if (result == 0 && user) {
            name = user->szName;
            return true;
        }
    } else {
        VARNGROUP *raw = nullptr;
        int result = VARNGroupGetByGID(rule.id, &raw);
        std::unique_ptr<VARNGROUP, GroupFree> group(raw);
        if (result == 0 && group) {
            name = group->szName;
            return true;
        }
    }
    if (NotFound())
        return true;
    error = std::string("cannot look up the ") + (rule.for_user ? "user" : "group") +
            " of the rule '" + Printable(rule.line) + "': " + LastErrorText();
    return false;
}

// The first rule that applies to the account, as the library scans them: a user rule with
// its uid, or a group rule with one of its gids. -1 when none applies.
int DecidingRule(const std::vector<Rule> &rules, unsigned long uid,
                 const std::unordered_set<unsigned long> &gids) {
    for (size_t i = 0; i < rules.size(); ++i) {
        const Rule &rule = rules[i];
        if (rule.for_user ? rule.id == uid : gids.count(rule.id) != 0)
            return static_cast<int>(i);
    }
    return -1;
}

// After VARNFTPChrootPathGet failed for an account whose own lookups succeeded: true when the
// failure lies in the deciding rule (the account must be refused), with `reason` in words;
// false when a lookup failed (the resolution must fail). The invalid-rule case leaves the
// last error as it was (cleared before the call, or the code of an unparsable line that the
// rule scan passed over); a missing share records ERR_NO_SUCH_SHARE; a share without a
// folder records ERR_NOT_FOUND (also the code of an account gone since it was listed), and a
// path too long for any buffer ERR_BAD_PARAM from the resolution itself. Every other code
// comes from a lookup that failed.
bool Classify(std::string &reason) {
    int code = VLIBCErrGet();
    std::string_view module = VLIBCErrorGetFile();
    if (code == 0 || module == kParseModule) {
        reason = "the rule is invalid";
        return true;
    }
    if (code == ERR_NO_SUCH_SHARE) {
        reason = "the rule's share does not exist";
        return true;
    }
    if (code == ERR_NOT_FOUND) {
        reason = module == kPathModule ? "the rule's share has no folder"
                                       : "an account or share of the rule was not found";
        return true;
    }
    if (module == kPathModule && code == ERR_BAD_PARAM) {
        reason = "the rule's directory is too long";
        return true;
    }
    return false;
}

} // namespace

bool ReadRules(std::vector<Rule> &rules, std::string &error) {
    rules.clear();
    List lines(VLIBCSzListAlloc(kListCapacity));
    if (!lines) {
        error = "cannot read the chroot rules: out of memory";
        return false;
    }
    VLIBSZLIST *raw = lines.release();
    int count = VARNFTPChrootRuleEnum(&raw);
    lines.reset(raw);
    if (count < 0) {
        error = "cannot read the chroot rules: " + LastErrorText();
        return false;
    }
    char target[kTargetSize];
    for (int i = 0; i < lines->nCount; ++i) {
        Rule rule;
        rule.line = lines->ppszItem[i];
        int for_user = 0;
        if (VARNFTPChrootRuleParse(rule.line.c_str(), &for_user, &rule.id, target, sizeof target) <
            0)
            continue; // the enumeration lists parsable lines only
        rule.for_user = for_user != 0;
        rule.target = target;
        if (!PrincipalName(rule, rule.name, error))
            return false;
        rules.push_back(std::move(rule));
    }
    return true;
}

bool ResolveAccount(const std::string &name, const std::vector<Rule> &rules,
                    AccountConfinement &out, bool &found, std::string &error) {
    out = AccountConfinement{};
    found = false;
    VLIBCErrClear();
    VARNUSER *raw_user = nullptr;
    int looked_up = VARNUserGet(name.c_str(), &raw_user);
    std::unique_ptr<VARNUSER, UserFree> user(raw_user);
    if (looked_up < 0 || !user) {
        if (NotFound())
            return true;
        error = "cannot look up the account \"" + Printable(name) + "\": " + LastErrorText();
        return false;
    }
    found = true;
    out.name = user->szName;
    out.uid = user->uid;
    out.gid = user->gid;
    out.home = user->szHomeDir;
    out.account_type = user->nAccountType;

    List groups(VLIBGroupInfoListGet(name.c_str(), 0));
    if (!groups) {
        error = "cannot list the groups of \"" + Printable(name) + "\": " + LastErrorText();
        return false;
    }
    std::unordered_set<unsigned long> gids;
    for (int i = 0; i < groups->nCount; ++i)
        gids.insert(std::strtoul(groups->ppszItem[i], nullptr, 10));
    out.rule_index = DecidingRule(rules, out.uid, gids);

    char path[kPathSize] = "";
    int in_home = 0;
    VLIBCErrClear();
    if (VARNFTPChrootPathGet(name.c_str(), path, sizeof path, &in_home) == 0) {
        if (path[0] == '\0') {
            out.confinement = Confinement::None;
        } else {
            out.confinement = Confinement::Directory;
            out.directory = path;
            out.in_home = in_home != 0;
        }
        return true;
    }
    std::string rule = out.rule_index >= 0
                           ? "'" + Printable(rules[static_cast<size_t>(out.rule_index)].line) + "'"
                           : std::string();
    std::string reason;
    if (!Classify(reason)) {
        error = "cannot resolve the confinement of \"" + Printable(name) + "\"" +
                (rule.empty() ? "" : " by the rule " + rule) + ": " + LastErrorText();
        return false;
    }
    out.confinement = Confinement::Refused;
    out.reason = rule.empty() ? reason : reason + " (" + rule + ")";
    return true;
}

bool ResolveEveryAccount(ConfinementTable &table, std::string &error) {
    table = ConfinementTable{};
    if (!ReadRules(table.rules, error))
        return false;

    List listed(VLIBCSzListAlloc(kListCapacity));
    if (!listed) {
        error = "cannot list the accounts: out of memory";
        return false;
    }
    VLIBSZLIST *raw = listed.release();
    int local = VARNUserEnum(&raw, VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP);
    int domain = local < 0 ? -1 : VARNWinsDomainUserEnum(&raw, nullptr);
    listed.reset(raw);
    if (local < 0 || domain < 0) {
        error = "cannot list the accounts: " + LastErrorText();
        return false;
    }

    // The listed accounts, and those that user rules name outside the listed uid range.
    std::set<std::string> names;
    for (int i = 0; i < listed->nCount; ++i)
        names.insert(listed->ppszItem[i]);
    for (const Rule &rule : table.rules)
        if (rule.for_user && !rule.name.empty())
            names.insert(rule.name);

    std::set<std::string> resolved;
    for (const std::string &name : names) {
        AccountConfinement account;
        bool found = false;
        if (!ResolveAccount(name, table.rules, account, found, error))
            return false;
        if (found && resolved.insert(account.name).second)
            table.accounts.push_back(std::move(account));
    }
    std::sort(
        table.accounts.begin(), table.accounts.end(),
        [](const AccountConfinement &a, const AccountConfinement &b) { return a.name < b.name; });
    return true;
}

bool ReadUserChrootSwitch(bool &on, std::string &error) {
    FTPCONF config{};
    if (VARNFTPConfGet(&config) < 0) {
        error = "cannot read the FTP settings: " + LastErrorText();
        return false;
    }
    on = config.blUserChroot != 0;
    return true;
}

} // namespace varn::confinement
