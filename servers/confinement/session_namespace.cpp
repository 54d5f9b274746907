/*
 * Wraps the mount and file calls that build a session's root; each step returns false with the
 * system's error in words. DetachDirectory comes first, while the host's namespace is still
 * current, then EnterSessionNamespace mounts the tmpfs, the session's directories and files are
 * made in it, and BindDirectory attaches the detached copy to a directory that exists by then.
 */
#include "confinement/session_namespace.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "confinement/report_text.h"

namespace varn::confinement {
namespace {

// Reads errno itself, so it has to follow the failed call directly.
bool Failed(std::string &error, const std::string &what) {
    error = what + ": " + SystemErrorText(errno);
    return false;
}

} // namespace

bool EnterSessionNamespace(const std::string &session_dir, std::string &error) {
    if (::unshare(CLONE_NEWNS) != 0)
        return Failed(error, "cannot enter a mount namespace of the session's own");
    // Without this the host's shared mounts would carry the session's mounts back to the host.
    if (::mount("none", "/", "none", MS_REC | MS_SLAVE, nullptr) != 0)
        return Failed(error, "cannot keep the session's mounts from the host");
    if (::mount("varn-session", session_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0755,uid=0,gid=0,size=64k") != 0)
        return Failed(error, "cannot mount the session directory " + session_dir);
    return true;
}

// The chmod undoes the umask, which under 077 would leave mkdir's 0755 as 0700. A path that
// already exists is a failure.
bool MakeSessionDirectory(const std::string &path, std::string &error) {
    if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0)
        return Failed(error, "cannot create " + path);
    return true;
}

bool WriteSessionFile(const std::string &path, const std::string &content, std::string &error) {
    // O_EXCL makes an existing file or link an error instead of something to write through.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return Failed(error, "cannot create " + path);
    if (!WriteAll(fd.get(), content))
        return Failed(error, "cannot write " + path);
    // The descriptor is released first so that UniqueFd does not close it a second time.
    if (::close(fd.release()) != 0)
        return Failed(error, "cannot write " + path);
    return true;
}

bool DetachDirectory(UniqueFd &directory, std::string &error) {
    // AT_RECURSIVE brings the mounts below the directory along; without it their mount points
    // would show what lies beneath them.
    UniqueFd copy(::open_tree(directory.get(), "",
                              OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
    if (!copy)
        return Failed(error, "cannot take a copy of the confining directory's mount");
    // Replaces the caller's descriptor only on success; after a failure it still holds the
    // original.
    directory = std::move(copy);
    return true;
}

bool BindDirectory(int directory, const std::string &target, std::string &error) {
    if (::move_mount(directory, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return Failed(error, "cannot bind the confining directory onto " + target);
    return true;
}

} // namespace varn::confinement
