// SFTP service control: the liveness query and the reload request.
//
// SFTP is served by the SSH daemon, the process "sshd"; it counts as alive only while the
// service "sftp" is enabled and the daemon runs. A reload runs the platform's SSH utility
// command, which rewrites the daemon's SFTP settings and makes it reload them.
#include "platform/internal/diag.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "sftp_service";
constexpr char kDaemon[] = "sshd";
constexpr char kSshdUtils[] = "/usr/varn/bin/varnsshdutils";

// Releases the record's owned members on every path out of the query.
struct ConfigRelease {
    SFTPCONFIG *config;
    ~ConfigRelease() { VARNSFTPConfigFree(config); }
};

int IsAlive() {
    SFTPCONFIG config{};
    if (VARNSFTPConfigGet(VARNSFTP_CONFIG_BASIC, &config) < 0) {
        VARN_LOG("%s (%d) Failed to get SFTP original config.", kModule, __LINE__);
        return 0;
    }
    ConfigRelease release{&config};
    if (config.blEnabled == 0)
        return 0;
    return VLIBCIsProcAlive(kDaemon) != 0 ? 1 : 0;
}

int Hup() {
    if (VLIBCExec(kSshdUtils, "--hup", "sftpd", nullptr, nullptr) < 0) {
        VARN_LOG("%s:%d Failed hup SFTP. [0x%04X %s:%d]", kModule, __LINE__, VARN_LAST_ERROR);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int VARNSFTPIsAlive(void) {
    return VARN_API_BOUNDARY(kModule, 0, [] { return IsAlive(); });
}

extern "C" int VLIBSFTPHup(void) {
    return VARN_API_BOUNDARY(kModule, -1, [] { return Hup(); });
}
