#include "rules/account.h"

#include "platform/internal/guards.h"
#include "rules/rule_line.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varn::rules {
namespace {

// The groups of the account named `name`, primary first. Nothing when the directory cannot say
// (the last error says why).
std::optional<std::vector<unsigned long>> GroupsOf(const char *name) {
    List groups(VLIBGroupInfoListGet(name, 0));
    if (!groups)
        return std::nullopt;
    return GidsOf(groups.get());
}

} // namespace

std::vector<unsigned long> GidsOf(const VLIBSZLIST *groups) {
    std::vector<unsigned long> gids;
    gids.reserve(static_cast<size_t>(groups->nCount));
    for (int i = 0; i < groups->nCount; ++i)
        if (groups->ppszItem[i] != nullptr)
            if (auto gid = IdOfText(groups->ppszItem[i]))
                gids.push_back(*gid);
    return gids;
}

Lookup LookUpAccount(const char *name, Account &account, LookupStep *failed) {
    account = Account{};
    LookupStep step = LookupStep::Account;
    auto fail = [&](Lookup result) {
        if (failed != nullptr)
            *failed = step;
        return result;
    };
    User user;
    if (VARNUserGet(name, user.addr()) < 0 || !user)
        return fail(VLIBCErrGet() == ERR_NOT_FOUND ? Lookup::NoSuchAccount : Lookup::Failed);
    account.name = user->szName;
    account.uid = user->uid;
    account.gid = user->gid;
    account.home = user->szHomeDir;
    account.account_type = user->nAccountType;
    if (account.is_root())
        return Lookup::Found;

    // The uid's stored name. A directory that answers the name but not its uid cannot say
    // which entry the uid is: that fails too.
    step = LookupStep::StoredName;
    User stored;
    if (VARNUserGetByUID(account.uid, stored.addr()) < 0 || !stored)
        return fail(Lookup::Failed);

    step = LookupStep::Groups;
    auto gids = GroupsOf(stored->szName);
    if (!gids)
        return fail(Lookup::Failed);
    account.gids = std::move(*gids);
    if (account.name != stored->szName) {
        account.stored_name = stored->szName;
        account.own_gids = GroupsOf(account.name.c_str());
        if (!account.own_gids)
            return fail(Lookup::Failed);
    }
    return Lookup::Found;
}

} // namespace varn::rules
