// An SSH session prepared for its login's confinement, by the session module pam_varnsftp in
// the SSH daemon's per-connection privileged process (the monitor, which forks the process that
// enters the root after the session opened).
//
// The daemon's configuration gives every login the same ChrootDirectory, the session's root in
// the session directory (kSessionDir), which outside a session holds nothing: a login without
// the module fails. In the session's own mount namespace the module makes that root:
// - for a login no rule confines, a symbolic link to "/": the daemon's root check follows it and
//   its chroot changes nothing, so the session is the normal one (shell, commands, forwarding);
// - for a confined login, the confining directory itself, bound from the descriptor the
//   decision holds, where the daemon accepts it as a root (owned by root, writable by neither
//   its group nor others, as it checks every root); otherwise a directory owned by root that
//   holds exactly that directory, under its own name, with the account's home directory path
//   leading there by a symbolic link, so that the session starts in it (the daemon changes to
//   the home directory after the chroot).
// A confined login is refused unless the daemon serving it runs on the configuration that
// varnsshdutils checked (checked_config.h), which is what makes it enter that root.
// A confined session runs nothing but the daemon's built-in SFTP server: its root and every
// mount below it are bound with no program execution (no shell, no command, no ~/.ssh/rc, even
// where the directory holds programs), and it gets a network of its own that reaches nothing,
// so that no forwarding leads anywhere.
// Every session the module lets in gets the file creation mask of the FTP umask switch
// (confinement/upload_umask.h), so that SFTP uploads get the modes FTP uploads get.
#pragma once

#include <string>

#include "confinement/login_decision.h"

namespace varn::sshd {

// The session directory, a fixed path (taken below VARN_SYSROOT when it is set), and the root
// the daemon's configuration names in it.
inline constexpr char kSessionDir[] = "/run/varn/sshd/session";
inline constexpr char kSessionRoot[] = "root";

// The path of the session's root, below the root directory of the system; false with `error`.
bool SessionRootPath(std::string &path, std::string &error);

// Makes the session directory `path` (or the checked configuration's) and its parents where
// they are missing, owned by root, mode 0755 (/run is emptied at every boot, before any
// reload). False, with `error`.
bool MakeSessionDir(const std::string &path, std::string &error);

// Prepares the session for `decision`. False, with `error` in words.
bool PrepareSftpSession(const confinement::LoginDecision &decision, const std::string &name,
                        std::string &error);

} // namespace varn::sshd
