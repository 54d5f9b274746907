#include "confinement/session_namespace.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "confinement/report_text.h"

namespace varn::confinement {
namespace {

bool Failed(std::string &error, const std::string &what) {
    error = what + ": " + SystemErrorText(errno);
    return false;
}

} // namespace

bool EnterSessionNamespace(const std::string &session_dir, std::string &error) {
    if (::unshare(CLONE_NEWNS) != 0)
        return Failed(error, "cannot enter a mount namespace of the session's own");
    // Without this the host's shared mounts would carry the session's mounts back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return Failed(error, "cannot keep the session's mounts from the host");
    if (::mount("varn-session", session_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0755,uid=0,gid=0,size=64k") != 0)
        return Failed(error, "cannot mount the session directory " + session_dir);
    return true;
}

bool MakeSessionDirectory(const std::string &path, std::string &error) {
    if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0)
        return Failed(error, "cannot create " + path);
    return true;
}

bool WriteSessionFile(const std::string &path, const std::string &content, std::string &error) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return Failed(error, "cannot create " + path);
    const char *data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failed(error, "cannot write " + path);
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0)
        return Failed(error, "cannot write " + path);
    return true;
}

// The directory open as `directory`, opened again in this mount namespace: a bind takes only a
// mount of the caller's own namespace, and the decision opened the directory before the session
// entered this one. It is opened by the path it has now (which follows a rename of it), with no
// symbolic link on the way, and must be that very directory (its device and inode); when it
// was moved or replaced meanwhile, nothing is bound.
UniqueFd ReopenHere(int directory, std::string &error) {
    const std::string link = "/proc/self/fd/" + std::to_string(directory);
    char path[PATH_MAX];
    ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path || path[0] != '/') {
        error = "cannot find the confining directory again: " +
                (length < 0 ? SystemErrorText(errno) : std::string("its path is unknown"));
        return UniqueFd();
    }
    path[length] = '\0';
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd here(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)));
    struct stat opened, found;
    if (!here || ::fstat(directory, &opened) != 0 || ::fstat(here.get(), &found) != 0 ||
        opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
        error = "the confining directory was moved or replaced since it was opened";
        return UniqueFd();
    }
    return here;
}

bool BindDirectory(int directory, const std::string &target, std::string &error) {
    UniqueFd here = ReopenHere(directory, error);
    if (!here)
        return false;
    std::string source = "/proc/self/fd/" + std::to_string(here.get());
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return Failed(error, "cannot bind the confining directory onto " + target);
    return true;
}

} // namespace varn::confinement
