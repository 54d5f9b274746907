#include "after_change.h"

#include <unistd.h>

#include "common/durable_file.h"
#include "common/pid_file.h"
#include "control_script.h"
#include "varncore.h"
#include "varnftp.h"
#include "vsftpd/running_server.h"

namespace varncli {
namespace {

constexpr char kControlScript[] = "/etc/init.d/ftpd";
constexpr char kPidFile[] = "/run/ftpd.pid";
constexpr char kStartRecord[] = "/run/varn/ftpd.listen"; // what the running server started on

// One server serves both services; either status tells whether it runs. A status that cannot
// tell counts as running: the reload then says what is the matter. Without its control script
// there is no server to tell.
bool FtpServerMayRun() {
    if (::access(OnDisk(kControlScript).c_str(), X_OK) != 0)
        return false;
    for (const char *service : {"ftpd", "ftpd-ssl"}) {
        ServiceState state = QueryService(service);
        if (state == ServiceState::Running || state == ServiceState::Unknown)
            return true;
    }
    return false;
}

bool FtpServerRuns() {
    return QueryService("ftpd") == ServiceState::Running ||
           QueryService("ftpd-ssl") == ServiceState::Running;
}

// The listening server's pid as its control script recorded it; 0 when there is none.
pid_t ServerPid() {
    pid_t pid = 0;
    return varn::ReadPidFile(OnDisk(kPidFile), pid) == varn::PidFile::Ok ? pid : 0;
}

std::string StartRecord() {
    std::string record;
    return varn::ReadWholeFile(OnDisk(kStartRecord), record) == varn::ReadResult::Ok ? record : "";
}

} // namespace

int AfterFtpChange(const Context &ctx) {
    if (!FtpServerMayRun())
        return kExitOk;
    pid_t before = ServerPid();
    std::string started_on = StartRecord();
    VLIBCErrClear();
    if (VLIBCExec(kControlScript, "reload", nullptr, nullptr, nullptr) < 0) {
        // A restart on the port the old server holds stops it before the new one binds; when
        // the new one then fails, nothing serves, and the command must not say otherwise.
        bool serves = FtpServerRuns();
        return Fail(ctx, {.what = serves ? "the change is saved, but the running FTP server "
                                           "could not take it and serves as before"
                                         : "the change is saved, but the FTP server could not "
                                           "start on it and is stopped",
                          .subject = OnDisk(kControlScript),
                          .last_error = false,
                          .runs = {kControlScript},
                          .reason = "its control script failed (see above)",
                          .hint = serves ? "varnftp ftp check shows the configuration and why"
                                         : "varnftp ftp start starts it again once the reason "
                                           "is gone"});
    }
    if (ServerPid() != before)
        Note(ctx, "the FTP server was restarted " +
                      varn::vsftpd::RestartReason(started_on, StartRecord()) +
                      "; sessions in progress go on as they were");
    else
        Note(ctx, "the FTP server was reloaded");
    return kExitOk;
}

int AfterRuleChange(const Context &ctx) {
    if (VLIBServiceIsRunning("ftpd") != 0 || VLIBServiceIsRunning("ftpd-ssl") != 0 ||
        VARNSFTPIsAlive() != 0)
        Note(ctx, "the running servers confine every login by the rules as they are at the "
                  "login: the next login follows the change, no server needs a reload");
    return kExitOk;
}

} // namespace varncli
