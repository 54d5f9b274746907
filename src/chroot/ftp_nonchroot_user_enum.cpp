// Listing the users who are not confined to their home directory: the platform's enumerations
// of the selected types, less "guest" and the users that VARNFTPChrootUserEnum lists for the
// same selection (rules/user_listing.h).
#include "platform/internal/diag.h"
#include "rules/user_listing.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_nonchroot_user_enum";
constexpr char kFunction[] = "VARNFTPNonChrootUserEnum";

// The users with a home rule, as the exported listing gives them.
class ExportedListing : public varn::rules::ChrootUsers {
public:
    int List(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
             const char *pszDomain) override {
        return VARNFTPChrootUserEnum(ppUserList, userTypeFlags, pszSubstr, pszDomain);
    }
};

} // namespace

extern "C" int VARNFTPNonChrootUserEnum(VLIBSZLIST **ppUserList, int userTypeFlags,
                                        const char *pszSubstr, const char *pszDomain) {
    if (ppUserList == nullptr || *ppUserList == nullptr)
        return -1;
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        ExportedListing chrooted;
        return varn::rules::ListNonChrootUsers(ppUserList, userTypeFlags, pszSubstr, pszDomain,
                                               chrooted, kModule, kFunction);
    });
}
