// The running SSH daemon: found through its pid file, signalled through a process handle, and
// watched until it listens again.
//
// On SIGHUP the daemon closes its listening sockets and executes itself anew with the same
// process id; the new image reads its configuration and listens again, or exits when it
// cannot (a configuration it rejects, a port it cannot bind). So a reload has worked once the
// daemon holds a listening socket on its port that it did not hold before the signal.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/unique_fd.h"

namespace varn::sshd {

struct Daemon {
    pid_t pid = 0;
    // A pidfd: signals reach this process, and its end can be seen. Empty on kernels (and
    // under tools) without process handles, where the pid is used.
    UniqueFd handle;
};

enum class Lookup {
    NotRunning, // no pid file, or a stale one: the daemon reads the fragment when it starts
    Running,
    Failed, // the pid file is unreadable or names another process: `message` says why
};

// Finds the daemon named by `pid_file`; `message` says what was found unless it runs.
Lookup FindDaemon(const std::string &pid_file, Daemon &daemon, std::string &message);

// The inodes of the TCP sockets on which `daemon` listens, all of them or (port > 0) those
// bound to `port`. False, with `error`, when they cannot be read.
bool ListeningSockets(const Daemon &daemon, int port, std::set<ino_t> &inodes, std::string &error);

// Whether the daemon has ended.
bool DaemonEnded(const Daemon &daemon);

// Sends `signal` to the daemon. False, with `error`, when it cannot be sent.
bool SignalDaemon(const Daemon &daemon, int signal, std::string &error);

enum class Reloaded { Listening, Exited, TimedOut, Failed };

// Waits at most `bound` for the daemon to listen on `port` with a socket not among `before`.
// Failed, with `error`, when its sockets cannot be read.
Reloaded WaitListening(const Daemon &daemon, int port, const std::set<ino_t> &before,
                       std::chrono::milliseconds bound, std::string &error);

// Whether something may listen on `address` ("HOST:PORT" or "[HOST]:PORT", as `sshd -T`
// prints its listen addresses). False, with `error` in words, when a socket cannot be bound
// there; `unavailable` is set instead when the address does not exist on this host (the
// daemon passes over such addresses too).
bool CanListen(const std::string &address, bool &unavailable, std::string &error);

// The port of a listen address as `sshd -T` prints it, or 0.
int ListenPort(const std::string &address);

} // namespace varn::sshd
