/* An account directory that ignores case, as domain back ends do: preloaded into the SSH
 * daemon, getpwnam and getpwnam_r find an account of /etc/passwd whatever the case of the
 * name asked for, and answer the entry under the name the file gives it. */
#define _GNU_SOURCE
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <strings.h>

int getpwnam_r(const char *name, struct passwd *entry, char *buffer, size_t size,
               struct passwd **result) {
    *result = NULL;
    FILE *file = fopen("/etc/passwd", "re");
    if (file == NULL)
        return errno;
    struct passwd *found = NULL;
    int rc;
    while ((rc = fgetpwent_r(file, entry, buffer, size, &found)) == 0) {
        if (strcasecmp(found->pw_name, name) == 0) {
            *result = found;
            break;
        }
    }
    fclose(file);
    return rc == ERANGE ? ERANGE : 0;
}

struct passwd *getpwnam(const char *name) {
    static __thread struct passwd entry;
    static __thread char buffer[4096];
    struct passwd *result = NULL;
    int rc = getpwnam_r(name, &entry, buffer, sizeof buffer, &result);
    if (rc != 0)
        errno = rc;
    return result;
}
