// Listing the users who are confined to their home directory.
//
// A user counts as chrooted when the rule file holds a home rule for the user: a user rule
// whose target is exactly "/home". Every home rule is resolved to its account by
// VARNUserGetByUID and the name is collected by class (domain DOMAIN\user, directory-service
// user@realm, or local); the account types the caller asks for, and that the settings switches
// let through, are then merged into the caller's list, local names first
// (rules/user_listing.h).
#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/user_listing.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_user_enum";

// Each home rule's account, looked up by its uid; one record slot serves every lookup.
class LookedUpNames : public varn::rules::UidNames {
public:
    void Prepare(std::span<const varn::rules::RuleView>) override {}

    Answer Name(unsigned long uid, std::string_view &name) override {
        if (VARNUserGetByUID(uid, user_.addr()) < 0)
            return VLIBCErrGet() == ERR_NOT_FOUND ? Answer::NoAccount : Answer::Failed;
        if (!user_)
            return Answer::NoAccount;
        name = user_->szName;
        return Answer::Found;
    }

private:
    varn::User user_;
};

} // namespace

extern "C" int VARNFTPChrootUserEnum(VLIBSZLIST **ppUserList, int userTypeFlags,
                                     const char *pszSubstr, const char *pszDomain) {
    if (ppUserList == nullptr || *ppUserList == nullptr)
        return -1;
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        LookedUpNames names;
        return varn::rules::ListChrootUsers(ppUserList, userTypeFlags, pszSubstr, pszDomain, names,
                                            kModule);
    });
}
