// The body of the servers' PAM session modules (pam_varnftp for vsftpd, pam_varnsftp for the
// SSH daemon): at the opening of a login's session, in the server's per-connection privileged
// process, decide the login's confinement (login_decision.h) and prepare the session's root for
// the server, or refuse the session.
//
// Every decision is logged to the system log (authpriv), naming the service (FTP, or SSH for
// the SSH daemon's logins, shells and SFTP alike), the account, the client's address where the
// server gives it (PAM_RHOST), and where the login is confined by which rule line, or that it
// is not confined and why (at info level), or that it is refused and why (a notice). A refused
// session fails: vsftpd then refuses the login, and the SSH daemon ends every channel of it.
//
// A module built for the tests (VARN_PAM_TEST_HOOKS) takes the argument root=DIR, which takes
// every fixed path below DIR as VARN_SYSROOT does; the installed module takes no argument.
#pragma once

#include <functional>
#include <optional>
#include <security/pam_modules.h>
#include <string>

#include "confinement/login_decision.h"

namespace varn::confinement {

// Prepares the session of `name` (the name as the server has it, which its configuration
// compares) for `decision`, in a namespace of the session's own. For a confined login,
// `decision.pinned` holds a detached copy of the confining directory (DetachDirectory in
// session_namespace.h), which BindDirectory mounts there. False, with `error` in words.
using PrepareSession =
    std::function<bool(const LoginDecision &decision, const std::string &name, std::string &error)>;

// Why the client (the address the server gives as PAM_RHOST, empty when it gives none) may
// not log in at all, whatever its confinement; nothing when it may.
using AdmitClient = std::function<std::optional<std::string>(const std::string &client)>;

// Runs the module for one session; the PAM result. `admit`, when given, is asked once the
// decision has not refused the login, and never for root's (which reads no file).
int OpenSession(pam_handle_t *pamh, int argc, const char **argv, LoginService service,
                const PrepareSession &prepare, const AdmitClient &admit = {});

} // namespace varn::confinement
