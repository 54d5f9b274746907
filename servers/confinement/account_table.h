// Every account at once, for the reports: the accounts the directory lists (local,
// directory-service and domain), and those that user rules name outside the listed range, each
// with what the rules need to decide for it, at a cost of one pass over the accounts and one
// lookup per group that a rule names, rather than one account lookup and one group listing per
// account (which the account directory answers by walking all of its entries each time).
//
// An account's groups here are its primary group and the groups of the rules whose members
// include its name: all that the deciding rule depends on, and the same membership the
// platform's group listing (getgrouplist) finds, which also compares member names. The member
// lists are the lookups the decisions confirm memberships by (LoginDecider::groups()), so the
// accounts are marked as confirmed, and a rule group the directory cannot answer refuses every
// account that reaches its rule, as at a login.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "confinement/login_decision.h"
#include "rules/account.h"

namespace varn::confinement {

// The accounts, sorted by name, each once. False, with `error` in words, when a listing or a
// lookup cannot be answered: an account missing from a report must not read as not confined.
// With `uid_names`, also the name the walk gave first for each uid, which is what a lookup by
// that uid answers: a report naming the owner of every user rule needs no lookup per rule.
bool EveryAccount(const LoginDecider &decider, std::vector<rules::Account> &accounts,
                  std::string &error,
                  std::unordered_map<unsigned long, std::string> *uid_names = nullptr);

} // namespace varn::confinement
