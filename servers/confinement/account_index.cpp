/*
 * Answers uid and gid lookups from directory entries walked at construction, falling back to one
 * platform call per id for the rest. The constructor decides which walks are worthwhile; these
 * fill the deques and the maps that point into them. UserByUid and GroupByGid then try the walked
 * map, the remembered answers and the platform, in that order. The pointers they hand out belong
 * to the index and last as long as it does.
 */
#include "confinement/account_index.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>

#include "confinement/report_text.h"
#include "platform/internal/guards.h"
#include "rules/group_members.h"
#include "varnsdk.h"

namespace varn::confinement {
namespace {

constexpr size_t kFirstBuffer = 16384;
constexpr size_t kLargestBuffer = size_t{1} << 22;

// Whether the platform's record holds the entry whole (its lookups fail otherwise).
bool FitsRecord(const std::string &name) {
    // The strict comparison leaves room for the terminating NUL: with a 256-byte szName, 255
    // characters fit and 256 do not.
    return name.size() < sizeof(VARNUSER::szName);
}
bool FitsRecord(const AccountIndex::User &user) {
    return FitsRecord(user.name) && user.home.size() < sizeof(VARNUSER::szHomeDir);
}

// Runs one walk (`next` is getpwent_r or getgrent_r bound to its entry), handing each entry to
// `take`. An answer other than "no more entries" ends it as a failure (its errno value); a
// buffer too small for an entry starts the walk over with a larger one, after `restart`.
template <typename Next, typename Take, typename Restart>
int Walk(void (*open)(), void (*close)(), Next next, Take take, Restart restart) {
    std::vector<char> buffer(kFirstBuffer);
    for (;;) {
        open();
        int answer = 0;
        bool again = false;
        for (;;) {
            bool found = false;
            answer = next(buffer, found);
            // Doubling takes the buffer from 16384 to 4194304 bytes in eight steps; an entry too
            // large even for that ends the walk with ERANGE.
            if (answer == ERANGE && buffer.size() < kLargestBuffer) {
                buffer.resize(buffer.size() * 2);
                again = true;
                break;
            }
            if (answer != 0 || !found)
                break;
            take();
        }
        close();
        // ENOENT is how getpwent_r and getgrent_r report the end of the entries, so it counts as
        // success.
        if (!again)
            return answer == ENOENT ? 0 : answer;
        // The new pass begins at the first entry again, so whatever `take` kept must go or it
        // would be held twice.
        restart();
    }
}

} // namespace

int AccountTypeOfName(std::string_view name) {
    if (name.find('\\') != std::string_view::npos)
        return VARN_ACCOUNT_DOMAIN;
    if (name.find('@') != std::string_view::npos)
        return VARN_ACCOUNT_LDAP;
    return VARN_ACCOUNT_LOCAL;
}

const char *AccountTypeWord(int type) {
    switch (type) {
    case VARN_ACCOUNT_DOMAIN:
        return "domain";
    case VARN_ACCOUNT_LDAP:
        return "ldap";
    default:
        return "local";
    }
}

AccountIndex::AccountIndex(const Wanted &wanted) {
    // Each walk is decided separately: two uids and three gids walk only the groups.
    if (wanted.every_account || wanted.uids.size() > kFewIds)
        WalkAccounts(wanted);
    if (wanted.gids.size() > kFewIds)
        WalkGroups(wanted);
}

void AccountIndex::WalkAccounts(const Wanted &wanted) {
    passwd entry{};
    auto next = [&entry](std::vector<char> &buffer, bool &found) {
        passwd *result = nullptr;
        int answer = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
        found = result != nullptr;
        return answer;
    };
    auto take = [&] {
        // For a limited set of uids, unwanted entries and later entries of a uid already held are
        // dropped; for every account, duplicates stay in users_.
        if (!wanted.every_account &&
            (!wanted.uids.count(entry.pw_uid) || by_uid_.count(entry.pw_uid)))
            return;
        // The entry's strings lie in the walk buffer, which the next read overwrites, so they are
        // copied here. The maps can keep pointers because appending to a deque does not move its
        // elements.
        const User &user =
            users_.emplace_back(User{entry.pw_name ? entry.pw_name : "", entry.pw_uid, entry.pw_gid,
                                     entry.pw_dir ? entry.pw_dir : ""});
        // By name only for the report of every account, which asks for the names it lists.
        if (wanted.every_account)
            by_name_.try_emplace(user.name, &user);
        // try_emplace keeps the first entry: if two names share uid 0, the one walked first
        // answers.
        by_uid_.try_emplace(user.uid, &user);
    };
    auto restart = [this] {
        users_.clear();
        by_name_.clear();
        by_uid_.clear();
    };
    if (int failed = Walk(::setpwent, ::endpwent, next, take, restart))
        walk_error_ = "cannot walk the accounts: " + SystemErrorText(failed);
}

void AccountIndex::WalkGroups(const Wanted &wanted) {
    // A walk that fails leaves the groups it did not reach to be asked one by one.
    rules::WalkGroups(wanted.gids, [this](const group &entry) {
        const Group &kept =
            groups_.emplace_back(Group{entry.gr_name ? entry.gr_name : "", entry.gr_gid});
        by_gid_.emplace(kept.gid, &kept);
    });
}

AccountIndex::Answer AccountIndex::UserByUid(unsigned long uid, const User *&user) {
    user = nullptr;
    // A walked entry too long for the platform's record is passed over, so the platform gives the
    // answer, as it would without a walk.
    if (auto walked = by_uid_.find(uid); walked != by_uid_.end() && FitsRecord(*walked->second)) {
        user = walked->second;
        return Answer::Found;
    }
    if (auto asked = asked_uids_.find(uid); asked != asked_uids_.end()) {
        user = asked->second ? &*asked->second : nullptr;
        return user ? Answer::Found : Answer::NoSuchAccount;
    }
    // Cleared so that an ERR_NOT_FOUND left by an earlier call cannot be taken for this lookup's
    // result.
    VLIBCErrClear();
    varn::User record;
    if (VARNUserGetByUID(uid, record.addr()) < 0 || !record) {
        // Failures are not remembered, so a later call for the same uid asks again; only a missing
        // account is stored, as nullopt.
        if (VLIBCErrGet() != ERR_NOT_FOUND)
            return Answer::Failed;
        asked_uids_.emplace(uid, std::nullopt);
        return Answer::NoSuchAccount;
    }
    // References to unordered_map elements survive rehashing, so pointers returned earlier stay
    // valid as more answers are added.
    auto &kept = asked_uids_[uid];
    kept = User{record->szName, record->uid, record->gid, record->szHomeDir};
    user = &*kept;
    return Answer::Found;
}

AccountIndex::Answer AccountIndex::GroupByGid(unsigned long gid, const Group *&found) {
    found = nullptr;
    if (auto walked = by_gid_.find(gid);
        walked != by_gid_.end() && FitsRecord(walked->second->name)) {
        found = walked->second;
        return Answer::Found;
    }
    if (auto asked = asked_gids_.find(gid); asked != asked_gids_.end()) {
        found = asked->second ? &*asked->second : nullptr;
        return found ? Answer::Found : Answer::NoSuchAccount;
    }
    VLIBCErrClear();
    varn::Group record;
    if (VARNGroupGetByGID(gid, record.addr()) < 0 || !record) {
        // As for users, only a missing group is remembered, never a failed lookup.
        if (VLIBCErrGet() != ERR_NOT_FOUND)
            return Answer::Failed;
        asked_gids_.emplace(gid, std::nullopt);
        return Answer::NoSuchAccount;
    }
    auto &kept = asked_gids_[gid];
    kept = Group{record->szName, record->gid};
    found = &*kept;
    return Answer::Found;
}

// Never asks the platform, and returns an entry even if it is too long for the platform's record.
// Null for every name unless every account was wanted, since by_name_ is filled only then.
const AccountIndex::User *AccountIndex::WalkedUser(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

const AccountIndex::User *AccountIndex::WalkedUid(unsigned long uid) const {
    auto it = by_uid_.find(uid);
    return it == by_uid_.end() ? nullptr : it->second;
}

} // namespace varn::confinement
