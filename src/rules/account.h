// An account as the rules see it, and the one place where an account and its groups are looked
// up for a decision: by the name given, with its groups looked up by the name the directory
// stores. A directory that ignores case answers "LU001" with the account lu001; its groups are
// those of lu001 (getgrouplist compares member names exactly), so the group rules that apply to
// lu001 apply to every spelling of the name.
#pragma once

#include <string>
#include <vector>

#include "varncore.h"

namespace varn::rules {

struct Account {
    std::string name; // as the directory stores it
    unsigned long uid = 0;
    unsigned long gid = 0; // primary group
    std::string home;
    int account_type = 0;            // VARN_ACCOUNT_*
    std::vector<unsigned long> gids; // the groups, primary first
};

enum class Lookup {
    Found,
    NoSuchAccount, // the directory answered that no account has the name
    Failed,        // the directory could not answer; the last error says why
};

// The step of a lookup that failed.
enum class LookupStep {
    Account, // VARNUserGet of the name given
    Groups,  // VLIBGroupInfoListGet
};

// Looks up the account `name` (VARNUserGet) and its groups (VLIBGroupInfoListGet, by the stored
// name). `failed` (when given) receives the step that failed.
Lookup LookUpAccount(const char *name, Account &account, LookupStep *failed = nullptr);

// The gids of a group membership list (decimal texts, primary first). A text that is not an id
// as "%lu" writes it names no group a rule can name, and is left out.
std::vector<unsigned long> GidsOf(const VLIBSZLIST *groups);

} // namespace varn::rules
