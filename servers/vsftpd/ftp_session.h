// An FTP session prepared for its login's confinement, by the session module pam_varnftp in
// vsftpd's per-connection privileged process (see paths.h, kSessionDir).
//
// vsftpd confines every local login (chroot_local_user=YES) to local_root, the session's root,
// except the logins its chroot list names; it reads both after the session opened and before it
// forks the process that enters the root. So a confined login's list is empty and its root is
// the confining directory, bound from the descriptor the decision holds; an unconfined login's
// list names it and there is no root (vsftpd then starts it in its home directory).
#pragma once

#include <string>

#include "confinement/login_decision.h"

namespace varn::vsftpd {

// Prepares the session of the login `name` (as vsftpd has it) for `decision`. False, with
// `error` in words.
bool PrepareFtpSession(const confinement::LoginDecision &decision, const std::string &name,
                       std::string &error);

} // namespace varn::vsftpd
