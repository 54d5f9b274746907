/*
 * Maps fixed system paths below VARN_SYSROOT and hands them back in the caller's Paths, each made
 * absolute by one shared helper.
 */
#include "ftpd/paths.h"

#include <climits>
#include <unistd.h>

#include "varncore.h"

namespace varn::ftpd {
namespace {

bool Rooted(const char *system_path, std::string &out, std::string &error) {
    char buffer[PATH_MAX];
    if (VLIBCRootPath(system_path, buffer, sizeof buffer) == nullptr) {
        error = std::string("the path ") + system_path + " does not fit below VARN_SYSROOT";
        return false;
    }
    out = buffer;
    // A relative VARN_SYSROOT gives a relative result. With the working directory /work,
    // "root/run/varn" becomes "/work/root/run/varn", which a later chdir cannot redirect.
    if (out.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            error = "VARN_SYSROOT is relative and the working directory is unknown";
            return false;
        }
        out = std::string(cwd) + "/" + out;
    }
    return true;
}

} // namespace

bool RootedPaths(Paths &paths, std::string &error) {
    // The chain stops at the first failure, so error describes that one and the fields after it
    // keep their earlier values; use paths only after true.
    return Rooted(kSideFile, paths.side_file, error) &&
           Rooted("/etc/varn/vsftpd", paths.config_dir, error) &&
           Rooted("/etc/varn/ssl/ftpd.crt", paths.certificate, error) &&
           Rooted("/etc/varn/ssl/ftpd.key", paths.private_key, error) &&
           Rooted("/run/varn", paths.run_dir, error) &&
           Rooted("/run/varn/ftpd.lock", paths.lock, error) &&
           Rooted("/run/varn/ftpd.listen", paths.listening, error) &&
           Rooted("/run/ftpd.pid", paths.pid_file, error) &&
           Rooted("/var/log/xferlog", paths.xferlog, error);
}

} // namespace varn::ftpd
