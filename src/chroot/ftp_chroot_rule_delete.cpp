// Deleting chroot rules: by principal name, by id, and every rule whose principal is not an
// existing local account.
//
// Each deletion is one read-edit-write cycle under the rule file's lock: the valid rules are
// read, the doomed ones collected and subtracted in one pass, and the rest written back in
// their order (also when nothing matched, which drops the lines that do not parse).
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "rules/principal.h"
#include "rules/rule_edit.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_rule_delete";

int DeleteByName(int blForUser, VLIBSZLIST *pslName) {
    char id_text[varn::rules::kIdTextSize];
    varn::List ids(VLIBCSzListAlloc(varn::kListCapacity));
    if (!ids) {
        VARN_SET_ERROR(kModule, ERR_NOMEM);
        return -1;
    }

    varn::User user;
    varn::Group group;
    for (int i = 0; i < pslName->nCount; ++i) {
        const char *name = pslName->ppszItem[i];
        unsigned long id = 0;
        if (blForUser) {
            if (VARNUserGet(name, user.addr()) < 0) {
                VARN_LOG("%s:%d Failed to VARNUserGet(). [%s][0x%04X %s:%d]", kModule, __LINE__,
                         name, VARN_LAST_ERROR);
                continue;
            }
            id = user->uid;
        } else {
            if (VARNGroupGet(name, group.addr()) < 0) {
                VARN_LOG("%s:%d Failed to VARNGroupGet(). [%s][0x%04X %s:%d]", kModule, __LINE__,
                         name, VARN_LAST_ERROR);
                continue;
            }
            id = group->gid;
        }
        varn::rules::FormatId(id, id_text);
        // An id missing from the list would keep its rules while the call reports success.
        if (VLIBCSzListPush(ids.addr(), id_text) < 0) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }
    }

    if (VARNFTPChrootRuleDeleteById(blForUser, ids.get()) < 0) {
        VARN_LOG("%s:%d Failed to VARNFTPChrootRuleDeleteById().", kModule, __LINE__);
        return -1;
    }
    return 0;
}

// Which way a rule goes: kept, deleted, or the deletion fails (the last error is set).
enum class Verdict { Keep, Delete, Fail };

// One deletion cycle on the rule core's locked edit: allocates the rule and delete lists,
// reads the valid rules under the editors' lock, collects every rule `judge` condemns,
// subtracts them in one pass and writes the rest back in their order.
template <typename Judge> int DeleteRules(Judge &&judge) {
    varn::List rules(VLIBCSzListAlloc(varn::kListCapacity));
    if (!rules) {
        VARN_SET_ERROR(kModule, ERR_NOMEM);
        return -1;
    }
    varn::List doomed(VLIBCSzListAlloc(varn::kListCapacity));
    if (!doomed) {
        VARN_SET_ERROR(kModule, ERR_NOMEM);
        return -1;
    }

    auto plan = [&](VLIBSZLIST **current, const std::vector<varn::rules::RuleView> &parsed) {
        for (size_t i = 0; i < parsed.size(); ++i) {
            Verdict verdict = judge(parsed[i]);
            if (verdict == Verdict::Fail)
                return varn::rules::Planned::Refused;
            if (verdict == Verdict::Keep)
                continue;
            // A rule missing from the delete list would stay while the call reports success.
            if (VLIBCSzListPush(doomed.addr(), (*current)->ppszItem[i]) < 0) {
                VARN_SET_ERROR(kModule, ERR_SUBCALL);
                return varn::rules::Planned::Refused;
            }
        }
        if (VLIBCSzListSub(*current, doomed.get(), 0) == 0) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return varn::rules::Planned::Refused;
        }
        return varn::rules::Planned::Save;
    };
    return varn::rules::EditResult(varn::rules::EditRuleFile(rules.addr(), plan), kModule);
}

int DeleteById(int blForUser, VLIBSZLIST *pslId) {
    // The ids to delete. They compare exactly as texts with the ids written as "%lu", so only
    // a text that "%lu" writes for some id can match: such texts are kept as their numbers,
    // the others can match no rule. A set keeps the scan linear, and a rule's id is looked up
    // without being written out.
    std::unordered_set<unsigned long> wanted;
    wanted.reserve(static_cast<size_t>(pslId->nCount));
    for (int i = 0; i < pslId->nCount; ++i)
        if (auto id = pslId->ppszItem[i] ? varn::rules::IdOfText(pslId->ppszItem[i]) : std::nullopt)
            wanted.insert(*id);
    // Booleans are non-zero for true: any non-zero selector means user rules, as it does for
    // deleting by name.
    const int for_user_wanted = blForUser ? 1 : 0;

    return DeleteRules([&](const varn::rules::RuleView &rule) {
        return (rule.for_user ? 1 : 0) == for_user_wanted && wanted.count(rule.id) ? Verdict::Delete
                                                                                   : Verdict::Keep;
    });
}

int DeleteNonLocal() {
    varn::User user;
    varn::Group group;
    return DeleteRules([&](const varn::rules::RuleView &rule) {
        varn::rules::Standing standing = varn::rules::LookUpPrincipal(rule, user, group).standing;
        if (standing == varn::rules::Standing::LookupFailed) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return Verdict::Fail;
        }
        return varn::rules::PruneKeeps(standing) ? Verdict::Keep : Verdict::Delete;
    });
}

} // namespace

extern "C" int VARNFTPChrootRuleDelete(int blForUser, VLIBSZLIST *pslName) {
    if (pslName == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pslName");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] { return DeleteByName(blForUser, pslName); });
}

extern "C" int VARNFTPChrootRuleDeleteById(int blForUser, VLIBSZLIST *pslId) {
    if (pslId == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pslId");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] { return DeleteById(blForUser, pslId); });
}

extern "C" int VARNFTPDeleteChrootUser(VLIBSZLIST *pslName) {
    return VARNFTPChrootRuleDelete(1, pslName);
}

extern "C" int VARNFTPChrootDomainRuleDeleteAll(void) {
    return VARN_API_BOUNDARY(kModule, -1, [] { return DeleteNonLocal(); });
}

extern "C" int VARNFTPDeleteAllChrootDomainUser(void) {
    return VARNFTPChrootDomainRuleDeleteAll();
}
