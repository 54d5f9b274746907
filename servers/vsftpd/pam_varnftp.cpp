// pam_varnftp: the FTP server's login check, as a PAM account module.
//
//   account required pam_varnftp.so [root=DIR]
//
// vsftpd runs it in its privileged process after the password was accepted, with the name as
// given at the login. The login is refused unless the confinement vsftpd is about to apply is
// the one libvarnftp answers for that name now, or stricter (see login_check.h); the reason is
// logged. root=DIR takes every fixed path below DIR, as VARN_SYSROOT does (for tests).
// Installed into the system's PAM module directory; /etc/pam.d/varn-ftpd runs it.
#include <cstdlib>
#include <cstring>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "confinement/report_text.h"
#include "vsftpd/login_check.h"

#define VARN_PAM_EXPORT extern "C" __attribute__((visibility("default")))

VARN_PAM_EXPORT int pam_sm_acct_mgmt(pam_handle_t *pamh, int /*flags*/, int argc,
                                     const char **argv) {
    try {
        for (int i = 0; i < argc; ++i)
            if (std::strncmp(argv[i], "root=", 5) == 0 && argv[i][5] == '/')
                ::setenv("VARN_SYSROOT", argv[i] + 5, 1);
        const void *item = nullptr;
        if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS || item == nullptr)
            return PAM_USER_UNKNOWN;
        std::string name = static_cast<const char *>(item);
        varn::vsftpd::LoginVerdict verdict = varn::vsftpd::CheckLogin(name, ::getpid());
        if (verdict.allowed)
            return PAM_SUCCESS;
        pam_syslog(pamh, LOG_NOTICE, "FTP login of \"%s\" refused: %s",
                   varn::confinement::Printable(name).c_str(), verdict.reason.c_str());
        return PAM_PERM_DENIED;
    } catch (...) {
        return PAM_SYSTEM_ERR;
    }
}
