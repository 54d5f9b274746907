// Resolving the directory to which FTP confines a user.
//
// The rules are scanned in file order and the first one that applies decides: a user rule
// with the user's uid, or a group rule with one of the user's gids. Its target is "/home" or
// "/<share>", optionally followed by "/<sub-path>"; the answer is the user's home directory or
// the share's folder, with the sub-path appended.
//
// Confinement is never widened: a path that does not fit the caller's buffer is not answered
// cut (a cut path can name a wider directory, and an empty one reads as "not confined"), and
// the deciding rule is invalid when its target is too long to read whole, when its sub-path
// has a ".." segment or passes through a symbolic link that exists, or when its base (the
// home directory or the share's folder) is not an absolute path or has a ".." segment. The
// base itself may be a symbolic link: an administrator made it. A sub-path that does not
// exist yet is not invalid; a server refuses to confine a login into it. A deciding rule that
// fails is not skipped in favour of a later one: the resolution fails.
//
// The sub-path is examined one component at a time, each opened (O_PATH | O_NOFOLLOW) below
// the directory that the one before it opened, so a link is seen where it is, and a component
// swapped during the walk cannot redirect the rest of it. What stays racy: the answer is a
// path, which a server opens later; a directory replaced by a link after this call and before
// the server confines the login is not seen here. Only those who can write below the base can
// make such a swap.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>

#include "chroot/rule_file.h"
#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "common/path_segments.h"
#include "common/unique_fd.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

constexpr char kModule[] = "ftp_chroot_path_get";

// Whether the target of a rule line (everything after its second ':') fits the target buffer
// whole; a cut target would name another directory.
bool TargetFitsBuffer(const char *rule) {
    const char *first = std::strchr(rule, ':');
    const char *second = first ? std::strchr(first + 1, ':') : nullptr;
    return second != nullptr && std::strlen(second + 1) < varn::chroot::kTargetSize;
}

enum class SubPath {
    Confines,    // no component that exists is a symbolic link
    ThroughLink, // an existing component is a symbolic link: the rule cannot confine
    Unknown,     // a component could not be examined
};

struct SubPathCheck {
    SubPath verdict;
    int error = 0; // errno, for Unknown
};

// The answer when a component cannot be opened: one that does not exist yet (or a base that
// is a file) ends the walk, since nothing below it exists; any other error leaves it unknown.
SubPathCheck UnopenedComponent(int error) {
    return error == ENOENT || error == ENOTDIR ? SubPathCheck{SubPath::Confines}
                                               : SubPathCheck{SubPath::Unknown, error};
}

