// The SSH logins refused while the daemon does not confine through the SFTP fragment.
//
// The session module decides each login and prepares its root, but only the fragment makes the
// daemon enter that root. While the packages are being installed or removed, and after they
// were removed, the module and the fragment are not both in effect: a login the rules confine
// would then get a normal session. So the daemon's PAM service includes, for its account phase,
// the file /etc/pam.d/varn-sshd-refused, which refuses exactly the accounts the chroot rules
// confine (and every account but root while the rules or the settings cannot be read), with
// the standard module pam_succeed_if; it needs nothing of this project to refuse them.
//
// The refusals are a snapshot of the rules: the uids of the user rules, and the groups of the
// group rules (members and the accounts whose primary group it is). root (uid 0) is never
// refused: no chroot can hold it, and the administrator must always be able to log in. While
// the fragment is in effect the file holds no refusal, and the module decides every login.
#pragma once

#include <string>

#include "confinement/login_decision.h"

namespace varn::sshd {

// The PAM file, below the system root; its name as /etc/pam.d/sshd includes it.
inline constexpr char kRefusedLoginsFile[] = "/etc/pam.d/varn-sshd-refused";
inline constexpr char kRefusedLoginsService[] = "varn-sshd-refused";

// The file's text for what `decider` read: a refusal for each account the rules confine now.
// False, with `error`, when a group of a rule cannot be looked up (the caller refuses every
// account but root instead, since it cannot tell whom the rule confines).
bool RefusalsText(const confinement::LoginDecider &decider, std::string &text, std::string &error);

// The file's text refusing every account but root, saying why.
std::string RefuseAllButRootText(const std::string &why);

// The file's text refusing nobody: the fragment and the module are both in effect.
std::string NoRefusalText();

// Whether the file at `path` refuses anyone (holds a rule line). False when it is missing.
bool RefusesAnyone(const std::string &path);

} // namespace varn::sshd
