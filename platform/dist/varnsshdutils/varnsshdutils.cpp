// varnsshdutils: the platform's SSH utility command.
//
//   varnsshdutils --hup sftpd
//
// Writes the SFTP fragment of the SSH daemon's configuration,
// /etc/ssh/sshd_config.d/varn-sftp.conf, from libvarnftp's SFTP configuration: the SFTP port,
// and the users with a home rule confined to their home directories with internal-sftp while
// the FTP user chroot switch is on. The fragment is replaced atomically. Then the running
// daemon, found through /run/sshd.pid, gets SIGHUP and reloads its configuration. Reloads run
// one at a time, under the lock /run/varn/varnsshdutils.lock: one that read an older
// configuration cannot write its fragment after one that read a newer one.
//
// Fixed paths are taken below VARN_SYSROOT when that is set (/proc is always the real one).
//
// Exit status: 0 done, also when no daemon runs (it reads the fragment when it starts);
// 1 failure: the fragment could not be built or written, or the daemon could not be
// signalled; 2 usage error. When the fragment cannot be built the old one stays in place and
// nothing is signalled.
//
// User names go into Match User lines between double quotes, comma-separated. A name that
// the daemon's configuration syntax cannot carry unchanged (see NameProblem) fails the whole
// run rather than leave that user unconfined.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/lock_file.h"
#include "common/unique_fd.h"
#include "varnftp.h"