// Walks `sub_path` below `base` (which may itself be a link) as described at the top. A
// component that is a file ends the walk: nothing can exist below it.
SubPathCheck ExamineSubPath(const char *base, std::string_view sub_path) {
    varn::UniqueFd dir(::open(base, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return UnopenedComponent(errno);
    std::string name;
    while (!sub_path.empty()) {
        size_t slash = sub_path.find('/');
        name.assign(sub_path.substr(0, slash));
        sub_path.remove_prefix(slash == std::string_view::npos ? sub_path.size() : slash + 1);
        if (name.empty() || name == ".")
            continue;
        // With O_PATH and O_NOFOLLOW a link is opened as itself, and fstat describes it.
        varn::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return UnopenedComponent(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0)
            return {SubPath::Unknown, errno};
        if (S_ISLNK(st.st_mode))
            return {SubPath::ThroughLink};
        if (!S_ISDIR(st.st_mode))
            return {SubPath::Confines};
        dir = std::move(next);
    }
    return {SubPath::Confines};
}

int ResolvePath(const char *pszUserName, char *szChrootPath, int cbChrootPath,
                int *pblIsHomeShare) {
    varn::User user;
    if (VARNUserGet(pszUserName, user.addr()) < 0 || !user) {
        VARN_LOG("%s:%d Failed to VARNUserGet().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    varn::List groups(VLIBGroupInfoListGet(pszUserName, 0));
    if (!groups) {
        VARN_LOG("%s:%d Failed to VLIBGroupInfoListGet().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    varn::List rules(VLIBCSzListAlloc(varn::chroot::kListCapacity));
    if (!rules) {
        VARN_LOG("%s:%d Failed to malloc list[0x%04X %s:%d]", kModule, __LINE__, VARN_LAST_ERROR);
        return -1;
    }
    if (VARNFTPChrootRuleEnum(rules.addr()) < 0) {
        VARN_LOG("%s:%d Failed to VARNFTPChrootRuleEnum().[0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    if (cbChrootPath > 0)
        szChrootPath[0] = '\0';

    // The user's gids, compared exactly as texts; a set keeps the scan linear.
    std::unordered_set<std::string_view> gids;
    gids.reserve(static_cast<size_t>(groups->nCount));
    for (int i = 0; i < groups->nCount; ++i)
        if (groups->ppszItem[i] != nullptr)
            gids.insert(groups->ppszItem[i]);

    char id_text[varn::chroot::kIdTextSize];
    const char *deciding = nullptr;
    std::string_view target;
    for (int i = 0; i < rules->nCount && deciding == nullptr; ++i) {
        const char *rule = rules->ppszItem[i];
        std::optional<varn::chroot::RuleView> parsed = varn::chroot::ParseRuleLine(rule);
        if (!parsed)
            continue;
        if (parsed->for_user) {
            if (parsed->id == user->uid) {
                deciding = rule;
                target = parsed->target;
            }
            continue;
        }
        if (varn::chroot::FormatId(parsed->id, id_text) && gids.count(id_text)) {
            deciding = rule;
            target = parsed->target;
        }
    }
    if (deciding == nullptr)
        return 0;

    // target is the deciding rule's target: "/<share or home>[/<sub-path>]", read whole only
    // when it fits the target buffer of the parse.
    std::string_view rest(target);
    if (!TargetFitsBuffer(deciding) || rest.size() < 2) {
        VARN_LOG("%s:%d invalid ftp chroot rule: '%s'", kModule, __LINE__, deciding);
        return -1;
    }
    rest.remove_prefix(1);
    size_t slash = rest.find('/');
    std::string_view share_name = rest.substr(0, slash);
    std::string_view sub_path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (varn::HasDotDotSegment(sub_path)) {
        VARN_LOG("%s:%d invalid ftp chroot rule: '%s'", kModule, __LINE__, deciding);
        return -1;
    }
    // The share name, terminated in place of the '/' that ended it.
    char share[varn::chroot::kTargetSize];
    std::memcpy(share, share_name.data(), share_name.size());
    share[share_name.size()] = '\0';

    const char *base = nullptr;
    int is_home = 0;
    varn::Share share_record;
    if (share_name == "home") {
        is_home = 1;
        base = user->szHomeDir;
    } else {
        if (VARNShareGet(share, share_record.addr()) < 0 || !share_record) {
            if (VLIBCErrGet() == ERR_NO_SUCH_SHARE)
                VARN_LOG("%s:%d The chroot share [%s] for [%s] does not exist.", kModule, __LINE__,
                         share, pszUserName);
            else
                VARN_LOG("%s:%d Failed to VARNShareGet(). [%s][0x%04X %s:%d]", kModule, __LINE__,
                         share, VARN_LAST_ERROR);
            return -1;
        }
        base = share_record->szPath;
    }
    // An empty base would answer the sub-path from the root of the file system, or an empty
    // path, which reads as "not confined".
    if (base[0] == '\0') {
        VARN_LOG("%s:%d The chroot share [%s] for [%s] has no directory.", kModule, __LINE__, share,
                 pszUserName);
        VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
        return -1;
    }

    // The invalid-rule answers leave the last error as it was: callers that resolve every
    // account tell a rule that cannot confine (refuse that login) from a lookup that failed.
    if (base[0] != '/' || varn::HasDotDotSegment(base)) {
        VARN_LOG("%s:%d invalid ftp chroot rule: '%s'", kModule, __LINE__, deciding);
        return -1;
    }
    if (!sub_path.empty()) {
        SubPathCheck check = ExamineSubPath(base, sub_path);
        if (check.verdict == SubPath::ThroughLink) {
            VARN_LOG("%s:%d invalid ftp chroot rule: '%s'", kModule, __LINE__, deciding);
            return -1;
        }
        if (check.verdict == SubPath::Unknown) {
            VARN_LOG("%s:%d Failed to examine the chroot path [%s/%.*s] for [%s]. errno=[%d]",
                     kModule, __LINE__, base, static_cast<int>(sub_path.size()), sub_path.data(),
                     pszUserName, check.error);
            VARN_SET_ERROR(kModule, ERR_STAT);
            return -1;
        }
    }

    size_t base_length = std::strlen(base);
    size_t length = base_length + (sub_path.empty() ? 0 : 1 + sub_path.size());
    if (length >= static_cast<size_t>(cbChrootPath)) {
        VARN_BAD_ARGUMENT(kModule, "strlen(szChrootPath) < cbChrootPath");
        return -1;
    }
    std::memcpy(szChrootPath, base, base_length);
    if (!sub_path.empty()) {
        szChrootPath[base_length] = '/';
        std::memcpy(szChrootPath + base_length + 1, sub_path.data(), sub_path.size());
    }
    szChrootPath[length] = '\0';
    *pblIsHomeShare = is_home;
    return 0;
}

} // namespace

extern "C" int VARNFTPChrootPathGet(const char *pszUserName, char *szChrootPath, int cbChrootPath,
                                    int *pblIsHomeShare) {
    if (pszUserName == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pszUserName");
        return -1;
    }
    if (szChrootPath == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != szChrootPath");
        return -1;
    }
    if (cbChrootPath < 0) {
        VARN_BAD_ARGUMENT(kModule, "0 <= cbChrootPath");
        return -1;
    }
    if (pblIsHomeShare == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "NULL != pblIsHomeShare");
        return -1;
    }
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        return ResolvePath(pszUserName, szChrootPath, cbChrootPath, pblIsHomeShare);
    });
}
