/*
 * Finds which processes hold a TCP or UDP port by joining two views of /proc on the socket inode.
 * The network tables give each socket's port, state and inode but no process; the links in a
 * process's fd directory give the inodes it holds. The port lookup therefore reads the tables
 * first, keeps the inodes waiting on the port, then walks the processes looking for them. The
 * message text is built from that result, so a lookup that finds nobody still yields the port.
 */
#include "common/socket_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <unistd.h>

#include "common/durable_file.h"

namespace varn {
namespace {

// The states /proc/net/tcp and udp write for a socket that waits for peers: TCP_LISTEN, and
// TCP_CLOSE (7) for an unconnected UDP socket.
constexpr char kTcpListen[] = "0A";
constexpr char kUdpUnconnected[] = "07";

// Appends to `sockets` without clearing it, so the IPv4 and IPv6 tables can gather in one vector.
bool ReadTable(const std::string &path, Transport transport, std::vector<TableSocket> &sockets,
               std::string &failed) {
    std::string content;
    ReadResult read = ReadWholeFile(path, content);
    if (read == ReadResult::Missing)
        return true; // no such protocol on this host
    if (read != ReadResult::Ok) {
        failed = path;
        return false;
    }
    const char *waiting_state = transport == Transport::Tcp ? kTcpListen : kUdpUnconnected;
    std::istringstream lines(content);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long long inode = 0;
        // The inode is the tenth blank-separated column; the nine before it are read only to reach
        // it. A row that ends early or has no number there is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        // The port is the hexadecimal text after the last colon: "0100007F:0050" gives 0x50, port
        // 80.
        size_t colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        TableSocket socket;
        socket.inode = static_cast<ino_t>(inode);
        socket.port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
        socket.waiting = state == waiting_state;
        sockets.push_back(socket);
    }
    return true;
}

std::string Comm(pid_t pid) {
    std::string comm;
    if (ReadWholeFile("/proc/" + std::to_string(pid) + "/comm", comm) != ReadResult::Ok)
        return "?";
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

const char *Name(Transport transport) {
    return transport == Transport::Tcp ? "tcp" : "udp";
}

} // namespace

bool ReadSocketTables(const std::string &proc_dir, Transport transport,
                      std::vector<TableSocket> &sockets, std::string &failed) {
    std::string base = proc_dir + "/net/" + Name(transport);
    return ReadTable(base, transport, sockets, failed) &&
           ReadTable(base + "6", transport, sockets, failed);
}

bool SocketInodesOf(pid_t pid, std::set<ino_t> &inodes, std::string &failed) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        failed = dir;
        return false;
    }
    while (struct dirent *entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        // readlinkat does not terminate its result, hence the byte held back. A cut path does no
        // harm, since "socket:[N]" with a 20-digit inode takes only 29 characters.
        ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue; // closed meanwhile
        target[n] = '\0';
        unsigned long long inode = 0;
        // Links to files or pipes do not match the pattern and convert nothing, so only sockets
        // are kept.
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1)
            inodes.insert(static_cast<ino_t>(inode));
    }
    ::closedir(listing);
    return true;
}

std::vector<PortHolder> PortHolders(Transport transport, int port) {
    std::vector<TableSocket> sockets;
    std::string failed;
    std::set<ino_t> wanted;
    if (!ReadSocketTables("/proc/self", transport, sockets, failed))
        return {};
    for (const TableSocket &socket : sockets)
        if (socket.waiting && socket.port == port)
            wanted.insert(socket.inode);
    std::vector<PortHolder> holders;
    if (wanted.empty())
        return holders;
    DIR *processes = ::opendir("/proc");
    if (processes == nullptr)
        return holders;
    while (struct dirent *entry = ::readdir(processes)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only wholly numeric names are processes: "self" converts to 0, and a name with trailing
        // letters leaves `end` short of the terminator.
        if (pid <= 0 || *end != '\0')
            continue;
        std::set<ino_t> held;
        if (!SocketInodesOf(static_cast<pid_t>(pid), held, failed))
            continue; // gone meanwhile
        for (ino_t inode : held)
            if (wanted.count(inode) != 0) {
                // One match is enough: a process holding both the IPv4 and the IPv6 socket is
                // listed once, while several processes sharing an inherited socket are each
                // listed.
                holders.push_back({static_cast<pid_t>(pid), Comm(static_cast<pid_t>(pid))});
                break;
            }
    }
    ::closedir(processes);
    // readdir promises no order, so the pid order is made here.
    std::sort(holders.begin(), holders.end(),
              [](const PortHolder &a, const PortHolder &b) { return a.pid < b.pid; });
    return holders;
}

std::string PortInUseText(Transport transport, int port) {
    std::string text = std::to_string(port) + "/" + Name(transport);
    std::vector<PortHolder> holders = PortHolders(transport, port);
    for (size_t i = 0; i < holders.size(); ++i)
        text += (i == 0 ? ", held by " : ", ") + holders[i].name + " (pid " +
                std::to_string(holders[i].pid) + ")";
    return text;
}

} // namespace varn
