#include "sshd/sftp_session.h"

#include <cerrno>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/path_segments.h"
#include "confinement/report_text.h"
#include "confinement/rooted_path.h"
#include "confinement/session_namespace.h"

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

} // namespace

bool SessionRootPath(std::string &path, std::string &error) {
    std::string dir;
    if (!confinement::RootedPath(kSessionDir, dir, error))
        return false;
    path = dir + "/" + kSessionRoot;
    return true;
}

bool PrepareSftpSession(const confinement::LoginDecision &decision, const std::string &,
                        std::string &error) {
    std::string session, root;
    if (!confinement::RootedPath(kSessionDir, session, error) || !SessionRootPath(root, error) ||
        !confinement::EnterSessionNamespace(session, error))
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
        if (!confinement::BindDirectory(directory, root, error))
            return false;
    } else {
        const std::string name = OwnName(decision.directory);
        const std::string inner = root + "/" + name;
        if (!MakeSessionDirectory(inner, error) ||
            !confinement::BindDirectory(directory, inner, error) ||
            !LinkHome(root, decision.account.home, name, error))
            return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        error = "cannot give the session a network of its own: " + SystemErrorText(errno);
        return false;
    }
    return true;
}

} // namespace varn::sshd
