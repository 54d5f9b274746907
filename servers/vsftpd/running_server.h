// The running FTP server: found through the pid file the control script writes, and told to
// read its configuration again.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "vsftpd/paths.h"
#include "vsftpd/vsftpd_config.h"

namespace varn::vsftpd {

// The pid of the server, when the pid file names a live vsftpd started on this root's
// configuration; nothing otherwise (no server, or a stale pid file).
std::optional<pid_t> RunningServer(const Paths &paths);

// Records what the server about to start listens on, for later reloads.
bool RecordListening(const Paths &paths, const ServerConfig &config, std::string &error);

enum class Reload {
    NotRunning,    // nothing to tell: the server reads the configuration when it starts
    Signalled,     // the server was sent SIGHUP and reads the new configuration
    RestartNeeded, // the listening address or port changed, which only a restart applies
};

// Tells a running server to read the installed configuration. False, with `error`, when the
// server cannot be signalled.
bool ReloadServer(const Paths &paths, const ServerConfig &config, Reload &outcome,
                  std::string &error);

} // namespace varn::vsftpd
