// An indexed stand-in for the account backend's lookups by uid and by name.
//
// nss_wrapper answers getpwuid_r and getpwnam_r by scanning all its accounts, so the lookups
// of N rules or names over N accounts cost N^2/2 visits in the backend and hide the library's
// own cost. While an index is on, getpwuid_r and getpwnam_r (defined here and exported, so
// the platform's lookups bind to them) answer from hashes of the generated accounts instead,
// as an indexed directory would; every other call, the enumeration included, stays
// nss_wrapper's. The uid lookups are the "indexed uid lookups" of chroot_user_enum_bench.
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <pwd.h>
#include <string>
#include <unordered_map>

#include "bench.h"

namespace {

// The index of the first account with each uid, as a scan finds it, and of each name.
std::unordered_map<unsigned, long> g_by_uid;
std::unordered_map<std::string, long> g_by_name;
long g_distinct = 0;
bool g_indexed = false;

char *Put(char *&p, const std::string &text) {
    char *start = p;
    std::memcpy(p, text.c_str(), text.size() + 1);
    p += text.size() + 1;
    return start;
}

// Fills `pw` with account i, as the generated passwd file holds it.
int Answer(long i, struct passwd *pw, char *buffer, size_t size, struct passwd **result) {
    const std::string name = varnbench::UserName(i);
    const std::string home = "/home/" + name;
    const std::string gecos = "bench user";
    const std::string shell = "/bin/false";
    if (name.size() + home.size() + gecos.size() + shell.size() + 6 > size)
        return ERANGE;
    char *p = buffer;
    pw->pw_name = Put(p, name);
    pw->pw_passwd = Put(p, "x");
    pw->pw_gecos = Put(p, gecos);
    pw->pw_dir = Put(p, home);
    pw->pw_shell = Put(p, shell);
    pw->pw_uid = static_cast<uid_t>(i < g_distinct ? varnbench::Uid(i) : varnbench::kSharedUid);
    pw->pw_gid = varnbench::kUsersGid;
    *result = pw;
    return 0;
}

} // namespace

namespace varnbench {

AccountIndex::AccountIndex(bool on, const Context &context, long distinct) : on_(on) {
    if (!on_)
        return;
    if (distinct == 0)
        distinct = context.size;
    g_by_uid.clear();
    g_by_name.clear();
    g_by_uid.reserve(static_cast<size_t>(distinct) + 1);
    g_by_name.reserve(static_cast<size_t>(context.size));
    for (long i = 0; i < context.size; ++i) {
        g_by_uid.emplace(static_cast<unsigned>(i < distinct ? Uid(i) : kSharedUid), i);
        g_by_name.emplace(UserName(i), i);
    }
    g_distinct = distinct;
    g_indexed = true;
}

AccountIndex::~AccountIndex() {
    if (on_)
        g_indexed = false;
}

} // namespace varnbench

extern "C" int getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                          struct passwd **result) {
    using Next = int (*)(uid_t, struct passwd *, char *, size_t, struct passwd **);
    static Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getpwuid_r"));
    if (!g_indexed)
        return next(uid, pw, buffer, size, result);
    *result = nullptr;
    auto it = g_by_uid.find(uid);
    return it == g_by_uid.end() ? 0 : Answer(it->second, pw, buffer, size, result);
}

extern "C" int getpwnam_r(const char *name, struct passwd *pw, char *buffer, size_t size,
                          struct passwd **result) {
    using Next = int (*)(const char *, struct passwd *, char *, size_t, struct passwd **);
    static Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getpwnam_r"));
    if (!g_indexed)
        return next(name, pw, buffer, size, result);
    *result = nullptr;
    auto it = g_by_name.find(name);
    return it == g_by_name.end() ? 0 : Answer(it->second, pw, buffer, size, result);
}
