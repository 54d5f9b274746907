// varntest_nss_probe: what the system's NSS answers, raw, for the directory lab's measurements.
//
//   varntest_nss_probe user NAME     getpwnam_r: "found NAME UID GID HOME", or "answer N"
//   varntest_nss_probe uid UID       getpwuid_r: the same
//   varntest_nss_probe group NAME    getgrnam_r: "found NAME GID MEMBER,...", or "answer N"
//   varntest_nss_probe groups NAME   getgrouplist with the account's primary gid: "gids G..."
//   varntest_nss_probe walk          getpwent_r to its end: one "entry NAME UID" line per
//                                    account, then "end N" with the answer that ended it
//
// N is the answer of the call: 0 (nothing found), an errno value, or its name after it.
// Exit status: 0 when something was found, 1 when not, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <vector>

namespace {

void PrintAnswer(const char *what, int answer) {
    std::printf("%s %d %s\n", what, answer, answer ? strerrorname_np(answer) : "none");
}

int PrintUser(int answer, const passwd *found) {
    if (answer != 0 || !found) {
        PrintAnswer("answer", answer);
        return 1;
    }
    std::printf("found %s %u %u %s\n", found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir);
    return 0;
}

int User(const char *name) {
    std::vector<char> buffer(1 << 16);
    passwd pw{};
    passwd *found = nullptr;
    int answer = ::getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found);
    return PrintUser(answer, found);
}

int Uid(const char *text) {
    std::vector<char> buffer(1 << 16);
    passwd pw{};
    passwd *found = nullptr;
    int answer = ::getpwuid_r(static_cast<uid_t>(std::strtoul(text, nullptr, 10)), &pw,
                              buffer.data(), buffer.size(), &found);
    return PrintUser(answer, found);
}

int Group(const char *name) {
    std::vector<char> buffer(1 << 20);
    group gr{};
    group *found = nullptr;
    int answer = ::getgrnam_r(name, &gr, buffer.data(), buffer.size(), &found);
    if (answer != 0 || !found) {
        PrintAnswer("answer", answer);
        return 1;
    }
    std::string members;
    for (char **member = found->gr_mem; member && *member; ++member)
        members += (members.empty() ? "" : ",") + std::string(*member);
    std::printf("found %s %u %s\n", found->gr_name, found->gr_gid, members.c_str());
    return 0;
}

int Groups(const char *name) {
    std::vector<char> buffer(1 << 16);
    passwd pw{};
    passwd *found = nullptr;
    int answer = ::getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found);
    if (answer != 0 || !found) {
        PrintAnswer("answer", answer);
        return 1;
    }
    std::vector<gid_t> gids(4096);
    int count = static_cast<int>(gids.size());
    if (::getgrouplist(name, found->pw_gid, gids.data(), &count) < 0) {
        std::printf("answer too-many\n");
        return 1;
    }
    std::printf("gids");
    for (int i = 0; i < count; ++i)
        std::printf(" %u", gids[static_cast<size_t>(i)]);
    std::printf("\n");
    return 0;
}

int Walk() {
    std::vector<char> buffer(1 << 16);
    ::setpwent();
    int entries = 0;
    for (;;) {
        passwd pw{};
        passwd *found = nullptr;
        errno = 0;
        int answer = ::getpwent_r(&pw, buffer.data(), buffer.size(), &found);
        int left = errno;
        if (answer != 0 || !found) {
            PrintAnswer("end", answer);
            PrintAnswer("errno", left);
            break;
        }
        std::printf("entry %s %u\n", found->pw_name, found->pw_uid);
        ++entries;
    }
    ::endpwent();
    return entries > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "walk" && argc == 2)
        return Walk();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s user NAME | uid UID | group NAME | groups NAME | walk\n",
                     argv[0]);
        return 2;
    }
    if (verb == "user")
        return User(argv[2]);
    if (verb == "uid")
        return Uid(argv[2]);
    if (verb == "group")
        return Group(argv[2]);
    if (verb == "groups")
        return Groups(argv[2]);
    std::fprintf(stderr, "%s: unknown verb %s\n", argv[0], argv[1]);
    return 2;
}
