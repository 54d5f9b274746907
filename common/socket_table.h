// The kernel's tables of a network namespace's sockets (/proc/PID/net/tcp, tcp6, udp, udp6)
// and the processes that hold them (the socket inodes among /proc/PID/fd), for the messages
// that name who holds a port and for the waits that watch a server listen.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varn {

enum class Transport { Tcp, Udp };

// One socket of a table: its inode and local port, and whether it waits for peers (a TCP socket
// listening, a UDP socket bound and not connected).
struct TableSocket {
    ino_t inode = 0;
    int port = 0;
    bool waiting = false;
};

// The sockets of both IP versions' tables in `proc_dir` ("/proc/self" or "/proc/PID", whose
// network namespace they are). A table the kernel does not have (no IPv6) is empty. False, with
// errno set and `failed` naming the table, when one cannot be read.
bool ReadSocketTables(const std::string &proc_dir, Transport transport,
                      std::vector<TableSocket> &sockets, std::string &failed);

// The socket inodes among the descriptors of process `pid`. False, with errno set and `failed`
// naming the directory, when its descriptors cannot be listed.
bool SocketInodesOf(pid_t pid, std::set<ino_t> &inodes, std::string &failed);

// A process that holds a socket waiting for peers on a port.
struct PortHolder {
    pid_t pid = 0;
    std::string name; // its command name (/proc/PID/comm)
};

// The processes of this network namespace that hold a socket waiting on `port`, in pid order:
// none when nobody does, or when the tables cannot be read (the message then names the port
// only).
std::vector<PortHolder> PortHolders(Transport transport, int port);

// "PORT/tcp, held by NAME (pid PID)[, NAME (pid PID)...]", or "PORT/tcp" when no holder is
// known: for the messages of a start that could not listen there.
std::string PortInUseText(Transport transport, int port);

} // namespace varn
