// The member lists of the groups that group rules name, each looked up once per decision (or
// once per report) by the group's own lookup.
//
// An account's group listing (getgrouplist) cannot tell a complete answer from a cut one: a
// directory whose group search hits a size limit or stops answering gives "success" with
// fewer groups, and an account missing from a confined group's list would leave unconfined or
// be decided by a later rule. A lookup of one group by its gid (getgrgid_r: the entry with its
// member list) either answers the group or fails, so a group rule is decided from it where the
// listing does not name the group. A group the directory does not know is no answer either:
// nss-ldapd answers "no such group" when the directory is unreachable, so a login that
// reaches such a rule is refused, never let past it.
//
// The platform's group lookup (VARNGroupGetByGID) gives no member list: this is the same
// getgrgid_r call, with the same reading of its answers and the same last errors.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "rules/rule_set.h"

namespace varn::rules {

struct GroupAnswer {
    bool known = false; // the directory answered the group
    // Not known: the last error the lookup left (ERR_NOT_FOUND for "no such group").
    int error = 0;
    const char *error_file = "";
    int error_line = 0;
    std::unordered_set<std::string> members; // known: the member names, as the entry has them
};

class RuleGroups {
public:
    // The answer for `gid`, looked up on the first call only.
    const GroupAnswer &Get(unsigned long gid);

    // The first group rule among `rules` whose group the directory cannot answer, or -1: every
    // group rule is looked up. For a report, whose accounts' groups come from the member lists.
    int FirstUnknownRule(const RuleSet &rules);

private:
    std::unordered_map<unsigned long, GroupAnswer> answers_;
    std::optional<int> first_unknown_;
};

} // namespace varn::rules
