#include "vsftpd/running_server.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/pid_file.h"
#include "common/unique_fd.h"
#include "confinement/report_text.h"
#include "platform/internal/system_file.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::SystemErrorText;

std::string ListeningText(const ServerConfig &config) {
    std::string text;
    for (const std::string &line : config.listen)
        text += line + "\n";
    return text;
}

std::optional<pid_t> PidOf(const std::string &pid_file) {
    pid_t pid = 0;
    if (varn::ReadPidFile(pid_file, pid) != varn::PidFile::Ok)
        return std::nullopt;
    return pid;
}

// The process is vsftpd, started with `config` as its configuration.
bool IsOurServer(pid_t pid, const std::string &config) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::string comm, cmdline;
    if (varn::ReadWholeFile(proc + "/comm", comm) != varn::ReadResult::Ok ||
        varn::ReadWholeFile(proc + "/cmdline", cmdline) != varn::ReadResult::Ok)
        return false;
    if (comm != "vsftpd\n")
        return false;
    size_t start = 0;
    for (size_t end; (end = cmdline.find('\0', start)) != std::string::npos; start = end + 1)
        if (cmdline.compare(start, end - start, config) == 0)
            return true;
    return false;
}

} // namespace

std::optional<pid_t> RunningServer(const Paths &paths) {
    auto pid = PidOf(paths.pid_file);
    if (pid && IsOurServer(*pid, paths.CurrentConfig()))
        return pid;
    return std::nullopt;
}

bool RecordListening(const Paths &paths, const ServerConfig &config, std::string &error) {
    // Written by the generator only, under its lock.
    varn::ReplaceResult written =
        varn::ReplaceSystemFile(paths.listening, ListeningText(config), varn::WriterLock::Held);
    if (!written) {
        error = "cannot write " + paths.listening + ": " + SystemErrorText(written.error);
        return false;
    }
    return true;
}

bool ReloadServer(const Paths &paths, const ServerConfig &config, Reload &outcome,
                  std::string &error) {
    outcome = Reload::NotRunning;
    // A handle taken before the check makes sure that the signal reaches the process that was
    // checked, not one that took its pid meanwhile.
    auto pid = PidOf(paths.pid_file);
    if (!pid)
        return true;
    varn::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!handle && errno == ESRCH)
        return true; // gone
    if (!handle && errno != ENOSYS) {
        error = "cannot open process " + std::to_string(*pid) + ": " + SystemErrorText(errno);
        return false;
    }
    if (!IsOurServer(*pid, paths.CurrentConfig()))
        return true;

    std::string recorded;
    if (varn::ReadWholeFile(paths.listening, recorded) != varn::ReadResult::Ok ||
        recorded != ListeningText(config)) {
        outcome = Reload::RestartNeeded;
        return true;
    }
    long sent = handle ? ::syscall(SYS_pidfd_send_signal, handle.get(), SIGHUP, nullptr, 0)
                       : ::kill(*pid, SIGHUP);
    if (sent != 0) {
        if (errno == ESRCH)
            return true;
        error =
            "cannot signal vsftpd (pid " + std::to_string(*pid) + "): " + SystemErrorText(errno);
        return false;
    }
    outcome = Reload::Signalled;
    return true;
}

} // namespace varn::vsftpd
