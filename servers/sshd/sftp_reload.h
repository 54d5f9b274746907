// One reload of the SFTP settings, from reading them to the daemon listening again.
//
// Under an exclusive lock:
// 1. read the SFTP port, and make sure that the settings and the rules every login will be
//    decided on can be read (a reload is not made on files that would refuse every login);
// 2. check the fragment (sftp_fragment.h: the port and the session's root, whatever the
//    accounts) with the daemon's own program (sshd -t, and sshd -T for a login that no Match
//    block singles out) against the main configuration that includes it, before it replaces
//    the old one (sshd_check.h); make sure the main configuration confines through it (the
//    session's root as every login's ChrootDirectory, PAM with the session module required,
//    the built-in SFTP server, no ChrootDirectory of its own or in a file it includes) and that
//    the daemon will be able to listen on the SFTP port;
// 3. replace the fragment atomically, send the daemon SIGHUP, and wait for it to listen on its
//    port again;
// 4. record what was checked for the session module (checked_config.h), once the files are
//    found as the check read them (the fragment aside, which holds what step 3 wrote): a
//    confined login is admitted only while the daemon runs on that.
// When step 3 or 4 fails, the old fragment is put back (and the daemon signalled once more).
// Whenever the reload fails before step 3, the old fragment stays and the daemon is not
// signalled. Whenever it fails from step 2 on, the record is removed: confined logins are
// refused until a reload succeeds.
// Once the daemon enters the session's root (or will, when it starts), the logins the PAM
// file of refused logins kept out are let in again (refused_logins.h).
//
// The packages' maintainer scripts run the two other transactions, under the same lock: the
// refusals written from the rules as they are, and the fragment taken out (which removes the
// record first).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace varn::sshd {

struct ReloadSetup {
    std::string fragment;    // the fragment the daemon's main configuration includes
    std::string main_config; // the daemon's main configuration
    std::string pid_file;    // the daemon's pid file
    std::string pam_file;    // the PAM file of the daemon's service
    std::string run_dir;     // a directory only root may write: the lock, candidate files
    std::string refusals;    // the PAM file of the logins refused while no fragment confines
    std::string sshd = "/usr/sbin/sshd";
    std::chrono::milliseconds lock_wait{30000};   // for another reload to finish
    std::chrono::milliseconds daemon_wait{10000}; // for the daemon to listen after SIGHUP
    std::chrono::milliseconds check_bound{30000}; // for each run of the daemon's program
};

// The system's paths, taken below VARN_SYSROOT when it is set. False, with `error`, when they
// do not fit.
bool DefaultReloadSetup(ReloadSetup &setup, std::string &error);

struct ReloadOutcome {
    bool ok = false;
    std::vector<std::string> messages; // warnings ("warning: ...") and notes, then the failure
};

ReloadOutcome ReloadSftp(const ReloadSetup &setup);

// Writes the PAM file of refused logins from the rules as they are now: every account they
// confine, or every account but root when they cannot be read.
ReloadOutcome RefuseConfinedLogins(const ReloadSetup &setup);

// Takes the fragment out and makes a running daemon reload without it, waiting until it
// listens again; when it does not, the fragment is put back and the daemon signalled once more.
// Run once the PAM file refuses the confined logins: without the fragment no login is confined.
ReloadOutcome RemoveSftp(const ReloadSetup &setup);

} // namespace varn::sshd
