#include "rules/account.h"

#include "platform/internal/guards.h"
#include "rules/rule_line.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varn::rules {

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
    step = LookupStep::Groups;
    List groups(VLIBGroupInfoListGet(account.name.c_str(), 0));
    if (!groups)
        return fail(Lookup::Failed);
    account.gids = GidsOf(groups.get());
    return Lookup::Found;
}

} // namespace varn::rules
