// The account directory read once, for a report over every account or every rule (the
// command's): one walk of the accounts and one of the groups, which then answer the lookups by
// uid and by gid that the report would otherwise make one by one. Each such lookup (getpwuid_r
// and getgrgid_r through NSS) searches the whole directory again: with local files, a lookup
// per rule over N accounts is N scans of the whole file.
//
// The answers are the platform's: the first entry of a uid or gid answers, as the lookups find
// it, with the platform's checks of its record. What the walks did not list is asked of the
// platform alone and remembered: an id of a directory that does not let its entries be walked,
// an id that no account has, an entry the platform's record could not hold (the platform then
// fails and says why). A walk that fails leaves its part empty, so that every lookup asks the
// platform, as without the index; only a report that needs every account's record (chroot who)
// fails with it.
//
// A few lookups cost less than a walk (a directory answers one lookup in a round trip, a walk in
// one per page of entries): where no more than kFewIds ids are wanted, nothing is walked and
// each is asked alone, which with local files costs at most as many scans.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace varn::confinement {

// The account type the platform gives a name (varnsdk.h): a backslash makes a domain account,
// otherwise an '@' a directory-service account, otherwise a local one (VARN_ACCOUNT_*).
int AccountTypeOfName(std::string_view name);

// An account type as the reports name it: "local", "domain" or "ldap" (any other is local).
const char *AccountTypeWord(int type);

class AccountIndex {
public:
    static constexpr size_t kFewIds = 2;

    // What a report asks of the directory.
    struct Wanted {
        bool every_account = false;             // every account's entry (chroot who)
        std::unordered_set<unsigned long> uids; // otherwise the accounts of these uids
        std::unordered_set<unsigned long> gids; // the groups of these gids
    };

    struct User {
        std::string name;
        unsigned long uid = 0;
        unsigned long gid = 0; // primary group
        std::string home;
    };

    struct Group {
        std::string name;
        unsigned long gid = 0;
    };

    enum class Answer {
        Found,
        NoSuchAccount, // the platform's ERR_NOT_FOUND
        Failed,        // the platform's lookup failed otherwise: the last error says why
    };

    // Walks what is wanted: the accounts, then the groups.
    explicit AccountIndex(const Wanted &wanted);
    AccountIndex(const AccountIndex &) = delete;
    AccountIndex &operator=(const AccountIndex &) = delete;

    // VARNUserGetByUID's answer: the account's name, home and primary group.
    Answer UserByUid(unsigned long uid, const User *&user);
    // VARNGroupGetByGID's answer: the group's name.
    Answer GroupByGid(unsigned long gid, const Group *&group);

    // Every account: whether the walk went to its end (otherwise `walk_error()` says why), and
    // each name's first entry, in the walk's order.
    bool accounts_walked() const { return walk_error_.empty(); }
    const std::string &walk_error() const { return walk_error_; }
    const std::deque<User> &users() const { return users_; }
    // The first entry of the name in the walk of every account, or null.
    const User *WalkedUser(std::string_view name) const;
    // The first entry of the uid in the walk, or null.
    const User *WalkedUid(unsigned long uid) const;

private:
    void WalkAccounts(const Wanted &wanted);
    void WalkGroups(const Wanted &wanted);

    std::string walk_error_;
    std::deque<User> users_; // every entry walked, in order (stable: the maps point into it)
    std::unordered_map<std::string_view, const User *> by_name_;
    std::unordered_map<unsigned long, const User *> by_uid_;
    std::deque<Group> groups_;
    std::unordered_map<unsigned long, const Group *> by_gid_;
    // The platform's answers to lookups of what the walks did not hold (nullopt: no account).
    std::unordered_map<unsigned long, std::optional<User>> asked_uids_;
    std::unordered_map<unsigned long, std::optional<Group>> asked_gids_;
};

} // namespace varn::confinement
