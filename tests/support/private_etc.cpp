/*
 * Builds a copy of /etc entry by entry and mounts it over /etc for the calling process and the
 * children it starts later. Enter goes from namespace to private mounts, copy and bind, and the
 * order matters: the source directory is opened while /etc still means the host's, and the bind
 * comes last, once the copy is complete. The copying works on directory descriptors and passes
 * failures up as text built from errno, which Enter turns into an assertion result. Share relies
 * on the path Enter stores, so Enter must come first. A failed Enter undoes nothing: the process
 * stays in its new namespace and a partial copy stays on disk.
 */
#include "support/private_etc.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"

namespace varntest {
namespace {

using varn::UniqueFd;

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::string Why(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Only ENOENT counts as an entry removed between readdir and its use; any other error ends the
// copy.
bool Vanished() {
    return errno == ENOENT;
}

// Returns true at end of file, false on a failed read or write with errno left for the caller's
// message.
bool CopyContent(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        // A write may take less than it was given: of 65536 bytes read, if 40000 go out, the next
        // round starts at buffer + 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            done += w;
        }
    }
}

// Copies the entries of directory `from` into the empty directory `to`; `where` names `from`
// in messages. Owner and mode are set after the content, so that a read-only directory can
// be filled and a set-id bit survives the chown.
bool CopyTree(int from, int to, const std::string &where, std::string &error) {
    // The stream owns its descriptor and closedir closes it, so it gets a duplicate; `from` stays
    // open for the *at calls below and for the caller.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(::dup(from)));
    if (!dir) {
        error = Why(where);
        return false;
    }
    while (dirent *entry = ::readdir(dir.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::string path = where + "/" + name;
        struct stat st;
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (Vanished())
                continue;
            error = Why(path);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd source(::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!source && Vanished())
                continue;
            // Mode 0700 lets the owner fill the directory whatever the source's mode is; the real
            // mode follows after the recursion.
            if (!source || ::mkdirat(to, name, 0700) != 0) {
                error = Why(path);
                return false;
            }
            UniqueFd target(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target) {
                error = Why(path);
                return false;
            }
            if (!CopyTree(source.get(), target.get(), path, error))
                return false;
            // The mask drops the file type and keeps permission, set-id and sticky bits: 040755
            // becomes 0755.
            if (::fchown(target.get(), st.st_uid, st.st_gid) != 0 ||
                ::fchmod(target.get(), st.st_mode & 07777) != 0) {
                error = Why(path);
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            UniqueFd source(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!source && Vanished())
                continue;
            UniqueFd target;
            // The target is opened only if the source was, so errno still describes the source's
            // failure when the message is built.
            if (source)
                target = UniqueFd(
                    ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!source || !target || !CopyContent(source.get(), target.get()) ||
                ::fchown(target.get(), st.st_uid, st.st_gid) != 0 ||
                ::fchmod(target.get(), st.st_mode & 07777) != 0) {
                error = Why(path);
                return false;
            }
        } else if (S_ISLNK(st.st_mode)) {
            // readlinkat adds no terminator and cuts long text silently, hence the spare byte. For
            // a 7-byte link the buffer holds 8: a result of 7 fits and text[7] ends it, while 8
            // means the link grew since fstatat and may be cut.
            std::vector<char> text(static_cast<size_t>(st.st_size) + 1);
            ssize_t n = ::readlinkat(from, name, text.data(), text.size());
            if (n < 0 && Vanished())
                continue;
            if (n < 0 || static_cast<size_t>(n) >= text.size()) {
                error = n < 0 ? Why(path) : path + ": changed while it was copied";
                return false;
            }
            text[static_cast<size_t>(n)] = '\0';
            if (::symlinkat(text.data(), to, name) != 0 ||
                ::fchownat(to, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
                error = Why(path);
                return false;
            }
        }
        // Sockets, pipes and devices have no place in /etc; none is copied.
    }
    return true;
}

} // namespace

::testing::AssertionResult PrivateEtc::Enter(const std::string &copy) {
    copy_ = copy;
    if (::unshare(CLONE_NEWNS) != 0)
        return ::testing::AssertionFailure() << Why("a mount namespace");
    // Without this, a bind made under a shared mount would propagate back to the host's namespace.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return ::testing::AssertionFailure() << Why("private mounts");
    // Fails if the path already exists, which guarantees the empty directory CopyTree needs.
    if (::mkdir(copy.c_str(), 0755) != 0)
        return ::testing::AssertionFailure() << Why(copy);
    UniqueFd from(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd to(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from || !to)
        return ::testing::AssertionFailure() << Why(from ? copy : "/etc");
    std::string error;
    if (!CopyTree(from.get(), to.get(), "/etc", error))
        return ::testing::AssertionFailure() << "copying /etc: " << error;
    // CopyTree sets owner and mode only on what lies inside, so the top directory gets its own
    // here.
    struct stat st;
    if (::fstat(from.get(), &st) != 0 || ::fchown(to.get(), st.st_uid, st.st_gid) != 0 ||
        ::fchmod(to.get(), st.st_mode & 07777) != 0)
        return ::testing::AssertionFailure() << Why(copy);
    if (::mount(copy.c_str(), "/etc", "none", MS_BIND, nullptr) != 0)
        return ::testing::AssertionFailure() << Why("binding " + copy + " over /etc");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PrivateEtc::Share(const std::string &name, const std::string &file) {
    const std::string path = Path(name);
    // link never replaces an existing name, so the copied entry goes first; a missing one is fine.
    // Working through the copy's path matters, since link refuses to cross mount points, even
    // within one file system.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return ::testing::AssertionFailure() << Why(path);
    if (::link(file.c_str(), path.c_str()) != 0)
        return ::testing::AssertionFailure() << Why("linking " + file + " as " + path);
    return ::testing::AssertionSuccess();
}

} // namespace varntest
