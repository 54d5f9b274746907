// User enumerations: the names of the regular accounts NSS knows, filtered by account type,
// name substring and domain, appended to the caller's list.
//
// Accounts are walked with getpwent_r. Its position is process-global state in libc, so the
// walks of this library are serialized by one mutex (a caller that runs getpwent itself on
// another thread at the same time still disturbs them; nothing here can prevent that). The
// names are collected first and appended after the walk: a failed enumeration leaves the
// caller's list as it was.
//
// A source that cannot answer ends glibc's walk like the true end; where it leaves its failure
// in errno (see Collect) the enumeration fails. nss-ldapd cannot be told apart: it reports an
// unreachable directory as the end of the accounts.
//
// Case rules: nMode 1 of VARNUserEnumBySubstr and the substring of the domain enumeration
// ignore ASCII letter case; the domain filter compares the domain part exactly, the same rule
// by which the chroot listing filters domains, so that the two listings agree.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <pwd.h>

#include "platform/internal/diag.h"
#include "sdk/sdk_internal.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "varnsdk_user_enum";

// Regular accounts; system accounts below, nobody-like ids above.
constexpr unsigned kFirstRegularUid = 500;
constexpr unsigned kLastRegularUid = 65533;

std::mutex g_walk_mutex; // guards libc's process-global getpwent position

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// An empty needle matches every text.
bool Contains(std::string_view text, std::string_view needle, bool ignore_case) {
    if (!ignore_case)
        return text.find(needle) != std::string_view::npos;
    auto same = [](char a, char b) { return AsciiLower(a) == AsciiLower(b); };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), same) != text.end();
}

// Walks every account and collects the names of the regular ones that `keep` accepts.
// Returns 0, or -1 with the last error set.
template <typename Keep> int Collect(std::vector<std::string> &names, Keep keep) {
    const size_t first = names.size();
    std::lock_guard<std::mutex> lock(g_walk_mutex);
    ::setpwent();
    struct EndWalk {
        ~EndWalk() { ::endpwent(); }
    } end_walk;
    std::vector<char> buffer(varnsdk::PasswdBufferSize());
    for (;;) {
        passwd pw{};
        passwd *result = nullptr;
        errno = 0;
        int answer = varnsdk::NssAnswer(::getpwent_r(&pw, buffer.data(), buffer.size(), &result));
        const int source_error = errno;
        if (answer == ERANGE) {
            // glibc hands the same entry out again, but other providers have moved past it:
            // start the walk over with the larger buffer. The buffer only grows, so this
            // happens a few times at most.
            if (buffer.size() >= varnsdk::kNssMaxBuffer) {
                VARN_SET_ERROR(kModule, ERR_NOMEM);
                return -1;
            }
            buffer.resize(buffer.size() * 2);
            names.resize(first);
            ::setpwent();
            continue;
        }
        if (answer == ENOENT || (answer == 0 && !result)) {
            // glibc ends a walk with ENOENT both when the last source has no more accounts and
            // when it could not answer, and leaves the source's own code in errno: 0 or ENOENT
            // at a true end, the failure otherwise (sssd's client: ECONNREFUSED while its
            // responder is down, EPIPE when it goes during the walk). A listing that a source
            // cut is an error, not a shorter list.
            if (source_error == 0 || source_error == ENOENT)
                return 0;
            VARN_LOG("%s:%d getpwent_r ended on a failed source errno=[%d]\n", kModule, __LINE__,
                     source_error);
            VARN_SET_ERROR(kModule, source_error == ENOMEM ? ERR_NOMEM : ERR_SUBCALL);
            return -1;
        }
        if (answer != 0) {
            VARN_LOG("%s:%d getpwent_r failed err=[%d]\n", kModule, __LINE__, answer);
            VARN_SET_ERROR(kModule, answer == ENOMEM ? ERR_NOMEM : ERR_SUBCALL);
            return -1;
        }
        if (pw.pw_uid < kFirstRegularUid || pw.pw_uid > kLastRegularUid || !pw.pw_name)
            continue;
        std::string_view name(pw.pw_name);
        if (keep(name))
            names.emplace_back(name);
    }
}

