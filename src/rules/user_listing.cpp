#include "rules/user_listing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/rule_set.h"
#include "rules/switches.h"
#include "varnsdk.h"

namespace varn::rules {

// ---- The users with a home rule ----
//
// A user counts as chrooted when the rule file holds a home rule for the user: a user rule
// whose target is exactly "/home". Every home rule is resolved to its account and the name is
// collected by class (domain DOMAIN\user, directory-service user@realm, or local); the account
// types the caller asks for, and that the settings switches let through, are then merged into
// the caller's list, local names first.

namespace {

constexpr char kHomeTarget[] = "/home";
constexpr char kGuest[] = "guest";

bool HasText(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// The substring filter: none for an empty filter, else a case-insensitive search. A part that
// is missing (a domain name the split could not cut in two) cannot pass a filter.
bool SubstrPasses(const char *text, const char *substr) {
    return !HasText(substr) || (text != nullptr && ::strcasestr(text, substr) != nullptr);
}

// The domain filter: the domain part must equal it exactly, letter case significant.
bool DomainPasses(const char *domain_part, const char *domain) {
    return !HasText(domain) || (domain_part != nullptr && std::strcmp(domain_part, domain) == 0);
}

// The caller's list is a set from the start of the rule examination until the merges; every
// way out of that window puts it back to list mode, the early failures included.
class SetModeWindow {
public:
    explicit SetModeWindow(VLIBSZLIST **ppsl) : ppsl_(ppsl) {
        (*ppsl_)->nOption = VLIBSZLIST_OPT_UNIQUE;
    }
    ~SetModeWindow() { Close(); }
    SetModeWindow(const SetModeWindow &) = delete;
    SetModeWindow &operator=(const SetModeWindow &) = delete;

    void Close() {
        if (ppsl_ != nullptr)
            (*ppsl_)->nOption = 0;
        ppsl_ = nullptr;
    }

private:
    VLIBSZLIST **ppsl_;
};

bool Merge(VLIBSZLIST **ppUserList, VLIBSZLIST *collected, const char *module, int line) {
    if (VLIBCSzListOr(ppUserList, collected, 0) == 0) {
        VARN_LOG("%s(%d) VLIBCSzListOr failed!! err=[%d]", module, line, VLIBCErrGet());
        return false;
    }
    return true;
}

} // namespace

bool IsHomeRule(const RuleView &rule) {
    return rule.for_user && rule.target == kHomeTarget;
}

int ListChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                    const char *pszDomain, UidNames &names, const char *module) {
    List split(VLIBCSzListAlloc(kListCapacity));
    if (!split) {
        VARN_LOG("%s (%d) Failed to malloc for list.", module, __LINE__);
        return -1;
    }
    List local(VLIBCSzListAlloc(kListCapacity));
    if (!local) {
        VARN_LOG("%s (%d) Failed to malloc for list.", module, __LINE__);
        return -1;
    }
    List domain(VLIBCSzListAlloc(kListCapacity));
    if (!domain) {
        VARN_LOG("%s (%d) Failed to malloc for list.", module, __LINE__);
        return -1;
    }
    List directory(VLIBCSzListAlloc(kListCapacity));
    if (!directory) {
        VARN_LOG("%s (%d) Failed to malloc for list.", module, __LINE__);
        return -1;
    }
    List rules(VLIBCSzListAlloc(kListCapacity));
    if (!rules) {
        VARN_SET_ERROR(module, ERR_SUBCALL);
        return -1;
    }

    // The collecting lists stay in list mode: in set mode every push scans the whole list,
    // which is quadratic over thousands of home rules, and the union that merges them into
    // the caller's list drops a repeated name anyway.
    SetModeWindow set_mode(ppUserList);

    std::vector<RuleView> parsed_rules;
    if (ReadRuleFile(rules.addr(), &parsed_rules) < 0) {
        VARN_SET_ERROR(module, ERR_SUBCALL);
        return -1;
    }

    names.Prepare(parsed_rules);
    std::string name_text;
    for (const RuleView &parsed : parsed_rules) {
        if (!IsHomeRule(parsed))
            continue;
        std::string_view found;
        switch (names.Name(parsed.id, found)) {
        case UidNames::Answer::Found:
            break;
        case UidNames::Answer::NoAccount:
            // No account has the id: the rule confines nobody.
            continue;
        case UidNames::Answer::Failed:
            // Any other failure fails the call: a confined user missing from the list would
            // not be confined over SFTP.
            VARN_LOG("%s(%d) VARNUserGetByUID failed!! uid=[%lu] err=[%d]", module, __LINE__,
                     parsed.id, VLIBCErrGet());
            VARN_SET_ERROR(module, ERR_SUBCALL);
            return -1;
        }
        name_text.assign(found);
        const char *name = name_text.c_str();
        List *collect = &local;
        if (std::strchr(name, '\\') != nullptr) {
            // DOMAIN\user: the domain filter on the part before the backslash, the
            // substring filter on the part after it.
            VLIBCSzListRemoveAll(split.get());
            VLIBCStrSep(name, "\\", split.addr());
            const char *domain_part = split->nCount > 0 ? split->ppszItem[0] : nullptr;
            const char *user_part = split->nCount > 1 ? split->ppszItem[1] : nullptr;
            if (!DomainPasses(domain_part, pszDomain) || !SubstrPasses(user_part, pszSubstr))
                continue;
            collect = &domain;
        } else {
            if (!SubstrPasses(name, pszSubstr))
                continue;
            if (std::strchr(name, '@') != nullptr)
                collect = &directory;
        }
        if (VLIBCSzListPush(collect->addr(), name) < 0) {
            VARN_LOG("%s(%d) VLIBCSzListPush failed!! err=[%d]", module, __LINE__, VLIBCErrGet());
            return -1;
        }
    }
    set_mode.Close();
    // The rules are done with: released now, they are not held beside both copies of the
    // names while the names are merged (the peak of a large listing).
    rules.reset();

    // Every rule was examined whatever the flags; the flags and the switches decide only
    // which collected names reach the caller. The domain type takes precedence over the
    // directory-service type.
    if ((userTypeFlags & VARN_ACCOUNT_LOCAL) && !Merge(ppUserList, local.get(), module, __LINE__))
        return -1;
    if ((userTypeFlags & VARN_ACCOUNT_DOMAIN) && DomainAccountsOn()) {
        if (!Merge(ppUserList, domain.get(), module, __LINE__))
            return -1;
        return (*ppUserList)->nCount;
    }
    if ((userTypeFlags & VARN_ACCOUNT_LDAP) && DirectoryAccountsOn() &&
        !Merge(ppUserList, directory.get(), module, __LINE__))
        return -1;
    return (*ppUserList)->nCount;
}

// ---- The accounts without a home rule ----
//
// The platform's enumerations add every account of the selected types to the caller's list;
// then "guest" goes, and every user that the chroot listing names for the same selection.
// Names compare without regard to letter case, and each chrooted name removes only the first
// entry it matches, so a name that stands twice in the caller's list keeps one entry.
//
// The caller's list can hold a whole domain's accounts, so the chrooted names are removed in
// one linear pass: the entries to drop are found through a case-folded hash of the chrooted
// names, marked in place, and removed together by the platform's list subtraction.

namespace {

// Equality and hash under the same folding as strcasecmp, so that the hash finds exactly the
// entries that VLIBCSzListCaseFind would.
unsigned char Fold(char c) {
    return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

struct FoldedHash {
    size_t operator()(std::string_view text) const {
        size_t hash = 14695981039346656037ull;
        for (char c : text)
            hash = (hash ^ Fold(c)) * 1099511628211ull;
        return hash;
    }
};

struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (Fold(a[i]) != Fold(b[i]))
                return false;
        return true;
    }
};

void LogRemoveFailed(const char *function, int line) {
    VARN_LOG("%s(%d) VLIBCSzListRemove failed!! err=[%d]", function, line, VLIBCErrGet());
}

// The indices of the caller's entries that the chrooted names remove: for each chrooted name
// in order, the first remaining case-insensitive match. Counting the chrooted names per
// folded name and consuming the counts in list order selects the same entries.
std::vector<int> EntriesToDrop(const VLIBSZLIST *users, const VLIBSZLIST *chrooted) {
    std::unordered_map<std::string_view, int, FoldedHash, FoldedEqual> wanted;
    wanted.reserve(static_cast<size_t>(chrooted->nCount));
    for (int i = 0; i < chrooted->nCount; ++i)
        ++wanted[chrooted->ppszItem[i]];
    std::vector<int> drop;
    for (int i = 0; i < users->nCount && !wanted.empty(); ++i) {
        auto it = wanted.find(users->ppszItem[i]);
        if (it == wanted.end())
            continue;
        drop.push_back(i);
        if (--it->second == 0)
            wanted.erase(it);
    }
    return drop;
}

// A text that no kept entry holds and that fits in place of every dropped entry: the empty
// text, or failing that a one-character text. None exists only in degenerate lists.
bool ChooseMarker(const VLIBSZLIST *users, const std::vector<int> &drop, std::string &marker) {
    std::vector<bool> dropped(static_cast<size_t>(users->nCount), false);
    size_t shortest = std::string::npos;
    for (int i : drop) {
        dropped[static_cast<size_t>(i)] = true;
        shortest = std::min(shortest, std::strlen(users->ppszItem[i]));
    }
    bool empty_kept = false;
    std::array<bool, 256> char_kept{};
    for (int i = 0; i < users->nCount; ++i) {
        const char *item = users->ppszItem[i];
        if (dropped[static_cast<size_t>(i)])
            continue;
        if (item[0] == '\0')
            empty_kept = true;
        else if (item[1] == '\0')
            char_kept[static_cast<unsigned char>(item[0])] = true;
    }
    if (!empty_kept) {
        marker.clear();
        return true;
    }
    if (shortest == 0)
        return false;
    for (int c = 1; c < 256; ++c) {
        if (!char_kept[static_cast<size_t>(c)]) {
            marker.assign(1, static_cast<char>(c));
            return true;
        }
    }
    return false;
}

// Removes the entries at `drop` (ascending) from the caller's list, keeping the order of the
// rest. On failure the list is as it was, apart from removals the platform already made.
bool RemoveEntries(VLIBSZLIST *users, const std::vector<int> &drop, const char *function) {
    if (drop.empty())
        return true;
    std::string marker;
    if (!ChooseMarker(users, drop, marker)) {
        // No marker can tell the dropped entries from the kept ones; remove them one by one
        // from the back, which keeps the indices still to come valid.
        for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
            if (VLIBCSzListRemove(users, *it) == 0) {
                LogRemoveFailed(function, __LINE__);
                return false;
            }
        }
        return true;
    }

