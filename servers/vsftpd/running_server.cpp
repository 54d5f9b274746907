/*
 * Decides how a running vsftpd takes on a changed configuration, and tells it to do so. The
 * listening options and TLS context a server was started on are kept as a text record, and a
 * change is found by comparing that record with the text built from the new configuration.
 * PlanRestart comes before the new configuration is installed: it tries the new socket and picks
 * the kind of changeover. ReloadServer comes after, and sends SIGHUP if the record still matches.
 * Both first make sure that the pid file names a vsftpd started on this root's configuration.
 */
#include "vsftpd/running_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/pid_file.h"
#include "common/socket_table.h"
#include "common/unique_fd.h"
#include "confinement/report_text.h"
#include "platform/internal/system_file.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::SystemErrorText;

// The record of what a server is started on: its listening options, then its TLS context.
std::string ListeningText(const ServerConfig &config) {
    // Records are compared as whole texts, so the order of the lines counts: the same options in
    // another order would read as a change.
    std::string text;
    for (const auto *lines : {&config.listen, &config.tls_context})
        for (const std::string &line : *lines)
            text += line + "\n";
    return text;
}

// The "=" belongs to each key, so "listen=" does not match "listen_port=21". A record line that
// matches none of these keys counts as part of the TLS context.
bool IsListeningLine(const std::string &line) {
    for (const char *key :
         {"listen=", "listen_ipv6=", "listen_address=", "listen_address6=", "listen_port="})
        if (line.rfind(key, 0) == 0)
            return true;
    return false;
}

// The lines of a record that are (or are not) listening options.
std::vector<std::string> RecordLines(const std::string &record, bool listening) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A last line without a newline still counts: find gives npos, substr takes the rest, and
    // start moves to the end of the record.
    while (start < record.size()) {
        size_t end = record.find('\n', start);
        std::string line = record.substr(start, end - start);
        start = end == std::string::npos ? record.size() : end + 1;
        if (IsListeningLine(line) == listening)
            lines.push_back(line);
    }
    return lines;
}

// The socket a server listens on, as its listening lines say.
struct ListenSocket {
    // IPv6 is the starting value because just "listen=YES" selects IPv4; a "listen_ipv6=YES" line
    // needs no case of its own in SocketOf.
    int family = AF_INET6;
    std::string address; // empty: every address of the family (IPv6: IPv4 too)
    int port = 0;
};

// Takes a whole record: the TLS lines match none of the keys tested here and fall through. Without
// a listen_port line the port stays 0.
ListenSocket SocketOf(const std::string &lines) {
    ListenSocket socket;
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        std::string line = lines.substr(start, end - start);
        start = end == std::string::npos ? lines.size() : end + 1;
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "listen" && value == "YES")
            socket.family = AF_INET;
        else if (key == "listen_address" || key == "listen_address6")
            socket.address = value;
        else if (key == "listen_port")
            socket.port = std::atoi(value.c_str());
    }
    return socket;
}

// Wording for PlanRestart's error, such as "every IPv4 address port 2121".
std::string Where(const ListenSocket &socket) {
    std::string address = !socket.address.empty()    ? socket.address
                          : socket.family == AF_INET ? std::string("every IPv4 address")
                                                     : std::string("every address");
    return address + " port " + std::to_string(socket.port);
}

// Binds and listens as vsftpd does (SO_REUSEADDR; an IPv6 socket takes IPv4 too), then lets
// go: 0, or the errno of the step that failed.
int ProbeListen(const ListenSocket &socket) {
    // The descriptor closes itself on each return below, after errno has been copied into the
    // result.
    varn::UniqueFd fd(::socket(socket.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return errno;
    // Without this option, old connections of the port still in TIME_WAIT would make the bind
    // fail, although vsftpd itself could listen.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zeroed storage is the wildcard address in both families, so an empty address needs no
    // further step.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (socket.family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(socket.port));
        if (!socket.address.empty() &&
            ::inet_pton(AF_INET, socket.address.c_str(), &in->sin_addr) != 1)
            return EINVAL;
        length = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(socket.port));
        if (!socket.address.empty() &&
            ::inet_pton(AF_INET6, socket.address.c_str(), &in6->sin6_addr) != 1)
            return EINVAL;
        length = sizeof *in6;
    }
    // The bind alone is not enough: with SO_REUSEADDR, Linux can let two sockets bind one port
    // while neither listens, and the clash then shows at listen.
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        ::listen(fd.get(), 1) != 0)
        return errno;
    return 0;
}

bool WriteRecord(const std::string &path, const ServerConfig &config, std::string &error) {
    // Written by the generator only, under its lock.
    varn::ReplaceResult written =
        varn::ReplaceSystemFile(path, ListeningText(config), varn::WriterLock::Held);
    if (!written) {
        error = "cannot write " + path + ": " + SystemErrorText(written.error);
        return false;
    }
    return true;
}

