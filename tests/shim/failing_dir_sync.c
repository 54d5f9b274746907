/* A file system whose directory syncs fail: preloaded into the command by its failure tests,
 * it fails every fsync of a directory with EIO while the environment variable
 * VARNTEST_FAIL_DIR_SYNC is set. That is the one step of a replacement that comes after the
 * rename: the new file is in place, but its name may not survive a power loss. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    struct stat st;
    if (getenv("VARNTEST_FAIL_DIR_SYNC") != NULL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
