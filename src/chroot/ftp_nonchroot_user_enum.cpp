// Listing the users who are not confined to their home directory.
//
// The platform's enumerations add every account of the selected types to the caller's list;
// then "guest" goes, and every user that the chroot listing names for the same selection.
// Names compare without regard to letter case, and each chrooted name removes only the first
// entry it matches, so a name that stands twice in the caller's list keeps one entry.
//
// The caller's list can hold a whole domain's accounts, so the chrooted names are removed in
// one linear pass: the entries to drop are found through a case-folded hash of the chrooted
// names, marked in place, and removed together by the platform's list subtraction.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/switches.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_nonchroot_user_enum";
constexpr char kFunction[] = "VARNFTPNonChrootUserEnum";
constexpr char kGuest[] = "guest";

bool HasText(const char *text) {
    return text != nullptr && text[0] != '\0';
}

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

void LogRemoveFailed(int line) {
    VARN_LOG("%s(%d) VLIBCSzListRemove failed!! err=[%d]", kFunction, line, VLIBCErrGet());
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
bool RemoveEntries(VLIBSZLIST *users, const std::vector<int> &drop) {
    if (drop.empty())
        return true;
    std::string marker;
    if (!ChooseMarker(users, drop, marker)) {
        // No marker can tell the dropped entries from the kept ones; remove them one by one
        // from the back, which keeps the indices still to come valid.
        for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
            if (VLIBCSzListRemove(users, *it) == 0) {
                LogRemoveFailed(__LINE__);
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
        LogRemoveFailed(__LINE__);
        for (size_t k = 0; k < drop.size(); ++k)
            std::memcpy(users->ppszItem[drop[k]], saved[k].c_str(), saved[k].size() + 1);
        return false;
    }
    return true;
}

// The platform enumerations of step one: local and directory-service accounts, then domain
// accounts, each by substring when one is given.
bool EnumerateAccounts(VLIBSZLIST **ppUserList, int flags, const char *pszSubstr,
                       const char *pszDomain) {
    if (flags & (VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP)) {
        if (HasText(pszSubstr)) {
            if (VARNUserEnumBySubstr(ppUserList, flags, pszSubstr, 1) == -1) {
                VARN_LOG("%s(%d) VARNUserEnumBySubstr failed!! err=[%d]", kFunction, __LINE__,
                         VLIBCErrGet());
                return false;
            }
        } else if (VARNUserEnum(ppUserList, flags) == -1) {
            VARN_LOG("%s(%d) VARNUserEnum failed!! err=[%d]", kFunction, __LINE__, VLIBCErrGet());
            return false;
        }
    }
    if (flags & VARN_ACCOUNT_DOMAIN) {
        if (HasText(pszSubstr)) {
            if (VARNWinsDomainUserEnumBySubstr(ppUserList, pszSubstr, pszDomain) < 0) {
                VARN_LOG("%s(%d) VARNWinsDomainUserEnumBySubstr failed!! err=[%d]", kFunction,
                         __LINE__, VLIBCErrGet());
                return false;
            }
        } else if (VARNWinsDomainUserEnum(ppUserList, pszDomain) < 0) {
            VARN_LOG("%s(%d) VARNWinsDomainUserEnum failed!! err=[%d]", kFunction, __LINE__,
                     VLIBCErrGet());
            return false;
        }
    }
    return true;
}

int ListNonChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                       const char *pszDomain) {
    // The effective types: local as asked; domain when asked and switched on, and then the
    // directory-service switches are not read; otherwise directory-service when asked and on.
    int flags = userTypeFlags & VARN_ACCOUNT_LOCAL;
    if ((userTypeFlags & VARN_ACCOUNT_DOMAIN) && varn::rules::DomainAccountsOn())
        flags |= VARN_ACCOUNT_DOMAIN;
    else if ((userTypeFlags & VARN_ACCOUNT_LDAP) && varn::rules::DirectoryAccountsOn())
        flags |= VARN_ACCOUNT_LDAP;

    varn::List chrooted(VLIBCSzListAlloc(varn::kListCapacity));
    if (!chrooted) {
        VARN_LOG("%s:%d Failed to VLIBCSzListAlloc()", kModule, __LINE__);
        return -1;
    }

    if (!EnumerateAccounts(ppUserList, flags, pszSubstr, pszDomain))
        return -1;

    int guest = VLIBCSzListCaseFind(*ppUserList, kGuest);
    if (guest >= 0 && VLIBCSzListRemove(*ppUserList, guest) == 0) {
        LogRemoveFailed(__LINE__);
        return -1;
    }

    if (VARNFTPChrootUserEnum(chrooted.addr(), flags, pszSubstr, pszDomain) < 0) {
        VARN_LOG("%s:%d Failed to VARNFTPChrootUserEnum()", kModule, __LINE__);
        return -1;
    }

    if (!RemoveEntries(*ppUserList, EntriesToDrop(*ppUserList, chrooted.get())))
        return -1;
    return (*ppUserList)->nCount;
}

} // namespace

extern "C" int VARNFTPNonChrootUserEnum(VLIBSZLIST **ppUserList, int userTypeFlags,
                                        const char *pszSubstr, const char *pszDomain) {
    if (ppUserList == nullptr || *ppUserList == nullptr)
        return -1;
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        return ListNonChrootUsers(ppUserList, userTypeFlags, pszSubstr, pszDomain);
    });
}
