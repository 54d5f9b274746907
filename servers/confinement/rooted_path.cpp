/*
 * Maps a system path through VLIBCRootPath and makes the result absolute.
 */
#include "confinement/rooted_path.h"

#include <climits>
#include <unistd.h>

#include "varncore.h"

namespace varn::confinement {

bool RootedPath(const char *system_path, std::string &path, std::string &error) {
    char buffer[PATH_MAX];
    if (VLIBCRootPath(system_path, buffer, sizeof buffer) == nullptr) {
        error = std::string("the path ") + system_path + " does not fit below VARN_SYSROOT";
        return false;
    }
    path = buffer;
    // A mapped path "tmp/r/run" with the working directory /work becomes "/work/tmp/r/run"; the
    // parts are only joined, so ".." or a link in them stays as it is.
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            error = "VARN_SYSROOT is relative and the working directory is unknown";
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    return true;
}

} // namespace varn::confinement
