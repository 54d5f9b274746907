// What varnsshdutils checked of the SSH daemon's configuration, recorded for the session
// module, which admits a confined login only while the daemon serving it runs on exactly that.
//
// Why. The session module prepares a login's root, but only the daemon's configuration makes
// the daemon enter it (the fragment's ChrootDirectory first among the Match blocks, the built-in
// SFTP server, PAM). An administrator's edit of the main configuration or of a file it includes
// ("Match User NAME" with "ChrootDirectory none" ahead of the Include, say) followed by a plain
// reload of the daemon, an upgrade of the daemon's program, a daemon that started before the
// fragment was written, a reload whose check failed: none passes through varnsshdutils, and each
// would send a confined login out with a shell and the whole machine. So the module refuses a
// confined login unless the configuration its daemon runs on is the one varnsshdutils checked.
//
// What the daemon runs on. OpenSSH 9.2 reads its configuration files when its listener starts
// and again when SIGHUP makes it execute itself anew (same pid; it closes its listening sockets
// first and binds new ones after reading). For each connection the listener forks a child that
// executes the daemon's program again and gets the configuration's text, included files and
// all, from the listener through a pipe: it never reads the files itself (sshd.c,
// send_rexec_state). So a login gets what its listener read last, as parsed by the program the
// connection's process runs. The module runs in that process: PAM's session opens in the
// per-connection privileged process, a direct child of the listener, before privilege
// separation forks again (sshd.c, do_pam_session).
//
// The record, written by varnsshdutils after a successful check (and, for a running daemon,
// once it listens again after the reload's SIGHUP) and removed when a check fails: every file
// of the configuration (daemon_config.h) with its content and its identity, the identity of the
// daemon's program, the boot it was made in (the kernel's boot id), the moment of the record in
// clock ticks since that boot, and when the daemon ran, its listener: pid, creation time and the
// listening sockets it held. Before it records, varnsshdutils makes sure that no file changed
// between its check and the record (the fragment aside, which must hold what it wrote), so the
// listener it signalled read exactly what was checked. The record lives in /var/lib/varn/sshd,
// a directory of root's that nobody else may write, mode 0600, and is kept across boots, so
// that the daemon started at boot serves confined logins without a reload first (see (c)).
//
// The test at a confined login (ConfigCheckProblem):
// - the record exists, is root's alone and whole;
// - the program the connection's process runs (/proc/self/exe) is the program checked: an
//   upgrade replaces it, and the connections after it run the new one;
// - the configuration's files, read as the daemon reads them, hold what was checked, byte for
//   byte: an edit counts at once, before any reload could read it, and one reverted to the same
//   content reads as none;
// - the listener (the parent process) read what was checked, which is known in one of two ways:
//   (a) it is the listener recorded (the same pid and creation time) and still holds every
//       listening socket it held then: it has not executed itself again since (the new image
//       binds new sockets, whose inode numbers come from a counter that does not go back);
//   (b) it was created after the record, and no file has been written since the record (the
//       same identities): whatever it read, at its start or at a SIGHUP since, was what was
//       checked. This admits a daemon started after a check made while it was stopped (at
//       boot, say), and a restart onto unchanged files.
//   (c) the record was made in an earlier boot (another boot id), and the files have the
//       identities recorded: every process of this boot, the listener included, started
//       after the record, and whatever it read, at its start or at a SIGHUP since, was read
//       after the record from files not written since, so it read what was checked. The
//       listener, pid and clock ticks of an earlier boot mean nothing in this one and are not
//       compared. A file's identity holds its change time, which every write moves on and
//       which only root can set back (by setting the clock): an edit made before or after
//       the boot, reverted or not, and a SIGHUP onto it are refused as in (b). A file system
//       that numbers its files anew at each mount (or a device numbered anew) gives other
//       identities, and confined logins are refused until a reload: the safe side.
//   A listener that read its files again since the record (a SIGHUP by anyone but
//   varnsshdutils) is refused unless (b) holds: an edit then reverted with a SIGHUP in between
//   looks afterwards like the same edit and SIGHUP after the revert, which would be harmless,
//   so both are refused until the next reload. A process's creation time is known in clock
//   ticks only: varnsshdutils returns only once the tick of its record has passed, so that a
//   daemon started after it returns counts as created after the record.
// An unconfined login is never tested: no record, a stale one or a changed configuration must
// not lock out root or an unconfined account.
//
// It costs a confined login some 30 system calls, 35 to 55 us (bench/config_check_bench.cpp).
//
// Not covered: a daemon run from inetd or a socket unit (sshd -i) has no listener of its own
// and is refused for confined logins; the PAM service, which the daemon reads at every login, is
// the reload's check alone (a module that does not run cannot refuse); options given on the
// daemon's command line (-f, -o: Debian's SSHD_OPTS in /etc/default/ssh) are not compared.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "sshd/daemon_config.h"

namespace varn::sshd {

// The record's fixed path (taken below VARN_SYSROOT when it is set).
inline constexpr char kCheckedConfigPath[] = "/var/lib/varn/sshd/checked-config";

// The kernel's id of the running boot, a new one at every boot (never below VARN_SYSROOT).
inline constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";

// The listener varnsshdutils reloaded.
struct Listener {
    pid_t pid = 0;
    unsigned long long start_ticks = 0; // its creation (ProcStat::start_ticks)
    std::set<ino_t> sockets;            // its listening sockets, never empty
};

struct CheckedConfig {
    std::string program; // the daemon's program, as checked
    FileIdentity program_identity;
    std::optional<Listener> listener; // none when the daemon was not running
    std::string boot_id;              // the boot the record was made in (kBootIdPath)
    unsigned long long tick = 0;      // the record's moment, in clock ticks since that boot
    std::vector<ConfigFile> files;    // the configuration, in the daemon's order
};

// The record's text, and the record from its text (false when it is not a whole record).
std::string CheckedConfigText(const CheckedConfig &record);
bool ParseCheckedConfig(std::string_view text, CheckedConfig &record);

// The path of the record below the system root; false with `error`.
bool CheckedConfigPath(std::string &path, std::string &error);

// Replaces the record at `path` (mode 0600) durably, or removes it (a missing one is no
// failure). The caller holds the reload lock. False with `error`.
bool WriteCheckedConfig(const std::string &path, const CheckedConfig &record, std::string &error);
bool RemoveCheckedConfig(const std::string &path, std::string &error);

// The identity of the program file `path` (followed to the file it names). False with `error`.
bool ProgramIdentity(const std::string &path, FileIdentity &identity, std::string &error);

// The running boot's id; false with `error` when it cannot be read.
bool CurrentBootId(std::string &boot_id, std::string &error);

// Clock ticks since boot, as process creation times count them; and a wait until that count has
// passed `tick`.
unsigned long long BootTicks();
void WaitPastTick(unsigned long long tick);

// The first file that `now` holds differently from `checked` (other content, another file, one
// more or one less), in words; nothing when they hold the same.
std::optional<std::string> ChangedFile(const std::vector<ConfigFile> &checked,
                                       const std::vector<ConfigFile> &now);

// The session module's test for a confined login, in the per-connection process of the daemon:
// why the daemon serving this login may not run on the configuration varnsshdutils checked, in
// words that end with what to do; nothing when it runs on it.
std::optional<std::string> ConfigCheckProblem();

} // namespace varn::sshd
