// Interposers for the platform's functions and the system calls that write files.
//
// The test executable exports these symbols, so the libraries' calls bind here first; each one
// forwards to the next definition (the real one) unless a fault is armed (faults.h).
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "support/faults.h"
#include "varncore.h"
#include "varnsdk.h"

namespace {

using varntest::detail::FdPath;
using varntest::detail::Trigger;

// Finds the next definition after this executable's own in the lookup order, so that a shim
// reaches the real function and not itself. `Fn` must repeat the symbol's signature: the cast
// takes the address from dlsym as it comes, and the compiler can't notice a mismatch.
template <typename Fn> Fn Real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Picks what an armed platform function returns: the shim's failure value, or the number the test
// put in `ret`. A function that returns a pointer ignores `ret`. The system calls below don't come
// through here and return -1 whatever `ret` holds.
template <typename Ret> Ret FaultResult(const varntest::FaultSpec &fault, Ret failure) {
    if constexpr (std::is_pointer_v<Ret>) {
        return failure;
    } else {
        // `ret` is optional so that 0 can be asked for: VLIBServiceStart armed with ret = 0
        // returns 0 without starting anything, and with `ret` unset it returns -1. The injected
        // error is recorded in both cases.
        return fault.ret ? static_cast<Ret>(*fault.ret) : failure;
    }
}

// A null argument becomes an empty subject, because building a std::string from null is undefined.
// Such a call can then fail only under a fault whose `match` is empty too.
std::string Text(const char *s) {
    return s ? s : "";
}

// Whether open and openat were passed a mode, as the C library decides it: O_TMPFILE holds
// O_DIRECTORY, so only all of its bits mean a temporary file (open(dir, O_DIRECTORY) has none).
constexpr bool NeedsMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}
// Checked while compiling, since a wrong answer would make open and openat read a mode the caller
// never passed, or drop one it did.
static_assert(!NeedsMode(O_RDONLY | O_DIRECTORY) && NeedsMode(O_WRONLY | O_TMPFILE) &&
              NeedsMode(O_RDWR | O_CREAT));

} // namespace

