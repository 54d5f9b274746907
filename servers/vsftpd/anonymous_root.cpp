/*
 * Tells whether the account of anonymous logins could write the directory those logins start in,
 * and words the reason. AnonymousRootWritable looks up the account, picks the directory and
 * examines it, then hands both to Writer, whose empty answer means not writable. A lookup that
 * fails also ends in no finding, so the caller cannot tell the two apart.
 */
#include "vsftpd/anonymous_root.h"

#include <cstdlib>
#include <sys/stat.h>

#include "confinement/report_text.h"
#include "platform/internal/guards.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varn::vsftpd {
namespace {

// Who of the account may write the directory, by the permission bits as the kernel applies
// them: the owner's, else a group's, else everyone's. Empty when it may not.
std::string Writer(const struct stat &st, const VARNUSER &account) {
    // Only the first class that fits decides, so an owner without the write bit is turned down
    // even where the group or everyone has it: mode 0577 on the account's own directory gives an
    // empty answer.
    if (st.st_uid == account.uid)
        return (st.st_mode & S_IWUSR) ? "it owns it and may write it" : "";
    varn::List groups(VLIBGroupInfoListGet(kAnonymousAccount, 0));
    bool member = st.st_gid == account.gid;
    for (int i = 0; groups && !member && i < groups->nCount; ++i)
        member = std::strtoul(groups->ppszItem[i], nullptr, 10) == st.st_gid;
    if (member)
        return (st.st_mode & S_IWGRP) ? "it is in the directory's group, which may write it" : "";
    return (st.st_mode & S_IWOTH) ? "everyone may write it" : "";
}

} // namespace

std::optional<std::string> AnonymousRootWritable(const std::string &root) {
    varn::User account;
    if (VARNUserGet(kAnonymousAccount, account.addr()) < 0)
        return std::nullopt;
    std::string directory = root.empty() ? account->szHomeDir : root;
    struct stat st;
    // stat follows a symbolic link, so the bits judged are those of the directory it leads to.
    if (directory.empty() || ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    std::string writer = Writer(st, *account.get());
    if (writer.empty())
        return std::nullopt;
    std::string which = root.empty()
                            ? "the home directory " + varn::confinement::Printable(directory) +
                                  " of the account " + kAnonymousAccount +
                                  ", which anonymous logins see while no anonymous root is set,"
                            : "the anonymous root " + varn::confinement::Printable(directory);
    return which + " is writable by the account " + kAnonymousAccount + " (" + writer + ")";
}

} // namespace varn::vsftpd
