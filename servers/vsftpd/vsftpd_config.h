// The configuration of vsftpd, built from the FTP settings.
//
// It holds nothing of any account: every local login is confined (chroot_local_user=YES) to the
// session's root, unless the session's chroot list names it, and the session module pam_varnftp
// writes both at the login, from the confinement it decides then (ftp_session.h). So rule
// edits, group changes and new accounts need no reload, and the configuration's size and cost
// do not grow with the accounts.
//
// Building checks everything vsftpd would only find at a login, and fails rather than let a
// login in less confined than the library says: the session module must be installed, and no
// setting may be out of vsftpd's range.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vsftpd/paths.h"
#include "vsftpd/settings.h"

namespace varn::vsftpd {

// The names of a generation's files.
inline constexpr char kMainFile[] = "vsftpd.conf";
inline constexpr char kEmptyDir[] = "empty"; // secure_chroot_dir, one per generation

struct ServerConfig {
    ServiceMode mode = ServiceMode::None;
    std::vector<std::pair<std::string, std::string>> options; // in order; lists come on top
    std::vector<std::string> listen; // the options that only a restart changes, as lines
    // What the listening server builds its TLS context from when it starts, and never again
    // (vsftpd loads the certificate, the key and the cipher list once, before it listens: a
    // reload leaves them as they were): the options, and the identity of the certificate and
    // key files, so that a replaced file counts as a change. Empty while TLS is not served.
    std::vector<std::string> tls_context;
    std::string session_dir;           // where the session module prepares each login
    std::vector<std::string> notes;    // what of the settings this configuration cannot honour
    std::vector<std::string> warnings; // what will make logins fail, though vsftpd starts
};

// Builds the configuration. False, with `error` in words naming the setting, when vsftpd
// cannot honour it safely.
bool BuildConfig(const FtpSettings &settings, const Paths &paths, ServerConfig &config,
                 std::string &error);

// The text of vsftpd.conf for the generation in `generation_dir`. A trial run (trial_port > 0)
// listens on 127.0.0.1:trial_port instead of the configured address.
std::string RenderMain(const ServerConfig &config, const std::string &generation_dir,
                       int trial_port = 0);

} // namespace varn::vsftpd
