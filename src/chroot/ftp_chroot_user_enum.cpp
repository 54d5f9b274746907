// Listing the users who are confined to their home directory.
//
// A user counts as chrooted when the rule file holds a home rule for the user: a user rule
// whose target is exactly "/home". Every home rule is resolved to its account and the name is
// collected by class (domain DOMAIN\user, directory-service user@realm, or local); the account
// types the caller asks for, and that the settings switches let through, are then merged into
// the caller's list, local names first.
#include <cstring>
#include <vector>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/rule_set.h"
#include "rules/switches.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_user_enum";
constexpr char kHomeTarget[] = "/home";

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

bool Merge(VLIBSZLIST **ppUserList, VLIBSZLIST *collected, int line) {
    if (VLIBCSzListOr(ppUserList, collected, 0) == 0) {
        VARN_LOG("%s(%d) VLIBCSzListOr failed!! err=[%d]", kModule, line, VLIBCErrGet());
        return false;
    }
    return true;
}

int ListChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                    const char *pszDomain) {
    varn::List split(VLIBCSzListAlloc(varn::kListCapacity));
    if (!split) {
        VARN_LOG("%s (%d) Failed to malloc for list.", kModule, __LINE__);
        return -1;
    }
    varn::List local(VLIBCSzListAlloc(varn::kListCapacity));
    if (!local) {
        VARN_LOG("%s (%d) Failed to malloc for list.", kModule, __LINE__);
        return -1;
    }
    varn::List domain(VLIBCSzListAlloc(varn::kListCapacity));
    if (!domain) {
        VARN_LOG("%s (%d) Failed to malloc for list.", kModule, __LINE__);
        return -1;
    }
    varn::List directory(VLIBCSzListAlloc(varn::kListCapacity));
    if (!directory) {
        VARN_LOG("%s (%d) Failed to malloc for list.", kModule, __LINE__);
        return -1;
    }
    varn::List rules(VLIBCSzListAlloc(varn::kListCapacity));
    if (!rules) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }

    // The collecting lists stay in list mode: in set mode every push scans the whole list,
    // which is quadratic over thousands of home rules, and the union that merges them into
    // the caller's list drops a repeated name anyway.
    SetModeWindow set_mode(ppUserList);

    std::vector<varn::rules::RuleView> parsed_rules;
    if (varn::rules::ReadRuleFile(rules.addr(), &parsed_rules) < 0) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return -1;
    }

    varn::User user; // one record slot serves every lookup
    for (const varn::rules::RuleView &parsed : parsed_rules) {
        if (!parsed.for_user || parsed.target != kHomeTarget)
            continue;
        if (VARNUserGetByUID(parsed.id, user.addr()) < 0) {
            // No account has the id: the rule confines nobody. Any other failure fails the
            // call: a confined user missing from the list would not be confined over SFTP.
            if (VLIBCErrGet() == ERR_NOT_FOUND)
                continue;
            VARN_LOG("%s(%d) VARNUserGetByUID failed!! uid=[%lu] err=[%d]", kModule, __LINE__,
                     parsed.id, VLIBCErrGet());
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }
        if (!user)
            continue;

        const char *name = user->szName;
        varn::List *collect = &local;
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
            VARN_LOG("%s(%d) VLIBCSzListPush failed!! err=[%d]", kModule, __LINE__, VLIBCErrGet());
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
    if ((userTypeFlags & VARN_ACCOUNT_LOCAL) && !Merge(ppUserList, local.get(), __LINE__))
        return -1;
    if ((userTypeFlags & VARN_ACCOUNT_DOMAIN) && varn::rules::DomainAccountsOn()) {
        if (!Merge(ppUserList, domain.get(), __LINE__))
            return -1;
        return (*ppUserList)->nCount;
    }
    if ((userTypeFlags & VARN_ACCOUNT_LDAP) && varn::rules::DirectoryAccountsOn() &&
        !Merge(ppUserList, directory.get(), __LINE__))
        return -1;
    return (*ppUserList)->nCount;
}

} // namespace

extern "C" int VARNFTPChrootUserEnum(VLIBSZLIST **ppUserList, int userTypeFlags,
                                     const char *pszSubstr, const char *pszDomain) {
    if (ppUserList == nullptr || *ppUserList == nullptr)
        return -1;
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        return ListChrootUsers(ppUserList, userTypeFlags, pszSubstr, pszDomain);
    });
}
