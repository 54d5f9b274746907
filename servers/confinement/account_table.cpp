#include "confinement/account_table.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "confinement/report_text.h"
#include "platform/internal/guards.h"
#include "varnsdk.h"

namespace varn::confinement {
namespace {

struct Directory {
    std::unordered_map<std::string, rules::Account> by_name;
    std::unordered_map<unsigned long, std::string> first_name_of_uid;
};

// One walk over the accounts, for their records. An answer other than "no more entries" ends
// it as a failure: a directory that cannot be read to its end must not leave accounts out.
bool WalkAccounts(Directory &directory, std::string &error) {
    std::vector<char> buffer(16384);
    for (;;) {
        directory = Directory{};
        ::setpwent();
        bool restart = false;
        int answer = 0;
        for (;;) {
            passwd entry{};
            passwd *found = nullptr;
            answer = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
            if (answer == ERANGE && buffer.size() < (1u << 22)) {
                buffer.resize(buffer.size() * 2);
                restart = true;
                break;
            }
            if (answer != 0 || found == nullptr)
                break;
            rules::Account account;
            account.name = entry.pw_name;
            account.uid = entry.pw_uid;
            account.gid = entry.pw_gid;
            account.home = entry.pw_dir;
            directory.first_name_of_uid.try_emplace(account.uid, account.name);
            directory.by_name.try_emplace(account.name, std::move(account));
        }
        ::endpwent();
        if (restart)
            continue;
        if (answer != 0 && answer != ENOENT) {
            error = "cannot walk the accounts: " + SystemErrorText(answer);
            return false;
        }
        return true;
    }
}

// The member names of each group a group rule names (getgrgid_r: the account directory's own
// answer for that group, whether or not it lets its groups be walked).
bool RuleGroupMembers(const LoginDecider &decider,
                      std::unordered_map<unsigned long, std::unordered_set<std::string>> &members,
                      std::string &error) {
    std::vector<char> buffer(16384);
    for (const rules::RuleView &rule : decider.rules()) {
        if (rule.for_user || members.count(rule.id))
            continue;
        group entry{};
        group *found = nullptr;
        int answer;
        while ((answer = ::getgrgid_r(static_cast<gid_t>(rule.id), &entry, buffer.data(),
                                      buffer.size(), &found)) == ERANGE &&
               buffer.size() < (1u << 22))
            buffer.resize(buffer.size() * 2);
        auto &names = members[rule.id];
        if (found != nullptr) {
            for (char **member = entry.gr_mem; member && *member; ++member)
                names.insert(*member);
        } else if (answer != 0 && answer != ENOENT && answer != ESRCH) {
            error = "cannot look up the group " + std::to_string(rule.id) +
                    " of a rule: " + SystemErrorText(answer);
            return false;
        }
    }
    return true;
}

// The names the account directory lists, with the type of each: the platform's enumerations,
// which decide both.
bool ListedNames(std::unordered_map<std::string, int> &types, std::string &error) {
    struct Listing {
        int type;
        bool domain;
    };
    for (Listing listing : {Listing{VARN_ACCOUNT_LOCAL, false}, Listing{VARN_ACCOUNT_LDAP, false},
                            Listing{VARN_ACCOUNT_DOMAIN, true}}) {
        List names(VLIBCSzListAlloc(kListCapacity));
        if (!names) {
            error = "cannot list the accounts: out of memory";
            return false;
        }
        int listed = listing.domain ? VARNWinsDomainUserEnum(names.addr(), nullptr)
                                    : VARNUserEnum(names.addr(), listing.type);
        if (listed < 0) {
            error = "cannot list the accounts: " + LastErrorText();
            return false;
        }
        for (int i = 0; i < names->nCount; ++i)
            types.try_emplace(names->ppszItem[i], listing.type);
    }
    return true;
}

} // namespace

bool EveryAccount(const LoginDecider &decider, std::vector<rules::Account> &accounts,
                  std::string &error, std::unordered_map<unsigned long, std::string> *uid_names) {
    accounts.clear();
    std::unordered_map<std::string, int> types;
    Directory directory;
    std::unordered_map<unsigned long, std::unordered_set<std::string>> members;
    if (!ListedNames(types, error) || !WalkAccounts(directory, error) ||
        !RuleGroupMembers(decider, members, error))
        return false;

    // Each member's rule groups, so that an account's are found by one lookup of its name.
    std::unordered_map<std::string, std::vector<unsigned long>> rule_groups_of;
    for (const auto &[gid, group_members] : members)
        for (const std::string &member : group_members)
            rule_groups_of[member].push_back(gid);

    std::set<std::string> names;
    for (const auto &[name, type] : types)
        names.insert(name);
    for (const rules::RuleView &rule : decider.rules())
        if (rule.for_user)
            if (auto it = directory.first_name_of_uid.find(rule.id);
                it != directory.first_name_of_uid.end())
                names.insert(it->second);

    // The groups of the account `member` whose primary group is `primary`.
    auto groups_of = [&rule_groups_of](const std::string &member, unsigned long primary) {
        std::vector<unsigned long> gids = {primary};
        if (auto groups = rule_groups_of.find(member); groups != rule_groups_of.end())
            for (unsigned long gid : groups->second)
                if (gid != primary)
                    gids.push_back(gid);
        return gids;
    };

    for (const std::string &name : names) {
        rules::Account account;
        if (auto it = directory.by_name.find(name); it != directory.by_name.end()) {
            account = it->second;
            auto type = types.find(name);
            if (type != types.end()) {
                account.account_type = type->second;
            } else {
                // Named by a user rule outside the listed range: typed as the platform does.
                User user;
                if (VARNUserGet(name.c_str(), user.addr()) == 0 && user)
                    account.account_type = user->nAccountType;
            }
            // As rules::LookUpAccount has them: none for uid 0; those of the uid's stored name
            // (the name the walk gave first for it), and a second name's own beside them.
            if (!account.is_root()) {
                const std::string &stored = directory.first_name_of_uid.at(account.uid);
                auto entry = directory.by_name.find(stored);
                const unsigned long primary =
                    entry != directory.by_name.end() ? entry->second.gid : account.gid;
                account.gids = groups_of(stored, primary);
                if (stored != account.name) {
                    account.stored_name = stored;
                    account.own_gids = groups_of(account.name, account.gid);
                }
            }
        } else {
            // Listed but not walked (a directory that lists more than it walks): asked alone.
            switch (rules::LookUpAccount(name.c_str(), account)) {
            case rules::Lookup::Found:
                break;
            case rules::Lookup::NoSuchAccount:
                continue;
            case rules::Lookup::Failed:
                error = "cannot look up the account " + Printable(name) + ": " + LastErrorText();
                return false;
            }
        }
        accounts.push_back(std::move(account));
    }
    if (uid_names != nullptr)
        *uid_names = std::move(directory.first_name_of_uid);
    return true;
}

} // namespace varn::confinement
