// Where the FTP server's configuration, state and TLS identity live. Every path is taken below
// VARN_SYSROOT when it is set, like every fixed path of the platform.
#pragma once

#include <string>

namespace varn::vsftpd {

// The system paths, as the platform's settings reader and the control scripts name them.
inline constexpr char kSideFile[] = "/etc/varn/ftpd.conf";
inline constexpr char kDaemon[] = "/usr/sbin/vsftpd"; // a real path, never below the root

// The session module: the PAM service vsftpd uses, whose file runs the module pam_varnftp at
// the opening of every session. PAM reads real paths only, never below the root.
inline constexpr char kPamService[] = "varn-ftpd";
inline constexpr char kPamServiceFile[] = "/etc/pam.d/varn-ftpd";
inline constexpr char kSessionModule[] = "pam_varnftp.so";

// In each session's own mount namespace the module mounts a tmpfs on the session directory and
// writes there what vsftpd reads after the session opened: the chroot list, naming the login
// when it is not confined, and the root, onto which the confining directory is bound. Outside
// a session the directory is empty, so that a login without the module fails (vsftpd cannot
// read its chroot list) rather than go unconfined.
inline constexpr char kSessionDir[] = "/run/varn/ftpd/session";
inline constexpr char kSessionUnconfined[] = "unconfined";
inline constexpr char kSessionRoot[] = "root";

struct Paths {
    std::string side_file;   // /etc/varn/ftpd.conf: listening and external address
    std::string config_dir;  // /etc/varn/vsftpd: the generations of the configuration
    std::string certificate; // /etc/varn/ssl/ftpd.crt
    std::string private_key; // /etc/varn/ssl/ftpd.key
    std::string run_dir;     // /run/varn: root-only state
    std::string session_dir; // /run/varn/ftpd/session: see kSessionDir
    std::string lock;        // /run/varn/ftpd.lock: serialises the generator's runs
    std::string listening;   // /run/varn/ftpd.listen: what the running server listens on
    std::string pending;     // /run/varn/ftpd.listen.new: what its replacement will listen on
    std::string pid_file;    // /run/ftpd.pid: the listening server, written by the script
    std::string xferlog;     // /var/log/xferlog: the transfer log

    // The installed generation, and the configuration vsftpd is started with (through the
    // link, so that a reload reads the generation installed since).
    std::string Current() const { return config_dir + "/current"; }
    std::string CurrentConfig() const { return Current() + "/vsftpd.conf"; }
};

// The paths below the root, made absolute (vsftpd opens its lists after changing directory).
// False, with `error`, when one does not fit.
bool RootedPaths(Paths &paths, std::string &error);

} // namespace varn::vsftpd
