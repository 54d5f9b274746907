// varnsshdutils: the platform's SSH utility command.
//
//   varnsshdutils --hup sftpd       reload the SFTP settings (VLIBSFTPHup, varnftp sftp reload)
//   varnsshdutils --refuse sftpd    refuse over SSH the logins the chroot rules confine
//   varnsshdutils --remove sftpd    take the SFTP settings out of the daemon's configuration
//
// --hup:
// Writes the SFTP fragment of the SSH daemon's configuration,
// /etc/ssh/sshd_config.d/varn-sftp.conf, which the daemon's main configuration
// /etc/ssh/sshd_config includes (ahead of its own Match blocks), and makes the running
// daemon, found through /run/sshd.pid, reload it.
//
// The fragment holds nothing of any account (sftp_fragment.h): the SFTP port ("sftpPort"), and
// for every login the session's root as its ChrootDirectory. Who is confined where is decided
// at each login by the session module pam_varnsftp in the daemon (sftp_session.h), from the
// chroot rules, the account and its groups, and the switches as they are at that moment: rule
// edits, group changes, new names and the switches need no reload.
//
// A reload is one transaction, serialised with the others by a lock in /run/varn
// (sftp_reload.h). It is refused, naming what is wrong, when the files every login is decided
// on cannot be read (the settings file, the rule file: every login would be refused), when the
// main configuration would not confine through the fragment (no Include of it ahead of its
// Match blocks, a ChrootDirectory of its own, UsePAM no, an SFTP server other than
// internal-sftp), and when /etc/pam.d/sshd does not run the session module as required. The
// new fragment is checked by the daemon's own program (sshd -t, sshd -T) against the main
// configuration before it replaces the old one, and after SIGHUP the daemon must listen on its
// port again within 10 s, or the old fragment is put back and the daemon signalled again. A
// reload that succeeds records what it checked in /var/lib/varn/sshd/checked-config, and one
// that fails from its check on removes that record: the session module admits a confined
// login only while the daemon runs on what was checked (checked_config.h).
//
// Once the daemon confines through the fragment, the logins --refuse kept out are let in again.
//
// --refuse and --remove are run by the packages' maintainer scripts, in this order when the
// package goes, the reverse of installing (refused_logins.h): --refuse writes
// /etc/pam.d/varn-sshd-refused from the rules as they are, which the daemon's PAM service
// includes, so that no login the rules confine gets in while the fragment is not in effect;
// --remove then takes the fragment out and makes the daemon reload without it.
//
// Fixed paths are taken below VARN_SYSROOT when that is set (/proc is always the real one).
//
// Exit status: 0 done, also when no daemon runs (it reads the fragment when it starts);
// 1 failure, with the reason on stderr: nothing was changed, or the old fragment was put back;
// 2 usage error.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "sshd/sftp_reload.h"

namespace {

constexpr char kProgram[] = "varnsshdutils";

enum Exit { kOk = 0, kFailed = 1, kUsage = 2 };

} // namespace

using Transaction = varn::sshd::ReloadOutcome (*)(const varn::sshd::ReloadSetup &);

struct Verb {
    const char *name;
    Transaction run;
};

constexpr Verb kVerbs[] = {
    {"--hup", varn::sshd::ReloadSftp},
    {"--refuse", varn::sshd::RefuseConfinedLogins},
    {"--remove", varn::sshd::RemoveSftp},
};

int main(int argc, char **argv) {
    Transaction run = nullptr;
    for (const Verb &verb : kVerbs)
        if (argc == 3 && std::strcmp(argv[1], verb.name) == 0 && std::strcmp(argv[2], "sftpd") == 0)
            run = verb.run;
    if (run == nullptr) {
        std::fprintf(stderr, "usage: %s --hup|--refuse|--remove sftpd\n", kProgram);
        return kUsage;
    }
    // A new fragment must never be writable by others, whatever umask the caller had.
    ::umask(022);
    varn::sshd::ReloadSetup setup;
    std::string error;
    if (!varn::sshd::DefaultReloadSetup(setup, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return kFailed;
    }
    varn::sshd::ReloadOutcome outcome = run(setup);
    for (const std::string &message : outcome.messages)
        std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return outcome.ok ? kOk : kFailed;
}
