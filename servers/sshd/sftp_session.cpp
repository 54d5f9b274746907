#include "sshd/sftp_session.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/path_segments.h"
#include "confinement/report_text.h"
#include "confinement/rooted_path.h"
#include "confinement/session_namespace.h"
#include "confinement/upload_umask.h"
#include "sshd/checked_config.h"
#include "varnftp.h"

namespace varn::sshd {
namespace {

using confinement::MakeSessionDirectory;
using confinement::SystemErrorText;

// The name the wrapping root gives the directory: its own (last) name.
std::string OwnName(std::string_view path) {
    std::string name;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            name = part;
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return name.empty() ? "files" : name;
}

// Whether the daemon accepts the directory itself as a root.
bool AcceptedAsRoot(int directory) {
    struct stat st;
    return ::fstat(directory, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// The account's home directory path, inside the wrapping root, leading to /NAME: the daemon
// starts the session there (it changes to the home directory after the chroot). Left out where
// the path cannot be made without hiding the directory.
bool LinkHome(const std::string &root, const std::string &home, const std::string &name,
              std::string &error) {
    if (home.size() < 2 || home[0] != '/' || HasDotDotSegment(home) || home == "/" + name)
        return true;
    std::string dir = root;
    std::string_view rest(home);
    std::vector<std::string> parts;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    if (parts.empty() || parts.front() == name)
        return true;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        dir += "/" + parts[i];
        if (!MakeSessionDirectory(dir, error))
            return false;
    }
    std::string link = dir + "/" + parts.back();
    if (::symlink(("/" + name).c_str(), link.c_str()) != 0) {
        error = "cannot create " + link + ": " + SystemErrorText(errno);
        return false;
    }
    return true;
}

// No program below `target` (a bound directory and every mount below it) can be run, and no
// set-id bit or device node there counts; its other attributes (read-only ones say) stay.
bool ForbidPrograms(const std::string &target, std::string &error) {
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (::mount_setattr(AT_FDCWD, target.c_str(), AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, &attr,
                        sizeof attr) != 0) {
        error = "cannot forbid programs below " + target + ": " + SystemErrorText(errno);
        return false;
    }
    return true;
}

// The confining directory bound onto `target`, with no program to run.
bool BindConfining(int directory, const std::string &target, std::string &error) {
    return confinement::BindDirectory(directory, target, error) && ForbidPrograms(target, error);
}

} // namespace

bool MakeSessionDir(const std::string &path, std::string &error) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) == 0) {
            ::chmod(prefix.c_str(), 0755); // whatever the umask
        } else if (errno != EEXIST) {
            error = "cannot create " + prefix + ": " + SystemErrorText(errno);
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

bool SessionRootPath(std::string &path, std::string &error) {
    std::string dir;
    if (!confinement::RootedPath(kSessionDir, dir, error))
        return false;
    path = dir + "/" + kSessionRoot;
    return true;
}

namespace {

// The session's root, made for `decision` in a mount namespace of the session's own.
bool PrepareRoot(const confinement::LoginDecision &decision, std::string &error) {
    // The daemon enters the confined root only while it runs on the configuration that was
    // checked; an unconfined login does not depend on it.
    if (decision.kind == confinement::LoginKind::Confined) {
        if (std::optional<std::string> problem = ConfigCheckProblem()) {
            error = *problem;
            return false;
        }
    }
    std::string session, root;
    if (!confinement::RootedPath(kSessionDir, session, error) || !SessionRootPath(root, error) ||
        !MakeSessionDir(session, error) || !confinement::EnterSessionNamespace(session, error))
        return false;
    if (decision.kind != confinement::LoginKind::Confined) {
        if (::symlink("/", root.c_str()) != 0) {
            error = "cannot create " + root + ": " + SystemErrorText(errno);
            return false;
        }
        return true;
    }

    const int directory = decision.pinned.get();
    if (!MakeSessionDirectory(root, error))
        return false;
    if (AcceptedAsRoot(directory)) {
        if (!BindConfining(directory, root, error))
            return false;
    } else {
        const std::string name = OwnName(decision.directory);
        const std::string inner = root + "/" + name;
        if (!MakeSessionDirectory(inner, error) || !BindConfining(directory, inner, error) ||
            !LinkHome(root, decision.account.home, name, error))
            return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        error = "cannot give the session a network of its own: " + SystemErrorText(errno);
        return false;
    }
    return true;
}

} // namespace

bool PrepareSftpSession(const confinement::LoginDecision &decision, const std::string &,
                        std::string &error) {
    if (!PrepareRoot(decision, error))
        return false;
    // The session's processes inherit the mask from here: SFTP uploads get the modes FTP
    // uploads get under the same switch (a switch that cannot be read counts as off). Set once
    // the session's own directories are made.
    ::umask(confinement::UploadUmask(VARNFTPUmaskEnabledGet() != 0));
    return true;
}

} // namespace varn::sshd