namespace {

constexpr char kProgram[] = "varnsshdutils";
constexpr char kFragmentPath[] = "/etc/ssh/sshd_config.d/varn-sftp.conf";
constexpr char kPidPath[] = "/run/sshd.pid";
constexpr char kLockDirectory[] = "/run/varn";
constexpr char kLockPath[] = "/run/varn/varnsshdutils.lock";
constexpr int kLockTimeoutMs = 30000; // a reload takes milliseconds; this only ends a hang
constexpr char kDaemon[] = "sshd";
constexpr size_t kMatchLineBudget = 1000; // bytes of names per Match User line
constexpr int kDirectoryAccounts = 8;

enum Exit { kOk = 0, kFailed = 1, kUsage = 2 };

void Say(const std::string &message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

std::string ErrorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// A name as it can be shown on a terminal: control characters and quotes escaped.
std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Why a user name cannot stand in a quoted, comma-separated Match User list, or null when it
// can. Commas separate patterns, '*' and '?' are wildcards and a leading '!' negates, none of
// which can be escaped; quotes and backslashes before a quote, a backslash or a space are read
// differently by different daemon versions; a list beginning with '#' reads as a comment.
const char *NameProblem(std::string_view name) {
    if (name.empty())
        return "it is empty";
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            return "it holds a control character";
        if (c == '"' || c == '\'')
            return "it holds a quote";
        if (c == ',')
            return "it holds a comma";
        if (c == '*' || c == '?')
            return "it holds a wildcard character";
        if (c == '!')
            return "it holds '!'";
        if (c == '\\' && (i + 1 == name.size() || name[i + 1] == '\\' || name[i + 1] == ' '))
            return "it holds a backslash at its end or before a backslash or a space";
    }
    if (name.front() == '#')
        return "it begins with '#'";
    if (name.front() == ' ' || name.back() == ' ')
        return "it begins or ends with a space";
    return nullptr;
}

void AppendMatchBlock(std::string &out, const std::string &names) {
    out += "Match User \"" + names + "\"\n";
    out += "\tChrootDirectory %h\n";
    out += "\tForceCommand internal-sftp\n";
    out += "\tAllowTcpForwarding no\n";
    out += "\tX11Forwarding no\n";
    out += "\tPermitTunnel no\n";
}

// The fragment's text, or false with `error` set.
bool BuildFragment(const SFTPCONFIG &config, std::string &out, std::string &error) {
    out = "# SFTP settings of the appliance, written by varnsshdutils from the file-transfer\n"
          "# configuration. Changes made here are lost at the next reload.\n";
    out += "Port " + std::to_string(config.nPort) + "\n";

    const VLIBSZLIST *users = config.pslChrootUser;
    if (!config.blUserChroot) {
        out += "# The user chroot switch is off: no user is confined.\n";
        return true;
    }
    if (users->nCount == 0) {
        out += "# No user is confined to a home directory.\n";
        return true;
    }
    out += "# Users confined to their home directories, SFTP only.\n";
    std::string names;
    for (int i = 0; i < users->nCount; ++i) {
        std::string_view name(users->ppszItem[i]);
        if (const char *problem = NameProblem(name)) {
            error = "the user name \"" + Printable(name) +
                    "\" cannot be written into the SSH daemon's configuration: " + problem;
            return false;
        }
        if (!names.empty() && names.size() + 1 + name.size() > kMatchLineBudget) {
            AppendMatchBlock(out, names);
            names.clear();
        }
        if (!names.empty())
            names += ',';
        names += name;
    }
    AppendMatchBlock(out, names);
    return true;
}

bool RootPath(const char *system_path, std::string &path) {
    char buffer[4096];
    if (VLIBCRootPath(system_path, buffer, sizeof buffer) == nullptr) {
        Say(std::string("the path ") + system_path + " does not fit below VARN_SYSROOT");
        return false;
    }
    path = buffer;
    return true;
}

const char *StepName(varn::ReplaceStep step) {
    switch (step) {
    case varn::ReplaceStep::Stat:
        return "reading the old file's status";
    case varn::ReplaceStep::CreateTemp:
        return "creating the temporary file";
    case varn::ReplaceStep::Write:
        return "writing";
    case varn::ReplaceStep::Sync:
        return "flushing to disk";
    case varn::ReplaceStep::Chown:
        return "keeping the old file's owner and group";
    case varn::ReplaceStep::Chmod:
        return "setting the mode";
    case varn::ReplaceStep::Close:
        return "closing";
    case varn::ReplaceStep::Rename:
        return "moving the new file into place";
    case varn::ReplaceStep::SyncDir:
        return "syncing the directory";
    case varn::ReplaceStep::None:
        break;
    }
    return "replacing";
}

// The pid in the daemon's pid file: 0 when there is no pid file, -1 when it cannot be read or
// holds no valid pid.
long ReadDaemonPid(const std::string &pid_path) {
    std::string content;
    if (varn::ReadWholeFile(pid_path, content) != varn::ReadResult::Ok) {
        if (errno == ENOENT)
            return 0;
        Say("cannot read " + pid_path + ": " + ErrorText(errno));
        return -1;
    }
    while (!content.empty() && (content.back() == '\n' || content.back() == ' '))
        content.pop_back();
    long pid = 0;
    bool digits = !content.empty() && content.size() <= 10 &&
                  content.find_first_not_of("0123456789") == std::string::npos;
    if (digits)
        pid = std::stol(content);
    if (!digits || pid <= 1 || pid > INT_MAX) {
        Say(pid_path + " holds no valid process id");
        return -1;
    }
    return pid;
}

// The name of the process (/proc/<pid>/comm), or empty when there is no such process.
std::string ProcessName(long pid) {
    std::string comm;
    if (varn::ReadWholeFile("/proc/" + std::to_string(pid) + "/comm", comm) != varn::ReadResult::Ok)
        return {};
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// Sends SIGHUP to the daemon named by the pid file, once it is confirmed to be sshd. A process
// handle (pidfd) taken before the check makes sure that the signal reaches the process that
// was checked, not one that took its pid meanwhile.
int SignalDaemon(const std::string &pid_path) {
    long pid = ReadDaemonPid(pid_path);
    if (pid < 0)
        return kFailed;
    if (pid == 0) {
        Say("sshd is not running (no " + pid_path + "); it reads the new settings when it starts");
        return kOk;
    }
    varn::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!handle && errno != ENOSYS) {
        if (errno == ESRCH) {
            Say("sshd is not running (stale " + pid_path +
                "); it reads the new settings when it starts");
            return kOk;
        }
        Say("cannot open process " + std::to_string(pid) + ": " + ErrorText(errno));
        return kFailed;
    }
    std::string name = ProcessName(pid);
    if (name.empty()) {
        Say("sshd is not running (stale " + pid_path +
            "); it reads the new settings when it starts");
        return kOk;
    }
    if (name != kDaemon) {
        Say(pid_path + " names process " + std::to_string(pid) + " (" + Printable(name) +
            "), which is not sshd; nothing was signalled");
        return kFailed;
    }
    long sent = handle ? ::syscall(SYS_pidfd_send_signal, handle.get(), SIGHUP, nullptr, 0)
                       : ::kill(static_cast<pid_t>(pid), SIGHUP);
    if (sent != 0) {
        if (errno == ESRCH) {
            Say("sshd exited before it could be signalled; it reads the new settings when it "
                "starts");
            return kOk;
        }
        Say("cannot signal sshd (pid " + std::to_string(pid) + "): " + ErrorText(errno));
        return kFailed;
    }
    return kOk;
}

struct ConfigRelease {
    SFTPCONFIG *config;
    ~ConfigRelease() { VARNSFTPConfigFree(config); }
};

int ReloadSftp() {
    std::string lock_directory;
    std::string lock_path;
    if (!RootPath(kLockDirectory, lock_directory) || !RootPath(kLockPath, lock_path))
        return kFailed;
    if (!varn::MakeLockDirectory(lock_directory)) {
        Say("cannot create " + lock_directory + ": " + ErrorText(errno));
        return kFailed;
    }
    auto lock = varn::LockFile::Acquire(lock_path, kLockTimeoutMs);
    if (!lock) {
        Say(errno == EWOULDBLOCK ? "another reload still held " + lock_path + " after " +
                                       std::to_string(kLockTimeoutMs / 1000) + " s"
                                 : "cannot lock " + lock_path + ": " + ErrorText(errno));
        return kFailed;
    }

    SFTPCONFIG config{};
    ConfigRelease release{&config};
    if (VARNSFTPConfigGet(3, &config) < 0) {
        char detail[128];
        std::snprintf(detail, sizeof detail, "error 0x%04X (%s:%d)",
                      static_cast<unsigned>(VLIBCErrGet()), VLIBCErrorGetFile(),
                      VLIBCErrorGetLine());
        Say(std::string("cannot read the SFTP configuration: ") + detail);
        return kFailed;
    }
    // The configuration's list gives domain accounts precedence over directory-service
    // accounts: while both kinds are switched on it leaves out the directory-service users.
    // Their home rules confine them all the same, so they are added by a listing of their own.
    if (config.pslChrootUser == nullptr ||
        VARNFTPChrootUserEnum(&config.pslChrootUser, kDirectoryAccounts, nullptr, nullptr) < 0) {
        // Writing the fragment without the list would drop every user's confinement.
        Say("cannot list the users confined to their home directories; the SFTP settings were "
            "left as they were");
        return kFailed;
    }

    std::string fragment;
    std::string error;
    if (!BuildFragment(config, fragment, error)) {
        Say(error + "; the SFTP settings were left as they were");
        return kFailed;
    }

    std::string fragment_path;
    std::string pid_path;
    if (!RootPath(kFragmentPath, fragment_path) || !RootPath(kPidPath, pid_path))
        return kFailed;
    varn::ReplaceResult written =
        varn::ReplaceFile(fragment_path, fragment, varn::WriterLock::Held);
    if (!written) {
        Say("cannot write " + fragment_path + " (" + StepName(written.failed) +
            "): " + ErrorText(written.error));
        return kFailed;
    }
    return SignalDaemon(pid_path);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[1], "--hup") != 0 || std::strcmp(argv[2], "sftpd") != 0) {
        std::fprintf(stderr, "usage: %s --hup sftpd\n", kProgram);
        return kUsage;
    }
    // A new fragment must never be writable by others, whatever umask the caller had.
    ::umask(022);
    return ReloadSftp();
}
