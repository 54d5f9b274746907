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
    std::string words;
    bool granted = false;
    try {
        ApplyTestHooks(argc, argv);
        LoginDecision decision = DecideLogin(name.c_str(), service);
        // The client next, once the files every login depends on have been found usable;
        // root's login, which depends on no file, reads none for it either.
        const void *client = nullptr;
        if (admit && decision.kind != LoginKind::Refused && decision.cause != LoginCause::Root) {
            if (pam_get_item(pamh, PAM_RHOST, &client) != PAM_SUCCESS)
                client = nullptr;
            if (auto refusal = admit(client ? static_cast<const char *>(client) : "")) {
                decision.kind = LoginKind::Refused;
                decision.reason = *refusal;
            }
        }
        std::string failed;
        // The session's namespace cannot bind the walk's directory, a mount of this one.
        bool detached =
            decision.kind != LoginKind::Confined || DetachDirectory(decision.pinned, failed);
        granted =
            decision.kind != LoginKind::Refused && detached && prepare(decision, name, failed);
        words = granted || decision.kind == LoginKind::Refused
                    ? DecisionWords(decision)
                    : "refused: its session cannot be prepared: " + failed;
        if (granted) {
            // For the list of live sessions; a login is not refused for want of its record.
            std::string unrecorded;
            if (!client && pam_get_item(pamh, PAM_RHOST, &client) != PAM_SUCCESS)
                client = nullptr;
            if (!WriteSessionRecord(service, name, client ? static_cast<const char *>(client) : "",
                                    decision.kind == LoginKind::Confined ? decision.directory : "",
                                    unrecorded))
                pam_syslog(pamh, LOG_NOTICE, "%s session of \"%s\" not recorded: %s",
                           ServiceWords(service), Printable(name).c_str(), unrecorded.c_str());
        }
    } catch (const std::bad_alloc &) {
        words = "refused: out of memory";
    } catch (...) {
        words = "refused: an unexpected error";
    }
    // Every decision, with the client's address where the server gave it: a refusal is a
    // notice, the rest information.
    std::string from;
    if (pam_get_item(pamh, PAM_RHOST, &item) == PAM_SUCCESS && item != nullptr &&
        *static_cast<const char *>(item) != '\0')
        from = " (from " + Printable(static_cast<const char *>(item)) + ")";
    pam_syslog(pamh, granted ? LOG_INFO : LOG_NOTICE, "%s login of \"%s\" %s%s",
               ServiceWords(service), Printable(name).c_str(), words.c_str(), from.c_str());
    return granted ? PAM_SUCCESS : PAM_PERM_DENIED;
}

} // namespace varn::confinement
