// Who is confined where over SFTP: each account's confinement as the SSH daemon applies it,
// from the fragment varnsshdutils writes.
//
// The answer follows the account's confinement (account_confinement.h), which is the
// library's own, and three things of the SSH daemon's:
// - while the FTP user chroot switch is off nobody is confined, over FTP or SFTP;
// - while the "sftp" service is disabled, every account the rules confine is refused: such an
//   account may use nothing but SFTP, and SFTP is off (the others keep what the daemon's own
//   configuration gives them);
// - the daemon refuses a chroot directory that is not owned by root or that its group or
//   others may write, anywhere along its path; such an account is refused rather than let in
//   unconfined, and so is one whose directory or name the daemon's configuration cannot carry.
#pragma once

#include <optional>
#include <string>

#include "confinement/account_confinement.h"

namespace varn::confinement {

struct SftpSwitches {
    bool user_chroot = false;     // the FTP user chroot switch
    bool service_enabled = false; // the "sftp" service's enabled state
    int port = 22;                // the SFTP port ("sftpPort")
};

// Reads the switches and the port (VARNSFTPConfigGet, basic part). False, with `error` in
// words, when the settings cannot be read.
bool ReadSftpSwitches(SftpSwitches &switches, std::string &error);

enum class SftpConfinement {
    None,      // not confined: the daemon's own configuration applies
    Directory, // SFTP only, inside `directory`, no forwarding
    Refused,   // every login is refused
};

struct SftpAccess {
    SftpConfinement confinement = SftpConfinement::None;
    std::string directory; // Directory: the chroot directory
    std::string reason;    // Refused: why, in words
};

// The SFTP confinement of one resolved account, exactly as varnsshdutils writes it. An account
// whose name the daemon's configuration cannot carry is Refused here with that reason; the
// reload itself then fails (the fragment cannot name it), and the daemon keeps its old one.
SftpAccess SftpAccessOf(const AccountConfinement &account, const SftpSwitches &switches);

// For a command that has just confined the account `name`: a warning in words when the SSH
// daemon's configuration cannot carry the account's name (as the account directory gives it),
// so that every SFTP reload fails while a rule confines it; nothing otherwise, also when no
// account has that name.
std::optional<std::string> SftpNameWarning(const std::string &name);

// Why the SSH daemon would refuse `directory` as a chroot, in words, or nothing when it would
// accept it: an absolute path whose every component exists, is owned by root and is writable
// by neither its group nor others, and names a directory (symbolic links followed, as the
// daemon does).
std::optional<std::string> ChrootDirectoryProblem(const std::string &directory);

} // namespace varn::confinement
