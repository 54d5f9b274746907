// A population of accounts for the FTP server at scale, with a realistic rule file: N local
// accounts in N/10 groups, 60% of them with a home rule, 20% with a rule to a share's sub-path,
// and a group rule for every tenth group, placed amid its members' rules so that some of them
// come before it and some after. Used by the FTP server's tests and its benchmark.
//
// Generating the files is done once per program (and size): they go into a cache directory
// named after the program's own file, which a rebuilt program does not reuse, and are written
// under a temporary name and renamed, so that concurrent test processes share one copy. The
// homes and the shares' folders lie below kPopulationDir, the same paths for every test: a
// laboratory mounts a tmpfs there and creates the directories of the accounts it logs in as.
//
// No GoogleTest here: the benchmark includes it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ftpdtest {

inline constexpr char kPopulationDir[] = "/mnt/varn-ftp-lab";

struct Population {
    long size = 0;
    std::string dir; // passwd, group, shadow, rules (the rule file), shares.conf

    static std::string Name(long i) {
        char name[24];
        std::snprintf(name, sizeof name, "u%06ld", i);
        return name;
    }
    static unsigned long Uid(long i) { return 100000 + static_cast<unsigned long>(i); }
    static unsigned long Gid(long group) { return 300000 + static_cast<unsigned long>(group); }
    static std::string Home(long i) { return std::string(kPopulationDir) + "/home/" + Name(i); }
    long groups() const { return (size + 9) / 10; }
    long shares() const { return size / 500 + 10; }
    std::string ShareName(long k) const { return "s" + std::to_string(k % shares()); }
    std::string ShareFolder(long k) const {
        return std::string(kPopulationDir) + "/share/" + ShareName(k);
    }
    // Account i's primary group is i / 10; it is also a listed member of one other group.
    static long PrimaryGroup(long i) { return i / 10; }
    long OtherGroup(long i) const { return (i * 7 + 3) % groups(); }
    static bool GroupHasRule(long group) { return group % 10 == 0; }
};

namespace population_detail {

inline bool WriteFiles(const Population &p, const std::string &dir, const std::string &crypted) {
    std::ofstream passwd(dir + "/passwd"), shadow(dir + "/shadow"), group(dir + "/group"),
        rules(dir + "/rules"), shares(dir + "/shares.conf");
    passwd << "root:x:0:0:root:/root:/bin/sh\n"
           << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    shadow << "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n";
    group << "root:x:0:\nnogroup:x:65534:\n";
    for (long k = 0; k < p.shares(); ++k)
        shares << "[" << p.ShareName(k) << "]\npath=" << p.ShareFolder(k) << "\n";
    std::vector<std::vector<long>> members(static_cast<size_t>(p.groups()));
    for (long i = 0; i < p.size; ++i) {
        const std::string name = Population::Name(i);
        passwd << name << ":x:" << Population::Uid(i) << ":"
               << Population::Gid(Population::PrimaryGroup(i)) << "::" << Population::Home(i)
               << ":/bin/sh\n";
        shadow << name << ":" << crypted << ":19000:0:99999:7:::\n";
        members[static_cast<size_t>(p.OtherGroup(i))].push_back(i);
        // The rules of group g's members, with the group's own rule after the fifth.
        const long g = Population::PrimaryGroup(i);
        if (i % 10 == 5 && Population::GroupHasRule(g))
            rules << "group:" << Population::Gid(g) << ":/" << p.ShareName(g) << "\n";
        if (i % 10 < 6)
            rules << "user:" << Population::Uid(i) << ":/home\n";
        else if (i % 10 < 8)
            rules << "user:" << Population::Uid(i) << ":/" << p.ShareName(i) << "/d" << i << "\n";
    }
    for (long g = 0; g < p.groups(); ++g) {
        group << "g" << g << ":x:" << Population::Gid(g) << ":";
        for (size_t m = 0; m < members[static_cast<size_t>(g)].size(); ++m)
            group << (m ? "," : "") << Population::Name(members[static_cast<size_t>(g)][m]);
        group << "\n";
    }
    for (std::ofstream *out : {&passwd, &shadow, &group, &rules, &shares}) {
        out->close();
        if (!*out)
            return false;
    }
    return ::chmod((dir + "/shadow").c_str(), 0600) == 0;
}

} // namespace population_detail

// The population of `size` accounts with the password hash `crypted`, generated into the cache
// below `cache_root` when this program has not made it yet. Empty `dir` on failure.
inline Population MakePopulation(long size, const std::string &cache_root,
                                 const std::string &crypted) {
    namespace fs = std::filesystem;
    Population p;
    p.size = size;
    struct stat self;
    if (::stat("/proc/self/exe", &self) != 0)
        return p;
    const std::string stamp = std::to_string(self.st_ino) + "-" +
                              std::to_string(self.st_mtim.tv_sec) + "." +
                              std::to_string(self.st_mtim.tv_nsec);
    const fs::path program = fs::read_symlink("/proc/self/exe").filename();
    const fs::path cache = fs::path(cache_root) / program.string() / stamp;
    const std::string dir = (cache / std::to_string(size)).string();
    std::error_code ec;
    if (fs::exists(dir + "/shares.conf", ec)) {
        p.dir = dir;
        return p;
    }
    // A new program: the caches of earlier builds of it go.
    for (const auto &entry : fs::directory_iterator(cache.parent_path(), ec))
        if (entry.path().filename() != stamp)
            fs::remove_all(entry.path(), ec);
    fs::create_directories(cache, ec);
    const std::string scratch = dir + ".tmp." + std::to_string(::getpid());
    fs::remove_all(scratch, ec);
    if (!fs::create_directory(scratch, ec) || !population_detail::WriteFiles(p, scratch, crypted)) {
        fs::remove_all(scratch, ec);
        return p;
    }
    // Another process may have made it meanwhile: its copy is the same.
    if (::rename(scratch.c_str(), dir.c_str()) != 0)
        fs::remove_all(scratch, ec);
    if (fs::exists(dir + "/shares.conf", ec))
        p.dir = dir;
    return p;
}

} // namespace ftpdtest
