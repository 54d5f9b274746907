// Every account at once, for the reports: the accounts the directory lists (local,
// directory-service and domain), and those that user rules name outside the listed range, each
// with what the rules need to decide for it, at a cost of one walk of the accounts and one of
// the groups (confinement/account_index.h), rather than one account lookup and one group
// listing per account (which the account directory answers by walking all of its entries each
// time). The table keeps no copy of what the walk holds: each account's record is made when it
// is asked for, so that a report can decide and print the accounts one at a time.
//
// An account's groups here are its primary group and the groups of the rules whose members
// include its name: all that the deciding rule depends on, and the same membership the
// platform's group listing (getgrouplist) finds, which also compares member names. The member
// lists are the lookups the decisions confirm memberships by (LoginDecider::groups()), so the
// accounts are marked as confirmed, and a rule group the directory cannot answer refuses every
// account that reaches its rule, as at a login. The member
// lists are the lookups the decisions confirm memberships by (LoginDecider::groups()), so the
// accounts are marked as confirmed, and a rule group the directory cannot answer refuses every
// account that reaches its rule, as at a login.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "confinement/account_index.h"
#include "confinement/login_decision.h"
#include "rules/account.h"

namespace varn::confinement {

// What the report of every account needs of the directory: every account's entry and, with
// `group_names`, the names of the groups that the group rules name (their members are the
// decisions' own lookups: LoginDecider::groups()).
AccountIndex::Wanted EveryAccountWanted(const LoginDecider &decider, bool group_names);

class AccountTable {
public:
    // Reads the accounts from `index` (made with EveryAccountWanted), which must outlive the
    // table. False, with `error` in words, when a listing or a lookup cannot be answered: an
    // account missing from a report must not read as not confined.
    bool Read(const LoginDecider &decider, AccountIndex &index, std::string &error);

    // The accounts, sorted by name, each once.
    size_t size() const { return rows_.size(); }
    rules::Account Account(size_t i) const;

private:
    struct Row {
        std::string_view key;                       // as listed, or the rule's account's name
        std::string_view name;                      // as the directory stores it
        const AccountIndex::User *walked = nullptr; // otherwise asked_[asked]
        int type = 0;                               // as listed; -1: not listed
        size_t asked = 0;
    };
    // The groups of the account `member` whose primary group is `primary`.
    std::vector<unsigned long> GroupsOf(const std::string &member, unsigned long primary) const;

    const AccountIndex *index_ = nullptr;
    std::vector<Row> rows_;
    std::deque<rules::Account> asked_; // listed but not walked: looked up alone
    std::unordered_map<std::string, std::vector<unsigned long>> rule_groups_of_;
};

} // namespace varn::confinement
