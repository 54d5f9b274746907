// pam_varnsftp: the SSH daemon's session module.
//
//   session required pam_varnsftp.so
//
// The daemon (UsePAM yes) opens the session in its per-connection privileged process after the
// login was authenticated, with the name as given at the login; the module decides the login's
// confinement at that moment and prepares the session's root (sftp_session.h), or refuses the
// session, and with it every channel of the login (confinement/pam_session.h): the daemon runs
// no shell, command or SFTP server for a session PAM did not open (OpenSSH 9.2, session.c:
// "PAM session not opened, exiting"). A confined login is also refused unless the daemon runs
// on the configuration varnsshdutils checked (checked_config.h). Installed into the system's
// PAM module directory; /etc/pam.d/sshd runs it.
#include <malloc.h>
#include <security/pam_modules.h>

#include "confinement/pam_session.h"
#include "sshd/sftp_session.h"

#define VARN_PAM_EXPORT extern "C" __attribute__((visibility("default")))

VARN_PAM_EXPORT int pam_sm_open_session(pam_handle_t *pamh, int /*flags*/, int argc,
                                        const char **argv) {
    int result = varn::confinement::OpenSession(
        pamh, argc, argv, varn::confinement::LoginService::Sftp, varn::sshd::PrepareSftpSession);
    malloc_trim(0);
    return result;
}

// The session's namespaces end with its last process: there is nothing to undo.
VARN_PAM_EXPORT int pam_sm_close_session(pam_handle_t *, int, int, const char **) {
    return PAM_SUCCESS;
}
