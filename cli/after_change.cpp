#include "after_change.h"

#include "varncore.h"
#include "varnftp.h"

namespace varncli {
namespace {

constexpr char kControlScript[] = "/etc/init.d/ftpd";

} // namespace

int AfterFtpChange(const Context &ctx) {
    // One server serves both services; either status tells whether it runs.
    if (VLIBServiceIsRunning("ftpd") == 0 && VLIBServiceIsRunning("ftpd-ssl") == 0)
        return kExitOk;
    VLIBCErrClear();
    if (VLIBCExec(kControlScript, "reload", nullptr, nullptr, nullptr) < 0)
        return Fail(ctx, {.what = "the change is saved, but the running FTP server could not be "
                                  "reloaded and serves as before",
                          .subject = OnDisk(kControlScript),
                          .last_error = false,
                          .runs = {kControlScript},
                          .reason = "its new configuration failed the check (see above)",
                          .hint = "varnftp ftp check shows the configuration and why"});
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
