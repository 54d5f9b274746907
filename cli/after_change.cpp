#include "after_change.h"

#include <cstdio>

#include "cli.h"
#include "varncore.h"

namespace varncli {

int AfterFtpChange() {
    // One server serves both services; either status tells whether it runs.
    if (VLIBServiceIsRunning("ftpd") == 0 && VLIBServiceIsRunning("ftpd-ssl") == 0)
        return kExitOk;
    if (VLIBCExec("/etc/init.d/ftpd", "reload", nullptr, nullptr, nullptr) < 0) {
        std::fprintf(stderr, "varnftp: the change is saved, but the running FTP server could "
                             "not be reloaded and serves as before\n");
        return kExitFailure;
    }
    std::fprintf(stderr, "varnftp: the FTP server was reloaded\n");
    return kExitOk;
}

} // namespace varncli
