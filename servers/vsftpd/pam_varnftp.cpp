// pam_varnftp: the FTP server's session module.
//
//   session required pam_varnftp.so
//
// vsftpd (session_support=YES) opens the session in its per-connection privileged process
// after the password was accepted, with the name as given at the login; the module decides the
// login's confinement at that moment and prepares the session's root (ftp_session.h), or
// refuses the session, and with it the login (confinement/pam_session.h); first of all it
// refuses a client the FTP client list does not admit (client_list.h). Installed into the
// system's PAM module directory; /etc/pam.d/varn-ftpd runs it.
#include <malloc.h>
#include <security/pam_modules.h>

#include "confinement/pam_session.h"
#include "vsftpd/client_list.h"
#include "vsftpd/ftp_session.h"

#define VARN_PAM_EXPORT extern "C" __attribute__((visibility("default")))

VARN_PAM_EXPORT int pam_sm_open_session(pam_handle_t *pamh, int /*flags*/, int argc,
                                        const char **argv) {
    // The client list first: a client it does not admit logs in nowhere.
    auto admit = [](const std::string &client) -> std::optional<std::string> {
        varn::vsftpd::ClientLists lists;
        std::string error;
        if (!varn::vsftpd::ReadClientLists(lists, error))
            return error;
        return varn::vsftpd::ClientRefusal(lists, client);
    };
    int result =
        varn::confinement::OpenSession(pamh, argc, argv, varn::confinement::LoginService::Ftp,
                                       varn::vsftpd::PrepareFtpSession, admit);
    // The decision read every rule; the process lives as long as the login and forks the
    // session from itself: what the decision freed goes back to the system now.
    ::malloc_trim(0);
    return result;
}

// The session's namespace ends with its last process: there is nothing to undo.
VARN_PAM_EXPORT int pam_sm_close_session(pam_handle_t *, int, int, const char **) {
    return PAM_SUCCESS;
}
