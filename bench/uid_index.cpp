// An indexed stand-in for the account backend's uid lookups.
//
// nss_wrapper answers getpwuid_r by scanning all its accounts, so the lookups of N home rules
// over N accounts cost N^2/2 visits in the backend and hide the library's own cost. While an
// index is on, getpwuid_r (defined here and exported, so the platform's lookups bind to it)
// answers from a hash of the generated accounts instead, as an indexed directory would; the
// listings' other calls, the enumeration included, stay nss_wrapper's. This is the "indexed
// uid lookups" backend of chroot_user_enum_bench.
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <pwd.h>
#include <string>
#include <unordered_map>

#include "bench.h"

namespace {

// The accounts by uid: the index of the first account with each uid, as a scan finds it.
std::unordered_map<unsigned, long> g_by_uid;
bool g_indexed = false;

char *Put(char *&p, const std::string &text) {
    char *start = p;
    std::memcpy(p, text.c_str(), text.size() + 1);
    p += text.size() + 1;
    return start;
}

} // namespace

namespace varnbench {

UidIndex::UidIndex(bool on, const Context &context, long distinct) : on_(on) {
    if (!on_)
        return;
    g_by_uid.clear();
    g_by_uid.reserve(static_cast<size_t>(distinct) + 1);
    for (long i = 0; i < context.size; ++i)
        g_by_uid.emplace(static_cast<unsigned>(i < distinct ? Uid(i) : kSharedUid), i);
    g_indexed = true;
}

UidIndex::~UidIndex() {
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
    if (it == g_by_uid.end())
        return 0;
    const std::string name = varnbench::UserName(it->second);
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
    pw->pw_uid = uid;
    pw->pw_gid = varnbench::kUsersGid;
    *result = pw;
    return 0;
}
