/* An account directory that cannot always answer, preloaded into the SSH daemon by the SFTP
 * login tests: the lookups that the session module makes (getpwnam_r of the name given at the
 * login, getgrouplist of the stored name) fail for the names the file VARNTEST_FAILING_LOOKUPS
 * lists, read at every call so that a test can change it while the daemon runs. Its lines are
 * "KIND<TAB>NAME":
 *   user-error    getpwnam_r fails with EIO (a directory service that is down)
 *   user-missing  getpwnam_r answers "no such account" (as nss-ldapd reports an unreachable
 *                 server)
 *   groups-error  getgrouplist fails
 * The daemon's own lookups (getpwnam, initgroups) go through the C library's internal entry
 * points and are not affected: it authenticates the login, and only the module's answer fails.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int listed(const char *kind, const char *name) {
    const char *file = getenv("VARNTEST_FAILING_LOOKUPS");
    if (file == NULL || name == NULL)
        return 0;
    FILE *in = fopen(file, "re");
    if (in == NULL)
        return 0;
    char line[1024];
    int found = 0;
    size_t kind_length = strlen(kind);
    while (!found && fgets(line, sizeof line, in) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        found = strncmp(line, kind, kind_length) == 0 && line[kind_length] == '\t' &&
                strcmp(line + kind_length + 1, name) == 0;
    }
    fclose(in);
    return found;
}

int getpwnam_r(const char *name, struct passwd *entry, char *buffer, size_t size,
               struct passwd **result) {
    *result = NULL;
    if (listed("user-error", name))
        return EIO;
    if (listed("user-missing", name))
        return 0;
    int (*next)(const char *, struct passwd *, char *, size_t, struct passwd **) =
        (int (*)(const char *, struct passwd *, char *, size_t, struct passwd **))dlsym(
            RTLD_NEXT, "getpwnam_r");
    return next(name, entry, buffer, size, result);
}

int getgrouplist(const char *user, gid_t group, gid_t *groups, int *ngroups) {
    if (listed("groups-error", user))
        return -1; /* *ngroups unchanged: not a buffer too small */
    int (*next)(const char *, gid_t, gid_t *, int *) =
        (int (*)(const char *, gid_t, gid_t *, int *))dlsym(RTLD_NEXT, "getgrouplist");
    return next(user, group, groups, ngroups);
}
