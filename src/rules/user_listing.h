// The chroot user listings: the users who have a home rule (VARNFTPChrootUserEnum) and the
// accounts who have none (VARNFTPNonChrootUserEnum), their steps, filters and merges, with the
// account of each home rule's uid found by the caller: the library asks VARNUserGetByUID for
// each rule, as documented; the command's reports over every rule answer from one walk of the
// accounts (confinement/account_index.h), since with local files each lookup scans them all.
//
// The messages and the last errors are those of the library's modules, whose names the caller
// passes.
#pragma once

#include <span>
#include <string_view>

#include "rules/rule_line.h"
#include "varncore.h"

namespace varn::rules {

// Whether a rule is a home rule: a user rule whose target is exactly "/home".
bool IsHomeRule(const RuleView &rule);

// The names of the accounts of home rules' uids.
class UidNames {
public:
    enum class Answer {
        Found,     // `name` holds the name, valid until the next call
        NoAccount, // no account has the uid: the rule confines nobody
        Failed,    // the lookup failed (the last error says why)
    };

    virtual ~UidNames() = default;
    // Called once with the rules before the first Name (a caller may read the accounts of all
    // the home rules at once).
    virtual void Prepare(std::span<const RuleView> rules) = 0;
    // The name of the account with `uid`, as VARNUserGetByUID answers it.
    virtual Answer Name(unsigned long uid, std::string_view &name) = 0;
};

// The steps of VARNFTPChrootUserEnum, logging and setting the last error as `module`: the
// number of names in the caller's list, or -1.
int ListChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                    const char *pszDomain, UidNames &names, const char *module);

// A listing of the users with a home rule for a selection, as VARNFTPChrootUserEnum takes it.
class ChrootUsers {
public:
    virtual ~ChrootUsers() = default;
    virtual int List(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                     const char *pszDomain) = 0;
};

// The steps of VARNFTPNonChrootUserEnum, with `chrooted` as its listing of the users with a
// home rule, logging as `module` and `function`: the number of names in the caller's list, or
// -1.
int ListNonChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                       const char *pszDomain, ChrootUsers &chrooted, const char *module,
                       const char *function);

} // namespace varn::rules
