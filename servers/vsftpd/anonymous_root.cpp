/*
 * Judges by ownership and mode bits where the account of anonymous FTP logins may write. Writer
 * tests one directory, and the public checks apply it to the anonymous root, to the last directory
 * of the upload folder's path and to the tree below the root. Each check looks the account up
 * afresh and shares no state with the others. They examine and report, changing nothing on disk.
 */
#include "vsftpd/anonymous_root.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "common/path_segments.h"
#include "confinement/report_text.h"
#include "platform/internal/guards.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varn::vsftpd {
namespace {

// Who of the account may write the directory, by the permission bits as the kernel applies
// them: the owner's, else a group's, else everyone's. Empty when it may not.
std::string Writer(const struct stat &st, const VARNUSER &account) {
    // The first class that matches decides alone: with mode 0577 the owner may not write although
    // everyone else may, so the result is empty and the later classes are not tried.
    if (st.st_uid == account.uid)
        return (st.st_mode & S_IWUSR) ? "it owns it and may write it" : "";
    // Entries are read as decimal group numbers; when there is no list, only the account's own
    // group counts.
    varn::List groups(VLIBGroupInfoListGet(kAnonymousAccount, 0));
    bool member = st.st_gid == account.gid;
    for (int i = 0; groups && !member && i < groups->nCount; ++i)
        member = std::strtoul(groups->ppszItem[i], nullptr, 10) == st.st_gid;
    if (member)
        return (st.st_mode & S_IWGRP) ? "it is in the directory's group, which may write it" : "";
    return (st.st_mode & S_IWOTH) ? "everyone may write it" : "";
}

// The directory anonymous logins see: the anonymous root, or the account's home.
std::string AnonymousDirectory(const std::string &root, const VARNUSER &account) {
    return root.empty() ? std::string(account.szHomeDir) : root;
}

} // namespace

std::optional<std::string> UploadFolderProblem(const std::string &root, const std::string &folder) {
    using varn::confinement::Printable;
    // Refused before a path is built, so that the walk below can only go down from the root.
    if (folder.empty() || folder.front() == '/' || varn::HasPathSegment(folder, "..") ||
        varn::HasPathSegment(folder, ".") || folder.find("//") != std::string::npos)
        return "\"" + Printable(folder) +
               "\" is not a relative path below the anonymous root without . or .. segments";
    for (unsigned char c : folder)
        if (c < 0x20 || c == 0x7f || c == '"')
            return "\"" + Printable(folder) + "\" holds a control character or a double quote";
    varn::User account;
    if (VARNUserGet(kAnonymousAccount, account.addr()) < 0)
        return std::string("the account ") + kAnonymousAccount + " cannot be looked up";
    std::string path = AnonymousDirectory(root, *account.get());
    std::string rest = folder;
    // Each round moves one segment from rest to path: pub/incoming below /srv/ftp is examined as
    // /srv/ftp/pub, then as /srv/ftp/pub/incoming. The root itself is not examined.
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        path += "/" + rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        struct stat st;
        // lstat sees a link itself; stat would follow it and the link test below could never
        // match.
        if (::lstat(path.c_str(), &st) != 0)
            return Printable(path) + " does not exist";
        if (S_ISLNK(st.st_mode))
            return Printable(path) + " is a symbolic link";
        if (!S_ISDIR(st.st_mode))
            return Printable(path) + " is not a directory";
        // An empty rest marks the last segment; the directories above it need not be writable.
        if (rest.empty() && Writer(st, *account.get()).empty())
            return Printable(path) + " is not writable by the account " + kAnonymousAccount +
                   " (make it the account's, or give it write access there)";
    }
    return std::nullopt;
}

std::vector<std::string> OtherWritableDirectories(const std::string &root,
                                                  const std::string &folder, size_t limit) {
    std::vector<std::string> found;
    varn::User account;
    if (VARNUserGet(kAnonymousAccount, account.addr()) < 0)
        return found;
    const std::string top = AnonymousDirectory(root, *account.get());
    const std::string upload = folder.empty() ? "" : top + "/" + folder;
    std::error_code failed;
    std::filesystem::recursive_directory_iterator walk(
        top, std::filesystem::directory_options::skip_permission_denied, failed);
    size_t seen = 0;
    // Files count toward the 10000 too. An error in opening or advancing ends the walk, and what
    // was found until then is returned.
    for (; !failed && walk != std::filesystem::recursive_directory_iterator() && seen < 10000 &&
           found.size() < limit;
         walk.increment(failed), ++seen) {
        const std::string path = walk->path().string();
        // The slash in the prefix keeps siblings apart: with the upload folder /srv/ftp/up,
        // /srv/ftp/up/a is skipped but /srv/ftp/upper is examined.
        if (!upload.empty() && (path == upload || path.rfind(upload + "/", 0) == 0)) {
            // Keeps the walk from descending, so that the upload folder's contents do not use up
            // the 10000 entries.
            if (path == upload)
                walk.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (!Writer(st, *account.get()).empty())
            found.push_back(path);
    }
    return found;
}

std::optional<std::string> AnonymousRootWritable(const std::string &root) {
    varn::User account;
    if (VARNUserGet(kAnonymousAccount, account.addr()) < 0)
        return std::nullopt;
    std::string directory = root.empty() ? account->szHomeDir : root;
    struct stat st;
    // stat follows a link here, so a root given as one is judged by the directory it leads to.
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
