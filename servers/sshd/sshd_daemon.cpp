/*
 * Finds a running sshd from its pid file, signals it, and tells whether it has come back with new
 * listening sockets. FindDaemon fills the Daemon that the listing, signalling and waiting
 * functions then work on, preferring its process handle for signals and end checks and falling
 * back to the bare pid. A reload is followed by comparing socket inodes, so the set from
 * ListeningSockets has to be taken before SignalDaemon and then handed to WaitListening. CanListen
 * stands apart from that sequence: it needs no Daemon and tries a bind of its own on an address.
 */
#include "sshd/sshd_daemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/pid_file.h"
#include "common/proc_stat.h"
#include "common/socket_table.h"
#include "confinement/report_text.h"

namespace varn::sshd {
namespace {

using Clock = std::chrono::steady_clock;
using confinement::Printable;
using confinement::SystemErrorText;

constexpr char kDaemonName[] = "sshd";
// The pause between two looks in WaitListening, which can therefore overrun its bound by about
// this much.
constexpr auto kPollPause = std::chrono::milliseconds(10);

std::string ProcPath(pid_t pid, const char *entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The pid in the pid file: 0 when there is none, -1 (with `message`) when it cannot be read or
// holds no valid pid.
long ReadPid(const std::string &pid_file, std::string &message) {
    pid_t pid = 0;
    switch (ReadPidFile(pid_file, pid)) {
    case PidFile::Ok:
        return pid;
    case PidFile::Missing:
        return 0;
    case PidFile::Unreadable:
        message = "cannot read " + pid_file + ": " + SystemErrorText(errno);
        return -1;
    case PidFile::Invalid:
        break;
    }
    message = pid_file + " holds no valid process id";
    return -1;
}

// The name of the process (/proc/<pid>/comm), or empty when there is no such process.
std::string ProcessName(pid_t pid) {
    std::string comm;
    if (ReadWholeFile(ProcPath(pid, "comm"), comm) != ReadResult::Ok)
        return {};
    // The kernel ends comm with a newline, which would make the exact comparison with kDaemonName
    // fail.
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// Adds the listening TCP sockets of the process's network namespace bound to `port` (any port
// when 0) that are among `held`.
bool ListenersOf(pid_t pid, int port, const std::set<ino_t> &held, std::set<ino_t> &out,
                 std::string &error) {
    std::vector<TableSocket> sockets;
    std::string failed;
    if (!ReadSocketTables("/proc/" + std::to_string(pid), Transport::Tcp, sockets, failed)) {
        error = "cannot read " + failed + ": " + SystemErrorText(errno);
        return false;
    }
    // The table covers every process in the network namespace, so a socket counts only if its
    // inode is also among the daemon's own descriptors.
    for (const TableSocket &socket : sockets)
        if (socket.waiting && held.count(socket.inode) != 0 && (port == 0 || socket.port == port))
            out.insert(socket.inode);
    return true;
}

// The host and port of "HOST:PORT" or "[HOST]:PORT".
bool SplitAddress(const std::string &address, std::string &host, std::string &port) {
    // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:22" splits
    // at index 5 into "[::1]" and "22", and the host then loses its brackets. ":22" and "[]:22"
    // are refused for their empty host.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty() && !port.empty();
}

} // namespace

Lookup FindDaemon(const std::string &pid_file, Daemon &daemon, std::string &message) {
    daemon = Daemon{};
    long pid = ReadPid(pid_file, message);
    if (pid < 0)
        return Lookup::Failed;
    if (pid == 0) {
        message = "sshd is not running (no " + pid_file + ")";
        return Lookup::NotRunning;
    }
    // The handle is taken before the name is checked, so that whatever is signalled later is
    // the process that was checked, not one that took its pid meanwhile.
    UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    // ENOSYS means a kernel without pidfds: the lookup goes on with an empty handle, and later
    // calls use the pid.
    if (!handle && errno != ENOSYS) {
        if (errno == ESRCH) {
            message = "sshd is not running (stale " + pid_file + ")";
            return Lookup::NotRunning;
        }
        message = "cannot open process " + std::to_string(pid) + ": " + SystemErrorText(errno);
        return Lookup::Failed;
    }
    std::string name = ProcessName(static_cast<pid_t>(pid));
    // Also reached when the process ended after its handle was opened, or when no handle could be
    // had and the pid is gone.
    if (name.empty()) {
        message = "sshd is not running (stale " + pid_file + ")";
        return Lookup::NotRunning;
    }
    if (name != kDaemonName) {
        message = pid_file + " names process " + std::to_string(pid) + " (" + Printable(name) +
                  "), which is not sshd";
        return Lookup::Failed;
    }
    daemon.pid = static_cast<pid_t>(pid);
    // The daemon is filled in only here. On any other result its pid stays 0, which kill takes as
    // the caller's own process group, so such a Daemon must not reach SignalDaemon.
    daemon.handle = std::move(handle);
    return Lookup::Running;
}

bool ListeningSockets(const Daemon &daemon, int port, std::set<ino_t> &inodes, std::string &error) {
    inodes.clear();
    std::set<ino_t> held;
    std::string failed;
    if (!SocketInodesOf(daemon.pid, held, failed)) {
        error = "cannot list " + failed + ": " + SystemErrorText(errno);
        return false;
    }
    return ListenersOf(daemon.pid, port, held, inodes, error);
}

bool DaemonEnded(const Daemon &daemon) {
    if (daemon.handle) {
        // A pidfd becomes readable once its process terminates, even before it is reaped; the zero
        // timeout makes this a check that never blocks.
        struct pollfd ready = {daemon.handle.get(), POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    // Without process handles: gone, or a zombie.
    std::optional<ProcStat> stat = ReadProcStat(ProcPath(daemon.pid, "stat"));
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

bool SignalDaemon(const Daemon &daemon, int signal, std::string &error) {
    long sent = daemon.handle
                    ? ::syscall(SYS_pidfd_send_signal, daemon.handle.get(), signal, nullptr, 0)
                    : ::kill(daemon.pid, signal);
    if (sent != 0) {
        error = errno == ESRCH ? "sshd (pid " + std::to_string(daemon.pid) + ") has exited"
                               : "cannot signal sshd (pid " + std::to_string(daemon.pid) +
                                     "): " + SystemErrorText(errno);
        return false;
    }
    return true;
}

// Sockets are told apart by inode, as the port stays the same across a reload. With `before`
// {100}, a look that finds {100} or nothing keeps waiting, and one that finds {245} returns
// Listening. If `before` is empty, any listener on the port is enough. The deadline is tested
// after the look, so even a zero bound gets one.
Reloaded WaitListening(const Daemon &daemon, int port, const std::set<ino_t> &before,
                       std::chrono::milliseconds bound, std::string &error) {
    auto deadline = Clock::now() + bound;
    for (;;) {
        if (DaemonEnded(daemon))
            return Reloaded::Exited;
        std::set<ino_t> now;
        if (!ListeningSockets(daemon, port, now, error)) {
            // The daemon may exit between the first check and the reading of its /proc entries;
            // asking again reports that as Exited instead of a read failure.
            if (DaemonEnded(daemon))
                return Reloaded::Exited;
            return Reloaded::Failed;
        }
        for (ino_t inode : now)
            if (before.count(inode) == 0)
                return Reloaded::Listening;
        if (Clock::now() >= deadline)
            return Reloaded::TimedOut;
        std::this_thread::sleep_for(kPollPause);
    }
}

bool CanListen(const std::string &address, bool &unavailable, std::string &error) {
    unavailable = false;
    std::string host, port_text;
    int port = ListenPort(address);
    struct sockaddr_storage storage {};
    socklen_t size = 0;
    // The daemon prints numeric addresses; they are read without the resolver.
    if (SplitAddress(address, host, port_text) && port > 0) {
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(&storage);
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            size = sizeof *v4;
        } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            size = sizeof *v6;
        }
    }
    // The size is set only once the host parsed as numeric IPv4 or IPv6 with a nonzero port, so
    // zero covers every malformed address, host names included.
    if (size == 0) {
        error = "the listen address \"" + Printable(address) + "\" cannot be read";
        return false;
    }
    UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        if (errno == EAFNOSUPPORT) {
            unavailable = true;
            return true;
        }
        error = "cannot open a socket for " + address + ": " + SystemErrorText(errno);
        return false;
    }
    // As the daemon binds: address reuse on, IPv6 sockets for IPv6 only.
    int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (storage.ss_family == AF_INET6)
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Address reuse does not let a bind succeed beside a socket already listening there, so an
    // address the running daemon still holds fails as in use. The probe never listens, and its
    // socket is closed on return.
    if (::bind(socket.get(), reinterpret_cast<struct sockaddr *>(&storage), size) != 0) {
        if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
            unavailable = true;
            return true;
        }
        error = "sshd could not listen on " + address + ": " + SystemErrorText(errno);
        return false;
    }
    return true;
}

// SplitAddress guarantees a nonempty port, and the digit and length checks keep std::stoi from
// throwing: five digits give at most 99999. A literal port 0 gives the same result as a malformed
// address.
int ListenPort(const std::string &address) {
    std::string host, port;
    if (!SplitAddress(address, host, port) ||
        port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
        return 0;
    return std::stoi(port);
}

} // namespace varn::sshd
