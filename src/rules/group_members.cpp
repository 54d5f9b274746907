/*
 * Answers which members a group has, and remembers each answer, failures included, for the life of
 * the RuleGroups object. A small request goes gid by gid through the reentrant lookup; a larger
 * one is first filled from a single walk of the group database, and whatever the walk did not
 * deliver falls to the single lookup when it is asked for. Both paths end in the same map, so
 * callers cannot tell which one answered.
 */
#include "rules/group_members.h"

#include <cerrno>
#include <cstdint>
#include <grp.h>
#include <vector>

#include "platform/internal/diag.h"
#include "varncore.h"

namespace varn::rules {
namespace {

constexpr char kModule[] = "rules_group_members";

// The answers of the reentrant lookups when the entry does not exist (see getgrgid_r(3)).
bool IsNotFound(int answer) {
    return answer == 0 || answer == ENOENT || answer == ESRCH || answer == EBADF || answer == EPERM;
}

GroupAnswer LookUp(unsigned long gid) {
    GroupAnswer answer;
    auto fail = [&answer](int code) {
        VARN_SET_ERROR(kModule, code);
        answer.error = code;
        answer.error_file = kModule;
        answer.error_line = VLIBCErrorGetLine();
        return answer;
    };
    // Gids are 32 bits: a larger id would wrap around to another group.
    if (gid > UINT32_MAX)
        return fail(ERR_NOT_FOUND);
    std::vector<char> buffer(16384);
    group entry{};
    group *found = nullptr;
    int result;
    for (;;) {
        result =
            ::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found);
        if (result == EINTR)
            continue;
        if (result != ERANGE)
            break;
        // Doubling from 16384 (2^14) reaches this bound of 2^26 bytes after twelve steps; an entry
        // that still does not fit ends as ERR_NOMEM instead of growing without limit.
        if (buffer.size() >= (1u << 26))
            return fail(ERR_NOMEM);
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr)
        return fail(IsNotFound(result) ? ERR_NOT_FOUND : ERR_SUBCALL);
    answer.known = true;
    // The names point into `buffer`, which dies on return, so the set keeps its own copies.
    for (char **member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
        answer.members.insert(*member);
    return answer;
}

} // namespace

// The walk position belongs to the process, so no other walk may run meanwhile. An entry's
// pointers hold only during `take`, since the next read overwrites the buffer.
bool WalkGroups(const std::unordered_set<unsigned long> &wanted,
                const std::function<void(const group &entry)> &take) {
    std::vector<char> buffer(16384);
    std::unordered_set<unsigned long> taken; // over a walk started again too
    for (;;) {
        ::setgrent();
        int answer = 0;
        bool again = false;
        for (;;) {
            group entry{};
            group *found = nullptr;
            answer = ::getgrent_r(&entry, buffer.data(), buffer.size(), &found);
            if (answer == ERANGE && buffer.size() < (1u << 26)) {
                // Over again with a larger buffer: the entry is not handed out twice.
                buffer.resize(buffer.size() * 2);
                again = true;
                break;
            }
            // ERANGE with the buffer at its bound also lands here and makes the result false.
            if (answer != 0 || found == nullptr)
                break;
            if (wanted.count(entry.gr_gid) && taken.insert(entry.gr_gid).second)
                take(entry);
        }
        ::endgrent();
        // Started again with a larger buffer, the walk hands out no gid twice: each gid's
        // first entry is the one already handed.
        if (!again)
            return answer == 0 || answer == ENOENT;
    }
}

// The reference survives later insertions, as an unordered_map does not move its elements.
const GroupAnswer &RuleGroups::Get(unsigned long gid) {
    auto it = answers_.find(gid);
    if (it == answers_.end())
        it = answers_.emplace(gid, LookUp(gid)).first;
    return it->second;
}

void RuleGroups::Prefetch(std::span<const unsigned long> gids) {
    std::unordered_set<unsigned long> wanted;
    for (unsigned long gid : gids)
        if (!answers_.count(gid))
            wanted.insert(gid);
    // Distinct unanswered gids count: 5, 5, 7 are two and are left to Get, while 5, 7, 9 start a
    // walk.
    if (wanted.size() <= kFewGroups)
        return;
    WalkGroups(wanted, [this](const group &entry) {
        GroupAnswer answer;
        answer.known = true;
        for (char **member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
            answer.members.insert(*member);
        answers_.emplace(entry.gr_gid, std::move(answer));
    });
}

// The first call's result is kept whatever `rules` a later call passes, so one object serves one
// rule set.
int RuleGroups::FirstUnknownRule(const RuleSet &rules) {
    if (!first_unknown_) {
        first_unknown_ = -1;
        const auto &views = rules.views();
        std::vector<unsigned long> gids;
        for (const RuleView &rule : views)
            if (!rule.for_user)
                gids.push_back(rule.id);
        Prefetch(gids);
        // The index counts user rules too: an unknown group behind one user rule gives 1.
        for (size_t i = 0; i < views.size(); ++i)
            if (!views[i].for_user && !Get(views[i].id).known) {
                first_unknown_ = static_cast<int>(i);
                break;
            }
    }
    return *first_unknown_;
}

} // namespace varn::rules