// A platform function: `Subject` is the text a fault's `match` is compared with.
#define PLATFORM_SHIM(Ret, Name, Params, Args, Subject, Failure)                                   \
    extern "C" Ret Name Params {                                                                   \
        {                                                                                          \
            varntest::detail::HarnessScope harness;                                                \
            if (auto fault = Trigger(#Name, Subject, true)) {                                      \
                varntest::detail::SetInjectedError();                                              \
                return FaultResult<Ret>(*fault, Failure);                                          \
            }                                                                                      \
        }                                                                                          \
        static auto real = Real<Ret(*) Params>(#Name);                                             \
        return real Args;                                                                          \
    }

// A settings writer: an injected failure fails as the platform fails a write, so that what the
// holder of the settings-file lock gathered is cancelled, as every real failure cancels it (a
// refused write through the real writer), and then carries the injected error.
#define SETTINGS_WRITER_SHIM(Name, Params, Args, Subject)                                          \
    extern "C" int Name Params {                                                                   \
        {                                                                                          \
            varntest::detail::HarnessScope harness;                                                \
            if (auto fault = Trigger(#Name, Subject, true)) {                                      \
                static auto writer =                                                               \
                    Real<int (*)(const char *, const char *, const char *, const char *)>(         \
                        "VLIBCFileSetKeyValue");                                                   \
                writer(nullptr, nullptr, nullptr, nullptr);                                        \
                varntest::detail::SetInjectedError();                                              \
                return FaultResult<int>(*fault, -1);                                               \
            }                                                                                      \
        }                                                                                          \
        static auto real = Real<int(*) Params>(#Name);                                             \
        return real Args;                                                                          \
    }

PLATFORM_SHIM(VLIBSZLIST *, VLIBCSzListAlloc, (int n), (n), std::to_string(n), nullptr)
PLATFORM_SHIM(int, VLIBCSzListPush, (VLIBSZLIST * *p, const char *s), (p, s), Text(s), -1)
PLATFORM_SHIM(int, VLIBCSzListUnshift, (VLIBSZLIST * *p, const char *s), (p, s), Text(s), -1)
PLATFORM_SHIM(int, VLIBCSzListShift, (VLIBSZLIST * p), (p), "", -1)
PLATFORM_SHIM(int, VLIBCSzListRemove, (VLIBSZLIST * p, int i), (p, i), std::to_string(i), 0)
PLATFORM_SHIM(int, VLIBCSzListRemoveAll, (VLIBSZLIST * p), (p), "", -1)
PLATFORM_SHIM(int, VLIBCSzListFind, (VLIBSZLIST * p, const char *s), (p, s), Text(s), -1)
PLATFORM_SHIM(int, VLIBCSzListCaseFind, (VLIBSZLIST * p, const char *s), (p, s), Text(s), -1)
PLATFORM_SHIM(int, VLIBCSzListOr, (VLIBSZLIST * *p, VLIBSZLIST *o, int f), (p, o, f), "", 0)
PLATFORM_SHIM(int, VLIBCSzListSub, (VLIBSZLIST * p, VLIBSZLIST *o, int f), (p, o, f), "", 0)
PLATFORM_SHIM(int, VLIBCStrSep, (const char *s, const char *sep, VLIBSZLIST **p), (s, sep, p),
              Text(s), -1)
PLATFORM_SHIM(int, VLIBCStrJoin, (char **items, int n, const char *sep, char **out, size_t *cb),
              (items, n, sep, out, cb), "", -1)
PLATFORM_SHIM(int, VLIBCFileGetKeyValue, (const char *f, const char *k, char *v, int cb, int fl),
              (f, k, v, cb, fl), Text(k), -1)
PLATFORM_SHIM(int, VLIBCFileCheckKeyValue, (const char *f, const char *k, const char *v, int fl),
              (f, k, v, fl), Text(k), 0)
SETTINGS_WRITER_SHIM(VLIBCFileSetKeyValue,
                     (const char *f, const char *k, const char *v, const char *fmt), (f, k, v, fmt),
                     Text(k))
SETTINGS_WRITER_SHIM(VLIBCINFOSetKeyValue, (const char *k, const char *v), (k, v), Text(k))
PLATFORM_SHIM(int, VLIBCFileGetSectionValue,
              (const char *f, const char *s, const char *k, char *v, int cb), (f, s, k, v, cb),
              Text(k), -1)
PLATFORM_SHIM(int, VLIBCFileLock, (int f, int t), (f, t), "", -1)
PLATFORM_SHIM(int, VLIBCFileUnlock, (int f), (f), "", -1)
PLATFORM_SHIM(int, VLIBCFileExist, (const char *p), (p), Text(p), 0)
PLATFORM_SHIM(int, VLIBCFileReadLines, (const char *p, VLIBSZLIST **l), (p, l), Text(p), -1)
PLATFORM_SHIM(int, VLIBServiceIsEnabled, (const char *n), (n), Text(n), 0)
PLATFORM_SHIM(int, VLIBServiceIsRunning, (const char *n), (n), Text(n), 0)
PLATFORM_SHIM(int, VLIBServiceStart, (const char *n, int f), (n, f), Text(n), -1)
PLATFORM_SHIM(int, VLIBServiceStop, (const char *n, int f), (n, f), Text(n), -1)
PLATFORM_SHIM(int, VLIBServiceRestart, (const char *n), (n), Text(n), -1)
SETTINGS_WRITER_SHIM(VLIBServicecfgRunKeySet, (const char *n, int k), (n, k), Text(n))
PLATFORM_SHIM(int, VLIBCIsProcAlive, (const char *n), (n), Text(n), 0)
PLATFORM_SHIM(int, VLIBCExec,
              (const char *p, const char *a1, const char *a2, const char *a3, const char *a4),
              (p, a1, a2, a3, a4), Text(p), -1)
// An armed fault with `ret` set answers "success" with the listing cut to its first `ret`
// groups, as getgrouplist does when a group source fails; with `before`, that runs first and
// the listing goes on; with neither, the listing fails.
extern "C" VLIBSZLIST *VLIBGroupInfoListGet(const char *u, int f) {
    static auto real = Real<VLIBSZLIST *(*)(const char *, int)>("VLIBGroupInfoListGet");
    std::optional<varntest::FaultSpec> fault;
    {
        varntest::detail::HarnessScope harness;
        fault = Trigger("VLIBGroupInfoListGet", Text(u), true);
        if (fault && fault->before)
            fault->before();
        if (fault && !fault->ret && !fault->before) {
            varntest::detail::SetInjectedError();
            return nullptr;
        }
    }
    VLIBSZLIST *list = real(u, f);
    if (fault && fault->ret && list != nullptr) {
        varntest::detail::HarnessScope harness;
        static auto remove = Real<int (*)(VLIBSZLIST *, int)>("VLIBCSzListRemove");
        while (list->nCount > *fault->ret)
            remove(list, list->nCount - 1);
    }
    return list;
}

PLATFORM_SHIM(int, VARNUserGet, (const char *n, VARNUSER **u), (n, u), Text(n), -1)
PLATFORM_SHIM(int, VARNUserGetByUID, (unsigned long id, VARNUSER **u), (id, u), std::to_string(id),
              -1)
PLATFORM_SHIM(int, VARNGroupGet, (const char *n, VARNGROUP **g), (n, g), Text(n), -1)
PLATFORM_SHIM(int, VARNGroupGetByGID, (unsigned long id, VARNGROUP **g), (id, g),
              std::to_string(id), -1)
PLATFORM_SHIM(int, VARNShareGet, (const char *n, VARNSHARE **s), (n, s), Text(n), -1)
PLATFORM_SHIM(int, VARNUserEnum, (VLIBSZLIST * *l, int f), (l, f), "", -1)
PLATFORM_SHIM(int, VARNUserEnumBySubstr, (VLIBSZLIST * *l, int f, const char *s, int m),
              (l, f, s, m), Text(s), -1)
PLATFORM_SHIM(int, VARNWinsDomainUserEnum, (VLIBSZLIST * *l, const char *d), (l, d), Text(d), -1)
PLATFORM_SHIM(int, VARNWinsDomainUserEnumBySubstr, (VLIBSZLIST * *l, const char *s, const char *d),
              (l, s, d), Text(s), -1)
PLATFORM_SHIM(int, VARNShareEnum, (VLIBSZLIST * *l, int f), (l, f), "", -1)
PLATFORM_SHIM(int, VARNShareUserPrivGet, (const char *a, VARNSHARE *s), (a, s), Text(a), -1)

// A system call: fails with the armed errno when the subject (a path) contains `match`.
#define SYSCALL_FAULT(Name, Subject)                                                               \
    {                                                                                              \
        varntest::detail::HarnessScope harness;                                                    \
        std::string subject_ = (Subject);                                                          \
        varntest::detail::Trace(#Name, subject_);                                                  \
        if (auto fault = Trigger(#Name, subject_, false)) {                                        \
            errno = fault->err;                                                                    \
            return -1;                                                                             \
        }                                                                                          \
    }

extern "C" {

ssize_t write(int fd, const void *buf, size_t count) {
    static auto real = Real<ssize_t (*)(int, const void *, size_t)>("write");
    // Standard input, output and error pass straight through, neither counted, traced nor failed,
    // so a fault without a `match` doesn't cut off what the test program prints.
    if (fd > 2) {
        // The macro returns -1 from write itself when the fault fires, before a byte is written.
        // The descriptor is turned into its path because `match` and the trace needle are searched
        // for in paths.
        SYSCALL_FAULT(write, FdPath(fd));
    }
    return real(fd, buf, count);
}

ssize_t read(int fd, void *buf, size_t count) {
    static auto real = Real<ssize_t (*)(int, void *, size_t)>("read");
    if (fd > 2) {
        // The steps of SYSCALL_FAULT less its Trace call: reads are counted and can be failed, but
        // don't show in a system call trace.
        varntest::detail::HarnessScope harness;
        std::string subject = FdPath(fd);
        if (auto fault = Trigger("read", subject, false)) {
            errno = fault->err;
            return -1;
        }
    }
    return real(fd, buf, count);
}

int fsync(int fd) {
    static auto real = Real<int (*)(int)>("fsync");
    // Descriptors 0 to 2 are not exempt here, unlike in write, read and close.
    SYSCALL_FAULT(fsync, FdPath(fd));
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = Real<int (*)(int)>("fdatasync");
    // Counted and armed under its own name: a fault on fsync leaves fdatasync alone, so a test
    // that must stop both arms both.
    SYSCALL_FAULT(fdatasync, FdPath(fd));
    return real(fd);
}

int fchmod(int fd, mode_t mode) {
    static auto real = Real<int (*)(int, mode_t)>("fchmod");
    // A fault returns before the real call, so the file keeps the mode it had.
    SYSCALL_FAULT(fchmod, FdPath(fd));
    return real(fd, mode);
}

int close(int fd) {
    static auto real = Real<int (*)(int)>("close");
    // Written out without SYSCALL_FAULT, which would return before the real close and leave the
    // descriptor open.
    if (fd > 2) {
        varntest::detail::HarnessScope harness;
        // Must be read before the real close: afterwards the number names nothing, or a file
        // another thread has just opened.
        std::string subject = FdPath(fd);
        varntest::detail::Trace("close", subject);
        if (auto fault = Trigger("close", subject, false)) {
            real(fd); // the descriptor is gone either way, as after a real failing close
            // Set after the real close, which may change errno itself.
            errno = fault->err;
            return -1;
        }
    }
    return real(fd);
}

// The group lookup by gid: an armed fault answers its `err` (0: no such group, as a directory
// that cannot be reached answers) for the gid `match`, or runs its `before` and goes on.
int getgrgid_r(gid_t gid, struct group *entry, char *buffer, size_t size, struct group **found) {
    static auto real =
        Real<int (*)(gid_t, struct group *, char *, size_t, struct group **)>("getgrgid_r");
    {
        varntest::detail::HarnessScope harness;
        if (auto fault = Trigger("getgrgid_r", std::to_string(gid), true)) {
            if (!fault->before) {
                *found = nullptr;
                return fault->err;
            }
            fault->before();
        }
    }
    return real(gid, entry, buffer, size, found);
}

// The walk of the groups: an armed fault answers its `err` for the next entry, ending the walk
// as a directory that stops answering does.
int getgrent_r(struct group *entry, char *buffer, size_t size, struct group **found) {
    static auto real = Real<int (*)(struct group *, char *, size_t, struct group **)>("getgrent_r");
    {
        varntest::detail::HarnessScope harness;
        if (auto fault = Trigger("getgrent_r", "", false)) {
            *found = nullptr;
            return fault->err;
        }
    }
    return real(entry, buffer, size, found);
}

int rename(const char *from, const char *to) {
    static auto real = Real<int (*)(const char *, const char *)>("rename");
    // Both paths form one subject with a space between them, so a `match` may name either side.
    // For a rename of /etc/a.tmp to /etc/a, "a.tmp" finds the source, and "a.tmp /etc/a" finds
    // just this pair. On a fault the source stays where it was.
    SYSCALL_FAULT(rename, std::string(from) + " " + to);
    return real(from, to);
}

int mkostemp(char *pattern, int flags) {
    static auto real = Real<int (*)(char *, int)>("mkostemp");
    // The subject is the template as passed in, before its X characters are replaced, so a `match`
    // has to fit the template and not the final name. Later calls on the descriptor see the final
    // name through FdPath.
    SYSCALL_FAULT(mkostemp, pattern);
    return real(pattern, flags);
}

int mkstemp(char *pattern) {
    static auto real = Real<int (*)(char *)>("mkstemp");
    // Separate from mkostemp in counts and faults, although the subject is again the unfilled
    // template.
    SYSCALL_FAULT(mkstemp, pattern);
    return real(pattern);
}

int flock(int fd, int op) {
    static auto real = Real<int (*)(int, int)>("flock");
    // A fault leaves the lock untaken. The default errno is EIO; to look like a lock held
    // elsewhere under LOCK_NB, arm it with err = EWOULDBLOCK.
    SYSCALL_FAULT(flock, FdPath(fd));
    return real(fd, op);
}

int open(const char *path, int flags, ...) {
    static auto real = Real<int (*)(const char *, int, ...)>("open");
    // Stays 0 when the caller passed no mode; the real open ignores the argument for such flags.
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // Read as int, the type callers' plain octal constants have, and only under NeedsMode:
        // va_arg on an argument that was never passed is undefined.
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // Comes after the mode is read, so va_end has already run when the macro returns early. On a
    // fault no file is created or truncated.
    SYSCALL_FAULT(open, path);
    return real(path, flags, mode);
}

// The subject of a relative path is the directory's path joined to it.
int openat(int dirfd, const char *path, int flags, ...) {
    static auto real = Real<int (*)(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // With dirfd open on /etc, "passwd" gives the subject "/etc/passwd". With AT_FDCWD a relative
    // path stays as typed, so a `match` on the working directory's name won't find it.
    SYSCALL_FAULT(openat, path[0] == '/' || dirfd == AT_FDCWD ? std::string(path)
                                                              : FdPath(dirfd) + "/" + path);
    return real(dirfd, path, flags, mode);
}

int stat(const char *path, struct stat *st) {
    static auto real = Real<int (*)(const char *, struct stat *)>("stat");
    // The path is searched as the caller wrote it, with no links or relative parts resolved,
    // whereas fstat sees the path the kernel reports for the open file.
    SYSCALL_FAULT(stat, path);
    return real(path, st);
}

int fstat(int fd, struct stat *st) {
    static auto real = Real<int (*)(int, struct stat *)>("fstat");
    // For a file already unlinked, Linux adds " (deleted)" to the path; a `match` on the name
    // still finds it, because system call subjects are searched and not compared whole.
    SYSCALL_FAULT(fstat, FdPath(fd));
    return real(fd, st);
}

// An empty path reads the link that the descriptor holds (O_PATH | O_NOFOLLOW).
ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size) {
    static auto real = Real<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat");
    SYSCALL_FAULT(readlinkat, path[0] == '/' || dirfd == AT_FDCWD ? std::string(path)
                              : path[0] == '\0'                   ? FdPath(dirfd)
                                                                  : FdPath(dirfd) + "/" + path);
    return real(dirfd, path, buf, size);
}

} // extern "C"