// A pid file that is missing or does not read as a pid gives the same answer as no server.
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
    // The kernel ends comm with a newline, which is part of the comparison.
    if (comm != "vsftpd\n")
        return false;
    // The arguments in cmdline each end in a NUL byte. One of them must equal the configuration
    // path in full, so a server started on another root's file does not count.
    size_t start = 0;
    for (size_t end; (end = cmdline.find('\0', start)) != std::string::npos; start = end + 1)
        if (cmdline.compare(start, end - start, config) == 0)
            return true;
    return false;
}

} // namespace

// The last text is also what two equal records would give, so ask only about records that differ.
std::string RestartReason(const std::string &before, const std::string &after) {
    bool moved = RecordLines(before, true) != RecordLines(after, true);
    bool tls = RecordLines(before, false) != RecordLines(after, false);
    if (moved && tls)
        return "on the new address or port, with the new TLS certificate or settings";
    if (tls)
        return "with the new TLS certificate or settings, which a running server does not take";
    return "on the new address or port";
}

// A pid alone proves little, since the kernel hands out numbers again; the process behind it is
// checked too.
std::optional<pid_t> RunningServer(const Paths &paths) {
    auto pid = PidOf(paths.pid_file);
    if (pid && IsOurServer(*pid, paths.CurrentConfig()))
        return pid;
    return std::nullopt;
}

bool RecordListening(const Paths &paths, const ServerConfig &config, std::string &error) {
    return WriteRecord(paths.listening, config, error);
}

bool RecordPendingListening(const Paths &paths, const ServerConfig &config, std::string &error) {
    return WriteRecord(paths.pending, config, error);
}

bool PlanRestart(const Paths &paths, const ServerConfig &config, Restart &restart,
                 std::string &error) {
    restart = Restart::None;
    if (!RunningServer(paths))
        return true;
    std::string recorded;
    bool known = varn::ReadWholeFile(paths.listening, recorded) == varn::ReadResult::Ok;
    std::string wanted = ListeningText(config);
    // Equal records mean that neither the socket nor the TLS context changed, so a reload will do
    // and no socket is probed.
    if (known && recorded == wanted)
        return true;
    ListenSocket next = SocketOf(wanted);
    int failed = ProbeListen(next);
    // The new socket could be opened while the old server still listens, for example on a move
    // from port 21 to a free port 2121.
    if (failed == 0) {
        restart = Restart::Beside;
        return true;
    }
    // The running server's own socket holds the port: only it can give the port up.
    if (failed == EADDRINUSE && known && SocketOf(recorded).port == next.port) {
        // This also covers a change of the TLS lines alone: the wanted port is then the one the
        // server itself holds, the probe gives EADDRINUSE, and the ports compare equal.
        restart = Restart::InPlace;
        return true;
    }
    // From here on the result is false and restart stays None. The reason depends on the errno and
    // on whether the record could be read: without it, nobody can tell the server's own socket
    // from another program's.
    error = "cannot listen on " + Where(next) + ": ";
    if (failed != EADDRINUSE)
        error += SystemErrorText(failed);
    else if (known)
        error += "another program listens there (" +
                 varn::PortInUseText(varn::Transport::Tcp, next.port) + ")";
    else
        error += "it is in use, and what the running server listens on is not recorded (" +
                 paths.listening + "); restart the server to apply the change";
    error += "; the server serves on as before";
    return false;
}

bool ReloadServer(const Paths &paths, const ServerConfig &config, Reload &outcome,
                  std::string &error) {
    // Stands for the early returns below, which report success because a server that is not there
    // needs no signal.
    outcome = Reload::NotRunning;
    // A handle taken before the check makes sure that the signal reaches the process that was
    // checked, not one that took its pid meanwhile.
    auto pid = PidOf(paths.pid_file);
    if (!pid)
        return true;
    varn::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!handle && errno == ESRCH)
        return true; // gone
    // ENOSYS means a kernel without pidfd_open; the code then goes on without a handle and signals
    // by pid.
    if (!handle && errno != ENOSYS) {
        error = "cannot open process " + std::to_string(*pid) + ": " + SystemErrorText(errno);
        return false;
    }
    if (!IsOurServer(*pid, paths.CurrentConfig()))
        return true;

    std::string recorded;
    // An unreadable record counts as a change, since nothing then shows that a reload would be
    // enough.
    if (varn::ReadWholeFile(paths.listening, recorded) != varn::ReadResult::Ok ||
        recorded != ListeningText(config)) {
        outcome = Reload::RestartNeeded;
        return true;
    }
    long sent = handle ? ::syscall(SYS_pidfd_send_signal, handle.get(), SIGHUP, nullptr, 0)
                       : ::kill(*pid, SIGHUP);
    if (sent != 0) {
        // The server ended between the check and the signal; outcome still says NotRunning.
        if (errno == ESRCH)
            return true;
        error =
            "cannot signal vsftpd (pid " + std::to_string(*pid) + "): " + SystemErrorText(errno);
        return false;
    }
    // Says that the signal was sent, not that vsftpd has read the file yet.
    outcome = Reload::Signalled;
    return true;
}

} // namespace varn::vsftpd
