// The login check of the FTP server: at every login, the confinement the server is about to
// apply must be the one the library answers now, or stricter; otherwise the login is refused.
//
// vsftpd decides a login's root from files written at the last reload, comparing the name given
// at login byte for byte with its lists and per-user file names. Between reloads that can go
// stale: an account that joined a confined group, a rule changed by a program that did not
// reload the server, a name spelled otherwise than the directory spells it (a directory that
// ignores case answers "CLERK" for clerk). The PAM module pam_varnftp runs this check in
// vsftpd's privileged process after the password was accepted, so that no login is ever less
// confined than VARNFTPChrootPathGet says at that moment.
//
// What the server will do is read from the generation the session uses (each session keeps
// the configuration of the moment it connected, which may be the one before a reload), told
// by the empty directory its pre-login process is confined to; when that cannot be told, both
// generations it may use must agree. Every doubt refuses.
#pragma once

#include <string>
#include <sys/types.h>

namespace varn::vsftpd {

struct LoginVerdict {
    bool allowed = false;
    std::string reason; // why it is refused, in words
};

// Checks a login under `name`, exactly as given at the login, in the process `session`: the
// privileged process of the connection, where vsftpd runs PAM.
LoginVerdict CheckLogin(const std::string &name, pid_t session);

} // namespace varn::vsftpd
