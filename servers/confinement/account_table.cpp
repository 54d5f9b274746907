#include "confinement/account_table.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "confinement/report_text.h"
#include "platform/internal/guards.h"
#include "varnsdk.h"

namespace varn::confinement {
namespace {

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

// Each member's rule groups, so that an account's are found by one lookup of its name: the
// member lists the decisions confirm memberships by (rules/group_members.h), all rule groups
// answered together. A group the directory cannot answer has none here: each account that
// reaches its rule is refused by its decision.
void RuleGroupsOfMembers(const LoginDecider &decider,
                         std::unordered_map<std::string, std::vector<unsigned long>> &groups_of) {
    std::vector<unsigned long> gids;
    for (const rules::RuleView &rule : decider.rules())
        if (!rule.for_user)
            gids.push_back(rule.id);
    decider.groups().Prefetch(gids);
    std::unordered_set<unsigned long> seen;
    for (unsigned long gid : gids) {
        if (!seen.insert(gid).second)
            continue;
        const rules::GroupAnswer &answer = decider.groups().Get(gid);
        if (!answer.known)
            continue;
        for (const std::string &member : answer.members) {
            auto &of = groups_of[member];
            if (std::find(of.begin(), of.end(), gid) == of.end())
                of.push_back(gid);
        }
    }
}

} // namespace

AccountIndex::Wanted EveryAccountWanted(const LoginDecider &decider, bool group_names) {
    AccountIndex::Wanted wanted;
    wanted.every_account = true;
    for (const rules::RuleView &rule : decider.rules())
        if (!rule.for_user && group_names)
            wanted.gids.insert(rule.id);
    return wanted;
}

bool AccountTable::Read(const LoginDecider &decider, AccountIndex &index, std::string &error) {
    index_ = &index;
    rows_.clear();
    asked_.clear();
    rule_groups_of_.clear();
    std::unordered_map<std::string, int> types;
    if (!ListedNames(types, error))
        return false;
    if (!index.accounts_walked()) {
        error = index.walk_error();
        return false;
    }
    RuleGroupsOfMembers(decider, rule_groups_of_);

    // The names listed and those of the user rules' accounts, each with where its record is.
    rows_.reserve(types.size() + decider.rules().size());
    for (const auto &[name, type] : types) {
        if (const AccountIndex::User *walked = index.WalkedUser(name)) {
            rows_.push_back({name, walked->name, walked, type, 0});
            continue;
        }
        // Listed but not walked (a directory that lists more than it walks): asked alone.
        rules::Account account;
        switch (rules::LookUpAccount(name.c_str(), account)) {
        case rules::Lookup::Found:
            break;
        case rules::Lookup::NoSuchAccount:
            continue;
        case rules::Lookup::Failed:
            error = "cannot look up the account " + Printable(name) + ": " + LastErrorText();
            return false;
        }
        asked_.push_back(std::move(account));
        rows_.push_back({name, asked_.back().name, nullptr, 0, asked_.size() - 1});
    }
    for (const rules::RuleView &rule : decider.rules())
        if (rule.for_user)
            if (const AccountIndex::User *owner = index.WalkedUid(rule.id))
                if (const AccountIndex::User *walked = index.WalkedUser(owner->name))
                    rows_.push_back({walked->name, walked->name, walked, -1, 0});

    // Each name once, a listed one with its listing's type; in the order of those names, each
    // account once by the name the directory stores (a name listed in another spelling of a
    // walked one is the same account), the first one kept.
    std::sort(rows_.begin(), rows_.end(), [](const Row &a, const Row &b) {
        return a.key != b.key ? a.key < b.key : a.type > b.type;
    });
    rows_.erase(std::unique(rows_.begin(), rows_.end(),
                            [](const Row &a, const Row &b) { return a.key == b.key; }),
                rows_.end());
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const Row &a, const Row &b) { return a.name < b.name; });
    rows_.erase(std::unique(rows_.begin(), rows_.end(),
                            [](const Row &a, const Row &b) { return a.name == b.name; }),
                rows_.end());
    // The listed names go with the listings.
    for (Row &row : rows_)
        row.key = {};
    return true;
}

std::vector<unsigned long> AccountTable::GroupsOf(const std::string &member,
                                                  unsigned long primary) const {
    std::vector<unsigned long> gids = {primary};
    if (auto groups = rule_groups_of_.find(member); groups != rule_groups_of_.end())
        for (unsigned long gid : groups->second)
            if (gid != primary)
                gids.push_back(gid);
    return gids;
}

rules::Account AccountTable::Account(size_t i) const {
    const Row &row = rows_[i];
    if (!row.walked)
        return asked_[row.asked];
    rules::Account account;
    account.name = row.walked->name;
    account.uid = row.walked->uid;
    account.gid = row.walked->gid;
    account.home = row.walked->home;
    // Named by a user rule outside the listed range: typed as the platform types a name.
    account.account_type = row.type >= 0 ? row.type : AccountTypeOfName(account.name);
    // As rules::LookUpAccount has them: none for uid 0; those of the uid's stored name (the
    // name the walk gave first for it), and a second name's own beside them.
    if (!account.is_root()) {
        const std::string &stored = index_->WalkedUid(account.uid)->name;
        const AccountIndex::User *entry = index_->WalkedUser(stored);
        account.gids = GroupsOf(stored, entry != nullptr ? entry->gid : account.gid);
        if (stored != account.name) {
            account.stored_name = stored;
            account.own_gids = GroupsOf(account.name, account.gid);
        }
        account.groups_confirmed = true;
    }
    return account;
}

} // namespace varn::confinement
