/* An account directory that cannot answer the platform, as a directory service does while it is
 * unreachable: preloaded into the FTP server (through the lab's /etc/ld.so.preload), it makes
 * the platform's account lookups (called from libvarnsdk or libvarncore) fail while the file
 * /etc/varntest-lookups-fail names them: "passwd" fails getpwnam_r with EIO, "absent" makes it
 * answer that no account has the name (as a directory service's client does when it cannot
 * reach the service), "group" fails getgrouplist. Everyone else's lookups (PAM's, the server's own)
 * are answered as usual, so a login gets as far as the session module, whose lookup is the one that
 * fails. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

static const char kTrigger[] = "/etc/varntest-lookups-fail";

/* The call comes from the platform's libraries and the trigger names `database`. */
static int Failing(const void *caller, const char *database) {
    Dl_info info;
    if (dladdr(caller, &info) == 0 || info.dli_fname == NULL)
        return 0;
    const char *name = strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    if (strncmp(name, "libvarnsdk.so", 13) != 0 && strncmp(name, "libvarncore.so", 14) != 0)
        return 0;
    char armed[64] = "";
    int fd = open(kTrigger, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, armed, sizeof armed - 1);
    close(fd);
    armed[n > 0 ? n : 0] = '\0';
    return strstr(armed, database) != NULL;
}

int getpwnam_r(const char *name, struct passwd *entry, char *buffer, size_t size,
               struct passwd **result) {
    const void *caller = __builtin_return_address(0);
    if (Failing(caller, "passwd")) {
        *result = NULL;
        return EIO;
    }
    if (Failing(caller, "absent")) {
        *result = NULL;
        return 0;
    }
    int (*next)(const char *, struct passwd *, char *, size_t, struct passwd **) =
        dlsym(RTLD_NEXT, "getpwnam_r");
    return next(name, entry, buffer, size, result);
}

int getgrouplist(const char *user, gid_t group, gid_t *groups, int *count) {
    if (Failing(__builtin_return_address(0), "group")) {
        errno = EIO;
        *count = 0;
        return -1;
    }
    int (*next)(const char *, gid_t, gid_t *, int *) = dlsym(RTLD_NEXT, "getgrouplist");
    return next(user, group, groups, count);
}
