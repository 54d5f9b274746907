// The accounts, groups and rules of directory_bench, and the system root they are decided in.
//
// A population of N accounts, as an appliance joined to a directory has them:
// - account i is "Lu" and i in six digits (mixed case), every tenth one (i % 10 == 9) a
//   directory-service name instead, "u<i>@Corp.Example"; uid kFirstUid + i (or from another first
//   uid), primary group kStaffGid, home <homes>/<name>;
// - N / 10 teams of ten (team j: accounts 10j to 10j + 9, named as stored in memberUid), gid
//   kFirstTeamGid + j, and the staff group, which lists no members;
// - the rule file: a home rule for 60% of the accounts (i % 10 < 6), a share rule for 20%
//   (i % 10 of 6 or 7: "/pub/dept<i % 20>"), and a group rule for every tenth team
//   ("/pub/team<j>"), after the user rules; the accounts with i % 10 of 8 or 9 are confined
//   by their team's rule or not at all.
// Every home, share folder and team directory exists, so that every decision confines.
#pragma once

#include <string>
#include <vector>

#include "support/directory_lab.h"

namespace varnbench {

inline constexpr unsigned kFirstUid = 20000;
inline constexpr unsigned kStaffGid = 19999;
inline constexpr unsigned kFirstTeamGid = 50000;

struct Population {
    long size = 0;
    std::vector<varntest::DirectoryAccount> accounts;
    std::vector<varntest::DirectoryGroup> groups; // the staff group first, then the teams
    std::string rules;                            // the rule file's text
    std::vector<unsigned long> home_rule_uids;    // in file order
    std::vector<unsigned long> rule_gids;         // the groups that group rules name
    long login = 0; // the account whose path and login are measured: a home rule's, mid-file
};

// The population of `size` accounts (a multiple of 100) with their homes below `homes`, their
// uids from `first_uid`.
Population MakePopulation(long size, const std::string &homes, unsigned first_uid = kFirstUid);

// Writes below `root` what the library reads: the settings (user chroot on, home directories
// and directory-service accounts on), the services (SFTP enabled), the share "pub" with its
// folder, the rule file; and makes every home and every rule's directory. An error text, or
// empty.
std::string WriteRoot(const Population &population, const std::string &root);

// nss_wrapper's passwd and group files for the same accounts in `dir`; an error text, or empty.
std::string WriteAccountFiles(const Population &population, const std::string &dir);

} // namespace varnbench