// Appends the names; returns the number appended (a list that is a set takes no duplicate),
// or -1 with the list as it was and the list's last error.
int Append(VLIBSZLIST **ppsl, const std::vector<std::string> &names) {
    const int before = (*ppsl)->nCount;
    for (const std::string &name : names) {
        if (VLIBCSzListPush(ppsl, name.c_str()) != 0) {
            while ((*ppsl)->nCount > before)
                VLIBCSzListRemove(*ppsl, (*ppsl)->nCount - 1);
            return -1;
        }
    }
    return (*ppsl)->nCount - before;
}

bool ListArgumentOk(VLIBSZLIST **ppsl) {
    if (!ppsl) {
        VARN_BAD_ARGUMENT(kModule, "NULL != ppsl");
        return false;
    }
    if (!*ppsl) {
        VARN_BAD_ARGUMENT(kModule, "NULL != *ppsl");
        return false;
    }
    return true;
}

// Local (1) and directory-service (8) accounts holding the substring.
int EnumLocal(VLIBSZLIST **ppsl, int flags, std::string_view substr, bool ignore_case) {
    if (!(flags & (VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP)))
        return 0; // nothing to walk for
    std::vector<std::string> names;
    int status = Collect(names, [&](std::string_view name) {
        int type = varnsdk::AccountTypeOf(name);
        bool wanted = (type == VARN_ACCOUNT_LOCAL && (flags & VARN_ACCOUNT_LOCAL)) ||
                      (type == VARN_ACCOUNT_LDAP && (flags & VARN_ACCOUNT_LDAP));
        return wanted && Contains(name, substr, ignore_case);
    });
    return status < 0 ? -1 : Append(ppsl, names);
}

// Domain accounts (DOMAIN\user) of the domain (every domain when empty) whose user part
// holds the substring.
int EnumDomain(VLIBSZLIST **ppsl, std::string_view domain, std::string_view substr) {
    std::vector<std::string> names;
    int status = Collect(names, [&](std::string_view name) {
        size_t slash = name.find('\\');
        if (slash == std::string_view::npos)
            return false;
        if (!domain.empty() && name.substr(0, slash) != domain)
            return false;
        return Contains(name.substr(slash + 1), substr, true);
    });
    return status < 0 ? -1 : Append(ppsl, names);
}

std::string_view Text(const char *psz) {
    return psz ? std::string_view(psz) : std::string_view();
}

} // namespace

extern "C" {

int VARNUserEnum(VLIBSZLIST **ppsl, int nFlags) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!ListArgumentOk(ppsl))
            return -1;
        return EnumLocal(ppsl, nFlags, {}, false);
    });
}

int VARNUserEnumBySubstr(VLIBSZLIST **ppsl, int nFlags, const char *pszSubstr, int nMode) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!ListArgumentOk(ppsl))
            return -1;
        if (nMode != 0 && nMode != 1) {
            VARN_BAD_ARGUMENT(kModule, "0 == nMode || 1 == nMode");
            return -1;
        }
        return EnumLocal(ppsl, nFlags, Text(pszSubstr), nMode == 1);
    });
}

int VARNWinsDomainUserEnum(VLIBSZLIST **ppsl, const char *pszDomain) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!ListArgumentOk(ppsl))
            return -1;
        return EnumDomain(ppsl, Text(pszDomain), {});
    });
}

int VARNWinsDomainUserEnumBySubstr(VLIBSZLIST **ppsl, const char *pszSubstr,
                                   const char *pszDomain) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!ListArgumentOk(ppsl))
            return -1;
        return EnumDomain(ppsl, Text(pszDomain), Text(pszSubstr));
    });
}

} // extern "C"
