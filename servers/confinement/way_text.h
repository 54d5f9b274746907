// The way to a rule's directory that the walk does not trust (rules::Verdict::Unsafe), in words
// for a login's refusal and the command's reports: the folder and who may write it, the link
// and who owns it, or a confinement that would be the whole machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rules/target.h"

namespace varn::confinement {

class AccountIndex;

// One who may change a name on the way besides root, or who made a link there.
struct Rebinder {
    const char *kind;                // "owner", "group", "everyone", "entry-owner", "link-owner"
    std::optional<unsigned long> id; // the uid, or the group's gid
    std::optional<std::string> name; // its name, where the account directory answers
};

// Who could choose where the way leads: for a writable folder, its owner, its group,
// everyone and a sticky folder's entry's owner, in this order; for a link root did not make,
// the link's owner; nobody for the other hazards. The names are looked up through `names` when
// given (a report that names many), with the platform's lookups otherwise.
std::vector<Rebinder> WhoCouldChoose(const rules::WayHazard &hazard, AccountIndex *names = nullptr);

// The hazard as one word: "writable-folder", "foreign-link", "too-many-links",
// "whole-machine".
const char *HazardWord(rules::Hazard kind);

// The hazard in words, naming the folder and who may write it, the link and its owner, or the
// directory that is the machine's root. `names` as for WhoCouldChoose.
std::string UnsafeWayText(const rules::WayHazard &hazard, AccountIndex *names = nullptr);

} // namespace varn::confinement
