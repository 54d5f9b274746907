#include "confinement/pam_session.h"

#include <cstdlib>
#include <cstring>
#include <security/pam_ext.h>
#include <syslog.h>

#include "confinement/report_text.h"
#include "confinement/session_namespace.h"
#include "confinement/session_record.h"

namespace varn::confinement {
namespace {

// The SSH daemon opens the session before it knows what the login will ask for (a shell,
// a command, SFTP): its refusals are of SSH logins.
const char *ServiceWords(LoginService service) {
    return service == LoginService::Ftp ? "FTP" : "SSH";
}

#if defined(VARN_PAM_TEST_HOOKS)
// The tests' build takes root=DIR: every fixed path below DIR.
void ApplyTestHooks(int argc, const char **argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "root=", 5) == 0 && argv[i][5] == '/')
            ::setenv("VARN_SYSROOT", argv[i] + 5, 1);
}
#else
void ApplyTestHooks(int, const char **) {}
#endif

} // namespace

int OpenSession(pam_handle_t *pamh, int argc, const char **argv, LoginService service,
                const PrepareSession &prepare, const AdmitClient &admit) {
    const void *item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS || item == nullptr)
        return PAM_USER_UNKNOWN;
    const std::string name = static_cast<const char *>(item);
    std::string reason;
    try {
        ApplyTestHooks(argc, argv);
        LoginDecider decider;
        LoginDecision decision = decider.Decide(name.c_str(), service);
        // The client next, once the files every login depends on have been found usable.
        const void *client = nullptr;
        if (admit && decision.kind != LoginKind::Refused) {
            if (pam_get_item(pamh, PAM_RHOST, &client) != PAM_SUCCESS)
                client = nullptr;
            if (auto refusal = admit(client ? static_cast<const char *>(client) : "")) {
                decision.kind = LoginKind::Refused;
                decision.reason = *refusal;
            }
        }
        // The session's namespace cannot bind the walk's directory, a mount of this one.
        bool detached =
            decision.kind != LoginKind::Confined || DetachDirectory(decision.pinned, reason);
        if (decision.kind != LoginKind::Refused && detached && prepare(decision, name, reason)) {
            // For the list of live sessions; a login is not refused for want of its record.
            std::string unrecorded;
            if (!client && pam_get_item(pamh, PAM_RHOST, &client) != PAM_SUCCESS)
                client = nullptr;
            if (!WriteSessionRecord(service, name, client ? static_cast<const char *>(client) : "",
                                    decision.kind == LoginKind::Confined ? decision.directory : "",
                                    unrecorded))
                pam_syslog(pamh, LOG_NOTICE, "%s session of \"%s\" not recorded: %s",
                           ServiceWords(service), Printable(name).c_str(), unrecorded.c_str());
            return PAM_SUCCESS;
        }
        if (decision.kind == LoginKind::Refused)
            reason = decision.reason;
        else
            reason = "its session cannot be prepared: " + reason;
    } catch (const std::bad_alloc &) {
        reason = "out of memory";
    } catch (...) {
        reason = "an unexpected error";
    }
    pam_syslog(pamh, LOG_NOTICE, "%s login of \"%s\" refused: %s", ServiceWords(service),
               Printable(name).c_str(), reason.c_str());
    return PAM_PERM_DENIED;
}

} // namespace varn::confinement
