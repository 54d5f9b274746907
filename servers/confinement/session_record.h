// The live FTP and SFTP sessions. The session modules record each login they let in, in the
// root-only directory /run/varn/sessions, one file per session named after its service and the
// pid of the server's process that opened it (vsftpd's privileged process of the connection,
// the SSH daemon's monitor), which lives as long as the login: the account, the client's
// address, where the login is confined and since when. The command lists them and ends one.
//
// A record counts only while its process lives: the pid names a process started at the time
// the record holds (a pid taken by another process since does not), so a record a crash left
// behind is never shown, and a lister that may remove it does.
#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

#include "confinement/login_decision.h"

namespace varn::confinement {

inline constexpr char kSessionRecordDir[] = "/run/varn/sessions";

struct SessionRecord {
    std::string id; // "ftp-1234", "sftp-5678": the file's name
    LoginService service = LoginService::Ftp;
    pid_t pid = 0;                      // the process that opened the session
    unsigned long long start_ticks = 0; // when that process started (its stat line's)
    std::string account;                // the name given at the login
    std::string client;                 // the client's address, as the server gave it
    std::string directory;              // where the login is confined; empty: not confined
    std::time_t since = 0;
};

// "ftp" or "ssh" (the SSH daemon's: SFTP, or for an account no rule confines any SSH login).
const char *ServiceName(LoginService service);

// Records the session this process opened. False, with `error`.
bool WriteSessionRecord(LoginService service, const std::string &account, const std::string &client,
                        const std::string &directory, std::string &error);

// The live sessions, oldest first; records of ended sessions are removed when the caller may.
// False, with `error`, when the directory cannot be read (a missing one holds no session).
bool ListSessions(std::vector<SessionRecord> &sessions, std::string &error);

// Ends the session: its process, and the process group it leads (vsftpd's connection process
// leads its session's), asked with SIGTERM and, when still there after two seconds, killed.
// Then its record goes. False, with `error`, when the process could not be signalled.
bool EndSession(const SessionRecord &session, std::string &error);

} // namespace varn::confinement
