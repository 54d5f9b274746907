#include "vsftpd/ftp_session.h"

#include <sys/prctl.h>

#include "confinement/rooted_path.h"
#include "confinement/session_namespace.h"
#include "vsftpd/paths.h"

namespace varn::vsftpd {

bool PrepareFtpSession(const confinement::LoginDecision &decision, const std::string &name,
                       std::string &error) {
    // vsftpd compares the name with whole lines of the list.
    if (name.find_first_of("\r\n") != std::string::npos) {
        error = "the name holds a line break";
        return false;
    }
    // vsftpd kills a connection's process with its listener (PR_SET_PDEATHSIG), a setting that
    // its own change of credentials clears without a session module, and that stays with one
    // (the process stays root): a listener that steps down for a new address or port would end
    // every session in progress with it. The session ends as it did without the module: with
    // its connection, or when the server is stopped.
    ::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
    std::string session;
    if (!confinement::RootedPath(kSessionDir, session, error) ||
        !confinement::EnterSessionNamespace(session, error))
        return false;
    const std::string list = session + "/" + kSessionUnconfined;
    if (decision.kind != confinement::LoginKind::Confined)
        return confinement::WriteSessionFile(list, name + "\n", error);
    const std::string root = session + "/" + kSessionRoot;
    return confinement::WriteSessionFile(list, "", error) &&
           confinement::MakeSessionDirectory(root, error) &&
           confinement::BindDirectory(decision.pinned.get(), root, error);
}

} // namespace varn::vsftpd
