// The SFTP fragment of the SSH daemon's configuration, and what the daemon's main configuration
// and its PAM service must say for it to confine.
//
// The fragment holds nothing of any account: the SFTP port, and for every login the session's
// root as its ChrootDirectory, which the session module pam_varnsftp prepares at each login
// from the confinement it decides then (sftp_session.h). So rule edits, group changes and new
// accounts need no reload, and the fragment's size and a reload's cost do not grow with the
// accounts. The root is set in a "Match all" block: the daemon takes the first value a matching
// block gives, so no later block of the main configuration can replace it.
//
// For that to hold, the main configuration must include the fragment ahead of its own Match
// blocks and set no ChrootDirectory itself (nor any file it includes), authenticate through PAM
// (UsePAM yes) with the module required in its session stack, and serve SFTP with the daemon's
// built-in server (Subsystem sftp internal-sftp): a confined root holds no program that could
// run. The fragment cannot set that last one itself: the daemon refuses a second Subsystem line
// for a name (OpenSSH 9.2: "Subsystem 'sftp' already defined", before 9.5), and Debian's main
// configuration has its own, after the Include; the reload names the line to replace instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sshd/daemon_config.h"

namespace varn::sshd {

// The session module, and the PAM file of the daemon's service that must run it.
inline constexpr char kSessionModule[] = "pam_varnsftp.so";
inline constexpr char kPamServiceFile[] = "/etc/pam.d/sshd";

// The fragment's text, for the session's root at `session_root` and the SFTP port `port`.
// False, with `error`, when the root's path cannot be written into the configuration as it
// stands (it holds a character the daemon would split, expand or unquote).
bool FragmentText(const std::string &session_root, int port, std::string &text, std::string &error);

// The connection that `sshd -T -C` is asked about: a login of a name no account has, from the
// loopback, on `port`. What the configuration gives it, it gives every login that no block of
// the main configuration singles out.
std::string ProbeConnection(int port);

// Why the daemon's effective configuration for the probe connection (the output of
// `sshd -T -C`) would not confine logins through the fragment, in words, with the edit of its
// files (`files`, daemon_config.h) that would make it do so where one line decides; nothing
// when it would.
std::optional<std::string> EffectiveConfigProblem(const std::string &sshd_output,
                                                  const std::string &session_root,
                                                  const std::vector<ConfigFile> &files);

// Why a file of the daemon's configuration (`files`) other than the fragment would take the
// place of the session's root for some logins (a ChrootDirectory line, in a Match block say),
// naming the file and the line; nothing when none does.
std::optional<std::string> OverridingChroot(const std::vector<ConfigFile> &files,
                                            const std::string &fragment);

// Why the PAM file `pam_file` does not run the session module as a required part of its
// session stack (following @include, include and substack lines), or nothing when it does.
std::optional<std::string> SessionModuleProblem(const std::string &pam_file);

} // namespace varn::sshd
