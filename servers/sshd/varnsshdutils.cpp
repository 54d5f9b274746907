// varnsshdutils: the platform's SSH utility command.
//
//   varnsshdutils --hup sftpd
//
// Writes the SFTP fragment of the SSH daemon's configuration,
// /etc/ssh/sshd_config.d/varn-sftp.conf, which the daemon's main configuration
// /etc/ssh/sshd_config includes (ahead of its own Match blocks), and makes the running
// daemon, found through /run/sshd.pid, reload it.
//
// The fragment sets the SFTP port ("sftpPort") and confines over SFTP exactly the accounts the
// FTP server confines: every account to which a chroot rule applies, resolved with the
// library's own answer (VARNFTPChrootPathGet), is confined to that directory with
// internal-sftp only and no forwarding, or refused when the rule is invalid or the daemon
// would refuse the directory as a chroot (not owned by root, or writable by its group or
// others, anywhere along the path: a warning names it). Members who join a confined group
// after the reload are confined at their next login by the group's rule; another spelling of
// a confined name (an account directory that ignores case) is refused. Accounts no rule
// applies to are not restricted. See sftp_fragment.h for the blocks and their order.
//
// The switches:
// - the FTP user chroot switch: while it is off, nobody is confined (over FTP either);
// - the "sftp" service's enabled state: while it is disabled, the accounts the rules confine
//   are refused, since they may use nothing but SFTP; the port and everyone else are left to
//   the daemon's own configuration as when it is enabled. Starting and stopping the daemon
//   is the SSH service's business, not this command's.
//
// A reload is one transaction, serialised with the others by a lock in /run/varn (sftp_reload.h):
// the new fragment is checked by the daemon's own program (sshd -t) against the main
// configuration before it replaces the old one, and after SIGHUP the daemon must listen on
// its port again within 10 s, or the old fragment is put back and the daemon signalled again.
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

int main(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[1], "--hup") != 0 || std::strcmp(argv[2], "sftpd") != 0) {
        std::fprintf(stderr, "usage: %s --hup sftpd\n", kProgram);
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
    varn::sshd::ReloadOutcome outcome = varn::sshd::ReloadSftp(setup);
    for (const std::string &message : outcome.messages)
        std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return outcome.ok ? kOk : kFailed;
}