    // Keep the texts first, so that a failed subtraction can put every entry back.
    std::vector<std::string> saved;
    saved.reserve(drop.size());
    for (int i : drop)
        saved.emplace_back(users->ppszItem[i]);
    for (int i : drop)
        std::memcpy(users->ppszItem[i], marker.c_str(), marker.size() + 1);

    char *marker_item = marker.data();
    VLIBSZLIST markers{1, 1, 0, &marker_item};
    if (VLIBCSzListSub(users, &markers, 0) == 0) {
        LogRemoveFailed(function, __LINE__);
        for (size_t k = 0; k < drop.size(); ++k)
            std::memcpy(users->ppszItem[drop[k]], saved[k].c_str(), saved[k].size() + 1);
        return false;
    }
    return true;
}

// The platform enumerations of step one: local and directory-service accounts, then domain
// accounts, each by substring when one is given.
bool EnumerateAccounts(VLIBSZLIST **ppUserList, int flags, const char *pszSubstr,
                       const char *pszDomain, const char *function) {
    if (flags & (VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP)) {
        if (HasText(pszSubstr)) {
            if (VARNUserEnumBySubstr(ppUserList, flags, pszSubstr, 1) == -1) {
                VARN_LOG("%s(%d) VARNUserEnumBySubstr failed!! err=[%d]", function, __LINE__,
                         VLIBCErrGet());
                return false;
            }
        } else if (VARNUserEnum(ppUserList, flags) == -1) {
            VARN_LOG("%s(%d) VARNUserEnum failed!! err=[%d]", function, __LINE__, VLIBCErrGet());
            return false;
        }
    }
    if (flags & VARN_ACCOUNT_DOMAIN) {
        if (HasText(pszSubstr)) {
            if (VARNWinsDomainUserEnumBySubstr(ppUserList, pszSubstr, pszDomain) < 0) {
                VARN_LOG("%s(%d) VARNWinsDomainUserEnumBySubstr failed!! err=[%d]", function,
                         __LINE__, VLIBCErrGet());
                return false;
            }
        } else if (VARNWinsDomainUserEnum(ppUserList, pszDomain) < 0) {
            VARN_LOG("%s(%d) VARNWinsDomainUserEnum failed!! err=[%d]", function, __LINE__,
                     VLIBCErrGet());
            return false;
        }
    }
    return true;
}

} // namespace

int ListNonChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                       const char *pszDomain, ChrootUsers &chrooted_users, const char *module,
                       const char *function) {
    // The effective types: local as asked; domain when asked and switched on, and then the
    // directory-service switches are not read; otherwise directory-service when asked and on.
    int flags = userTypeFlags & VARN_ACCOUNT_LOCAL;
    if ((userTypeFlags & VARN_ACCOUNT_DOMAIN) && DomainAccountsOn())
        flags |= VARN_ACCOUNT_DOMAIN;
    else if ((userTypeFlags & VARN_ACCOUNT_LDAP) && DirectoryAccountsOn())
        flags |= VARN_ACCOUNT_LDAP;

    List chrooted(VLIBCSzListAlloc(kListCapacity));
    if (!chrooted) {
        VARN_LOG("%s:%d Failed to VLIBCSzListAlloc()", module, __LINE__);
        return -1;
    }

    if (!EnumerateAccounts(ppUserList, flags, pszSubstr, pszDomain, function))
        return -1;

    int guest = VLIBCSzListCaseFind(*ppUserList, kGuest);
    if (guest >= 0 && VLIBCSzListRemove(*ppUserList, guest) == 0) {
        LogRemoveFailed(function, __LINE__);
        return -1;
    }

    if (chrooted_users.List(chrooted.addr(), flags, pszSubstr, pszDomain) < 0) {
        VARN_LOG("%s:%d Failed to VARNFTPChrootUserEnum()", module, __LINE__);
        return -1;
    }

    if (!RemoveEntries(*ppUserList, EntriesToDrop(*ppUserList, chrooted.get()), function))
        return -1;
    return (*ppUserList)->nCount;
}

} // namespace varn::rules
