/*
 * Fills Paths by passing each fixed path through RootedPath, which can refuse one that does not
 * fit.
 */
#include "vsftpd/paths.h"

#include "confinement/rooted_path.h"

namespace varn::vsftpd {

bool RootedPaths(Paths &paths, std::string &error) {
    using varn::confinement::RootedPath;
    // The && chain stops at the first path that fails, so the fields after it keep what they held;
    // on false the caller must not use paths.
    return RootedPath(kSideFile, paths.side_file, error) &&
           RootedPath("/etc/varn/vsftpd", paths.config_dir, error) &&
           RootedPath("/etc/varn/ssl/ftpd.crt", paths.certificate, error) &&
           RootedPath("/etc/varn/ssl/ftpd.key", paths.private_key, error) &&
           RootedPath("/run/varn", paths.run_dir, error) &&
           RootedPath(kSessionDir, paths.session_dir, error) &&
           RootedPath("/run/varn/ftpd.lock", paths.lock, error) &&
           RootedPath("/run/varn/ftpd.listen", paths.listening, error) &&
           RootedPath("/run/varn/ftpd.listen.new", paths.pending, error) &&
           RootedPath("/run/ftpd.pid", paths.pid_file, error) &&
           RootedPath("/var/log/xferlog", paths.xferlog, error);
}

} // namespace varn::vsftpd
