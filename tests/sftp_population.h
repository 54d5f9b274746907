// A population of accounts with realistic chroot rules, for the SFTP tests and the benchmark:
// 60% of the accounts have a home rule, 20% a share rule, and every tenth group a group rule
// (the user rules first). Generated in memory; the laboratory writes it into its /etc.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sftp_ssh_lab.h"

namespace sftptest {

constexpr unsigned kFirstUid = 10000;
constexpr unsigned kFirstGid = 70000;
constexpr unsigned kShareDirs = 50;

inline std::string UserName(unsigned i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%05u", i);
    return name;
}
inline std::string HomeOf(unsigned i) {
    return std::string(kLab) + "/home/" + UserName(i);
}

// The accounts and rules of a population of `count`: user i is in group (i / 10) % groups, so
// that each group has ten members; i % 10 < 6 has a home rule, 6 and 7 a share rule, 8 and 9
// none of their own (confined by their group's rule where it has one, every tenth group).
struct Population {
    std::string passwd, group, shadow, rules;
};

inline Population Generate(unsigned count) {
    Population p;
    const unsigned groups = std::max(1u, count / 10);
    p.passwd = "root:x:0:0:root:/root:/bin/sh\nsshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n";
    p.group = "root:x:0:\nusers:x:100:\n";
    p.shadow = "root:*:19000:0:99999:7:::\n";
    std::vector<std::string> members(groups);
    for (unsigned i = 0; i < count; ++i) {
        const std::string name = UserName(i), uid = std::to_string(kFirstUid + i);
        p.passwd += name + ":x:" + uid + ":100::" + HomeOf(i) + ":/bin/sh\n";
        p.shadow += name + ":*:19000:0:99999:7:::\n";
        std::string &list = members[(i / 10) % groups];
        list += (list.empty() ? "" : ",") + name;
        if (i % 10 < 6)
            p.rules += "user:" + uid + ":/home\n";
        else if (i % 10 < 8)
            p.rules += "user:" + uid + ":/pub/d" + std::to_string(i % kShareDirs) + "\n";
    }
    for (unsigned j = 0; j < groups; ++j) {
        const std::string gid = std::to_string(kFirstGid + j);
        p.group += "g" + std::to_string(j) + ":x:" + gid + ":" + members[j] + "\n";
        if (j % 10 == 0)
            p.rules += "group:" + gid + ":/pub\n";
    }
    return p;
}

// The shares the rules name (the share pub, with the directories of the share rules), for
// /etc/varn/shares.conf.
inline constexpr char kPopulationShares[] = "[pub]\npath=/mnt/varn/share/pub\n";

// The share's directories, and the homes of the accounts `logins` (each owned by its user):
// the directories that the logins of those accounts enter.
inline void MakePopulationDirectories(const std::vector<unsigned> &logins) {
    for (unsigned i : logins) {
        SshLab::MakeDirectory(HomeOf(i));
        ::chown(HomeOf(i).c_str(), kFirstUid + i, 100);
    }
    SshLab::MakeDirectory("/mnt/varn/share/pub");
    for (unsigned d = 0; d < kShareDirs; ++d)
        SshLab::MakeDirectory("/mnt/varn/share/pub/d" + std::to_string(d));
}

} // namespace sftptest
