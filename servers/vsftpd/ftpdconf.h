// varnftpdconf: writes the configuration of the FTP server (vsftpd) that serves the services
// "ftpd" (plain FTP) and "ftpd-ssl" (FTP over TLS), from the FTP settings. Who is confined where
// is no part of it: the session module decides each login (vsftpd_config.h).
//
//   varnftpdconf [--root DIR] --install   build, check and install it (the server's start)
//   varnftpdconf [--root DIR] --reload    the same, then have the running server read it
//   varnftpdconf [--root DIR] --check     build and check it, print it, install nothing
//   varnftpdconf [--root DIR] --mode      print which services are enabled: none, plain, tls
//                                         or both
//   varnftpdconf [--root DIR] --ensure-certificate
//                                         while TLS is served and there is neither certificate
//                                         nor key: make a self-signed pair for the host's name
//                                         (tls_certificate.h)
//
// A new configuration is checked by the program (every setting within vsftpd's range, the
// session module installed and loadable, the settings and rule files such that logins can be
// decided on them, the session directory empty) and by a trial run of vsftpd on it, on a free
// loopback port. Only then does it replace the one in use; a failed check leaves the
// configuration in use and the running server as they were, with the reason on stderr. Runs
// are serialised from reading the settings to signalling the server, so the last run reflects
// the last settings. --root DIR sets VARN_SYSROOT: every fixed path is taken below it.
//
// A reload that changes the listening address or port first binds the new one as vsftpd
// would: when another program holds it, the reload fails and nothing is installed, so the
// running server serves on as before. vsftpd builds its TLS context (certificate, key, cipher
// list) once, when it starts: a change of those options or a replaced certificate or key file
// needs a restart just as a new port does.
//
// Exit status: 0 done; 1 failure; 2 usage error; 3 and 4 (--reload): installed, but the
// listening address or port, or the TLS context, changed, which only a restart of the server
// applies: 3, the new
// server can listen beside the running one (start it, then stop the old one); 4, the running
// server holds the port and must stop first (always so for a TLS change alone). What the new
// server will listen on and build its TLS context from is recorded
// in /run/varn/ftpd.listen.new, for the control script to put in place of ftpd.listen once it
// listens (or to remove when it cannot start).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace varn::vsftpd {

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kRestartBeside = 3, kRestartInPlace = 4 };

// Runs the program with its arguments (without the program's name).
int Main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace varn::vsftpd
