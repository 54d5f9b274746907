// An account as the rules see it, and the one place where an account and its groups are looked
// up for a decision.
//
// The account is the one the directory returns for the name given; the groups that decide are
// those of the name the directory stores for its uid (the name a lookup by the uid answers):
// - A directory that ignores case answers "LU001" with the account lu001; its groups are those
//   of lu001 (getgrouplist compares member names exactly), so the group rules that apply to
//   lu001 apply to every spelling of the name.
// - A uid may have a second passwd entry under another name, with other groups (useradd -o).
//   The process of a login under that name has the uid of the stored name, so the group rules
//   that confine the stored name confine it too. Its own groups are looked up as well: when
//   they put it in a confined group that the stored name is not in, so that they would make
//   another rule decide, the two entries disagree about the confinement and the login is
//   refused (rules/decision.h). Its home directory is its own entry's, where the server
//   starts it.
// - uid 0 is never confined (a chroot cannot hold root): its groups are not looked up, so no
//   fault of the group directory refuses root's login.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "varncore.h"

namespace varn::rules {

struct Account {
    std::string name; // as the directory stores it for the name given
    unsigned long uid = 0;
    unsigned long gid = 0; // primary group of the name given
    std::string home;      // of the name given
    int account_type = 0;  // VARN_ACCOUNT_*
    // The groups that decide: those of the uid's stored name, primary first (none for uid 0).
    std::vector<unsigned long> gids;
    // For a name that is not the uid's stored name: the stored name, and the groups of the name
    // given, which must make the same rule decide. Empty and nothing for the stored name.
    std::string stored_name;
    std::optional<std::vector<unsigned long>> own_gids;
    // Whether `gids` (and `own_gids`) already hold every rule group's own answer: the report,
    // which builds them from the member lists of the rule groups. Otherwise they are the group
    // listing's, which may be cut short, and the decision confirms them (rules/decision.h).
    bool groups_confirmed = false;

    bool is_root() const { return uid == 0; }
};

enum class Lookup {
    Found,
    NoSuchAccount, // the directory answered that no account has the name
    Failed,        // the directory could not answer; the last error says why
};

// The step of a lookup that failed.
enum class LookupStep {
    Account,    // VARNUserGet of the name given
    StoredName, // VARNUserGetByUID of its uid (also when it answers no account)
    Groups,     // VLIBGroupInfoListGet
};

// Looks up the account `name` (VARNUserGet), the uid's stored name (VARNUserGetByUID) and the
// groups (VLIBGroupInfoListGet), as the header says. `failed` (when given) receives the step
// that failed.
Lookup LookUpAccount(const char *name, Account &account, LookupStep *failed = nullptr);

// The gids of a group membership list (decimal texts, primary first). A text that is not an id
// as "%lu" writes it names no group a rule can name, and is left out.
std::vector<unsigned long> GidsOf(const VLIBSZLIST *groups);

} // namespace varn::rules
