#include "vsftpd/ftp_session.h"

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
