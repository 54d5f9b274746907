// The SFTP fragment of the SSH daemon's configuration, and what the daemon's main configuration
// must say for it to confine.
//
// The fragment holds nothing of any account: it gives every login the session's root as its
// ChrootDirectory, which the session module pam_varnsftp prepares at each login from the
// confinement it decides then (sftp_session.h). So rule edits, group changes and new accounts
// need no reload, and the fragment's size and a reload's cost do not grow with the accounts.
//
// For that to hold, the main configuration must include the fragment ahead of its own Match
// blocks and set no ChrootDirectory itself, authenticate through PAM (UsePAM yes) with the
// module in its session stack, and serve SFTP with the daemon's built-in server (Subsystem sftp
// internal-sftp): a confined root holds no program.
#pragma once

#include <optional>
#include <string>

namespace varn::sshd {

// The session module, and the PAM file of the daemon's service that must run it.
inline constexpr char kSessionModule[] = "pam_varnsftp.so";
inline constexpr char kPamServiceFile[] = "/etc/pam.d/sshd";

// The fragment's text, for the session's root at `session_root`.
std::string FragmentText(const std::string &session_root);

// Why the daemon's effective configuration (the output of `sshd -T` over the fragment) would
// not confine logins through the fragment, in words; nothing when it would.
std::optional<std::string> EffectiveConfigProblem(const std::string &sshd_output,
                                                  const std::string &session_root);

// Why a file of the daemon's configuration other than the fragment would override the
// session's root for some logins (a ChrootDirectory line, in a Match block say), naming the
// file and the line; nothing when none does. `files` are the main configuration and the files
// beside the fragment.
std::optional<std::string> OverridingChroot(const std::string &main_config,
                                            const std::string &fragment);

// Why the PAM file `pam_file` does not run the session module, or nothing when it does.
std::optional<std::string> SessionModuleProblem(const std::string &pam_file);

} // namespace varn::sshd
