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
//
// Many groups at once (every group rule ahead of a login's deciding rule, every group rule of a
// report) are answered by one walk of the groups instead: each group the walk lists is the
// answer its own lookup gives (the first entry of its gid), and only those the walk does not
// list (a directory that does not let its groups be walked, a group that does not exist, a walk
// cut short) are looked up one by one, so every "cannot answer" is still a lookup's. With local
// files each lookup reads the group file from its start: a lookup per group rule over G groups
// would read G entries that many times.
#pragma once

#include <functional>
#include <grp.h>
#include <span>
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

// Walks the groups the directory lists (getgrent_r) and hands `take` the first entry of each gid
// in `wanted`. False when the walk ended on a failure; what it found was handed over all the
// same.
bool WalkGroups(const std::unordered_set<unsigned long> &wanted,
                const std::function<void(const group &entry)> &take);

class RuleGroups {
public:
    // Where more than this many groups are wanted at once, they are walked.
    static constexpr size_t kFewGroups = 2;

    // The answer for `gid`, looked up on the first call only.
    const GroupAnswer &Get(unsigned long gid);

    // Answers the groups of `gids` not answered yet, with one walk where there are more than
    // kFewGroups of them (the rest are left to Get's lookups).
    void Prefetch(std::span<const unsigned long> gids);

    // The first group rule among `rules` whose group the directory cannot answer, or -1: every
    // group rule is looked up. For a report, whose accounts' groups come from the member lists.
    int FirstUnknownRule(const RuleSet &rules);

private:
    std::unordered_map<unsigned long, GroupAnswer> answers_;
    std::optional<int> first_unknown_;
};

} // namespace varn::rules
