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

// Records what the server about to start listens on and builds its TLS context from, for later
// reloads (/run/varn/ftpd.listen).
bool RecordListening(const Paths &paths, const ServerConfig &config, std::string &error);

// Why a server was replaced, from the records of what the old one and the new one were started
// on: "on the new address or port", "with the new TLS certificate or settings, ...", or both.
std::string RestartReason(const std::string &before, const std::string &after);

// What a change of the listening address or port, or of the TLS context (the certificate, the
// key, the cipher list), needs of a running server, which applies them only when it starts.
enum class Restart {
    None,    // the server does not run, or listens where the configuration says
    Beside,  // the new address and port are free: the new server starts before the old stops
    InPlace, // the same port on an overlapping address: the old server must close it first
};

// Before a reload installs `config`: binds the new address and port as vsftpd would, when the
// server runs and they changed. False, with `error`, when another program holds them (nothing
// may then stop the running server); otherwise `restart` says how the server changes over.
bool PlanRestart(const Paths &paths, const ServerConfig &config, Restart &restart,
                 std::string &error);

// Records, beside the record of the running server, what the server that replaces it will
// listen on; the control script puts it in place once that server listens, and removes it
// when that server cannot start, so that the record always tells what listens.
bool RecordPendingListening(const Paths &paths, const ServerConfig &config, std::string &error);

enum class Reload {
    NotRunning,    // nothing to tell: the server reads the configuration when it starts
    Signalled,     // the server was sent SIGHUP and reads the new configuration
    RestartNeeded, // the listening address or port, or the TLS context, changed: only a
                   // restart applies them
};

// Tells a running server to read the installed configuration. False, with `error`, when the
// server cannot be signalled.
bool ReloadServer(const Paths &paths, const ServerConfig &config, Reload &outcome,
                  std::string &error);

} // namespace varn::vsftpd
