/*
 * Turns a hazard found on the way to a rule's directory into words, and into a list of the
 * accounts behind it. WhoCouldChoose builds that list and looks up the names; UnsafeWayText takes
 * its list from there and phrases each entry for a writable folder through Words. A name that
 * cannot be found never stops a report: the numeric id stands in for it. Names and paths taken
 * from the system go through Printable before they enter a sentence.
 */
#include "confinement/way_text.h"

#include "confinement/account_index.h"
#include "confinement/report_text.h"
#include "platform/internal/guards.h"
#include "varnsdk.h"

namespace varn::confinement {
namespace {

// A given index has the last word: when it does not find the uid, the platform is not asked as
// well. The name is copied into the result, so the caller keeps no pointer into the index or the
// platform's record.
std::optional<std::string> UserName(unsigned long uid, AccountIndex *names) {
    if (names != nullptr) {
        const AccountIndex::User *user = nullptr;
        if (names->UserByUid(uid, user) != AccountIndex::Answer::Found)
            return std::nullopt;
        return user->name;
    }
    User user;
    // A failed call and a call that leaves no record both count as an unknown name.
    if (VARNUserGetByUID(uid, user.addr()) < 0 || !user)
        return std::nullopt;
    return std::string(user->szName);
}

std::optional<std::string> GroupName(unsigned long gid, AccountIndex *names) {
    if (names != nullptr) {
        const AccountIndex::Group *group = nullptr;
        if (names->GroupByGid(gid, group) != AccountIndex::Answer::Found)
            return std::nullopt;
        return group->name;
    }
    Group group;
    if (VARNGroupGetByGID(gid, group.addr()) < 0 || !group)
        return std::nullopt;
    return std::string(group->szName);
}

// "alice (uid 600)", or "uid 600" where the name is not known.
std::string Named(const std::optional<std::string> &name, const char *id_word, unsigned long id) {
    std::string id_text = std::string(id_word) + " " + std::to_string(id);
    return name ? Printable(*name) + " (" + id_text + ")" : id_text;
}

// Phrases one entry of a writable folder's list. Any kind other than the three tested is worded as
// the entry's owner, so a link's owner must not be passed here. Each branch but "everyone" reads
// the id, which WhoCouldChoose sets for those kinds.
std::string Words(const Rebinder &who, const std::string &entry) {
    // Made a std::string so that == compares the characters and not the addresses of two literals.
    const std::string kind = who.kind;
    if (kind == "everyone")
        return "everyone";
    if (kind == "group")
        return "its group " + Named(who.name, "gid", *who.id);
    if (kind == "owner")
        return "its owner " + Named(who.name, "uid", *who.id);
    return Named(who.name, "uid", *who.id) + ", as the owner of " + Printable(entry) +
           " (the folder is sticky)";
}

} // namespace

// The order of the pushes is the order in which a report names them. The kinds are string
// literals, so the pointers in the result stay valid after the return.
std::vector<Rebinder> WhoCouldChoose(const rules::WayHazard &hazard, AccountIndex *names) {
    std::vector<Rebinder> out;
    const rules::Rebinders &who = hazard.rebinders;
    switch (hazard.kind) {
    case rules::Hazard::WritableFolder:
        if (who.owner)
            out.push_back({"owner", who.owner, UserName(*who.owner, names)});
        if (who.group)
            out.push_back({"group", who.group, GroupName(*who.group, names)});
        if (who.everyone)
            out.push_back({"everyone", std::nullopt, std::nullopt});
        if (who.entry_owner)
            out.push_back({"entry-owner", who.entry_owner, UserName(*who.entry_owner, names)});
        break;
    case rules::Hazard::ForeignLink:
        out.push_back({"link-owner", hazard.owner, UserName(hazard.owner, names)});
        break;
    // These hazards give an empty list, on which front() must not be called.
    case rules::Hazard::TooManyLinks:
    case rules::Hazard::WholeMachine:
    case rules::Hazard::None:
        break;
    }
    return out;
}

const char *HazardWord(rules::Hazard kind) {
    switch (kind) {
    case rules::Hazard::WritableFolder:
        return "writable-folder";
    case rules::Hazard::ForeignLink:
        return "foreign-link";
    case rules::Hazard::TooManyLinks:
        return "too-many-links";
    case rules::Hazard::WholeMachine:
        return "whole-machine";
    case rules::Hazard::None:
        break;
    }
    return "none";
}

std::string UnsafeWayText(const rules::WayHazard &hazard, AccountIndex *names) {
    const std::string where = Printable(hazard.where);
    switch (hazard.kind) {
    case rules::Hazard::WritableFolder: {
        std::vector<Rebinder> who = WhoCouldChoose(hazard, names);
        std::string list;
        // Joins the entries as a sentence does: one gives "A", two "A and B", three "A, B and C".
        // The test for the first entry comes before the test for the last, so that a single entry
        // gets no "and".
        for (size_t i = 0; i < who.size(); ++i)
            list += (i == 0                ? ""
                     : i + 1 == who.size() ? " and "
                                           : ", ") +
                    Words(who[i], hazard.entry);
        return "the folder " + where + " on the way to the rule's directory may be written by " +
               list + ", who could replace " + Printable(hazard.entry) +
               " with a directory or a link of their choice";
    }
    case rules::Hazard::ForeignLink: {
        // front() and the id are there because WhoCouldChoose adds exactly one entry, with its id,
        // for a foreign link.
        Rebinder owner = WhoCouldChoose(hazard, names).front();
        return where + " on the way to the rule's directory is a symbolic link owned by " +
               Named(owner.name, "uid", *owner.id) + ", not by root";
    }
    case rules::Hazard::TooManyLinks:
        return "more than " + std::to_string(rules::kMaxLinks) +
               " symbolic links on the way to the rule's directory (at " + where + ")";
    case rules::Hazard::WholeMachine:
        return "the confinement would be the whole machine: " + where +
               " is the root of the file system";
    case rules::Hazard::None:
        break;
    }
    // Reached for None too, so a caller that passes no hazard still gets a refusal's words.
    return "the way to the rule's directory cannot be trusted";
}

} // namespace varn::confinement
