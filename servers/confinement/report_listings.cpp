#include "confinement/report_listings.h"

#include <optional>

#include "confinement/account_index.h"
#include "platform/internal/diag.h"
#include "rules/user_listing.h"

namespace varn::confinement {
namespace {

// The modules whose steps the listings take, for their messages and last errors.
constexpr char kChrootModule[] = "ftp_chroot_user_enum";
constexpr char kNonChrootModule[] = "ftp_nonchroot_user_enum";
constexpr char kNonChrootFunction[] = "VARNFTPNonChrootUserEnum";

// Every home rule's account, from one walk of the accounts of their uids.
class IndexedNames : public rules::UidNames {
public:
    // Must run before Name, which dereferences index_ unchecked. Rules that are not home rules add
    // no uid, and a second call replaces the index.
    void Prepare(std::span<const rules::RuleView> rules) override {
        AccountIndex::Wanted wanted;
        for (const rules::RuleView &rule : rules)
            if (rules::IsHomeRule(rule))
                wanted.uids.insert(rule.id);
        index_.emplace(wanted);
    }

    // Hands out a view of the user's name, not a copy. Failed stays apart from NoAccount so that a
    // lookup that broke is not taken for a deleted account.
    Answer Name(unsigned long uid, std::string_view &name) override {
        const AccountIndex::User *user = nullptr;
        switch (index_->UserByUid(uid, user)) {
        case AccountIndex::Answer::Found:
            name = user->name;
            return Answer::Found;
        case AccountIndex::Answer::NoSuchAccount:
            return Answer::NoAccount;
        case AccountIndex::Answer::Failed:
            break;
        }
        return Answer::Failed;
    }

private:
    std::optional<AccountIndex> index_;
};

class IndexedListing : public rules::ChrootUsers {
public:
    int List(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
             const char *pszDomain) override {
        return ReportChrootUsers(ppUserList, userTypeFlags, pszSubstr, pszDomain);
    }
};

} // namespace

int ReportChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                      const char *pszDomain) {
    // The caller must have created the list already: a null list is refused just like a null
    // pointer to it.
    if (ppUserList == nullptr || *ppUserList == nullptr)
        return -1;
    return VARN_API_BOUNDARY(kChrootModule, -1, [&] {
        IndexedNames names;
        return rules::ListChrootUsers(ppUserList, userTypeFlags, pszSubstr, pszDomain, names,
                                      kChrootModule);
    });
}

int ReportNonChrootUsers(VLIBSZLIST **ppUserList, int userTypeFlags, const char *pszSubstr,
                         const char *pszDomain) {
    if (ppUserList == nullptr || *ppUserList == nullptr)
        return -1;
    return VARN_API_BOUNDARY(kNonChrootModule, -1, [&] {
        IndexedListing chrooted;
        return rules::ListNonChrootUsers(ppUserList, userTypeFlags, pszSubstr, pszDomain, chrooted,
                                         kNonChrootModule, kNonChrootFunction);
    });
}

} // namespace varn::confinement
