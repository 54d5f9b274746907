// The population of directory_bench (directory_population.h).
#include "directory_population.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace varnbench {
namespace {

namespace fs = std::filesystem;

constexpr long kTeamSize = 10;
// Account rules only reach folders 6, 7, 16 and 17, since i % 10 is 6 or 7 there; WriteRoot makes
// all twenty.
constexpr long kShareDepartments = 20;

std::string NameOf(long i) {
    char name[32];
    if (i % 10 == 9)
        std::snprintf(name, sizeof name, "u%06ld@Corp.Example", i);
    else
        std::snprintf(name, sizeof name, "Lu%06ld", i);
    return name;
}

std::string Write(const std::string &path, const std::string &text) {
    std::error_code ec;
    // The error code is not looked at: if the directory is missing, opening the file fails and the
    // last line reports it.
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test flushes the buffer, so a full disk counts as a failure too.
    out.close();
    return out ? std::string() : "cannot write " + path;
}

std::string MakeDirectory(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // Judged by the error code, as create_directories also returns false for a directory that
    // already exists.
    return ec ? "cannot make " + path + ": " + ec.message() : std::string();
}

} // namespace

Population MakePopulation(long size, const std::string &homes, unsigned first_uid) {
    Population population;
    population.size = size;
    population.accounts.reserve(static_cast<size_t>(size));
    population.groups.push_back({"LabStaff", kStaffGid, {}});
    std::string group_rules;
    for (long i = 0; i < size; ++i) {
        const std::string name = NameOf(i);
        const unsigned uid = first_uid + static_cast<unsigned>(i);
        population.accounts.push_back({name, uid, kStaffGid, homes + "/" + name});
        const long team = i / kTeamSize;
        // Accounts come in order, so a team opens at its first member: i = 20 opens team 2 with
        // gid 50002.
        if (i % kTeamSize == 0) {
            const unsigned gid = kFirstTeamGid + static_cast<unsigned>(team);
            population.groups.push_back({"Team" + std::to_string(team), gid, {}});
            if (team % 10 == 0) {
                // Kept apart until the loop ends, so that the group rules follow every user rule
                // in the file.
                group_rules +=
                    "group:" + std::to_string(gid) + ":/pub/team" + std::to_string(team) + "\n";
                population.rule_gids.push_back(gid);
            }
        }
        // The last group is the current team; the staff group is last only before account 0 opens
        // team 0.
        population.groups.back().members.push_back(name);
        if (i % 10 < 6) {
            population.rules += "user:" + std::to_string(uid) + ":/home\n";
            population.home_rule_uids.push_back(uid);
        } else if (i % 10 < 8) {
            population.rules += "user:" + std::to_string(uid) + ":/pub/dept" +
                                std::to_string(i % kShareDepartments) + "\n";
        }
    }
    population.rules += group_rules;
    // Rounds the middle down to a ten: 100 gives 50 - 0 = 50, while 50 would give 25 - 5 = 20.
    population.login = size / 2 - size / 2 % 10; // i % 10 == 0: a home rule
    return population;
}

// Each step runs only while the error is empty, so the first failure is the one returned.
std::string WriteRoot(const Population &population, const std::string &root) {
    const std::string pub = root + "/share/pub";
    std::string error = Write(root + "/etc/varninfo.conf",
                              "userHomeEnable=\"yes\"\nftpUserChroot=\"yes\"\nldapbinded=\"yes\"\n"
                              "enableluserhome=\"yes\"\n");
    if (error.empty())
        error = Write(root + "/etc/varn/services.conf", "sftp=\"1\"\n");
    if (error.empty())
        error = Write(root + "/etc/varn/shares.conf", "[pub]\npath=" + pub + "\n");
    if (error.empty())
        error = Write(root + "/usr/varn/etc/ftpchrootrule.conf", population.rules);
    for (long d = 0; error.empty() && d < kShareDepartments; ++d)
        error = MakeDirectory(pub + "/dept" + std::to_string(d));
    // The step of ten must match the team % 10 test in MakePopulation, or a group rule would name
    // a directory that was not made.
    for (long team = 0; error.empty() && team < population.size / kTeamSize; team += 10)
        error = MakeDirectory(pub + "/team" + std::to_string(team));
    // Homes are used as MakePopulation stored them, without `root` in front.
    for (size_t i = 0; error.empty() && i < population.accounts.size(); ++i)
        error = MakeDirectory(population.accounts[i].home);
    return error;
}

std::string WriteAccountFiles(const Population &population, const std::string &dir) {
    std::string passwd, group;
    for (const varntest::DirectoryAccount &account : population.accounts)
        passwd += account.name + ":x:" + std::to_string(account.uid) + ":" +
                  std::to_string(account.gid) + "::" + account.home + ":/bin/sh\n";
    for (const varntest::DirectoryGroup &entry : population.groups) {
        group += entry.name + ":x:" + std::to_string(entry.gid) + ":";
        // The comma goes before every member but the first; the staff group, having none, ends at
        // its colon.
        for (size_t m = 0; m < entry.members.size(); ++m)
            group += (m ? "," : "") + entry.members[m];
        group += "\n";
    }
    std::string error = Write(dir + "/passwd", passwd);
    return error.empty() ? Write(dir + "/group", group) : error;
}

} // namespace varnbench
