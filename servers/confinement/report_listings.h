// The chroot user listings for a report over every rule (the command's chroot users, chroot
// others and sftp show): the library's listings (rules/user_listing.h), the same steps, answers,
// messages and last errors as VARNFTPChrootUserEnum and VARNFTPNonChrootUserEnum, with each home
// rule's account named from one walk of the accounts (confinement/account_index.h) where the
// library looks each one up.
#pragma once

#include "varncore.h"

namespace varn::confinement {

int ReportChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                      const char *pszDomain);
int ReportNonChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                         const char *pszDomain);

} // namespace varn::confinement
